"""Fennow: a held SimpleImputer built once from the constructor's arguments."""
import warnings

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.impute import SimpleImputer

from kestrix_libs.transformers.exportable import fennow
from kestrix_libs.transformers.exportable.fennow import Fennow

X = np.array([["a", "x"], [None, "y"], ["a", None]], dtype=object)


def test_extra_keywords_reach_the_imputer_and_are_parameters():
    est = Fennow("constant", None, fill_value="?")
    assert est.imputer.fill_value == "?"
    assert est.get_params()["fill_value"] == "?"
    assert repr(est) == "Fennow(fill_value='?', missing_values=None, strategy='constant')"
    np.testing.assert_array_equal(est.fit_transform(X), [["a", "x"], ["?", "y"], ["a", "?"]])
    np.testing.assert_array_equal(clone(est).fit_transform(X), est.transform(X))
    est.set_params(fill_value="!")
    np.testing.assert_array_equal(est.fit_transform(X), [["a", "x"], ["!", "y"], ["a", "!"]])
    with pytest.raises(ValueError, match="Invalid parameter 'add_indicator'"):  # not given: no parameter
        est.set_params(add_indicator=True)


def test_unknown_keyword_is_refused_by_the_imputer():
    with pytest.raises(TypeError, match="fill_valu"):
        Fennow("constant", None, fill_valu=1)


def test_later_parameter_changes_reach_the_imputer_at_fit():
    est = Fennow("most_frequent", None, fill_value="?")
    imputer = est.imputer
    est.set_params(strategy="constant", missing_values="a")
    np.testing.assert_array_equal(est.fit_transform(X), [["?", "x"], [None, "y"], ["?", None]])
    assert est.imputer is imputer


def test_fit_hands_y_to_the_imputer(monkeypatch):
    seen = []

    class Spy(SimpleImputer):
        def fit(self, X, y=None):
            seen.append(y)
            return super().fit(X, y)

    monkeypatch.setattr(fennow, "SimpleImputer", Spy)
    Fennow("most_frequent", None).fit(X, [1, 2, 3])
    assert seen == [[1, 2, 3]]


def test_switch_turned_on_after_an_off_fit_finds_the_imputer_unfitted():
    est = Fennow("most_frequent", None, activate_flag=False).fit(X)
    assert est.n_features_in_ == 2
    est.activate_flag = True
    with pytest.raises(NotFittedError):
        est.transform(X)


def test_end_line_counts_the_imputers_columns(monkeypatch):
    lines = []
    monkeypatch.setattr(fennow, "logger", type("L", (), {"debug": staticmethod(lines.append)}))
    Xn = np.array([[1.0, np.nan], [2.0, np.nan]])
    with pytest.warns(UserWarning, match="Skipping features"):
        Y = Fennow("mean", np.nan).fit(Xn).transform(Xn)
    assert Y.shape == (2, 1)
    assert lines[-2:] == ["Fennow: Starting transform(2x2)", "Fennow: Ending transform(2x1)"]


EMPTY_COLUMN = np.array([["a", None], [None, None], ["b", None]], dtype=object)


# scikit-learn 1.8 drops a column all missing at fit from "constant" unless
# keep_empty_features is true (1.6 and 1.7 warn that it will): the wrapper keeps
# and fills it on every release, as up to 1.5; a keep_empty_features given stands.
@pytest.mark.parametrize("make, X, expected", [
    (lambda: Fennow("constant", None, fill_value="?"), EMPTY_COLUMN, [["a", "?"], ["?", "?"], ["b", "?"]]),
    (lambda: Fennow("constant", np.nan, fill_value=-1.0), np.array([[1.0, np.nan], [np.nan, np.nan]]),
     [[1.0, -1.0], [-1.0, -1.0]]),
    (lambda: Fennow("constant", None, fill_value="?", keep_empty_features=True), EMPTY_COLUMN,
     [["a", "?"], ["?", "?"], ["b", "?"]]),
    (lambda: Fennow("most_frequent", None, fill_value="?").set_params(strategy="constant"), EMPTY_COLUMN,
     [["a", "?"], ["?", "?"], ["b", "?"]]),
], ids=["text", "numbers", "kept as given", "changed to constant"])
def test_constant_strategy_fills_a_column_missing_at_fit(make, X, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        Y = make().fit(X).transform(X)
    np.testing.assert_array_equal(Y, np.array(expected, dtype=Y.dtype))


def test_constant_strategy_changed_later_leaves_no_kept_empty_column_behind():
    est = Fennow("constant", None, fill_value="?").fit(EMPTY_COLUMN)
    est.set_params(strategy="most_frequent")
    with pytest.warns(UserWarning, match="Skipping features"):
        Y = est.fit(EMPTY_COLUMN).transform(EMPTY_COLUMN)
    np.testing.assert_array_equal(Y, [["a"], ["a"], ["b"]])
