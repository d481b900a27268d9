import copy
import logging
import multiprocessing
import pickle
import re

import numpy as np
import pandas as pd
import pytest
import sklearn
from checks import MATRIX_LAYOUTS, layout, road_taken
from scipy import sparse
from search_graph import SearchGraph
from sklearn.base import clone
from sklearn.preprocessing import OneHotEncoder, StandardScaler

from kestrix_libs.exceptions import ColumnCountError
from kestrix_libs.ormisk.transforms import velkari
from kestrix_libs.utils import gadrim

TB1 = velkari.TB1
UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"


class Emit:
    """Estimator whose transform returns a fixed kind of output built from its column."""

    kind = "array1d"

    def fit(self, X):
        self.fitted_rows = X.shape

    def transform(self, X):
        col = X[:, 0].astype(float)
        three = np.column_stack([col, col * 2, np.full_like(col, np.nan)])
        return {
            "array1d": lambda: col * 1.0,
            "array2d_one": lambda: col[:, None] * 1.0,
            "series": lambda: pd.Series(col),
            "frame_one": lambda: pd.DataFrame({"z": col}),
            "array2d": lambda: three,
            "frame": lambda: pd.DataFrame(three, columns=["p", "q", "r"]),
            # values pandas hands out read-only (any frame's under pandas 3's copy-on-write)
            "frame, read-only": lambda: pd.DataFrame(read_only(three), columns=["p", "q", "r"]),
            "series, read-only": lambda: pd.Series(read_only(np.where(col == 2.0, np.inf, col))),
            "csr": lambda: sparse.csr_matrix(np.nan_to_num(three, nan=np.inf)),
            "coo": lambda: sparse.coo_matrix(three),
            "tuple": lambda: (pd.Series(col), pd.Series(col * 2), "ignored"),
            "empty": lambda: np.empty((len(col), 0)),
        }[self.kind]()


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


ONE = np.array([1.0, 2.0, 3.0])
THREE = np.column_stack([ONE, ONE * 2, np.zeros(3)])


@pytest.mark.parametrize("kind, expected", [
    ("array1d", ONE[:, None]), ("array2d_one", ONE[:, None]), ("series", ONE[:, None]),
    ("frame_one", ONE[:, None]), ("array2d", THREE), ("frame", THREE), ("csr", THREE), ("coo", THREE),
    ("frame, read-only", THREE), ("series, read-only", np.array([[1.0], [0.0], [3.0]])),
    ("tuple", THREE[:, :2]), ("empty", np.empty((3, 0))),
])
def test_output_kinds_become_named_columns(monkeypatch, kind, expected):
    monkeypatch.setattr(Emit, "kind", kind)
    X = np.array([[1.0, 7.0], [2.0, 8.0], [3.0, 9.0]])
    t = TB1(Emit, "emit", ["float64"], None).fit(X, None, ["a", "b"], ["float64", "object"])
    assert t.colids_ == [0] and t.tobjects_[0].fitted_rows == (3, 1)
    out = t.transform(X)
    np.testing.assert_array_equal(out, np.hstack([X, expected]))
    k = expected.shape[1]
    if k == 1:
        assert t.new_column_names_ == ["emit(a)"]
        functions = ["emit"]
    else:
        assert t.new_column_names_ == [f"emit_{j}(a)" for j in range(k)]
        functions = [f"emit_{j}" for j in range(k)]
    assert [d["functionName"] for d in t.new_column_as_json_objects_] == functions
    for d in t.new_column_as_json_objects_:
        assert list(d) == ["functionName", "type", "parameter"] and d["type"] == "function"
        assert d["parameter"] == [t.col_as_json_objects_[0]] and d["parameter"][0] is t.col_as_json_objects_[0]
    assert len({id(d["parameter"]) for d in t.new_column_as_json_objects_}) == k
    assert t.new_column_dtypes_ == [np.dtype("float64")] * k


def test_sibling_lineages_of_one_column_are_edited_apart():
    # The outputs of one input column used to share one "parameter" list.
    from sklearn.datasets import load_iris

    iris = load_iris()
    X = np.column_stack([iris.data[:, :2], iris.target]).astype(float)
    jsons = [{"featureName": n, "type": "feature"} for n in ("sl", "sw", "species")]
    t = TB1(OneHotEncoder, "onehot", ["numeric"], [gadrim.is_categorical])
    t.fit(X, None, ["sl", "sw", "species"], ["float64"] * 3, jsons)
    out = t.transform(X)
    np.testing.assert_array_equal(out[:, 3:], np.eye(3)[iris.target])
    lineages = t.new_column_as_json_objects_
    assert [d["functionName"] for d in lineages] == ["onehot_0", "onehot_1", "onehot_2"]
    lineages[0]["parameter"].append({"featureName": "extra", "type": "feature"})
    assert [d["parameter"] for d in lineages[1:]] == [[jsons[2]], [jsons[2]]]


def test_registry_style_scaler_on_mixed_columns():
    X = np.column_stack([np.linspace(0, 5, 40), np.arange(40) % 2, np.arange(40) % 3]).astype(float)
    jsons = [{"featureName": n, "type": "feature"} for n in "abc"]
    t = TB1(StandardScaler, "stdscaler", ["numeric"], [gadrim.is_not_categorical])
    t.fit(X, "unused", ["a", "b", "c"], ["float64", "object", "int64"], jsons)
    assert t.colids_ == [0] and t.datatypes == velkari.resolve_basic_datatypes(["numeric"])
    out = t.transform(X)
    expected = StandardScaler().fit_transform(X[:, [0]])
    np.testing.assert_allclose(out, np.hstack([X, expected]))
    assert t.new_column_names_ == ["stdscaler(a)"]
    assert t.new_column_as_json_objects_ == [{"functionName": "stdscaler", "type": "function",
                                               "parameter": [jsons[0]]}]
    assert t.new_column_as_json_objects_[0]["parameter"][0] is jsons[0]
    np.testing.assert_allclose(t.transform(X, return_new_cols_only=True), expected)
    assert t.get_params()["col_names"] == ["a", "b", "c"]


def test_sparse_onehot_output_is_cleaned_through_its_values():
    # The encoder's sparse output used to reach the dense NaN/inf cleaning and crash.
    X = np.tile([[1], [2], [3]], (20, 1)).astype(np.int64)
    t = TB1(OneHotEncoder, "onehot", ["int"], [gadrim.is_categorical, gadrim.is_positive])
    out = t.fit(X, None, ["k"], ["int64"]).transform(X)
    np.testing.assert_array_equal(out[:, 1:], np.eye(3)[np.tile([0, 1, 2], 20)])
    assert t.new_column_names_ == ["onehot_0(k)", "onehot_1(k)", "onehot_2(k)"]


class Echo:
    """Returns its input itself: cleaning it in place would write into X."""

    def fit(self, X):
        return None

    def transform(self, X):
        return X


def test_cleaning_never_writes_into_the_input():
    X = np.array([[np.nan, 1.0], [np.inf, 2.0], [3.0, -np.inf]])
    before = X.copy()
    t = TB1(Echo, "echo", ["float64"], None).fit(X, None, ["a", "b"], ["float64", "float64"])
    out = t.transform(X)
    np.testing.assert_array_equal(X, before)
    np.testing.assert_array_equal(out[:, 2:], [[0.0, 1.0], [0.0, 2.0], [3.0, 0.0]])


class PairOfSeries:
    def fit(self, X):
        pass

    def transform(self, X):
        col = pd.Series(X[:, 0])
        return col, col / 0.0


def test_frames_under_pandas_output_and_series_tuples_with_nan():
    # Scalers gave frames under pandas output and the frame cleaning crashed; so did tuples holding NaN.
    X = np.array([[1.0, np.nan], [2.0, 5.0], [3.0, 6.0], [4.0, 7.0]])
    with sklearn.config_context(transform_output="pandas"):
        t = TB1(StandardScaler, "stdscaler", ["float64"], None).fit(X, None, ["a", "b"], ["float64", "float64"])
        out = t.transform(X)
    expected = np.nan_to_num(StandardScaler().fit(X).transform(X), nan=0.0)
    np.testing.assert_allclose(out[:, 2:], expected)
    t = TB1(PairOfSeries, "pair", ["float64"], None).fit(X[:, :1], None, ["a"], ["float64"])
    np.testing.assert_array_equal(t.transform(X[:, :1])[:, 1:], np.column_stack([X[:, 0], np.zeros(4)]))
    assert t.new_column_names_ == ["pair_0(a)", "pair_1(a)"]


def test_apply_all_false(caplog):
    X = np.array([[1.0, 2.0], [3.0, 4.0]])
    t = TB1(Emit, "emit", ["numeric"], [lambda c: False], apply_all=False)
    assert t.fit(X[:, :1], None, ["a"], ["object"]) is t and t.colids_ == [0]
    assert t.transform(X[:, :1]).shape == (2, 2)
    assert t.fit(X, None, ["a", "b"], ["float64", "float64"]) is None
    assert t.colids_ == [0] and t.col_names == ["a", "b"]
    assert t.transform(X) is None
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == [
        "More columns than 1 provided for apply_all in transform emit",
        " More than admissible number of columns provided for transform with apply_all=False for transform emit"]
    t = TB1(Emit, "emit", ["numeric"], None, apply_all=0)
    assert t.fit(X, None, ["a", "b"], ["float64", "float64"]) is None
    t.fit(X[:, :1], None, ["a"], ["float64"])
    assert t.transform(X[:, :1]).shape == (2, 2)
    with pytest.raises(ColumnCountError, match="X has 2 features, but TB1 is expecting 1"):
        t.transform(X)  # not the gate's None: only False itself opens it


@pytest.mark.parametrize("limit, count", [(2, 2), (2.0, 5), (5, 5), (np.int64(2), 5), (None, 5)])
def test_candidate_limit(limit, count):
    X = np.random.default_rng(0).normal(size=(30, 5))
    make = lambda: TB1(StandardScaler, "s", ["numeric"], None, tgraph=SearchGraph(limit))  # noqa: E731
    t = make().fit(X, None, list("abcde"), ["float64"] * 5)
    assert len(t.colids_) == count and t.colids_ == sorted(t.colids_) and len(t.tobjects_) == count
    assert all(type(c) is int for c in t.colids_)
    assert make().fit(X, None, list("abcde"), ["float64"] * 5).colids_ == t.colids_


def test_no_eligible_column_and_fit_results():
    X = np.zeros((3, 2))
    t = TB1(Emit, "emit", ["int"], None).fit(X, None, ["a", "b"], ["float64", "float64"])
    assert t.colids_ == [] and t.tobjects_ == []
    assert t.transform(X) is X and t.new_column_names_ == []
    empty = t.transform(X, return_new_cols_only=True)
    assert empty.shape == (3, 0) and empty.dtype == np.float32

    other = Emit()

    class Returns:
        def fit(self, X):
            return other

    t = TB1(Returns, None, ["float64"], None).fit(X[:, :1], None, ["a"], ["float64"])
    assert t.tobjects_ == [other] and t.name == "type"
    assert re.fullmatch("TB1-None_" + UUID, t.uid) and t.long_name == t.uid


def test_names_are_made_unique(monkeypatch):
    monkeypatch.setattr(velkari.random, "randint", lambda a, b: 7)
    X = np.zeros((3, 2))
    t = TB1(Emit, "emit", ["float64"], None).fit(X, None, ["a", "emit(a)"], ["float64", "object"])
    t.transform(X)
    assert t.new_column_names_ == ["emit(a)-7"]


def test_bad_input():
    X = np.zeros((3, 2))
    with pytest.raises(TypeError):
        TB1(Emit, "emit", ["float64"], None).fit(X, None)
    with pytest.raises(IndexError):
        TB1(Emit, "emit", ["float64"], None).fit(X, None, ["a"], ["float64"])
    with pytest.raises(TypeError):
        TB1(Emit, "emit", ["float64"], None).fit(X)
    t = TB1(Emit, "emit", ["float64"], None)
    with pytest.raises(AttributeError):
        t.transform(X)


@pytest.fixture(params=["fork", "spawn"])
def pool_context(request, monkeypatch):
    monkeypatch.setattr(velkari, "multiprocessing", multiprocessing.get_context(request.param))


def test_pool_matches_sequential(pool_context):
    X = np.column_stack([np.arange(40) % 3, np.linspace(0, 1, 40), np.arange(40) % 2]).astype(float)
    args = (OneHotEncoder, "onehot", ["float64"], [gadrim.is_categorical])
    seq = TB1(*args).fit(X, None, ["a", "b", "c"], ["float64"] * 3)
    par = TB1(*args, tgraph=SearchGraph(multiprocessing=True)).fit(X, None, ["a", "b", "c"], ["float64"] * 3)
    np.testing.assert_array_equal(par.transform(X, n_jobs=2), seq.transform(X))
    assert par.new_column_names_ == seq.new_column_names_ and len(seq.new_column_names_) == 5
    assert par.new_column_as_json_objects_ == seq.new_column_as_json_objects_
    # Classes the workers import by name: an unseen category makes the encoder raise there.
    with pytest.raises(ValueError, match="unknown categories"):
        par.transform(X + 10, n_jobs=2)


def test_parameters_clone_pickle():
    t = TB1(StandardScaler, "stdscaler", ["numeric"], None)
    assert list(t.get_params()) == ["tans_class", "name", "datatypes", "feat_constraints", "tgraph", "apply_all",
                                    "col_names", "col_dtypes", "col_as_json_objects"]
    assert t.feat_constraints == [] and t.feat_constraints is not TB1(StandardScaler, "s", [], None).feat_constraints
    X = np.random.default_rng(1).normal(size=(10, 2))
    t.fit(X, None, ["a", "b"], ["float64", "float64"])
    for other in (clone(t), pickle.loads(pickle.dumps(t)), copy.deepcopy(t)):
        assert type(other) is TB1 and other.name == "stdscaler"
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(t)).transform(X), t.transform(X))
    assert t.get_params()["datatypes"] == velkari.resolve_basic_datatypes(["numeric"])


# --- columns copied out natively and the joined output, against numpy's indexing ----------------------------


class Keep:
    """Keeps every column it is given (a buffer handed out twice would change them) and
    returns a float result that carries the column's NaN, infinities and signed zeros."""

    seen = []

    def fit(self, X):
        Keep.seen.append((X, X.copy()))

    def transform(self, X):
        Keep.seen.append((X, X.copy()))
        return (X.real if X.dtype.kind == "c" else X).astype(np.float64) * 2.0


def numpy_tb1(X, cols):
    """fit and transform written with numpy's indexing and concatenation."""
    objs = []
    for c in cols:
        o = Keep()
        o.fit(X[:, [c]])
        objs.append(o)
    outs = [velkari.Vortane.replace_nan_and_inf(o.transform(X[:, [c]])) for o, c in zip(objs, cols)]
    return np.concatenate([X] + outs, axis=1) if outs else X


def layouts(rows, ncols, dtype):
    rng = np.random.default_rng(rows * 100 + ncols)
    base = rng.normal(size=(rows, ncols)) * 10
    base.flat[::7] = np.nan
    base.flat[1::11] = np.inf
    base.flat[2::13] = -np.inf
    base.flat[3::5] = -0.0
    if np.dtype(dtype).kind in "iub":
        base = np.nan_to_num(base, nan=1, posinf=2, neginf=-3)
    a = base.astype(dtype)
    return {how: layout(a, how) for how in MATRIX_LAYOUTS + ["big-endian"]}


@pytest.mark.parametrize("dtype", ["float64", "float32", "int64", "int8", "bool", "complex128"])
@pytest.mark.parametrize("rows, ncols", [(1, 1), (3, 9), (129, 17), (257, 8)])
def test_fit_transform_equal_numpy_indexing(dtype, rows, ncols):
    for how, X in layouts(rows, ncols, dtype).items():
        # Every third column rejected: the chosen ids are not all side by side.
        dtypes = ["object" if c % 3 == 1 else "float64" for c in range(ncols)]
        names = [f"c{c}" for c in range(ncols)]
        cols = [c for c in range(ncols) if c % 3 != 1]
        Keep.seen = []
        t = TB1(Keep, "keep", ["float64"], None).fit(X, None, names, dtypes)
        out = t.transform(X)
        mine = Keep.seen
        Keep.seen = []
        expected = numpy_tb1(X, cols)
        assert t.colids_ == cols
        assert out.dtype == expected.dtype and out.shape == expected.shape, how
        assert out.strides == expected.strides, how
        assert out.tobytes() == expected.tobytes(), how
        assert t.new_column_dtypes_ == [np.dtype("float64")] * len(cols)
        # Each estimator got its column as numpy's indexing gives it, and kept columns stayed intact.
        assert len(mine) == len(Keep.seen)
        for (got, copy_at_call), (ref, _) in zip(mine, Keep.seen):
            assert got.dtype == ref.dtype and got.shape == ref.shape and got.flags.c_contiguous
            assert got.tobytes() == ref.tobytes() == copy_at_call.tobytes(), how
            assert not np.may_share_memory(got, X)


def test_subclass_and_instance_exec_tr_take_the_generic_road(monkeypatch):
    X = layouts(40, 10, "float64")["plain"]
    names, dtypes = [f"c{c}" for c in range(10)], ["float64"] * 10
    base = TB1(Keep, "keep", ["float64"], None).fit(X, None, names, dtypes)

    class Sub(TB1):
        pass

    sub = Sub(Keep, "keep", ["float64"], None).fit(X, None, names, dtypes)
    with road_taken(velkari, "tb1", taken=False):
        slow = sub.transform(X)
    with road_taken(velkari, "tb1"):
        np.testing.assert_array_equal(slow, base.transform(X))
    calls = []
    own = TB1(Keep, "keep", ["float64"], None).fit(X, None, names, dtypes)
    own.exec_tr = lambda i, df_: calls.append(i) or np.full(len(df_), float(i))
    out = own.transform(X)
    assert calls == list(range(10))
    np.testing.assert_array_equal(out[:, 10:], np.tile(np.arange(10.0), (40, 1)))
    # rebound on the class itself
    calls.clear()
    monkeypatch.setattr(TB1, "exec_tr", lambda self, i, df_: calls.append(i) or np.full(len(df_), -1.0))
    out = base.transform(X)
    assert calls == list(range(10)) and (out[:, 10:] == -1).all()


def test_a_rebound_replacement_runs_twice_per_column(monkeypatch):
    X = np.array([[1.0, np.nan], [np.inf, 2.0]])
    own = velkari.Vortane.replace_nan_and_inf
    calls = []

    def counting(col):
        calls.append(col.shape)
        return own(col)

    t = TB1(Keep, "keep", ["float64"], None).fit(X, None, ["a", "b"], ["float64"] * 2)
    monkeypatch.setattr(velkari.Vortane, "replace_nan_and_inf", staticmethod(counting))
    out = t.transform(X)
    assert len(calls) == 4
    np.testing.assert_array_equal(out[:, 2:], [[2.0, 0.0], [0.0, 4.0]])


def test_dtype_tags_are_not_expanded_before_fit():
    X = np.zeros((4, 3))
    t = TB1(Keep, "keep", ["numeric"], None)
    assert t.get_candidates(X, list("abc"), ["float64"] * 3) == []
    assert t.fit(X, None, list("abc"), ["float64"] * 3).colids_ == [0, 1, 2]
    assert t.get_candidates(X, list("abc"), ["float64"] * 3) == [0, 1, 2]
