import numpy as np
import pandas as pd
import pytest

from kestrix_libs.utils import drimosa, framwick
from kestrix_libs.utils.framwick import (filter_list, missing_values_indicator, numpy_remove_missing_target_rows,
                                         numpy_split_on_target_values, ref_values_indicator)

WORDS = np.array(["one", "two", "three", "four"])
Y_NAN = np.array([1.0, np.nan, 3.0])
X3 = np.arange(6).reshape(3, 2)


def test_star_import_exports_two_names():
    ns = {}
    exec("from kestrix_libs.utils.framwick import *", ns)
    assert sorted(k for k in ns if not k.startswith("__")) == ["make_holdout_split", "numpy_remove_missing_target_rows"]
    assert framwick.global_missing_values_reference_list is drimosa.global_missing_values_reference_list


@pytest.mark.parametrize(
    "y, kw, expected",
    [
        (Y_NAN, {}, [1]),
        (Y_NAN, {"output_non_missing_indicator_flag": True}, [0, 2]),
        (Y_NAN, {"output_type": "unknown"}, [1]),
        (np.array(["a", "?", "", "-", "b"], dtype=object), {}, [1, 2, 3]),
        (np.array(["a", "?", "", "-", "b"], dtype=object), {"missing_values_reference_list": ["-"]}, [3]),
        (pd.DataFrame({"t": Y_NAN}), {}, [1]),
        (pd.Series(Y_NAN, index=[7, 8, 9]), {}, [1]),  # row labels play no part
        (np.array([1, 2]), {}, []),
    ],
)
def test_missing_values_indicator_rows(y, kw, expected):
    assert missing_values_indicator(y, **kw) == expected


def test_missing_values_indicator_forms():
    ints = missing_values_indicator(Y_NAN, output_type="int")
    assert ints.dtype == np.int64 and ints.tolist() == [0, 1, 0]
    bools = missing_values_indicator(Y_NAN, None, False, "bool")
    assert bools.dtype == bool and bools.tolist() == [False, True, False]


def test_missing_values_indicator_uses_the_current_defaults(monkeypatch):
    monkeypatch.setattr(framwick, "global_missing_values_reference_list", ("x",))
    assert missing_values_indicator(np.array(["x", "?"], dtype=object)) == [0]


@pytest.mark.parametrize(
    "ref_values, kw, expected",
    [
        (["two", "one"], {}, [0, 1]),
        (["two", "one"], {"output_type": "int"}, [1, 1, 0, 0]),
        (["two", "one"], {"output_type": "bool"}, [True, True, False, False]),
        (["two", "one"], {"output_type": "bool", "output_non_reference_indicator_flag": True}, [False, False, True, True]),
        ({"two", "one"}, {}, [0, 1]),  # a set matches by its members
        ((v for v in ["four"]), {}, [3]),
        (None, {"output_type": "int"}, []),
        ([], {"output_type": "bool"}, []),
        (set(), {}, []),
    ],
)
def test_ref_values_indicator(ref_values, kw, expected):
    got = ref_values_indicator(WORDS, ref_values, **kw)
    assert type(got) is list and got == expected


def test_ref_values_indicator_on_frames_and_wrong_types():
    frame = pd.DataFrame({"t": WORDS})
    assert ref_values_indicator(frame, ["three"]) == [2]
    assert ref_values_indicator(frame, ["three"], output_type="bool") == [[False], [False], [True], [False]]
    assert ref_values_indicator(frame, ["three"], output_type="int") == [0, 0, 1, 0]
    with pytest.raises(ValueError, match=r"^y is not of type: pd.DataFrame or np.array. y type: <class 'list'>$"):
        ref_values_indicator(list(WORDS), None)


def test_filter_list():
    assert filter_list([3, 1, 3, 2], [3]) == [1, 2]
    full = [1, 2]
    out = filter_list(full, [])
    assert out == [1, 2] and out is not full
    with pytest.raises(TypeError):
        filter_list([1], 5)
    with pytest.raises(TypeError):
        filter_list([[1]], [2])


def test_remove_missing_target_rows_splits_by_position():
    x_ok, y_ok, ok, x_miss, y_miss, miss = numpy_remove_missing_target_rows(Y_NAN, X3)
    assert ok == [0, 2] and miss == [1]
    np.testing.assert_array_equal(x_ok, X3[[0, 2]])
    np.testing.assert_array_equal(x_miss, [[2, 3]])
    np.testing.assert_array_equal(y_ok, [1.0, 3.0])
    assert np.isnan(y_miss).all() and y_miss.shape == (1,)


def test_remove_missing_target_rows_without_missing_returns_inputs():
    y = np.array([1.0, 2.0])
    r = numpy_remove_missing_target_rows(y)
    assert r[0] is y and r[1:] == ([0, 1], None, [])
    x = X3[:2]
    r = numpy_remove_missing_target_rows(y, x)
    assert r[0] is x and r[1] is y and r[2:] == ([0, 1], None, None, [])


# Object cells, and the dtype pandas infers for the texts (pandas 3's str dtype
# holds None as NaN): the rows are the same, each part keeps y's own cells.
@pytest.mark.parametrize("dtype", [object, None])
def test_remove_missing_target_rows_with_labelled_pandas_inputs(dtype):
    y = pd.Series(["a", "?", "b", None], index=[5, 5, 2, 1], dtype=dtype)
    X = pd.DataFrame({"f": [10, 11, 12, 13]}, index=[5, 5, 2, 1])
    x_ok, y_ok, ok, x_miss, y_miss, miss = numpy_remove_missing_target_rows(y, X)
    assert ok == [0, 2] and miss == [1, 3]
    assert x_ok["f"].tolist() == [10, 12] and x_miss["f"].tolist() == [11, 13]
    assert y_ok.tolist() == ["a", "b"] and y_miss.iloc[0] == "?"
    assert y_ok.dtype == y_miss.dtype == y.dtype and y_miss.iloc[1] is y.iloc[3]


def test_remove_missing_target_rows_custom_markers_on_many_rows():
    rng = np.random.default_rng(3)
    y = rng.integers(0, 5, 5000).astype(float)
    X = rng.random((5000, 3))
    x_ok, y_ok, ok, x_miss, y_miss, miss = numpy_remove_missing_target_rows(y, X, [4.0])
    assert miss == np.flatnonzero(y == 4).tolist() and ok == np.flatnonzero(y != 4).tolist()
    np.testing.assert_array_equal(x_ok, X[y != 4])
    np.testing.assert_array_equal(y_miss, y[y == 4])


@pytest.mark.parametrize("ref_values", [["nine"], None, [], set()])
def test_split_on_target_values_without_match(ref_values):
    assert numpy_split_on_target_values(WORDS, X3[:1].repeat(4, 0), ref_values)[:2] == (None, None)
    r = numpy_split_on_target_values(WORDS, ref_values=ref_values, return_indices=True)
    assert r[0] is None and r[1] is WORDS and r[2:] == ([], [0, 1, 2, 3])


def test_split_on_target_values_with_match():
    X = pd.DataFrame({"f": [10, 11, 12, 13]}, index=list("abcd"))
    x_ref, y_ref, x_other, y_other, ref, other = numpy_split_on_target_values(WORDS, X, {"two"}, True)
    assert isinstance(x_ref, np.ndarray) and x_ref.tolist() == [[11]] and x_other.tolist() == [[10], [12], [13]]
    assert y_ref.tolist() == ["two"] and y_other.tolist() == ["one", "three", "four"]
    assert ref == [1] and other == [0, 2, 3]
    y_ref, y_other = numpy_split_on_target_values(pd.Series(WORDS, index=[4, 3, 2, 1]), ref_values=["four"])
    assert y_ref.index.tolist() == [1] and y_other.tolist() == ["one", "two", "three"]


def test_split_on_target_values_checks_the_target_type():
    with pytest.raises(ValueError, match="y is not of type"):
        numpy_split_on_target_values(list(WORDS), ref_values=["one"])


def _layouts():
    rng = np.random.default_rng(8)
    base = rng.random((6000, 3))
    yield "C order", base, base[:, 0].copy()
    yield "Fortran order, strided target", np.asfortranarray(base), base[:, 1]
    yield "big-endian, 2-D target", base.astype(">f8"), base[:, :1].copy()
    yield "records", np.zeros((6000, 2), dtype=[("a", "i4"), ("b", "f8")]), base[::-1, 2]
    yield "objects", base.astype(object), base[:, 0].astype(object)


@pytest.mark.parametrize("name, X, y", list(_layouts()), ids=[n for n, *_ in _layouts()])
def test_row_parts_equal_numpy_indexing(name, X, y):
    y = y.copy() if y.dtype != object else y
    y[::7] = np.nan
    before = X.copy(), y.copy()
    x_ok, y_ok, ok, x_miss, y_miss, miss = numpy_remove_missing_target_rows(y, X)
    flat = np.asarray(y, dtype=float).ravel()
    assert miss == np.flatnonzero(np.isnan(flat)).tolist() and ok == np.flatnonzero(~np.isnan(flat)).tolist()
    for got, want in [(x_ok, X[ok, :]), (x_miss, X[miss, :]), (y_ok, y[ok]), (y_miss, y[miss]), (X, before[0]),
                      (y, before[1])]:
        assert got.dtype == want.dtype and got.shape == want.shape
        assert got.tobytes() == want.tobytes() if got.dtype != object else all(
            a is b or a == b for a, b in zip(got.ravel(), want.ravel()))


def test_feature_rows_fewer_than_target_rows_fail_as_numpy_does():
    y = np.arange(6000.0)
    y[5] = np.nan
    with pytest.raises(IndexError):
        numpy_remove_missing_target_rows(y, np.zeros((100, 2)))
