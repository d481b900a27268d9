import logging
import pickle
import warnings

import numpy as np
import pytest
from search_graph import SearchGraph

from kestrix_libs.exceptions import ColumnCountError
from kestrix_libs.ormisk.transforms import velkari
from kestrix_libs.utils import gadrim

ZAV = velkari.ZAV


class PlainZAV(ZAV):
    """Same behaviour through the per-column path (the kernels serve only ZAV itself)."""


@pytest.fixture
def frame():
    X = np.array([[1.0, -4.0, 9.0, 2.0], [4.0, 1.0, 16.0, 0.0], [9.0, 0.0, 25.0, 3.0]])
    names = ["a", "b", "c", "d"]
    dtypes = [X.dtype, "float64", "object", "int64"]
    return X, names, dtypes


def test_fit_transform_names_dtypes_and_lineage(frame):
    X, names, dtypes = frame
    t = ZAV(np.sqrt, "sqrt", ["numeric"], [gadrim.is_non_negative])
    assert t.fit(X, None, names, dtypes) is t
    # b holds a negative value: numpy's false from is_non_negative rejects it; c is no numeric dtype
    assert t.colids_ == [0, 3]
    out = t.transform(X)
    np.testing.assert_array_equal(out, np.hstack([X, np.sqrt(X[:, [0, 3]])]))
    assert t.new_column_names_ == ["sqrt(a)", "sqrt(d)"]
    assert t.new_column_dtypes_ == [np.dtype("float64")] * 2
    assert t.new_column_as_json_objects_ == [
        {"functionName": "sqrt", "type": "function", "parameter": [{"featureName": "a", "type": "feature"}]},
        {"functionName": "sqrt", "type": "function", "parameter": [{"featureName": "d", "type": "feature"}]},
    ]
    assert t.new_column_as_json_objects_[1]["parameter"][0] is t.col_as_json_objects_[3]
    np.testing.assert_array_equal(t.transform(X, return_new_cols_only=True), np.sqrt(X[:, [0, 3]]))
    assert t.get_params()["col_names"] is names and t.get_params()["col_dtypes"] is dtypes


def test_constructor_defaults_identity_and_repr():
    t = ZAV(np.sqrt, "sqrt", ["numeric"], [])
    assert repr(t) == (
        "kestrix_libs.ormisk.transforms.velkari.ZAV(fun = numpy.sqrt, name = 'sqrt', datatypes = ['numeric'], "
        "feat_constraints = [], tgraph = None, apply_all = True, col_names = None, col_dtypes = None, "
        "col_as_json_objects = None)")
    u = ZAV(np.log)
    assert (u.name, u.datatypes, u.feat_constraints) == ("log", None, [])
    assert u.uid.startswith("ZAV-log_") and u.long_name == u.uid and u.uid != ZAV(np.log).uid
    with pytest.raises(AttributeError):
        ZAV(object())


@pytest.mark.parametrize("fun", [np.sqrt, np.square, np.absolute, np.rint, np.log, np.exp])
def test_native_pass_equals_per_column_path(fun):
    X = np.array([[0.0, -1.0, 2.5, np.nan], [1e200, -0.5, np.inf, -np.inf], [3.5, -2.5, 7.0, 1e-300]] * 40)
    X = np.asfortranarray(X)
    names, dtypes = list("abcd"), ["float64"] * 4
    with warnings.catch_warnings(record=True) as fast_w:
        warnings.simplefilter("always")
        fast = ZAV(fun, None, ["float"]).fit(X, 0, names, dtypes)
        got = fast.transform(X)
    with warnings.catch_warnings(record=True) as slow_w:
        warnings.simplefilter("always")
        slow = PlainZAV(fun, None, ["float"]).fit(X, 0, names, dtypes)
        want = slow.transform(X)
    assert np.isfinite(got[:, 4:]).all()
    if fun in (np.log, np.exp):  # numpy's own loops vary in the last bit with alignment
        np.testing.assert_allclose(got, want, rtol=1e-15)
    else:
        assert got.tobytes() == want.tobytes()
    assert fast.new_column_names_ == slow.new_column_names_
    assert fast.new_column_dtypes_ == slow.new_column_dtypes_
    assert sorted({str(w.message) for w in fast_w}) == sorted({str(w.message) for w in slow_w})


def test_nan_and_inf_become_zero_without_touching_the_input():
    X = np.array([[0.0, np.nan], [-1.0, 2.0]])
    before = X.copy()
    t = ZAV(lambda c: c, "same", ["numeric"]).fit(X, None, ["a", "b"], ["float64"] * 2)
    out = t.transform(X, return_new_cols_only=True)
    np.testing.assert_array_equal(out, [[0.0, 0.0], [-1.0, 2.0]])
    np.testing.assert_array_equal(X, before)
    with np.errstate(divide="ignore", invalid="ignore"):
        logs = ZAV(np.log, "log", ["numeric"]).fit(X, None, ["a", "b"], ["float64"] * 2).transform(X)
    np.testing.assert_array_equal(logs[:, 2:], [[0.0, 0.0], [0.0, np.log(2.0)]])


def test_apply_all_false(caplog, frame):
    X, names, dtypes = frame
    t = ZAV(np.sqrt, "sqrt", ["numeric"], apply_all=False)
    with caplog.at_level(logging.WARNING, logger="kestrix_libs"):
        assert t.fit(X, None, names, dtypes) is None
    assert caplog.messages == ["More columns than 1 provided for apply_all in transform sqrt"]
    assert not hasattr(t, "colids_") and t.col_names is names
    # one column: column 0 whatever its dtype
    assert t.fit(X[:, 2:3], None, ["c"], ["object"]).colids_ == [0]
    np.testing.assert_array_equal(t.transform(X[:, :1]), [[1.0, 1.0], [4.0, 2.0], [9.0, 3.0]])
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="kestrix_libs"):
        assert t.transform(X) is None
    assert caplog.messages == [
        " More than admissible number of columns provided for transform with apply_all=False for transform sqrt"]
    # 0 is false for fit but only False itself stops transform
    z = ZAV(np.sqrt, "sqrt", ["numeric"], apply_all=0).fit(X[:, :1], None, ["a"], ["float64"])
    assert z.transform(X[:, :1]).shape == (3, 2)
    with pytest.raises(ColumnCountError, match="X has 4 features, but ZAV is expecting 1"):
        z.transform(X)


@pytest.mark.parametrize(
    "limit, expected",
    [(2, 2), (0, 0), (4, 4), (None, 4), (np.int64(2), 4), (2.0, 4), (True, 4)],
)
def test_candidate_limit(limit, expected, frame):
    X, names, _ = frame
    dtypes = ["float64"] * 4
    t = ZAV(np.square, "square", ["numeric"], tgraph=SearchGraph(limit)).fit(X, None, names, dtypes)
    assert len(t.colids_) == expected and t.colids_ == sorted(t.colids_)
    assert all(type(c) is int for c in t.colids_)
    again = ZAV(np.square, "square", ["numeric"], tgraph=SearchGraph(limit)).fit(X, None, names, dtypes)
    assert again.colids_ == t.colids_


def test_no_candidate(frame):
    X, names, _ = frame
    t = ZAV(np.sqrt, "sqrt", ["int"]).fit(X, None, names, ["float64"] * 4)
    assert t.colids_ == []
    assert t.transform(X) is X
    empty = t.transform(X, return_new_cols_only=True)
    assert empty.shape == (3, 0) and empty.dtype == np.float32
    assert t.new_column_names_ == [] and t.new_column_as_json_objects_ == []


def test_names_are_made_unique(frame, monkeypatch):
    X, _, _ = frame
    digits = iter([3, 3, 7])
    monkeypatch.setattr(velkari.random, "randint", lambda a, b: next(digits))
    t = ZAV(np.abs, "abs", ["numeric"]).fit(X[:, :3], None, ["a", "a", "abs(a)"], ["float64"] * 3)
    t.transform(X[:, :3])
    assert t.new_column_names_ == ["abs(a)-3", "abs(a)-3-7", "abs(abs(a))"]


def test_more_names_than_columns_use_each_columns_own_name(frame):
    X, _, _ = frame
    g = SearchGraph()
    names = ["x", "a", "b"]
    t = ZAV(np.sqrt, "sqrt", ["numeric"], [gadrim.is_non_negative], tgraph=g)
    t.fit(X[:, :2], None, names, ["float64"] * 2)
    assert t.colids_ == [0]
    assert set(g.fc_cache) == {("is_non_negative", "x"), ("is_non_negative", "a")}


def test_bad_input(caplog, frame):
    X, names, dtypes = frame
    # Refused before any column is tested: nothing is logged.
    with caplog.at_level(logging.DEBUG, logger="kestrix_libs"):
        with pytest.raises(IndexError, match="ZAV.fit: col_dtypes has 3 entries for the 4 columns of X"):
            ZAV(np.sqrt, "sqrt", ["numeric"]).fit(X, None, names, dtypes[:3])
    assert caplog.records == []
    with pytest.raises(TypeError):
        ZAV(np.sqrt, "sqrt", ["numeric"]).fit(X, None, names, None)
    with pytest.raises(TypeError):
        ZAV(np.sqrt, "sqrt").fit(X, None, names, dtypes)
    ZAV(np.sqrt, "sqrt").fit(X[:, :0], None, [], [])  # zero columns: nothing is tested
    t = ZAV(np.sqrt, "sqrt", ["numeric"])
    with pytest.raises(AttributeError):
        t.transform(X)
    t.fit(X, None, names, dtypes)
    with pytest.raises(AssertionError):
        t.transform(X.tolist())
    t.fit(X, None, tuple(names), dtypes)
    assert t.transform(X).shape == (3, 7)  # a tuple of names works as well as a list
    t.col_names_ = None
    with pytest.raises(TypeError):
        t.transform(X)


def test_function_errors_pass_through(frame):
    X, names, _ = frame

    def boom(col):
        raise ZeroDivisionError("boom")

    t = ZAV(boom, "boom", ["numeric"]).fit(X, None, names, ["float64"] * 4)
    with pytest.raises(ZeroDivisionError, match="boom"):
        t.transform(X)
    assert not hasattr(t, "new_column_names_")


def test_pickles_and_zero_rows(frame):
    X, names, dtypes = frame
    t = ZAV(np.sqrt, "sqrt", ["numeric"], tgraph=SearchGraph()).fit(X, None, names, dtypes)
    u = pickle.loads(pickle.dumps(t))
    np.testing.assert_array_equal(u.transform(X), t.transform(X))
    assert t.transform(X[:0]).shape == (0, len(t.colids_) + 4)


def test_column_ids_emptied_while_they_are_read():
    """Fitted before the width was recorded, the columns read are counted off
    the ids: a nested list whose own iteration empties the outer one does not
    leave the count reading the outer list's freed items."""
    zav = velkari.ZAV(np.log, "log", ["numeric"], []).fit(np.ones((4, 3)), None, ["a", "b", "c"], ["float64"] * 3)
    outer, junk = [], []

    class Emptying(list):
        def __iter__(self):
            outer.clear()
            junk.extend(float(i) + 0.5 for i in range(2000))  # what now sits where its items were
            return iter([0])

    outer.extend([Emptying([0]), 1, 2, [1, 2]])
    zav.colids_ = outer
    del zav.n_features_in_
    with pytest.raises(ColumnCountError):
        zav.transform(np.ones((4, 1)))
