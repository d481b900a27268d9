import numpy as np
import pytest
from skl2onnx import convert_sklearn
from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType

from kestrix_libs.estimators.xgboost import XGBClassifier
from kestrix_libs.onnx_converters.estimators import xgboost as xgb_converter

from .conftest import TARGET_OPSET, op_types

TYPES = {np.float32: FloatTensorType, np.float64: DoubleTensorType}
X = np.random.default_rng(3).normal(size=(150, 4)).astype(np.float32)


def fitted(labels):
    labels = np.asarray(labels)
    idx = (X[:, 0] > 0).astype(int)
    if len(labels) > 2:
        idx += (X[:, 1] > 0.3).astype(int)
    return XGBClassifier(n_estimators=8, max_depth=3, n_jobs=1).fit(X, labels[idx])


def convert(model, dtype=np.float32, name="X", options=None):
    return convert_sklearn(
        model, initial_types=[(name, TYPES[dtype]([None, 4]))], target_opset=TARGET_OPSET, options=options
    )


@pytest.mark.parametrize(
    "labels", [["cat", "dog", "fish"], [3, 7, 9], [0.5, 1.5], [False, True], ["no", "yes"]], ids=str
)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_labels_and_probabilities_match_the_model(run_onnx, labels, dtype):
    model = fitted(labels)
    onx = convert(model, dtype)
    assert op_types(onx)[-2:] == ["Gather", "Identity"]
    label, proba = run_onnx(onx, X.astype(dtype))
    np.testing.assert_array_equal(label, model.predict(X))
    # probabilities stay float whatever the input
    assert proba.dtype == np.float32
    np.testing.assert_allclose(proba, model.predict_proba(X), atol=1e-5)
    label1, _ = run_onnx(onx, X[:1].astype(dtype))
    assert label1.shape == (1,)


def test_classes_constant_gets_a_unique_name(run_onnx):
    model = fitted([3, 7, 9])
    onx = convert(model, name="classes")
    gather = next(n for n in onx.graph.node if n.op_type == "Gather")
    assert gather.input[0] != "classes"
    label, _ = run_onnx(onx, X)
    np.testing.assert_array_equal(label, model.predict(X))


@pytest.mark.parametrize("fail", [False, True])
def test_operator_gets_its_outputs_back(monkeypatch, fail):
    model = fitted(["a", "b", "c"])
    real = xgb_converter.convert_xgboost
    seen = {}

    def spy(scope, operator, container):
        seen["operator"] = operator
        seen["model"], seen["inputs"] = operator.raw_operator, list(operator.inputs)
        seen["during"] = [v.raw_name for v in operator.outputs]
        # the XGBoost converter sees the positions the booster predicts, and a float input
        np.testing.assert_array_equal(operator.raw_operator.classes_, [0, 1, 2])
        assert [type(v.type) for v in operator.inputs] == [FloatTensorType]
        if fail:
            raise RuntimeError("boom")
        real(scope, operator, container)

    monkeypatch.setattr(xgb_converter, "convert_xgboost", spy)
    if fail:
        with pytest.raises(RuntimeError, match="boom"):
            convert(model, np.float64)
    else:
        convert(model, np.float64)
    assert seen["during"] == ["intermediate_label", "intermediate_proba"]
    op = seen["operator"]
    assert [v.raw_name for v in op.outputs] == ["val_label", "val_prob"]
    assert op.raw_operator is model and seen["model"] is not model
    assert [v.raw_name for v in op.inputs] == ["X"] and seen["inputs"][0].raw_name == "float_input"
    np.testing.assert_array_equal(model.classes_, ["a", "b", "c"])


def test_options_change_nothing():
    model = fitted(["a", "b", "c"])
    plain = convert(model).graph
    for options in ({"zipmap": False}, {"zipmap": "columns"}, {"nocl": True}):
        assert list(convert(model, options=options).graph.node) == list(plain.node)


def test_unfitted_classifier_fails_on_the_label_encoder():
    with pytest.raises(AttributeError):
        convert(XGBClassifier())
