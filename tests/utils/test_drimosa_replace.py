import math

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kestrix_libs.utils import drimosa

import drimosa_reference as ref
from checks import layout, road_taken

NAN = np.nan
MIXED = np.array(["a", None, NAN], dtype=object)


def test_annotations():
    assert drimosa.numpy_replace_values.__annotations__ == {
        "X": "np.ndarray",
        "filling_values": "AlphaNumeric",
        "reference_values_list": "list[list[AlphaNumeric]] | list[AlphaNumeric]",
        "invert_flag": "bool",
        "return": "np.ndarray",
    }


@pytest.mark.parametrize("refs", [None, [], False])
def test_nothing_to_replace_returns_the_input_itself(refs):
    X = np.array([1.0, NAN])
    assert drimosa.numpy_replace_values(X, 0, refs) is X


def test_float_table_with_a_flat_list():
    X = np.array([[1.0, 2.0], [3.0, 1.0], [NAN, 1.0]])
    before = X.copy()
    result = drimosa.numpy_replace_values(X, 0, [1.0])
    assert result.dtype == object and result.shape == (3, 2)
    assert [[type(v) for v in row] for row in result] == [[float, float]] * 3
    assert result[0, 0] == 0.0 and result[1, 1] == 0.0 and result[2, 1] == 0.0 and result[0, 1] == 2.0
    assert math.isnan(result[2, 0])
    np.testing.assert_array_equal(X, before)


def test_one_dimensional_input_gives_one_dimensional_result():
    result = drimosa.numpy_replace_values(np.array([1, 2, 3, 4]), -1, [2, 4])
    assert result.shape == (4,) and result.tolist() == [1, -1, 3, -1]


@pytest.mark.parametrize(
    "refs, expected",
    [
        ([[1], [2]], [[0, 0], [2, 1]]),
        ([[1], [2], [3]], [[0, 0], [2, 1]]),  # lists beyond the last column are ignored
        ([[2, 1], [1]], [[0, 2], [0, 0]]),
    ],
)
def test_list_of_lists(refs, expected):
    X = np.array([[1, 2], [2, 1]])
    assert drimosa.numpy_replace_values(X, 0, refs).tolist() == expected


def test_a_flat_list_whatever_follows_element_0():
    # taken whole as numpy's isin argument, which can't make an array of it
    with pytest.raises(ValueError, match="inhomogeneous"):
        drimosa.numpy_replace_values(np.array([[1, 2], [2, 1]]), 0, [1, [2]])


def test_too_few_lists_raise_index_error():
    with pytest.raises(IndexError):
        drimosa.numpy_replace_values(np.array([[1, 2], [2, 1]]), 0, [[1]])


@pytest.mark.parametrize(
    "refs, invert, replaced",
    [
        ([NAN], False, [False, True, True]),
        ([NAN], True, [True, False, False]),
        (["a"], False, [True, False, False]),
        (["a"], True, [False, True, True]),
    ],
)
def test_null_rule_on_an_object_column(refs, invert, replaced):
    result = drimosa.numpy_replace_values(MIXED, "F", refs, invert)
    assert [v == "F" for v in result] == replaced
    for got, old, hit in zip(result, MIXED, replaced):
        if not hit:
            assert got is old  # unreplaced entries (None included) are the input's own objects


@pytest.mark.parametrize(
    "X, fill, refs, expected",
    [
        (np.array([1, 2]), NAN, [1], [NAN, 2.0]),  # a NaN fill turns an int column into floats
        (np.array([1.0, NAN]), 0, ["?", "", "-", NAN], [1.0, 0.0]),
        (np.array([1.0, NAN]), 0, ("?", "", "-", NAN), [1.0, NAN]),  # a tuple holds no null for pandas
        (np.array([1.5, 2.0]), "x", [2.0], ["1.5", "x"]),  # numpy's where makes strings of it all
        (np.array(["a", "?"]), None, ["?"], ["a", None]),
        # a number beside text becomes its text, as numpy 1's where makes it (numpy 2's refuses)
        (np.array(["a", "?"]), 0, ["?"], ["a", "0"]),
        (np.array(["a", "?"]), NAN, ["?", NAN], ["a", "nan"]),
        (np.array([b"a", b"?"]), 1.5, [b"?"], [b"a", b"1.5"]),
        (np.array([1.0, 2.0], dtype=">f8"), -1, [2.0], [1.0, -1.0]),
        (np.array([0.0, -0.0, 1.0]), 9, [-0.0], [9.0, 9.0, 1.0]),
    ],
)
def test_numpy_coercions(X, fill, refs, expected):
    result = drimosa.numpy_replace_values(X, fill, refs)
    assert result.dtype == object
    for got, want in zip(result.tolist(), expected):
        assert type(got) is type(want) or (want is None and got is None)
        assert got == want or (got != got and want != want)


def test_fill_object_is_made_once_per_column():
    X = np.array([["?", "?"], ["?", "?"]], dtype=object)
    fill = 1.5
    result = drimosa.numpy_replace_values(X, fill, ["?"])
    assert result[0, 0] is result[1, 0] and result[0, 0] is not fill
    assert result[0, 0] is not result[0, 1]


@pytest.mark.parametrize(
    "X, refs, error",
    [
        ([1.0, 2.0], [1.0], AttributeError),
        (np.array([1.0, 2.0]), np.array([1.0, 2.0]), ValueError),
        (np.array(5.0), [1.0], IndexError),
    ],
)
def test_errors(X, refs, error):
    with pytest.raises(error):
        drimosa.numpy_replace_values(X, 0, refs)


def test_comparison_errors_of_objects_propagate():
    class Odd:
        def __eq__(self, other):
            raise KeyError("no equality")

        __hash__ = object.__hash__

    with pytest.raises(KeyError, match="no equality"):
        drimosa.numpy_replace_values(np.array([Odd()], dtype=object), 0, ["?"])


def test_shapes_that_must_not_crash():
    assert drimosa.numpy_replace_values(np.empty((0, 3)), 0, [1.0]).shape == (0, 3)
    cube = np.arange(8.0).reshape(2, 2, 2)
    result = drimosa.numpy_replace_values(cube, -1, [3.0])
    assert result.shape == (2, 2, 2) and result[0, 1, 1] == -1.0
    strided = np.arange(12.0).reshape(3, 4)[:, ::2]
    assert drimosa.numpy_replace_values(strided, -1, [2.0]).tolist() == [[0.0, -1.0], [4.0, 6.0], [8.0, 10.0]]


@settings(max_examples=300, deadline=None)
@given(
    values=st.lists(st.sampled_from([0.0, -0.0, 1.0, -1.0, 2.5, NAN, math.inf, -math.inf, 2.0**53]), min_size=0,
                    max_size=12),
    width=st.sampled_from([None, 1, 2, 3]),
    how=st.sampled_from(["plain", "fortran", "reversed", "big-endian", "unaligned"]),
    refs=st.lists(st.sampled_from([NAN, -1.0, 0, -0.0, 1, True, False, 2.5, math.inf, 2**53, 2**53 + 1]),
                  min_size=1, max_size=4),
    fill=st.sampled_from([0.0, -0.0, NAN, 7, True, np.float64(2.5), 2**70]),
    invert=st.booleans(),
)
def test_float64_with_plain_numbers_matches_reference(values, width, how, refs, fill, invert):
    # Small float64 inputs with a list of plain numbers take a path of their
    # own; it must give numpy's values, types, signs and shape.
    n = len(values) - len(values) % (width or 1)
    a = np.array(values[:n], dtype=np.float64)
    X = layout(a if width is None else a.reshape(-1, width), how)
    got = drimosa.numpy_replace_values(X, fill, refs, invert)
    want = ref.numpy_replace_values(X, fill, refs, invert)
    assert got.dtype == object and got.shape == want.shape == X.shape
    for g, w in zip(got.ravel().tolist(), want.ravel().tolist()):
        assert type(g) is type(w) and (repr(g) == repr(w))


class _Filled:
    """A cell a replaced np.empty leaves behind: counts its releases."""
    released = 0

    def __del__(self):
        type(self).released += 1


@pytest.mark.parametrize("prefill", [False, True])
def test_a_replaced_empty_gives_the_result_array(monkeypatch, prefill):
    X = np.array([[1.0, NAN, 3.0], [NAN, 2.0, 3.0]] * 50)
    markers = ["?", NAN, 3.0]
    want = ref.numpy_replace_values(X, -1.0, markers)
    calls = []
    real_empty = np.empty

    def empty(shape, dtype=None):
        calls.append(shape)
        out = real_empty(shape, dtype=dtype)
        if prefill and shape == X.shape:
            out[...] = [[_Filled() for _ in range(shape[1])] for _ in range(shape[0])]
        return out

    _Filled.released = 0
    with road_taken(drimosa, "null cells"):
        fast = drimosa.numpy_replace_values(X, -1.0, markers)
    monkeypatch.setattr(np, "empty", empty)
    with road_taken(drimosa, "null cells", taken=False):
        got = drimosa.numpy_replace_values(X, -1.0, markers)
    monkeypatch.undo()
    assert [repr(v) for v in fast.ravel()] == [repr(v) for v in got.ravel()]
    assert X.shape in calls  # numpy and pandas call it too
    assert got.dtype == object and [float(v) for v in got.ravel()] == pytest.approx(
        [float(v) for v in want.ravel()], nan_ok=True)
    assert all(type(v) is float for v in got.ravel())
    assert _Filled.released == (X.size if prefill else 0)
