"""Refits of the wrapped scikit-learn estimators: parameter values that passed
scikit-learn's check once are not checked again, and nothing else changes."""
import numpy as np
import pytest
import sklearn
from sklearn.impute import SimpleImputer
from sklearn.preprocessing import OneHotEncoder, StandardScaler
from sklearn.utils._param_validation import InvalidParameterError
from checks import outcome, road_taken

from kestrix_libs.transformers.exportable import fennow, nustrel, plumvey, trelland

ROAD = "parameters validated before"
X = np.array([[1.0, np.nan, 2.0], [0.0, 1.0, 2.0], [2.0, 1.0, np.nan], [1.0, 0.0, 0.0]])
CODES = np.array([[0.0, 1.0], [1.0, 1.0], [2.0, 0.0], [0.0, 0.0]])

# name: module, wrapper, input, held estimator, its scikit-learn twin, the fitted attribute compared
CASES = {
    "Trelland": (trelland, lambda: trelland.Trelland("mean", np.nan), X, "imputer",
                 lambda: SimpleImputer(strategy="mean"), "statistics_"),
    "Fennow": (fennow, lambda: fennow.Fennow("most_frequent", np.nan), X, "imputer",
               lambda: SimpleImputer(strategy="most_frequent"), "statistics_"),
    "Nustrel": (nustrel, lambda: nustrel.Nustrel(), X, "scaler", lambda: StandardScaler(), "scale_"),
    "Plumvey": (plumvey, lambda: plumvey.Plumvey("onehot-dense", "auto", np.float64, "error"), CODES, "encoder",
                lambda: OneHotEncoder(sparse_output=False), "categories_"),
}


def config_skip():
    return sklearn.get_config()["skip_parameter_validation"]


@pytest.mark.parametrize("name", CASES)
def test_refit_runs_as_a_checked_fit_and_leaves_the_config_alone(name):
    module, make, data, held, twin, attr = CASES[name]
    est = make().fit(data)
    with road_taken(module, ROAD):
        got = est.fit_transform(data)
        est.fit(data)
    assert config_skip() is False
    expected = twin().fit(data)
    np.testing.assert_equal(getattr(getattr(est, held), attr), getattr(expected, attr))
    np.testing.assert_array_equal(got, make().fit(data).transform(data))


# A value the check refuses, set after fits that passed: the refit does what
# scikit-learn's own refit does (a StandardScaler refit checks nothing).
@pytest.mark.parametrize("name, where, param, inner_param, bad", [
    ("Trelland", "imputer", "copy", "copy", "yes"),
    ("Fennow", "imputer", "keep_empty_features", "keep_empty_features", 1),
    ("Nustrel", None, "num_scaler_with_mean", "with_mean", "yes"),
    ("Plumvey", "encoder", "max_categories", "max_categories", -1),
])
def test_a_changed_value_is_checked_as_scikit_learn_checks_it(name, where, param, inner_param, bad):
    module, make, data, _, twin, _ = CASES[name]
    est, plain = make().fit(data), twin().fit(data)
    est.fit(data)
    plain.fit(data)
    setattr(getattr(est, where) if where else est, param, bad)
    setattr(plain, inner_param, bad)
    with road_taken(module, ROAD, False):
        got = outcome(est.fit, data)[1]  # the refusal is the outcome compared
    assert got == outcome(plain.fit, data)[1]
    assert got is None or got[0] is InvalidParameterError
    assert (got is None) == (name == "Nustrel")
    assert config_skip() is False


# Values whose check could depend on more than their type and value (numpy
# scalars, str subclasses, containers) are checked at every fit.
@pytest.mark.parametrize("make", [
    lambda: trelland.Trelland("mean", np.float64("nan")),
    lambda: trelland.Trelland(np.str_("mean"), np.nan),
    lambda: fennow.Fennow("constant", np.nan, fill_value=[0]),
], ids=["numpy float", "str subclass", "list"])
def test_values_that_are_not_plain_are_checked_at_every_fit(make):
    est = make()
    module = trelland if isinstance(est, trelland.Trelland) else fennow
    data = X if module is trelland else X[:, :1]
    outcome = []
    for _ in range(2):
        with road_taken(module, ROAD, False):
            try:
                outcome.append(est.fit_transform(data))
            except (ValueError, TypeError) as e:  # the check's or the fit's own refusal, each time
                outcome.append(type(e))
    assert type(outcome[0]) is type(outcome[1])


def test_a_failing_refit_puts_the_config_back():
    est = trelland.Trelland("mean", np.nan).fit(X)
    bad = X.copy()
    bad[0, 0] = np.inf
    with road_taken(trelland, ROAD), pytest.raises(ValueError, match="infinity"):
        est.fit(bad)
    assert config_skip() is False


def test_a_config_that_skips_checks_is_kept():
    est = trelland.Trelland("mean", np.nan).fit(X)
    with sklearn.config_context(skip_parameter_validation=True):
        with road_taken(trelland, ROAD, False):
            est.fit(X)
        assert config_skip() is True
    assert config_skip() is False
