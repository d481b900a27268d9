"""Generated features and a scikit-learn model converted into one graph."""
import numpy as np
import pytest
from skl2onnx import convert_sklearn
from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType, Int64TensorType
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.pipeline import make_pipeline

from kestrix_libs.exceptions import ColumnCountError
from kestrix_libs.onnx_converters.ormisk import pruv, zav, zobr  # noqa: F401
from kestrix_libs.ormisk.transforms import plavik
from kestrix_libs.ormisk.transforms.velkari import PRUV, ZAV, TransformBase, Zobr

from .conftest import TARGET, ops


def registry_zobr(name, col_names, col_dtypes):
    t = TransformBase.GetTransformObj(name)
    return Zobr(t.fun, name, t.arg_count, t.datatypes_list, t.feat_constraints_list, col_names=col_names,
                col_dtypes=col_dtypes)


def test_zav_zobr_zobr_pruv_and_a_model(export, rerun):
    rng = np.random.default_rng(8)
    X = np.c_[rng.integers(0, 5, 200), rng.normal(size=(200, 3))]
    y = X[:, 1] * np.abs(X[:, 2]) + (X[:, 0] == 3) + rng.normal(scale=0.1, size=200)
    names, dtypes = ["k", "a", "b", "c"], ["int64", "float64", "float64", "float64"]

    cube = ZAV(plavik.cube, "cube", ["float"], col_names=names, col_dtypes=dtypes)
    names2 = names + [f"cube({n})" for n in "abc"]
    group = registry_zobr("groupbymean", names2, dtypes + ["float64"] * 3)
    names3 = names2 + [f"g{i}" for i in range(6)]
    bins = registry_zobr("binning", names3, dtypes + ["float64"] * 9)
    pipe = make_pipeline(cube, group, bins, PRUV([1.0] * 4 + [0.0] * 100), Ridge())
    pipe.fit(X, y)
    assert len(pipe[1].candidates_) == 6 and len(pipe[2].candidates_) == 6

    onx, got = export(pipe, X)
    kinds = ops(onx)
    assert {"Pow", "CustomZobrGroupByMapping_float64", "Gather", "MatMul"} <= set(kinds)
    assert kinds.count("CustomZobrGroupByMapping_float64") == 6
    want = pipe.predict(X)
    np.testing.assert_allclose(got.ravel(), want, rtol=1e-10, atol=1e-10)
    np.testing.assert_allclose(rerun(onx, X[5:6]).ravel(), want[5:6], rtol=1e-10, atol=1e-10)


# A float32 pipeline: the new columns are float32 as the model's graph expects
# (a double ZAV output made the runtime refuse the model), and exp overflows
# where float32 does (the transform gives 0 above 88.7).
@pytest.mark.parametrize("fun", [np.log, np.exp, plavik.sigmoid])
def test_float_pipeline_of_zav_and_logistic_regression(run_model, fun):
    X, y = load_breast_cancer(return_X_y=True)
    X = X[:, :10].astype(np.float32)  # sizes up to 2.5e3, smoothness below 1
    names = [f"c{i}" for i in range(10)]
    pipe = make_pipeline(ZAV(fun, None, ["numeric"], col_names=names, col_dtypes=["float32"] * 10),
                         LogisticRegression(max_iter=2000))
    with np.errstate(all="ignore"):
        pipe.fit(X, y)
        new = pipe[0].transform(X)[:, 10:]
    if fun is np.exp:
        assert ((new == 0) & (X > 88.8)).any()
    onx = convert_sklearn(pipe, initial_types=[("x0", FloatTensorType([None, 10]))], target_opset=TARGET,
                          options={id(pipe[-1]): {"zipmap": False}})
    labels, proba = run_model(onx, {"x0": X})
    assert proba.dtype == np.float32
    with np.errstate(all="ignore"):
        np.testing.assert_array_equal(labels, pipe.predict(X))
        np.testing.assert_allclose(proba, pipe.predict_proba(X), rtol=0, atol=1e-5)


# An input type of another width than the first step was fitted on is refused
# at conversion, naming both widths, and not left to fail inside the runtime.
def three_columns():
    return np.random.default_rng(3).normal(size=(60, 3)) + 3


WIDTH_CASES = {
    "ZAV": lambda X: ZAV(np.sqrt, "sqrt", ["numeric"], col_names=list("abc"), col_dtypes=["float64"] * 3),
    "Zobr": lambda X: registry_zobr("binning", list("abc"), ["float64"] * 3),
    "PRUV": lambda X: PRUV([1.0, 0.0, 0.0]),
}


@pytest.mark.parametrize("name", WIDTH_CASES)
@pytest.mark.parametrize("width", [2, 5])
def test_an_input_of_another_width_is_refused_at_conversion(name, width):
    X = three_columns()
    y = X.sum(axis=1)
    pipe = make_pipeline(WIDTH_CASES[name](X), Ridge()).fit(X, y)
    with pytest.raises(ColumnCountError, match=f"ONNX conversion of {name}: its input declares {width} columns, "
                       f"but {name} was fitted on 3"):
        convert_sklearn(pipe, initial_types=[("x0", DoubleTensorType([None, width]))], target_opset=TARGET)
    # the fitted width converts
    convert_sklearn(pipe, initial_types=[("x0", DoubleTensorType([None, 3]))], target_opset=TARGET)


def integer_steps():
    from sklearn.decomposition import PCA

    from kestrix_libs.onnx_converters.ormisk import vup  # noqa: F401
    from kestrix_libs.ormisk.transforms.velkari import VUP
    names, dtypes = ["a", "b", "c"], ["int64"] * 3
    return {"ZAV": lambda: ZAV(np.sqrt, None, ["numeric"], col_names=names, col_dtypes=dtypes),
            "Zobr": lambda: registry_zobr("groupbymean", names, dtypes),
            "VUP": lambda: VUP(PCA(2), "pca", col_names=names, col_dtypes=dtypes)}


# An integer input: skl2onnx's own parser would declare the step's output as
# float (its guess for an integer input) while the step computes in double, and
# the classifier after it was built for the one and fed the other.
@pytest.mark.parametrize("step", ["ZAV", "Zobr", "VUP"])
@pytest.mark.parametrize("blocks", [[np.int64], [np.int64, np.float32], [np.float32, np.int64]],
                         ids=["int64", "int64 and float", "float and int64"])
def test_integer_input_then_a_classifier_runs(run_model, step, blocks):
    rng = np.random.default_rng(3)
    X = rng.integers(0, 50, size=(60, 3))
    y = (X[:, 0] + X[:, 1] > 50).astype(int)
    pipe = make_pipeline(integer_steps()[step](), LogisticRegression(max_iter=5000)).fit(X, y)
    widths = [1] * (len(blocks) - 1) + [3 - (len(blocks) - 1)]
    parts = np.split(X, np.cumsum(widths)[:-1], axis=1)
    types = [(f"x{i}", {np.int64: Int64TensorType, np.float32: FloatTensorType}[t]([None, w]))
             for i, (t, w) in enumerate(zip(blocks, widths))]
    onx = convert_sklearn(pipe, initial_types=types, target_opset=TARGET, options={id(pipe[-1]): {"zipmap": False}})
    label, proba = run_model(onx, {f"x{i}": p.astype(t) for i, (p, t) in enumerate(zip(parts, blocks))})
    np.testing.assert_array_equal(label, pipe.predict(X))
    np.testing.assert_allclose(proba, pipe.predict_proba(X), rtol=1e-5, atol=1e-6)
