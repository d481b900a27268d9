import warnings

import numpy as np
import pytest
from lightgbm import LGBMClassifier, LGBMRegressor
from skl2onnx import convert_sklearn
from skl2onnx.common.data_types import BooleanTensorType, DoubleTensorType, FloatTensorType, Int64TensorType
from sklearn.ensemble import GradientBoostingClassifier
from sklearn.linear_model import LogisticRegression
from xgboost import XGBRegressor

from kestrix_libs.onnx_converters import pelgrove

from .conftest import TARGET_OPSET, op_types

TYPES = {np.float32: FloatTensorType, np.float64: DoubleTensorType}
X = np.random.default_rng(4).normal(size=(200, 4))
Y = X[:, 0] - 0.5 * X[:, 2]


def convert(model, dtype=np.float32, options=None, tensor=None):
    tensor = tensor or TYPES[dtype]
    return convert_sklearn(
        model, initial_types=[("X", tensor([None, 4]))], target_opset=TARGET_OPSET, options=options
    )


@pytest.fixture(scope="module")
def lgbm_regressor():
    return LGBMRegressor(n_estimators=12, n_jobs=1, verbose=-1).fit(X, Y)


# --- outside estimators registered as they are --------------------------------------------


@pytest.mark.parametrize("split", [None, -1, 4])
def test_lightgbm_regressor_with_and_without_split(run_onnx, lgbm_regressor, split, recwarn):
    options = None if split is None else {"split": split}
    (pred,) = run_onnx(convert(lgbm_regressor, options=options), X.astype(np.float32))
    np.testing.assert_allclose(pred.ravel(), lgbm_regressor.predict(X), rtol=1e-4, atol=1e-5)
    assert not [w for w in recwarn if "Option split" in str(w.message)]


@pytest.mark.parametrize("split, shown", [(0, "0"), (-2, "-2"), (False, "False"), (0.0, "0.0"), (np.int64(0), "0")])
def test_lightgbm_split_that_would_never_finish_is_refused(lgbm_regressor, split, shown):
    with pytest.raises(ValueError, match=f"^Option split must be -1 or a positive number of trees, not {shown}\\.$"):
        convert(lgbm_regressor, options={"split": split})


@pytest.mark.parametrize("installed, warned", [("1.9.1", True), ("1.9.2", False), ("1.10.0", False)])
def test_split_version_notice(run_onnx, lgbm_regressor, monkeypatch, installed, warned):
    monkeypatch.setattr(pelgrove, "oml_version", installed)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        onx = convert(lgbm_regressor, options={"split": 4})
    notes = [str(w.message) for w in caught if "Option split" in str(w.message)]
    expected = f"Option split was released in version 1.9.2 but {installed} is installed. It will be ignored."
    assert notes == ([expected] if warned else [])
    (pred,) = run_onnx(onx, X.astype(np.float32))
    np.testing.assert_allclose(pred.ravel(), lgbm_regressor.predict(X), rtol=1e-4, atol=1e-5)


def test_split_version_notice_comes_before_the_refusal(lgbm_regressor, monkeypatch):
    monkeypatch.setattr(pelgrove, "oml_version", "1.9.1")
    with pytest.warns(UserWarning, match="Option split"), pytest.raises(ValueError):
        convert(lgbm_regressor, options={"split": 0})


def test_lightgbm_classifier_and_xgboost_regressor(run_onnx):
    clf = LGBMClassifier(n_estimators=10, n_jobs=1, verbose=-1).fit(X, np.where(Y > 0, 7, 3))
    label, proba = run_onnx(convert(clf, options={"zipmap": False}), X.astype(np.float32))
    np.testing.assert_array_equal(label, clf.predict(X))
    np.testing.assert_allclose(proba, clf.predict_proba(X), atol=1e-5)
    reg = XGBRegressor(n_estimators=10, n_jobs=1).fit(X, Y)
    (pred,) = run_onnx(convert(reg), X.astype(np.float32))
    np.testing.assert_allclose(pred.ravel(), reg.predict(X), rtol=1e-4, atol=1e-5)


def test_registrations():
    from skl2onnx._supported_operators import sklearn_operator_name_map as names

    assert names[LGBMRegressor] == "LightGbmLGBMRegressor"
    assert names[GradientBoostingClassifier] == "SklearnGradientBoostingClassifier"


# --- gradient-boosting classifier ---------------------------------------------------------


def gb(labels, **kw):
    labels = np.asarray(labels)
    idx = (X[:, 0] > 0).astype(int)
    if len(labels) > 2:
        idx += (X[:, 1] > 0.3).astype(int)
    return GradientBoostingClassifier(n_estimators=10, max_depth=2, random_state=0, **kw).fit(X, labels[idx])


@pytest.mark.parametrize(
    "labels, loss",
    [
        ([0, 1], "log_loss"),
        ([3, 7, 9], "log_loss"),
        (["cat", "dog", "fish"], "log_loss"),
        ([False, True], "log_loss"),
        (["no", "yes"], "exponential"),
        ([4, 8], "exponential"),
    ],
)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_gradient_boosting_matches_the_model(run_onnx, labels, loss, dtype):
    model = gb(labels, loss=loss)
    onx = convert(model, dtype, options={"zipmap": False})
    label, proba = run_onnx(onx, X.astype(dtype))
    np.testing.assert_array_equal(label, model.predict(X))
    # a double declaration ends the probability path with a Cast to double
    assert proba.dtype == dtype
    np.testing.assert_allclose(proba, model.predict_proba(X), atol=1e-5)
    label1, proba1 = run_onnx(onx, X[:1].astype(dtype))
    assert label1.shape == (1,) and proba1.shape == (1, len(labels))


def ensemble_node(onx):
    return next(n for n in onx.graph.node if n.op_type == "TreeEnsembleClassifier")


def attribute(node, name):
    import onnx

    return next((onnx.helper.get_attribute_value(a) for a in node.attribute if a.name == name), None)


def test_tree_layout_of_three_classes():
    model = gb([0, 1, 2])
    node = ensemble_node(convert(model))
    assert attribute(node, "post_transform") == b"SOFTMAX"
    tree_ids = sorted(set(attribute(node, "nodes_treeids")))
    assert tree_ids == list(range(30))
    # tree 3s + k adds to class column k
    pairs = set(zip(attribute(node, "class_treeids"), attribute(node, "class_ids")))
    assert all(cls == tid % 3 for tid, cls in pairs)
    assert len(attribute(node, "base_values")) == 3


def test_raw_scores_skip_the_post_transform(run_onnx):
    model = gb([0, 1, 2])
    onx = convert(model, options={"zipmap": False, "raw_scores": True})
    assert attribute(ensemble_node(onx), "post_transform") in (None, b"NONE")
    _, scores = run_onnx(onx, X.astype(np.float32))
    np.testing.assert_allclose(scores, model.decision_function(X), atol=1e-4)


def test_exponential_loss_scales_the_raw_score_also_with_raw_scores(run_onnx):
    model = gb([0, 1], loss="exponential")
    onx = convert(model, options={"zipmap": False, "raw_scores": True})
    assert {"Mul", "Sigmoid"} <= set(op_types(onx))
    _, proba = run_onnx(onx, X.astype(np.float32))
    np.testing.assert_allclose(proba, model.predict_proba(X), atol=1e-5)


@pytest.mark.parametrize("labels", [[0, 1, 2], [0, 1]])
def test_init_zero_gives_zero_base_values(run_onnx, labels):
    # one per class past two classes (a single value once made a graph onnxruntime 1.32 refuses)
    model = gb(labels, init="zero")
    onx = convert(model, options={"zipmap": False})
    assert attribute(ensemble_node(onx), "base_values") == [0.0] * (len(labels) if len(labels) > 2 else 1)
    _, proba = run_onnx(onx, X.astype(np.float32))
    np.testing.assert_allclose(proba, model.predict_proba(X), atol=1e-5)


@pytest.mark.parametrize("tensor, casts", [(BooleanTensorType, 1), (Int64TensorType, 0)])
def test_boolean_input_is_cast_to_float(run_onnx, tensor, casts):
    Xi = (X > 0) if tensor is BooleanTensorType else np.round(X * 3).astype(np.int64)
    model = GradientBoostingClassifier(n_estimators=5, random_state=0).fit(Xi, Y > 0)
    onx = convert(model, tensor=tensor, options={"zipmap": False})
    assert op_types(onx)[0] == ("Cast" if casts else "TreeEnsembleClassifier")
    label, proba = run_onnx(onx, Xi)
    np.testing.assert_array_equal(label, model.predict(Xi))
    np.testing.assert_allclose(proba, model.predict_proba(Xi), atol=1e-5)


def test_unsupported_models_raise_the_converter_errors():
    model = gb([0, 1])
    model.loss = "huber"
    with pytest.raises(NotImplementedError, match=r"^Loss 'huber' is not supported yet\. You may raise an issue at "):
        convert(model)

    model = gb([0, 1], init=LogisticRegression())
    with pytest.raises(NotImplementedError, match="^Setting init to an estimator is not supported"):
        convert(model)

    # skl2onnx's own parser refuses mixed labels first: call the converter directly
    model = gb([0, 1])
    model.classes_ = np.array(["a", 1], dtype=object)
    scope, op, container = direct_call(model)
    with pytest.raises(ValueError, match=r"^Labels must be all integer or all strings\.$"):
        pelgrove.convert_sklearn_gradient_boosting_classifier(scope, op, container)
    assert container.nodes == []


def direct_call(model):
    from types import SimpleNamespace

    from skl2onnx.common._container import ModelComponentContainer
    from skl2onnx.common._topology import Scope

    var = lambda name, t: SimpleNamespace(full_name=name, type=t)  # noqa: E731
    op = SimpleNamespace(
        raw_operator=model,
        inputs=[var("X", FloatTensorType([None, 4]))],
        input_full_names=["X"],
        outputs=[var("label", Int64TensorType([None])), var("proba", FloatTensorType([None, 2]))],
    )
    from skl2onnx._parse import _converter_pool, _shape_calculator_pool, sklearn_operator_name_map

    known = dict(conv=_converter_pool, shape=_shape_calculator_pool, aliases=sklearn_operator_name_map)
    return Scope("s", target_opset=17), op, ModelComponentContainer(17, registered_models=known)


def test_failing_initial_prediction_keeps_its_cause(monkeypatch):
    model = gb([0, 1])

    def broken(X):
        raise KeyError("inner")

    model._raw_predict_init = broken
    with pytest.raises(RuntimeError, match=r"^scikit-learn < 0\.19 is not supported\.$") as info:
        convert(model)
    assert isinstance(info.value.__context__, KeyError)


@pytest.mark.parametrize(
    "classes, key, expected",
    [
        (np.array([0.0, 2.7]), "classlabels_int64s", [0, 2]),
        (np.array([False, True]), "classlabels_int64s", [0, 1]),
        (np.array(["a", "b"]), "classlabels_strings", [b"a", b"b"]),
    ],
)
def test_class_labels(classes, key, expected):
    # skl2onnx's parser refuses 2.7 itself: the converter is called directly
    model = gb([0, 1])
    model.classes_ = classes
    scope, op, container = direct_call(model)
    pelgrove.convert_sklearn_gradient_boosting_classifier(scope, op, container)
    node = next(n for n in container.nodes if n.op_type == "TreeEnsembleClassifier")
    assert list(attribute(node, key)) == expected


@pytest.mark.parametrize("build, first_cast", [
    (lambda: LGBMRegressor(n_estimators=4, n_jobs=1, verbose=-1).fit(X, Y), False),
    (lambda: LGBMClassifier(n_estimators=4, n_jobs=1, verbose=-1).fit(X, Y > 0), False),
    (lambda: XGBRegressor(n_estimators=4, max_depth=3, n_jobs=1).fit(X, Y), True),  # xgboost reads float32 rows
])
def test_double_input_goes_through_float_and_back(run_onnx, build, first_cast):
    model = build()
    options = {"zipmap": False} if hasattr(model, "classes_") else None
    plain = convert(model, options=options)
    assert "Cast" not in op_types(plain)  # a float input adds nothing
    onx = convert(model, np.float64, options=options)
    assert (op_types(onx)[0] == "Cast") is first_cast
    rows = X[:7] + 1e-9
    got = run_onnx(onx, rows)
    assert all(g.dtype == np.float64 for g in got if g.dtype.kind == "f")
    if options:
        np.testing.assert_array_equal(got[0], model.predict(rows))
        np.testing.assert_allclose(got[1], model.predict_proba(rows), rtol=1e-5, atol=1e-6)
    else:
        np.testing.assert_allclose(got[0].ravel(), model.predict(rows), rtol=1e-5, atol=1e-5)
    # the float graph is unchanged by a double conversion before it
    assert list(convert(model, options=options).graph.node) == list(plain.graph.node)
