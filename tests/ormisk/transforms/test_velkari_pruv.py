import copy
import logging
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.decomposition import PCA, FastICA

from kestrix_libs.ormisk.transforms.velkari import PRUV

FIT_MESSAGE = "Missing column indices - transformer needs to be fitted before transformation."
TYPE_MESSAGE = "Insufficient parameter type X (required: <class 'numpy.ndarray'>)."


class Analyzer:
    """Component analyzer with fixed explained-variance ratios; components are the columns' running sums."""

    def __init__(self, ratios):
        self.ratios = ratios
        self.fitted_on = None

    def fit(self, X):
        self.fitted_on = X.copy()
        self.explained_variance_ratio_ = np.array(self.ratios)
        self.n_components_ = len(self.ratios)

    def transform(self, X):
        out = np.cumsum(X.sum(axis=1, keepdims=True) * np.ones((1, len(self.ratios))), axis=1)
        return out


@pytest.fixture
def data():
    return np.arange(30, dtype=float).reshape(5, 6)


@pytest.mark.parametrize("ratios, kept", [
    ([0.5, 0.3, 0.15, 0.05], 3),
    ([0.9, 0.1], 1),
    ([0.3, 0.3, 0.3, 0.1], 4),
    ([1.0], 1),
    ([0.1] * 12, 9),  # numpy's pairwise sum of nine 0.1 is exactly 0.9; a running total is not
])
def test_leading_components_up_to_ninety_percent(data, ratios, kept):
    p = PRUV([1, 0, 0.0, -1, np.nan, 2], analyzer=Analyzer(ratios))
    assert p.fit(data) is p
    assert p.significant_columns == [0, 5] and p.nonsignificant_columns == [1, 2, 3, 4]
    np.testing.assert_array_equal(p.analyzer.fitted_on, data[:, [1, 2, 3, 4]])
    out = p.transform(data)
    block = p.analyzer.transform(data[:, [1, 2, 3, 4]])[:, :kept]
    np.testing.assert_array_equal(out, np.hstack([data[:, [0, 5]], block]))
    assert p.num_of_additional_columns == kept and p.protected_cols_transformed_ == {}


def test_protected_columns_pass_and_report_their_positions(data):
    p = PRUV(np.array([0, 0, 1, 0, 0, 0]), protected_cols=[4, 1], analyzer=Analyzer([0.95, 0.05]))
    out = p.fit(data).transform(data)
    assert p.significant_columns == [1, 2, 4] and p.nonsignificant_columns == [0, 3, 5]
    np.testing.assert_array_equal(out[:, :3], data[:, [1, 2, 4]])
    assert p.protected_cols_transformed_ == {4: 2, 1: 0} and list(p.protected_cols_transformed_) == [4, 1]
    again = p.transform(data)
    np.testing.assert_array_equal(again, out)
    assert p.num_of_additional_columns == 1


def test_only_components_when_nothing_is_significant(data):
    p = PRUV([0] * 6).fit(data)
    out = p.transform(data)
    assert isinstance(p.analyzer, PCA) and p.significant_columns == []
    np.testing.assert_allclose(out, p.analyzer.transform(data)[:, :out.shape[1]])
    assert out.shape[1] == p.num_of_additional_columns >= 1


def test_every_column_significant_fits_no_analyzer(data):
    # The analyzer used to be fitted on zero columns and raised.
    p = PRUV([1] * 6, protected_cols=[0])
    out = p.fit(data).transform(data)
    np.testing.assert_array_equal(out, data)
    assert not np.shares_memory(out, data)
    assert p.num_of_additional_columns == 0 and not hasattr(p.analyzer, "components_")
    assert p.protected_cols_transformed_ == {0: 0}


def test_analyzer_without_variance_ratios_keeps_one_component_as_a_column(data):
    # The single position gave a 1-D block that the concatenation refused.
    rng = np.random.default_rng(0)
    X = rng.normal(size=(50, 4))
    ica = FastICA(n_components=2, random_state=0, max_iter=500)
    p = PRUV([1, 0, 0, 0], analyzer=ica)
    out = p.fit(X).transform(X)
    assert p.analyzer is ica
    np.testing.assert_allclose(out, np.hstack([X[:, [0]], ica.transform(X[:, 1:])[:, [0]]]))
    assert p.num_of_additional_columns == 1


@pytest.mark.parametrize("X", [pd.DataFrame(np.zeros((2, 2))), [[1.0, 2.0]]])
def test_non_arrays_are_refused_with_a_logged_type_error(caplog, X):
    p = PRUV([1, 0])
    for call in (p.fit, p.transform):
        caplog.clear()
        with pytest.raises(TypeError) as raised:
            call(X)
        assert str(raised.value) == TYPE_MESSAGE
        assert [(r.levelno, r.getMessage()) for r in caplog.records] == [(logging.ERROR, TYPE_MESSAGE)]
    assert p.significant_columns is None


def test_transform_before_fit(caplog):
    with pytest.raises(Exception) as raised:
        PRUV([1]).transform(np.zeros((2, 1)))
    assert type(raised.value) is Exception and str(raised.value) == FIT_MESSAGE
    assert caplog.records[-1].getMessage() == FIT_MESSAGE


def test_other_failures(data):
    with pytest.raises(IndexError):
        PRUV([1, 0]).fit(data)
    p = PRUV([1, 0, 0, 0, 0, 0], protected_cols=[9], analyzer=Analyzer([1.0])).fit(data)
    with pytest.raises(ValueError):
        p.transform(data)
    assert p.num_of_additional_columns is None and p.protected_cols_transformed_ is None
    with pytest.raises(IndexError):
        PRUV([1, 0, 0, 0, 0, 0], analyzer=Analyzer([1.0])).fit(data).transform(data[:, :3])


def test_state_and_parameters():
    analyzer = Analyzer([1.0])
    p = PRUV([1, 0], analyzer=analyzer)
    assert p.get_params() == {"significance": [1, 0], "protected_cols": [], "analyzer": analyzer}
    assert (p.significant_columns, p.nonsignificant_columns, p.protected_cols_transformed_,
            p.num_of_additional_columns) == (None, None, None, None)
    assert PRUV([1]).protected_cols is not PRUV([1]).protected_cols
    assert PRUV([1]).analyzer is not PRUV([1]).analyzer
    assert PRUV.fit.__qualname__ == "PRUV.fit"
    q = PRUV([1, 0, 0], protected_cols=[2]).fit(np.random.default_rng(0).normal(size=(6, 3)))
    for other in (clone(q), pickle.loads(pickle.dumps(q)), copy.deepcopy(q)):
        assert type(other) is PRUV and other.protected_cols == [2]
    assert pickle.loads(pickle.dumps(q)).significant_columns == [0, 2]
