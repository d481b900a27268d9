"""PRUV converter: significant columns, then the leading analyzer components, run in onnxruntime."""
import logging
import types

import numpy as np
import onnx
import pytest
from onnx import TensorProto
from skl2onnx.common._container import ModelComponentContainer
from skl2onnx.common._topology import Scope
from skl2onnx.common.data_types import DoubleTensorType
from sklearn.decomposition import PCA
from sklearn.preprocessing import StandardScaler

from kestrix_libs.onnx_converters.ormisk import pruv
from kestrix_libs.ormisk.transforms.velkari import PRUV

from .conftest import ops, out_dims, out_elem

rng = np.random.default_rng(5)
X = rng.normal(size=(60, 6)) @ rng.normal(size=(6, 6))
X[0, 0] = 1e-12 + 0.1  # a value float32 cannot hold


def initializer(onx, base):
    (found,) = [i for i in onx.graph.initializer if i.name.startswith(base)]
    return onnx.numpy_helper.to_array(found).tolist()


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_significant_columns_then_leading_components(export, rerun, dtype):
    model = PRUV([1.0, 0.0, -1.0, 0.5, 0.0, 0.0]).fit(X)
    ratios = model.analyzer.explained_variance_ratio_
    kept = [i for i in range(4) if ratios[:i].sum() < 0.9]
    assert 1 < len(kept) < 4
    data = X.astype(dtype)
    onx, got = export(model, data)
    assert out_elem(onx) == TensorProto.DOUBLE and out_dims(onx) == [None, 2 + len(kept)]
    assert initializer(onx, "non_significant_columns") == [1, 2, 4, 5]
    assert initializer(onx, "best_components") == kept
    assert initializer(onx, "significant_columns") == [0, 3]
    assert ops(onx)[-1] == "Concat"
    want = model.transform(data.astype(np.float64))
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(rerun(onx, data[:1]), got[:1], rtol=1e-15)


@pytest.mark.parametrize("significance, analyzer, width", [
    ([0.0] * 6, None, None),                       # no significant column: components alone
    ([1.0, 0.0, 0.0, 1.0, 0.0, 0.0], StandardScaler(), 3),  # no ratios: the first column of the analyzer
    ([1.0] * 6, None, 6),                          # nothing to compress: the significant columns alone
    ([1.0, 0.0, 0.0, 1.0, 0.0, 0.0], "no components", 2),  # n_components_ 0: the significant columns alone
])
def test_edge_layouts_match_transform(export, significance, analyzer, width):
    if analyzer == "no components":
        analyzer = PCA(n_components=0)
    model = PRUV(significance, analyzer=analyzer).fit(X)
    onx, got = export(model, X)
    want = model.transform(X)
    assert out_dims(onx) == [None, want.shape[1]] and got.shape == want.shape
    if width is not None:
        assert want.shape[1] == width
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)


def fake_operator(raw):
    return types.SimpleNamespace(
        raw_operator=raw,
        inputs=[types.SimpleNamespace(type=DoubleTensorType([None, 6]), full_name="x", get_first_dimension=lambda: None)],
        outputs=[types.SimpleNamespace(type=None)])


@pytest.mark.parametrize("ratios, n_components, kept", [
    ([0.6, 0.25, 0.1, 0.05], 4, 3),
    ([0.95, 0.05], 2, 1),
    ([0.9, 0.1], 2, 1),
    ([0.5, 0.45], 2, 2),
    ([], 0, 0),
    (None, 5, 1),
])
def test_kept_components_rule(ratios, n_components, kept):
    analyzer = types.SimpleNamespace(n_components_=n_components)
    if ratios is not None:
        analyzer.explained_variance_ratio_ = np.array(ratios)
    raw = types.SimpleNamespace(significant_columns=[0, 3], nonsignificant_columns=[1, 2, 4, 5], analyzer=analyzer)
    op = fake_operator(raw)
    pruv.pruv_shape_calculator(op)
    assert type(op.outputs[0].type) is DoubleTensorType and op.outputs[0].type.shape == [None, 2 + kept]


def test_ratio_lookup_errors_other_than_missing_propagate():
    class Broken:
        n_components_ = 2

        @property
        def explained_variance_ratio_(self):
            raise RuntimeError("broken")

    raw = types.SimpleNamespace(significant_columns=[0], nonsignificant_columns=[1], analyzer=Broken())
    with pytest.raises(RuntimeError, match="broken"):
        pruv.pruv_shape_calculator(fake_operator(raw))


def test_not_fitted_is_logged_and_raised(caplog):
    raw = PRUV([1.0] * 6)
    op = fake_operator(raw)
    pruv.pruv_shape_calculator(op)
    assert op.outputs[0].type is None
    container = ModelComponentContainer(21)
    message = "Missing column indices - transformer needs to be fitted before transformation."
    with caplog.at_level(logging.ERROR, logger="kestrix_libs"), pytest.raises(Exception) as err:
        pruv.pruv_transformer_converter(Scope("s", target_opset=21), op, container)
    assert type(err.value) is Exception and str(err.value) == message
    assert [r.getMessage() for r in caplog.records] == [message]
    assert not container.initializers


def test_two_inputs_join_in_double(export):
    a, b = X[:, :4], np.round(X[:, 4:] * 10).astype(np.int64)
    joined = np.hstack([a, b.astype(float)])
    model = PRUV([1.0, 0.0, 0.0, 0.0, 1.0, 0.0]).fit(joined)
    onx, got = export(model, a, b)
    assert "FeatureVectorizer" not in ops(onx)
    np.testing.assert_allclose(got, model.transform(joined), rtol=1e-12, atol=1e-12)
    assert got[0, 0] == joined[0, 0]
