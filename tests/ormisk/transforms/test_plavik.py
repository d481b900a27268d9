import multiprocessing
import os
import pickle

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st
from checks import LAYOUTS, layout, onnx_model
from strategies import c_contiguous, same_bits

from kestrix_libs.ormisk.transforms import plavik


def ref_cube(x):
    x = np.asarray(x)
    # Floats multiply twice, as onnxruntime's Pow does for the exponent 3.
    if x.dtype in (np.float64, np.float32):
        return x * x * x
    return np.power(x, 3)


def ref_sigmoid(x):
    x = np.asarray(x)
    if x.dtype.kind in "iu":  # negated as floats: integer negation wraps
        x = x.astype(np.result_type(x.dtype, np.float16))
    return 1 / (1 + np.exp(-x))


@pytest.mark.parametrize("x, want", [
    (np.array([1, 0, 255], dtype=np.uint8), [0.7310586, 0.5, 1.0]),
    (np.array([1, 2**63], dtype=np.uint64), [0.7310585786300049, 1.0]),
    (np.array([np.iinfo(np.int64).min, -1], dtype=np.int64), [0.0, 0.2689414213699951]),
    (np.array([np.iinfo(np.int8).min], dtype=np.int8), [0.0]),
])
def test_sigmoid_of_integers_that_numpy_negation_would_wrap(x, want):
    got = plavik.sigmoid(x)
    assert got.dtype == np.exp(x).dtype
    np.testing.assert_allclose(got, want, rtol=1e-3)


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
    np.testing.assert_allclose(plavik.cube(x), np.power(np.asarray(x), 3), rtol=1e-6)
    assert plavik.cube(x).dtype == np.power(np.asarray(x), 3).dtype
    with np.errstate(all="ignore"):
        assert same_bits(plavik.cube(x), ref_cube(x))
        assert same_bits(plavik.sigmoid(x), ref_sigmoid(x))


def numbers(dtype):
    if dtype[0] == "i":
        bits = 8 * int(dtype[1])
        return st.integers(-(2 ** (bits - 1)), 2 ** (bits - 1) - 1)
    return st.floats(width=32 if dtype == "f4" else 64)


@st.composite
def arrays(draw):
    dtype = draw(st.sampled_from(["f8", "f4", "i8", "i4"]))
    a = np.array(draw(st.lists(numbers(dtype), min_size=1, max_size=24)), dtype=dtype)
    if len(a) % 2 == 0 and draw(st.booleans()):
        a = a.reshape(2, -1)
    return a


@settings(max_examples=int(os.environ.get("KX_EXAMPLES", 200)), deadline=None)
@given(arrays(), st.sampled_from(LAYOUTS))
def test_every_layout_gives_the_bits_of_numpy(a, how):
    with np.errstate(all="ignore"):
        laid = layout(a, how)
        for f, generic in [(plavik.cube, ref_cube), (plavik.sigmoid, ref_sigmoid)]:
            want = generic(c_contiguous(laid))
            assert same_bits(f(c_contiguous(laid)), want)
            assert same_bits(f(laid), want)


@pytest.mark.parametrize("dtype", ["f8", "f4"])
def test_cube_rounds_as_the_exported_pow_on_real_data(dtype):
    import onnxruntime as ort
    from onnx import TensorProto, helper
    from sklearn.datasets import load_diabetes

    X = load_diabetes().data.astype(dtype) * 37
    tp = TensorProto.DOUBLE if dtype == "f8" else TensorProto.FLOAT
    graph = helper.make_graph(
        [helper.make_node("Pow", ["x", "e"], ["y"])], "cube",
        [helper.make_tensor_value_info("x", tp, [None, None])], [helper.make_tensor_value_info("y", tp, [None, None])],
        [helper.make_tensor("e", tp, [], [3.0])])
    model = onnx_model(graph, ("", 15))
    sess = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    want = sess.run(None, {"x": X})[0]
    # numpy's power rounds once, the graph twice: the transform must follow the graph.
    assert not same_bits(np.power(X, 3), want)
    assert same_bits(plavik.cube(X), want)
    assert same_bits(plavik.cube(np.asfortranarray(X)), want)
    assert same_bits(plavik.cube(X.astype(X.dtype.newbyteorder(">"))), want)
    assert same_bits(plavik.sigmoid(X[::-1]), ref_sigmoid(X[::-1]))


def test_functions_pickle_by_reference_and_run_in_a_pool():
    for f in (plavik.cube, plavik.sigmoid):
        assert pickle.loads(pickle.dumps(f)) is f
    cols = [np.arange(3.0), np.arange(4.0)]
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        out = pool.map(plavik.cube, cols)
    for c, o in zip(cols, out):
        np.testing.assert_array_equal(o, c**3)
