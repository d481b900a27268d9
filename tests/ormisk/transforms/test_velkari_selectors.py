import copy
import logging
import pickle
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.feature_selection import f_classif, f_regression

from kestrix_libs.ormisk.transforms import velkari
from kestrix_libs.ormisk.transforms.velkari import FS3, VYB, ZEM

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"
NAN = float("nan")


class FakeSelectKBest:
    """Stands in for the score selector: records how it was made, gives fixed scores."""

    scores = None
    made = []

    def __init__(self, score_func, k):
        FakeSelectKBest.made.append((score_func, k))

    def fit(self, X, y):
        self.scores_ = np.array(FakeSelectKBest.scores, dtype=float)


@pytest.fixture
def fixed_scores(monkeypatch):
    FakeSelectKBest.made = []
    monkeypatch.setattr(velkari, "SelectKBest", FakeSelectKBest)

    def use(scores):
        FakeSelectKBest.scores = scores

    return use


class Model:
    """Scoring model with fixed importances; records its construction."""

    importances = None

    def __init__(self, random_state=None):
        self.random_state = random_state
        self.fitted = False

    def fit(self, X, y):
        self.fitted = True
        self.feature_importances_ = np.array(Model.importances, dtype=float)


RULES = [
    # scores, must-keep, count, expected k_, expected kept columns
    ([1.0, 5.0, 5.0, 0.5, 9.0], [4], 2, 2, [1, 2, 4]),
    ([1, 2, 3, 10], [], 0, 1, [3]),
    ([1, 2, 3, 10], [], -1, 1, [3]),
    ([2, 2, 2], [], 0, 0, []),
    (list(range(10)), [1, 2, 3], 0.5, 3, [1, 2, 3, 7, 8, 9]),
    ([1, 2, 3], [], 0.99, 2, [1, 2]),
    ([1, 2, 3], [0], 10, 10, [0, 1, 2]),
    ([1, 2, 3], [0, 1, 2], 2, 2, [0, 1, 2]),
    ([5, 1, 3], [1, 1], 1, 1, [0, 1, 1]),
    ([5, 1, 3, 2], [-1], 1, 1, [-1, 0]),
    ([5, 1, 3, 2], np.array([3]), 1, 1, [0, 3]),
]


@pytest.mark.parametrize("scores, must_keep, count, k, kept", RULES)
def test_zem_keeps_must_keep_columns_and_best_scorers(fixed_scores, scores, must_keep, count, k, kept):
    fixed_scores(scores)
    X = np.zeros((4, len(scores)))
    z = ZEM(must_keep, count, "classification")
    assert z.fit(X, [0, 1, 0, 1]) is z
    assert z.k_ == k and type(z.k_) is int
    assert z.cols_to_keep_final_ == kept


@pytest.mark.parametrize("scores, must_keep, count, k, kept", RULES)
def test_vyb_ranks_model_importances_alike(scores, must_keep, count, k, kept):
    Model.importances = scores
    v = VYB(must_keep, count, "regression", Model).fit(np.zeros((4, len(scores))), [0, 1, 0, 1])
    assert (v.k_, v.cols_to_keep_final_) == (k, kept)


@pytest.mark.parametrize("count, k, kept", [(0, 1, [2]), (2, 2, [1, 2])])
def test_zem_counts_nan_scores_as_zero(fixed_scores, count, k, kept):
    # A constant column scores NaN; left in, it made the mean NaN and kept nothing.
    fixed_scores([NAN, 2, 4])
    z = ZEM([], count, "classification").fit(np.zeros((3, 3)), [0, 1, 1])
    assert (z.k_, z.cols_to_keep_final_) == (k, kept)


def test_zem_with_a_constant_column_on_real_scores():
    rng = np.random.default_rng(1)
    y = np.repeat([0, 1], 50)
    X = np.column_stack([np.ones(100), y + rng.normal(0, 0.1, 100), rng.normal(size=100), rng.normal(size=100)])
    z = ZEM([], 0, "classification").fit(X, y)
    assert z.cols_to_keep_final_ == [1]
    np.testing.assert_array_equal(z.transform(X), X[:, [1]])


@pytest.mark.parametrize("importances, count, kept", [([NAN, 1.0, 2.0], 2, [0, 2]), ([1.0, NAN, 2.0], 3, [0, 2])])
def test_vyb_leaves_nan_importances_as_they_rank(importances, count, kept):
    Model.importances = importances
    v = VYB([], count, None, Model).fit(np.zeros((2, 3)), [0, 1])
    assert v.cols_to_keep_final_ == kept


@pytest.mark.parametrize("ptype, func", [("classification", f_classif), ("regression", f_regression),
                                         (None, f_regression), ("Classification", f_regression)])
def test_zem_problem_type_chooses_the_f_test(fixed_scores, ptype, func):
    fixed_scores([1, 2])
    ZEM([], 1, ptype).fit(np.zeros((2, 2)), [0, 1])
    assert FakeSelectKBest.made == [(func, "all")]


def test_zem_fit_failures(fixed_scores):
    # A failed fit leaves nothing of its own: no k_, no selection half made.
    fixed_scores([1, 2, 3])
    X = np.zeros((2, 3))
    for must_keep, count, error in (([7], 1, IndexError), ([2, 0], 2.0, TypeError), ([], None, TypeError)):
        z = ZEM(must_keep, count, "regression")
        with pytest.raises(error):
            z.fit(X, [0, 1])
        assert not hasattr(z, "k_") and not hasattr(z, "cols_to_keep_final_")
    z = ZEM([0], 1, "regression").fit(X, [0, 1])
    z.cols_ids_must_keep = [7]
    with pytest.raises(IndexError):
        z.fit(X, [0, 1])
    assert (z.k_, z.cols_to_keep_final_) == (1, [0, 2])
    with pytest.raises(TypeError):
        ZEM(None, 1, "regression").fit(X, [0, 1])
    with pytest.raises(TypeError):
        ZEM([], 1, "regression").fit_transform(X)


def test_selector_transform_indexes_kept_columns():
    X = np.arange(12).reshape(3, 4)
    z = ZEM([], 0, "regression")
    z.cols_to_keep_final_ = [-1, 1, 1]
    np.testing.assert_array_equal(z.transform(X), X[:, [3, 1, 1]])
    np.testing.assert_array_equal(z.transform(X, n_jobs=4), X[:, [3, 1, 1]])
    z.cols_to_keep_final_ = []
    assert z.transform(X).shape == (3, 0)


def test_selector_transform_failures_are_logged_and_raised_again(caplog):
    caplog.set_level(logging.DEBUG, logger="kestrix_libs")
    z = ZEM([], 0, "regression")
    # Before fit: the error record, then scikit-learn's NotFittedError (an AttributeError).
    with pytest.raises(NotFittedError, match="This ZEM instance is not fitted yet") as raised:
        z.transform(np.zeros((2, 2)))
    [record] = caplog.records
    assert record.levelno == logging.ERROR and record.getMessage() == "Error in executing FS"
    assert record.exc_info[1] is raised.value

    caplog.clear()

    z.cols_to_keep_final_ = [0, 5]
    with pytest.raises(IndexError) as raised:
        z.transform(np.zeros((2, 3)))
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (logging.ERROR, "Error in executing FS"), (logging.DEBUG, "columns to keep[0, 5]"),
        (logging.DEBUG, "# of columns in df : 3")]
    assert caplog.records[0].exc_info[1] is raised.value

    caplog.clear()
    with pytest.raises(Exception) as raised:
        z.transform(pd.DataFrame(np.zeros((2, 3))))
    assert caplog.records[0].exc_info[1] is raised.value and len(caplog.records) == 3


def test_vyb_model_class_gets_seed_and_object_is_copied():
    Model.importances = [0.1, 0.9]
    X, y = np.zeros((2, 2)), [0, 1]
    v = VYB([], 1, "classification", Model)
    v.fit(X, y)
    assert v.eval_algo is Model and not hasattr(v, "eval_algo_") and v.cols_to_keep_final_ == [1]
    seen = []

    class Seeded(Model):
        def fit(self, X, y):
            seen.append(self.random_state)
            super().fit(X, y)

    VYB([], 1, None, Seeded).fit(X, y)
    model = Seeded(random_state=3)
    VYB([], 1, None, model).fit(X, y)
    assert seen == [7, 3] and model.fitted is False


def test_vyb_failure_leaves_no_model_behind():
    v = VYB([], 1, None, Model)
    with pytest.raises(TypeError):
        VYB([], 1, None, object).fit(np.zeros((2, 2)), [0, 1])
    Model.importances = [1.0, 2.0]
    v.additional_col_count_to_keep = "two"
    with pytest.raises(TypeError):
        v.fit(np.zeros((2, 2)), [0, 1])
    assert not hasattr(v, "eval_algo_") and not hasattr(v, "k_")
    with pytest.raises(AttributeError):
        VYB([], 1, None, None).fit(np.zeros((2, 2)), [0, 1])


def test_selector_identity_and_parameters():
    z = ZEM([1], 2, "regression")
    assert re.fullmatch("ZEM-" + UUID, z.uid) and z.long_name == z.uid and z.name == "ZEM"
    assert z.get_params() == {"cols_ids_must_keep": [1], "additional_col_count_to_keep": 2, "ptype": "regression"}
    v = VYB([1], 2, "regression", Model)
    assert re.fullmatch("VYB-" + UUID, v.uid) and v.name == "VYB"
    assert list(v.get_params()) == ["cols_ids_must_keep", "additional_col_count_to_keep", "ptype", "eval_algo"]
    assert VYB.score_percentile_threshold == 10


FS3_DROPS = [
    ([], [0, 1, 2, 3, 4]),
    ([3, 1], [0, 2, 4]),
    ([np.int64(4), 0], [1, 2, 3]),
    (np.array([2]), [0, 1, 3, 4]),
    ((2.0,), [0, 1, 3, 4]),
    (range(5), []),
]


@pytest.mark.parametrize("drop, kept", FS3_DROPS)
def test_fs3_drops_listed_positions(drop, kept):
    X = np.arange(15).reshape(3, 5)
    f = FS3(drop)
    out = f.transform(X)
    np.testing.assert_array_equal(out, X[:, kept])
    assert out.shape == (3, len(kept)) and not np.shares_memory(out, X)
    assert f.fit(X, None) is f and f.colids_to_remove is drop
    np.testing.assert_array_equal(f.transform(X), out)


@pytest.mark.parametrize("drop, error", [([1, 1], ValueError), ([-1], ValueError), ([5], ValueError),
                                         (None, TypeError), (3, TypeError)])
def test_fs3_bad_positions(drop, error):
    with pytest.raises(error):
        FS3(drop).transform(np.zeros((2, 5)))


def test_fs3_bad_inputs():
    f = FS3([0])
    assert f.get_params() == {"colids_to_remove": [0]} and not hasattr(f, "uid")
    with pytest.raises(AttributeError):
        f.transform([[1, 2]])
    with pytest.raises(IndexError):
        f.transform(np.zeros(3))
    with pytest.raises(TypeError):
        f.fit(np.zeros((2, 2)))


@pytest.mark.parametrize("make", [lambda: ZEM([0], 2, "classification"),
                                  lambda: VYB([0], 1, "regression", Model),
                                  lambda: FS3([1])])
def test_selectors_clone_pickle_copy(make):
    obj = make()
    for other in (clone(obj), pickle.loads(pickle.dumps(obj)), copy.deepcopy(obj)):
        assert type(other) is type(obj) and other.get_params() == obj.get_params()
    assert repr(obj).startswith("kestrix_libs.ormisk.transforms.velkari." + type(obj).__name__ + "(")
    with pytest.raises(NotImplementedError, match="set_params not implemented yet"):
        obj.set_params(x=1)


@pytest.mark.parametrize("count", [13, 14, 2**62, 2**63, 2**64, 10**30, np.uint64(2**63)])
@pytest.mark.parametrize("make", [lambda c: ZEM([0], c, "classification"),
                                  lambda c: VYB([0], c, "classification", Model)])
def test_counts_at_or_above_the_columns_keep_every_column(make, count):
    from sklearn.datasets import load_wine

    X, y = load_wine(return_X_y=True)
    Model.importances = np.linspace(0.1, 1.0, X.shape[1])
    s = make(count).fit(X, y)
    assert s.k_ is count and s.cols_to_keep_final_ == list(range(13))
    np.testing.assert_array_equal(s.transform(X), X)
