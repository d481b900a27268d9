import numpy as np
import pytest
import quobel
from skl2onnx import convert_sklearn
from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType
from sklearn.linear_model import LinearRegression

import kestrix_libs.onnx_converters.ensembles.glavent  # noqa: F401

from .conftest import TARGET_OPSET, op_types

TYPES = {np.float32: FloatTensorType, np.float64: DoubleTensorType}
X = np.random.default_rng(1).normal(size=(150, 3))
Y = 2.0 * X[:, 0] - X[:, 1] ** 2 + 0.5


def convert(model, dtype=np.float32):
    return convert_sklearn(model, initial_types=[("X", TYPES[dtype]([None, 3]))], target_opset=TARGET_OPSET)


@pytest.mark.parametrize("dtype, margin_op, atol", [(np.float32, "CustomMarginCreation_32", 1e-5),
                                                    (np.float64, "CustomMarginCreation_64", 1e-9)])
def test_prediction_matches_the_model(run_onnx, dtype, margin_op, atol):
    model = quobel.BatchedTreeEnsembleRegressor(n_rounds=3).fit(X, Y)
    onx = convert(model, dtype)
    ops = op_types(onx)
    assert ops.count(margin_op) == 1
    # one Cast per sub-ensemble for a double input, none for float
    assert ops.count("Cast") == (3 if dtype == np.float64 else 0)
    adds = [n for n in onx.graph.node if n.op_type == "Add"]
    assert len(adds) == 3
    assert all(later.input[0] == earlier.output[0] for earlier, later in zip(adds, adds[1:]))
    (pred,) = run_onnx(onx, X.astype(dtype))
    assert pred.shape == (len(X),) and pred.dtype == dtype
    np.testing.assert_allclose(pred, model.predict(X), rtol=1e-5, atol=atol)
    (one,) = run_onnx(onx, X[:1].astype(dtype))
    assert one.shape == (1,)


def test_without_sub_ensembles_every_row_is_the_base_score(run_onnx):
    model = quobel.BatchedTreeEnsembleRegressor(n_rounds=0).fit(X, Y)
    onx = convert(model)
    assert sorted(op_types(onx)) == ["CustomMarginCreation_32", "Squeeze"]
    (pred,) = run_onnx(onx, X.astype(np.float32))
    np.testing.assert_allclose(pred, np.full(len(X), Y.mean()), rtol=1e-6)


def test_base_ensemble_stands_for_the_whole_model(run_onnx):
    model = quobel.BatchedTreeEnsembleRegressor(base_ensemble=LinearRegression()).fit(X, Y)
    del model.ensembles_
    onx = convert(model)
    assert not any(t.startswith("CustomMarginCreation") for t in op_types(onx))
    (pred,) = run_onnx(onx, X.astype(np.float32))
    np.testing.assert_allclose(pred.ravel(), model.predict(X), rtol=1e-4, atol=1e-4)


def test_unfitted_model_fails_clearly():
    with pytest.raises((AttributeError, TypeError)):
        convert(quobel.BatchedTreeEnsembleRegressor())
