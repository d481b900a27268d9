import multiprocessing
import pickle

import numpy as np
import pytest

from kestrix_libs.ormisk.transforms import plavik


def ref_sigmoid(x):
    return 1 / (1 + np.exp(-np.asarray(x)))


@pytest.mark.parametrize(
    "x",
    [
        np.linspace(-5, 5, 11),
        np.linspace(-5, 5, 11).astype(np.float32),
        np.arange(-4, 5, dtype=np.int64),
        np.arange(-4, 5, dtype=np.int32),
        np.arange(6, dtype=np.int16),
        np.arange(12, dtype=np.float64)[::3],
        np.arange(6, dtype=">f8"),
        np.arange(6.0).reshape(2, 3),
        np.array([2**21, -40], dtype=np.int64),
        [1, 2.5, -3],
        np.array([], dtype=np.float64),
        np.array([np.nan, np.inf, -np.inf]),
    ],
    ids=lambda x: str(getattr(x, "dtype", "list")),
)
def test_cube_and_sigmoid_match_numpy(x):
    np.testing.assert_array_equal(plavik.cube(x), np.power(np.asarray(x), 3))
    assert plavik.cube(x).dtype == np.power(np.asarray(x), 3).dtype
    got, want = plavik.sigmoid(x), ref_sigmoid(x)
    assert got.shape == want.shape and got.dtype == want.dtype
    np.testing.assert_allclose(got, want, rtol=1e-6)


def test_functions_pickle_by_reference_and_run_in_a_pool():
    for f in (plavik.cube, plavik.sigmoid):
        assert pickle.loads(pickle.dumps(f)) is f
    cols = [np.arange(3.0), np.arange(4.0)]
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        out = pool.map(plavik.cube, cols)
    for c, o in zip(cols, out):
        np.testing.assert_array_equal(o, c**3)
