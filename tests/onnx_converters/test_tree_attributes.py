"""What the tree-ensemble converters write into the graph: integer flags that
protobuf 7 takes, and no graph at all for a model missing a fitted number."""

import numpy as np
import pytest
import quobel
from skl2onnx import convert_sklearn
from skl2onnx.common._container import ModelComponentContainer
from skl2onnx.common.data_types import FloatTensorType
from sklearn.base import is_classifier
from sklearn.ensemble import GradientBoostingClassifier
from xgboost import XGBRegressor

import kestrix_libs.onnx_converters.ensembles.glavent  # noqa: F401
import kestrix_libs.onnx_converters.ensembles.sorbenic  # noqa: F401
import kestrix_libs.onnx_converters.estimators.xgboost  # noqa: F401
import kestrix_libs.onnx_converters.pelgrove  # noqa: F401
from kestrix_libs.estimators.xgboost import XGBClassifier

from .conftest import TARGET_OPSET

X = np.random.default_rng(5).normal(size=(120, 4))
Y = X[:, 0] - 0.5 * X[:, 2]


def labels(k):
    return np.array(["a", "b", "c"][:k])[(X[:, 0] > 0).astype(int) + (k > 2) * (X[:, 1] > 0.3)]


def convert(model):
    return convert_sklearn(
        model, initial_types=[("X", FloatTensorType([None, 4]))], target_opset=TARGET_OPSET,
        options={"zipmap": False} if is_classifier(model) else None,
    )


@pytest.fixture
def protobuf7_add_node(monkeypatch):
    """The container refuses a bool in a list attribute, as protobuf 7 does,
    whatever protobuf is installed (the older converters write bools)."""
    real = ModelComponentContainer.add_node

    def add_node(self, *args, **attrs):
        for name, value in attrs.items():
            if isinstance(value, (list, tuple)) and any(isinstance(v, (bool, np.bool_)) for v in value):
                raise TypeError(f"attribute {name}: Expected an int, got a boolean")
        return real(self, *args, **attrs)

    monkeypatch.setattr(ModelComponentContainer, "add_node", add_node)


MODELS = [
    pytest.param(lambda: GradientBoostingClassifier(n_estimators=5, max_depth=2).fit(X, labels(2)), id="gb-2"),
    pytest.param(lambda: GradientBoostingClassifier(n_estimators=5, max_depth=2).fit(X, labels(3)), id="gb-3"),
    pytest.param(lambda: XGBClassifier(n_estimators=5, max_depth=2, n_jobs=1).fit(X, labels(3)), id="xgb-cls"),
    pytest.param(lambda: XGBRegressor(n_estimators=5, max_depth=2, n_jobs=1).fit(X, Y), id="xgb-reg"),
    pytest.param(lambda: quobel.BatchedTreeEnsembleClassifier(n_rounds=2).fit(X, labels(3)), id="batched-cls"),
    pytest.param(lambda: quobel.BatchedTreeEnsembleRegressor(n_rounds=2).fit(X, Y), id="batched-reg"),
]


@pytest.mark.parametrize("make", MODELS)
def test_tree_flags_are_written_as_ints_and_the_graph_runs(protobuf7_add_node, run_onnx, make):
    model = make()
    outputs = run_onnx(convert(model), X.astype(np.float32))
    if is_classifier(model):
        label, proba = outputs
        np.testing.assert_array_equal(label, model.predict(X))
        np.testing.assert_allclose(proba, model.predict_proba(X), atol=1e-5)
    else:
        np.testing.assert_allclose(outputs[0].ravel(), model.predict(X), rtol=1e-4, atol=1e-5)


BATCHED = [
    pytest.param(lambda: quobel.BatchedTreeEnsembleClassifier(n_rounds=2).fit(X, labels(3)), id="classifier-3"),
    pytest.param(lambda: quobel.BatchedTreeEnsembleClassifier(n_rounds=2).fit(X, labels(2)), id="classifier-2"),
    pytest.param(lambda: quobel.BatchedTreeEnsembleRegressor(n_rounds=2).fit(X, Y), id="regressor"),
]


@pytest.mark.parametrize("make", BATCHED)
@pytest.mark.parametrize("attribute", ["base_score_", "learning_rate"])
@pytest.mark.parametrize("absent", [True, False], ids=["absent", "None"])
def test_missing_fitted_number_stops_the_conversion_naming_it(make, attribute, absent):
    # onnx 1.23 would write it as a NaN initializer: every output NaN.
    model = make()
    if absent:
        delattr(model, attribute)
    else:
        setattr(model, attribute, None)
    with pytest.raises(AttributeError if absent else TypeError, match=rf"\.{attribute} is (missing|None)"):
        convert(model)


def test_container_is_freed_after_the_conversion(monkeypatch):
    # The add_node set on the container must not keep it, and the whole graph, alive.
    import gc
    import weakref

    made = []
    real = ModelComponentContainer.__init__

    def init(self, *args, **kwargs):
        made.append(weakref.ref(self))
        real(self, *args, **kwargs)

    monkeypatch.setattr(ModelComponentContainer, "__init__", init)
    convert(XGBRegressor(n_estimators=2, max_depth=2, n_jobs=1).fit(X, Y))
    gc.collect()
    assert made and all(ref() is None for ref in made)
