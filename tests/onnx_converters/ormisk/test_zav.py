"""ZAV converter and the NaN/infinity cleaning step, run in onnxruntime."""
import types

import numpy as np
import onnx
import pytest
from checks import checked_session, onnx_model
from onnx import TensorProto, helper
from skl2onnx.common._container import ModelComponentContainer
from skl2onnx.common._topology import Scope
from skl2onnx.common.data_types import DoubleTensorType

from kestrix_libs.onnx_converters.ormisk import utils, zav
from kestrix_libs.ormisk.transforms import plavik
from kestrix_libs.ormisk.transforms.velkari import ZAV

from .conftest import TARGET, ops, out_dims, out_elem

X = np.array([
    [-8.0, 0.5, np.nan, 4.0],
    [27.0, 0.0, np.inf, -np.inf],
    [0.25, -2.5, 3.0, 1e300],
    [1.5, 1e-3, -0.75, 710.0],
])
NAMES, DTYPES = list("abcd"), ["float64"] * 4


def fitted(fun, **kw):
    return ZAV(fun, None, ["numeric"], col_names=NAMES, col_dtypes=DTYPES, **kw).fit(X, None)


# ------------------------------------------------------------------ cleaning step

def clean_graph(elem, calls=1, opset=21, dims=(None, None)):
    scope = Scope("s", target_opset=opset)
    container = ModelComponentContainer(opset)
    names = [utils.add_node_to_replace_nan_and_inf(scope=scope, container=container, input="x", initializer_type=elem)
             for _ in range(calls)]
    graph = helper.make_graph(container.nodes, "g", [helper.make_tensor_value_info("x", elem, list(dims))],
                              [helper.make_tensor_value_info(n, elem, list(dims)) for n in names],
                              container.initializers)
    return names, onnx_model(graph, ("", opset))


@pytest.mark.parametrize("elem, dtype", [(TensorProto.DOUBLE, np.float64), (TensorProto.FLOAT, np.float32)])
def test_cleaning_sets_nan_and_infinities_to_zero(run_model, elem, dtype):
    names, model = clean_graph(elem, calls=2)
    assert len(set(names)) == 2
    assert all(i.data_type == elem and list(i.dims) == [] for i in model.graph.initializer)
    x = np.array([[np.nan, 1.5], [np.inf, -2.0], [-np.inf, -0.0], [3e38, 7.0]], dtype=dtype)
    first, second = run_model(model, {"x": x})
    assert first.dtype == dtype and first.shape == x.shape
    np.testing.assert_array_equal(first, np.array([[0, 1.5], [0, -2.0], [0, -0.0], [3e38, 7.0]], dtype=dtype))
    np.testing.assert_array_equal(second, first)
    clean = x[3:]
    np.testing.assert_array_equal(run_model(model, {"x": clean})[0], clean)


@pytest.mark.parametrize("opset", [13, 21])
@pytest.mark.parametrize("shape", [(6, 1), (3, 2), (6,), (0, 1), (0,), (2, 0), (), (1, 2, 3)])
def test_cleaning_keeps_every_shape(run_model, opset, shape):
    _, model = clean_graph(TensorProto.DOUBLE, opset=opset, dims=[None] * len(shape))
    x = np.array([np.nan, 1.5, np.inf, -0.0, -np.inf, 2.0][:int(np.prod(shape))]).reshape(shape)
    got = run_model(model, {"x": x})[0]
    assert got.shape == x.shape
    np.testing.assert_array_equal(got, np.where(np.isfinite(x), x, 0.0))
    assert all(i.data_type == TensorProto.DOUBLE for i in model.graph.initializer)


# ------------------------------------------------------------------ ZAV

# (function, operator once per column in the graph); sin, cos, tan and tanh
# are written in arithmetic (the argument reduction's Round, tanh's Exp), the
# runtime's own being inexact on a batch, or missing in double (cos, tan)
FUNCTIONS = [
    (np.absolute, "Abs"), (np.log, "Log"), (np.sin, "Round"), (np.cos, "Round"), (np.tan, "Div"), (np.tanh, "Exp"),
    (np.cbrt, "Pow"), (np.square, "Pow"), (np.rint, "Round"), (np.exp, "Exp"), (np.sqrt, "Sqrt"),
    (plavik.cube, "Pow"), (plavik.sigmoid, "Sigmoid"),
]


@pytest.mark.parametrize("fun, op_type", FUNCTIONS, ids=[f[0].__name__ for f in FUNCTIONS])
def test_every_function_matches_transform(export, rerun, fun, op_type):
    model = fitted(fun)
    assert model.colids_ == [0, 1, 2, 3]
    onx, got = export(model, X)
    assert ops(onx).count(op_type) == 4 and not {"Cos", "Tan", "Tanh"} & set(ops(onx))
    assert ops(onx).count("IsNaN") == 4 and ops(onx)[-1] == "Concat"  # the cleaning, once per column
    # a double input gives a double output for every function
    assert out_elem(onx) == TensorProto.DOUBLE
    assert out_dims(onx) == [None, 8]
    with np.errstate(all="ignore"):
        want = model.transform(X)
    assert got.dtype == want.dtype and got.shape == (4, 8)
    np.testing.assert_array_equal(got[:, :4], X)
    assert np.isfinite(got[:, 4:]).all()
    np.testing.assert_allclose(got[:, 4:], want[:, 4:], rtol=1e-12, atol=1e-300)
    one = rerun(onx, X[2:3])
    np.testing.assert_allclose(one, got[2:3], rtol=1e-12)


# float32 rows: everyday values past exp's float32 range (years, prices, CO2
# readings above 88.7), squares past 1.8e19, cubes past 7e12, exp(-x) of
# sigmoid past the range below -88.7, the edges of each, subnormals, -0.0,
# NaN and infinities
X32 = np.array([
    [88.72283, 1e-40, 1.9e19, -7.0e12],
    [88.72284, -0.0, 1.8e19, 6.98e12],
    [100.0, 1947.0, 3.4e38, 6.99e12],
    [-88.8, -104.0, -1e-45, 0.75],
    [-2.5, 2.5, 3.5, 315.97],
    [np.nan, np.inf, -np.inf, 1.5e-5],
    [123456.7, -98765.4, 3.1415927, 1.5707964],
], dtype=np.float32)


@pytest.mark.parametrize("fun", [f for f, _ in FUNCTIONS], ids=[f[0].__name__ for f in FUNCTIONS])
def test_float_rows_are_computed_in_float32(export, rerun, fun):
    model = ZAV(fun, None, ["numeric"], col_names=NAMES, col_dtypes=["float32"] * 4).fit(X32, None)
    onx, got = export(model, X32)
    assert out_elem(onx) == TensorProto.FLOAT and got.dtype == np.float32 and got.shape == (7, 8)
    with np.errstate(all="ignore"):
        want = model.transform(X32)
    assert want.dtype == np.float32
    np.testing.assert_array_equal(got[:, :4], X32)
    # the products and the exact functions bit for bit, the others within a few ulps
    if fun in (np.absolute, np.rint, np.square, plavik.cube, np.sqrt):
        np.testing.assert_array_equal(got, want)
    else:
        np.testing.assert_allclose(got, want, rtol=5e-7, atol=1e-44)
    np.testing.assert_array_equal(rerun(onx, X32[2:3]), got[2:3])


def test_float_overflow_is_cleaned_as_the_transform_cleans_it(export):
    rows = X32[:3]
    # 1 where the float32 value overflows (or underflows, or is -0.0 squared) to 0
    for fun, zeros in [(np.exp, [[0, 0, 1, 1], [1, 0, 1, 1], [1, 1, 1, 1]]),
                       (np.square, [[0, 1, 1, 0], [0, 1, 0, 0], [0, 0, 1, 0]]),
                       (plavik.cube, [[0, 1, 1, 1], [0, 1, 1, 0], [0, 0, 1, 1]])]:
        model = ZAV(fun, None, ["numeric"], col_names=NAMES, col_dtypes=["float32"] * 4).fit(rows, None)
        _, got = export(model, rows)
        with np.errstate(all="ignore"):
            want = model.transform(rows)
        for new in (got[:, 4:], want[:, 4:]):
            np.testing.assert_array_equal(new == 0, np.array(zeros, dtype=bool), err_msg=fun.__name__)


# numpy joins float32 with any other type as double
@pytest.mark.parametrize("b, elem", [
    (np.array([[0.1], [3e38]], dtype=np.float32), TensorProto.FLOAT),
    (np.array([[0.1 + 1e-12], [1e40]]), TensorProto.DOUBLE),
    (np.array([[3], [-9]]), TensorProto.DOUBLE),
], ids=["float", "double", "int64"])
def test_output_is_float_only_when_every_input_is(export, b, elem):
    a = np.array([[100.0, 1e-3], [2.0, -0.5]], dtype=np.float32)
    joined = np.hstack([a, b])
    model = ZAV(np.exp, None, ["numeric"], col_names=list("abc"), col_dtypes=["float64"] * 3).fit(joined, None)
    onx, got = export(model, a, b)
    assert out_elem(onx) == elem
    with np.errstate(all="ignore"):
        want = model.transform(joined)
    assert got.dtype == want.dtype
    np.testing.assert_array_equal(got[:, :3], joined)
    np.testing.assert_allclose(got, want, rtol=5e-7 if elem == TensorProto.FLOAT else 1e-15)


def test_cube_root_of_negatives_and_power_exponents(export):
    model = fitted(np.cbrt)
    onx, got = export(model, X)
    np.testing.assert_allclose(got[:2, 4], [-2.0, 3.0], rtol=1e-15)
    exponents = [onnx.numpy_helper.to_array(i) for i in onx.graph.initializer if i.name.startswith("exponent")]
    assert exponents and all(e.shape == () and e == 1.0 / 3.0 for e in exponents)
    onx, _ = export(fitted(np.square), X)
    assert {float(onnx.numpy_helper.to_array(i)) for i in onx.graph.initializer if i.name.startswith("exponent")} == {2.0}


def test_two_inputs_join_without_losing_precision(export):
    a = np.array([[0.1 + 1e-12, -3.0], [2.0, 5.0]])
    b = np.array([[4], [-9]], dtype=np.int64)
    model = ZAV(np.absolute, None, ["numeric"], col_names=list("abc"), col_dtypes=["float64"] * 3)
    model.fit(np.hstack([a, b]), None)
    model.colids_ = [2, 0]
    onx, got = export(model, a, b)
    assert "FeatureVectorizer" not in ops(onx) and out_dims(onx) == [None, 5]
    np.testing.assert_array_equal(got, model.transform(np.hstack([a, b.astype(float)])))


def test_single_column_and_no_column(export):
    one = ZAV(np.sqrt, None, ["numeric"], apply_all=False, col_names=["a"], col_dtypes=DTYPES[:1]).fit(X[:, :1], None)
    assert one.colids_ == [0]
    onx, got = export(one, X[:, :1])
    assert ops(onx).count("Gather") == 1 and out_dims(onx) == [None, 2]
    with np.errstate(invalid="ignore"):
        np.testing.assert_array_equal(got, one.transform(X[:, :1]))

    none = fitted(np.sqrt)
    none.colids_ = []
    onx, got = export(none, X)
    assert ops(onx) == ["Identity"] and not onx.graph.initializer and out_dims(onx) == [None, 4]
    np.testing.assert_array_equal(got, X)


def test_unsupported_function_is_refused_before_anything_is_added():
    model = fitted(np.arccos)
    container = ModelComponentContainer(21)
    op = types.SimpleNamespace(raw_operator=model, inputs=[], outputs=[types.SimpleNamespace(type=DoubleTensorType())])
    with pytest.raises(ValueError, match=r"^Unsupported function: <ufunc 'arccos'>$"):
        zav.zav_transformer_converter(Scope("s", target_opset=21), op, container)
    assert not container.nodes and not container.initializers


def ulps(a, b):
    """Distance of two float64 arrays in units in the last place (NaN to NaN 0)."""
    a, b = (np.where(np.isnan(v), 0.0, v) for v in (np.asarray(a), np.asarray(b)))
    key = lambda v: np.where(v.view(np.int64) < 0, np.int64(-2**63) - v.view(np.int64), v.view(np.int64))
    return np.abs(key(a) - key(b))


def wide_column():
    """Values up to 1.5e6 of every scale, those nearest the multiples of pi/2
    (where sine or cosine nears 0 and a short reduction loses digits),
    tiny and signed zeros, and past the reduction's range."""
    rng = np.random.default_rng(8)
    k = np.arange(-2000, 2000)
    near = np.concatenate([k * (np.pi / 2), np.nextafter(k * (np.pi / 2), np.inf), rng.integers(1, 500_000, 500) * np.pi])
    spread = rng.uniform(-1, 1, 3000) * 10.0 ** rng.uniform(-9, 6.15, 3000)
    edges = [0.0, -0.0, 5e-324, -1e-300, 7.45e-9, 0.3, 0.5, -0.5, 0.78539816, 22.0, -30.0, 1.6e6, -2e6, 1e300]
    return np.concatenate([near, spread, edges])


@pytest.mark.parametrize("fun, within, batched", [(np.sin, 1, 0), (np.cos, 1, 0), (np.tan, 3, 0), (np.tanh, 2, 1)],
                         ids=lambda v: getattr(v, "__name__", None))
def test_double_functions_give_the_same_bits_on_every_batch(export, fun, within, batched):
    # The runtime's own double Sin and Tanh differ between a batch and a lone
    # row (onnxruntime 1.32: up to 1e5 ulps near a zero of sine): the graph's
    # arithmetic gives every row the same bits however it is batched (tanh
    # from 1/2 on an ulp apart, through the runtime's Exp), within a few ulps
    # of numpy up to 1.6e6, where the runtime's Sin takes over.
    col = wide_column()
    X = np.column_stack([col, col[::-1]])
    model = ZAV(fun, None, ["numeric"], col_names=["a", "b"], col_dtypes=["float64"] * 2).fit(X, None)
    onx, got = export(model, X)
    with np.errstate(all="ignore"):
        want = model.transform(X)
    near = np.abs(X) < 1.6e6
    rows = np.r_[np.arange(0, len(X), 577), len(X) - 14:len(X)]  # the edges last
    alone = checked_session(onx)  # the lone rows in turn through one session
    lone = np.vstack([alone.run(None, {"x0": X[i:i + 1]})[0] for i in rows])
    assert ulps(lone[:, 2:][near[rows]], got[rows, 2:][near[rows]]).max() <= batched
    assert ulps(got[:, 2:][near], want[:, 2:][near]).max() <= within
    assert np.signbit(got[:, 2:][X == 0]).tolist() == np.signbit(want[:, 2:][X == 0]).tolist()


def test_double_exp_is_zero_where_it_rounds_to_zero(export):
    # onnxruntime 1.19 gives its smallest normal (5.6e-309) there
    X = np.array([[-745.1332191019412, -1e5], [-760.0, -np.inf], [-708.0, 1.0]])
    model = ZAV(np.exp, None, ["numeric"], col_names=["a", "b"], col_dtypes=["float64"] * 2).fit(X, None)
    got = export(model, X)[1]
    np.testing.assert_array_equal(got[:2, 2:], np.zeros((2, 2)))
    assert ulps(got[2, 2:], np.exp(X[2])).max() <= 1
