import numpy as np
import pytest
import quobel
from skl2onnx import convert_sklearn
from skl2onnx.common._topology import Scope, Variable
from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType, StringTensorType
from sklearn.linear_model import LogisticRegression

from kestrix_libs.onnx_converters.ensembles import sorbenic

from .conftest import TARGET_OPSET, op_types

TYPES = {np.float32: FloatTensorType, np.float64: DoubleTensorType}
X = np.random.default_rng(0).normal(size=(120, 4))


def convert(model, dtype=np.float32, options=None, n_features=4):
    return convert_sklearn(
        model,
        initial_types=[("X", TYPES[dtype]([None, n_features]))],
        target_opset=TARGET_OPSET,
        options=options,
    )


def fitted(labels, **kw):
    idx = (X[:, 0] > 0).astype(int)
    if len(labels) > 2:
        idx += (X[:, 1] > 0.3).astype(int)
    return quobel.BatchedTreeEnsembleClassifier(**kw).fit(X, np.asarray(labels)[idx])


LABELS = [
    pytest.param([0, 1, 2], id="int-0..2"),
    pytest.param([3, 7, 9], id="int-3/7/9"),
    pytest.param(["cat", "dog", "fish"], id="text-3"),
    pytest.param([0.5, 2.5], id="float-2"),
    pytest.param([False, True], id="bool-2"),
    pytest.param(["no", "yes"], id="text-2"),
    pytest.param([3, 7], id="int-3/7"),
]


@pytest.mark.parametrize("labels", LABELS)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_labels_and_probabilities_match_the_model(run_onnx, labels, dtype):
    model = fitted(labels)
    onx = convert(model, dtype)
    label, proba = run_onnx(onx, X.astype(dtype))
    np.testing.assert_array_equal(label, model.predict(X))
    np.testing.assert_allclose(proba, model.predict_proba(X), atol=1e-5)
    assert proba.dtype == dtype
    # A one-row batch keeps its row dimension.
    label1, proba1 = run_onnx(onx, X[:1].astype(dtype))
    assert label1.shape == (1,) and proba1.shape == (1, len(labels))
    assert label1[0] == model.predict(X[:1])[0]


@pytest.mark.parametrize("dtype, margin_op, casts", [(np.float32, "CustomMarginCreation_32", 0),
                                                     (np.float64, "CustomMarginCreation_64", 7)])
def test_multi_class_chain_feeds_classes_in_turn(dtype, margin_op, casts):
    model = fitted([0, 1, 2], n_rounds=3)
    model.ensembles_ = model.ensembles_[:7]
    onx = convert(model, dtype)
    ops = op_types(onx)
    margin = [n for n in onx.graph.node if n.op_type == margin_op]
    assert len(margin) == 1 and margin[0].domain == "ai.onnx.contrib"
    assert ops.count("Cast") == casts
    assert ops.count("MatMul") == ops.count("Reshape") == ops.count("Add") == 7
    # skl2onnx may merge equal initializers; the mask each MatMul reads tells the class.
    masks = {i.name: onnx_array(i) for i in onx.graph.initializer if i.name.startswith("cls_mask_name+")}
    fed = [int(np.argmax(masks[n.input[1]])) for n in onx.graph.node if n.op_type == "MatMul"]
    assert fed == [0, 1, 2, 0, 1, 2, 0]


def onnx_array(init):
    from onnx import numpy_helper

    return numpy_helper.to_array(init)


@pytest.mark.parametrize(
    "labels, base, expected_label, expected_proba",
    [
        # two classes, margin exactly 0: first class, even odds
        ([4, 8], 0.0, 4, [0.5, 0.5]),
        # equal largest margins: the lower class index wins
        (["a", "b", "c"], np.array([0.0, 2.0, 2.0]), "b", None),
    ],
)
def test_without_sub_ensembles_the_margin_is_the_base_score(run_onnx, labels, base, expected_label, expected_proba):
    model = fitted(labels)
    model.ensembles_ = []
    model.base_score_ = base
    onx = convert(model)
    assert not {"MatMul", "Mul", "Add", "Reshape"} & set(op_types(onx))
    label, proba = run_onnx(onx, X[:3].astype(np.float32))
    assert list(label) == [expected_label] * 3
    if expected_proba is None:
        e = np.exp(base - base.max())
        expected_proba = e / e.sum()
    np.testing.assert_allclose(proba, np.tile(expected_proba, (3, 1)), atol=1e-6)


def test_base_ensemble_stands_for_the_whole_model(run_onnx):
    model = fitted([3, 7, 9], base_ensemble=LogisticRegression())
    # The attributes of the boosted graph are not read.
    del model.ensembles_
    onx = convert(model, options={"zipmap": False})
    assert not any(t.startswith("CustomMarginCreation") for t in op_types(onx))
    label, proba = run_onnx(onx, X.astype(np.float32))
    np.testing.assert_array_equal(label, model.predict(X))
    np.testing.assert_allclose(proba, model.predict_proba(X), atol=1e-5)


def test_zipmap_option_leaves_the_graph_unchanged():
    model = fitted([0, 1, 2])
    plain = convert(model).graph
    for value in (True, False, "columns"):
        graph = convert(model, options={"zipmap": value}).graph
        assert list(graph.node) == list(plain.node)
        assert list(graph.output) == list(plain.output)


def test_parser_and_shape_calculator():
    model = fitted(["cat", "dog", "fish"])
    scope = Scope("s", target_opset=17)
    first = Variable("X", "X", scope=scope.name, type=FloatTensorType([5, 10]))
    second = Variable("Y", "Y", scope=scope.name, type=FloatTensorType([5, 10]))
    returned = sorbenic.sorbenic_parser(scope, model, [first, second])
    (op,) = scope.operators.values()
    assert len(op.inputs) == 1 and op.inputs[0] is first
    assert len(returned) == 2 and all(a is b for a, b in zip(returned, op.outputs))
    assert returned is not op.outputs
    label, proba = op.outputs
    assert (label.raw_name, proba.raw_name) == ("val_label", "val_prob")
    assert isinstance(label.type, StringTensorType) and isinstance(proba.type, FloatTensorType)
    kept = label.type
    sorbenic.sorbenic_shape_calculator(op)
    assert label.type.shape == [5] and proba.type.shape == [5, 3]
    assert kept.shape == [] and kept is not label.type


def test_unfitted_model_fails_clearly():
    with pytest.raises((AttributeError, TypeError)):
        convert(quobel.BatchedTreeEnsembleClassifier())


def test_option_value_outside_the_declared_ones_is_refused():
    with pytest.raises(ValueError, match="zipmap"):
        convert(fitted([0, 1]), options={"zipmap": "bogus"})


def test_one_class_declares_the_two_probability_columns_it_writes(run_onnx):
    model = quobel.BatchedTreeEnsembleClassifier(n_rounds=2).fit(X, np.full(len(X), "only"))
    onx = convert(model, options={"zipmap": False})
    assert [d.dim_value for d in onx.graph.output[1].type.tensor_type.shape.dim] == [0, 2]
    _, proba = run_onnx(onx, X.astype(np.float32))
    np.testing.assert_allclose(proba, model.predict_proba(X), atol=1e-6)
