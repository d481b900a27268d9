"""numpy_select_columns and swenthal copy columns natively for plain numeric
arrays: the result equals numpy's X[:, idx] in values, dtype and memory
layout for every dtype, layout and index list."""
import numpy as np
import pytest
from checks import MATRIX_LAYOUTS, layout, road_taken

from kestrix_libs.utils import drimosa


def make(dtype, how, shape=(300, 7)):
    values = np.arange(shape[0] * shape[1]).reshape(shape) % 11 - 3
    if np.dtype(dtype).kind == "f":
        values = values / 4.0
        for cell, special in zip((9, 35, 55), (np.nan, -0.0, np.inf)):
            values.flat[cell % values.size] = special
    X = values.astype(dtype)
    if how == "unaligned" and X.dtype == object:
        return X  # object slots read out of place: a test of their own
    return layout(X, how)


def same_layout(Y, R):
    assert type(Y) is type(R)
    assert Y.dtype == R.dtype and Y.shape == R.shape and Y.strides == R.strides
    assert (Y.base is None) == (R.base is None)
    assert Y.flags.c_contiguous == R.flags.c_contiguous and Y.flags.f_contiguous == R.flags.f_contiguous
    assert np.array_equal(Y, R, equal_nan=Y.dtype.kind == "f")
    if Y.dtype.kind == "f":
        assert np.array_equal(np.signbit(Y), np.signbit(R))


DTYPES = ["float64", "float32", "int64", "int32", "int16", "int8", "uint8", "uint64", "bool", ">f8", "float16",
          "complex128", "object"]
INDICES = [[0], [6, 0, 3], [-1, -7, 2], [2, 2, 2, 5], list(range(7)), [True, False], [np.int64(1), 3],
           [1.0]]


@pytest.mark.parametrize("how", MATRIX_LAYOUTS)
@pytest.mark.parametrize("dtype", DTYPES)
def test_select_columns_matches_numpy_indexing(dtype, how):
    X = make(dtype, how)
    for idx in INDICES:
        try:
            R = X[:, idx]
        except IndexError as e:
            with pytest.raises(IndexError, match=str(e)[:20]):
                drimosa.numpy_select_columns(X, columns_indices_list=idx)
            continue
        Y, flag = drimosa.numpy_select_columns(X, columns_indices_list=idx)
        assert flag is True
        same_layout(Y, R)


@pytest.mark.parametrize("shape", [(1, 7), (300, 1), (1, 1), (257, 3), (303, 18), (64, 20)])
@pytest.mark.parametrize("how", MATRIX_LAYOUTS)
def test_swenthal_matches_numpy_indexing(shape, how):
    X = make("float64", how, shape)
    rng = np.random.default_rng(shape[0])
    for perm in (list(rng.permutation(shape[1])), np.array(rng.permutation(shape[1])), list(range(shape[1]))):
        same_layout(drimosa.swenthal(X, perm, 0), X[:, np.argsort(perm)])
        same_layout(drimosa.swenthal(X, perm[:1], 0), X[:, np.argsort(perm[:1])])


@pytest.mark.parametrize("shape", [(303, 18), (8, 48), (5, 16), (3, 20), (64, 49)])
@pytest.mark.parametrize("how", MATRIX_LAYOUTS)
def test_rows_of_many_float64_columns_match_numpy_indexing(shape, how):
    # Rows of 16 to 48 float64s go four at a time through a transpose: the
    # rows and columns past the last group of four are the edges to check,
    # and a column that several outputs take (each stored from one transpose).
    X = make("float64", how, shape)
    n = shape[1]
    transposed = drimosa._simd_level() != "scalar" and X.strides[1] == 8 and 16 <= n <= 48
    core = drimosa  # the core's roads, which every module records alike
    for idx in ([n - 1, 0, n - 1, 3], list(range(n)), list(range(n))[::-1], [1, 2, 3, 0], [n - 2], [5, 2, 5, 5, n - 1]):
        with road_taken(core, "column take: float64 rows transposed", transposed):
            Y, _ = drimosa.numpy_select_columns(X, columns_indices_list=idx)
        same_layout(Y, X[:, idx])


def test_selection_result_is_independent_of_the_input():
    X = make("float64", "C")
    Y, _ = drimosa.numpy_select_columns(X, [0, 1])
    X[:] = 0
    assert Y[3, 1] != 0
