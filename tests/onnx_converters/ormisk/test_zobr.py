"""Zobr converter: binning, group-by statistics and NXOR, run in onnxruntime."""
import types

import numpy as np
import pytest
from onnx import TensorProto
from skl2onnx.common._container import ModelComponentContainer
from skl2onnx.common._topology import Scope
from skl2onnx.common.data_types import DoubleTensorType
from sklearn.preprocessing import StandardScaler

from kestrix_libs.onnx_converters.ormisk import zobr
from kestrix_libs.ormisk.transforms.velkari import TransformBase, Zobr

from .conftest import ops, out_dims, out_elem

rng = np.random.default_rng(3)
# key column (the key 7 has a single row: its standard deviation is NaN), then three numbers
KEYS = np.r_[rng.choice([5.0, 1.0, 2.0], 39), 7.0]
X = np.c_[KEYS, rng.normal(size=(40, 3)) * [1.0, 10.0, 0.1]]
NAMES, DTYPES = ["k", "a", "b", "c"], ["int64", "float64", "float64", "float64"]
# rows with NaN and infinities in the value columns (binning refuses them in its own transform)
X_DIRTY = X.copy()
X_DIRTY[[0, 3, 6], [1, 2, 3]] = [np.nan, np.inf, -np.inf]

GROUP_BY = ["groupbymean", "groupbystd", "groupbymin", "groupbymax", "groupbymedian"]


def fitted(name):
    return TransformBase.GetTransformObj(name).fit(X, None, NAMES, DTYPES)


@pytest.mark.parametrize("name", GROUP_BY + ["nxor", "binning"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_registry_functions_match_transform(export, rerun, name, dtype):
    model = fitted(name)
    data = (X if name == "binning" else X_DIRTY).astype(dtype)
    onx, got = export(model, data)
    width = 4 + len(model.candidates_)
    assert out_dims(onx) == [None, width] and got.shape == (40, width)
    single = dtype == np.float32
    assert out_elem(onx) == (TensorProto.FLOAT if single else TensorProto.DOUBLE) and got.dtype == dtype
    custom = [n.op_type for n in onx.graph.node if n.domain == "ai.onnx.contrib"]
    if name.startswith("groupby"):
        assert custom == ["CustomZobrGroupByMapping_" + ("float32" if single else "float64")] * len(model.candidates_)
    else:
        assert custom == []
    with np.errstate(invalid="ignore"):
        want = model.transform(data)
    np.testing.assert_array_equal(got[:, :4], data)
    assert np.isfinite(got[:, 4:]).all()
    np.testing.assert_allclose(got[:, 4:], want[:, 4:], rtol=1e-6 if single else 1e-15, atol=1e-6 if single else 0)
    one = rerun(onx, data[-1:])
    np.testing.assert_array_equal(one, got[-1:])


def test_group_by_table_is_key_ordered_and_reads_the_key_alone(export):
    model = fitted("groupbymean")
    model.candidates_, model.tobjects_ = model.candidates_[1:2], model.tobjects_[1:2]
    assert model.candidates_ == [(0, 2)]
    onx, got = export(model, X)
    (table,) = [i for i in onx.graph.initializer if i.name.startswith("aggs_")]
    assert table.data_type == TensorProto.DOUBLE and list(table.dims) == [4, 2]
    keys = [1.0, 2.0, 5.0, 7.0]
    means = [X[X[:, 0] == k, 2].mean() for k in keys]
    table = np.array(table.double_data).reshape(4, 2)
    np.testing.assert_array_equal(table[:, 0], keys)
    np.testing.assert_allclose(table[:, 1], means, rtol=1e-14)
    (node,) = [n for n in onx.graph.node if n.op_type == "CustomZobrGroupByMapping_float64"]
    gather_key = next(n for n in onx.graph.node if node.input[0] in n.output)
    assert gather_key.op_type == "Gather"
    np.testing.assert_array_equal(got[:, 4], [table[keys.index(k), 1] for k in X[:, 0]])


def test_inputs_of_several_types_join_as_double(export):
    a = X[:, 1:4]
    b = np.c_[X[:, :1], np.arange(40)].astype(np.int64)
    joined = np.hstack([a, b.astype(float)])
    model = Zobr(TransformBase.GetTransformObj("nxor").fun, "nxor", 2, [["numeric"]] * 2, [[], []])
    model.fit(joined, None, list("abcde"), ["float64"] * 5)
    model.candidates_, model.tobjects_ = model.candidates_[:3], model.tobjects_[:3]
    # the candidate index 3 is the second input's first column
    assert model.candidates_ == [(0, 1), (0, 2), (0, 3)]
    onx, got = export(model, a, b)
    assert out_elem(onx) == TensorProto.DOUBLE and out_dims(onx) == [None, 8]
    assert ops(onx)[:3] == ["Cast", "Cast", "Concat"] and "FeatureVectorizer" not in ops(onx)
    np.testing.assert_allclose(got, model.transform(joined), rtol=1e-15)


def test_no_candidate_copies_the_block(export):
    model = fitted("nxor")
    model.candidates_, model.tobjects_ = [], []
    onx, got = export(model, X)
    assert ops(onx) == ["Cast", "Concat", "Concat"] and out_dims(onx) == [None, 4]
    np.testing.assert_array_equal(got, X)


def plain_add():
    return Zobr(np.add, "sum", 2, [["numeric"]] * 2, [[], []]).fit(X, None, NAMES, DTYPES)


def scaler_zobr():
    return Zobr(StandardScaler(), "scale", 1, [["numeric"]], [[]]).fit(X, None, NAMES, DTYPES)


@pytest.mark.parametrize("build, text", [(plain_add, "<ufunc 'add'>"), (scaler_zobr, "StandardScaler()")])
def test_function_without_a_rule_is_refused_before_anything_is_added(build, text):
    model = build()
    assert model.candidates_
    container = ModelComponentContainer(21)
    op = types.SimpleNamespace(raw_operator=model, inputs=[], outputs=[types.SimpleNamespace(type=DoubleTensorType())])
    with pytest.raises(ValueError, match=r"^Unsupported function: " + text.replace("(", r"\(").replace(")", r"\)")):
        zobr.zobr_transformer_converter(Scope("s", target_opset=21), op, container)
    assert not container.nodes and not container.initializers


def test_binning_then_a_model_on_diabetes_agrees_row_by_row(export):
    from sklearn.datasets import load_diabetes
    from sklearn.linear_model import Ridge
    from sklearn.pipeline import make_pipeline

    data, y = load_diabetes(return_X_y=True)
    names = [f"c{i}" for i in range(data.shape[1])]
    t = TransformBase.GetTransformObj("binning")
    bins = Zobr(t.fun, "binning", t.arg_count, t.datatypes_list, t.feat_constraints_list, col_names=names,
                col_dtypes=["float64"] * len(names))
    pipe = make_pipeline(bins, Ridge(alpha=1e-3)).fit(data, y)
    # the age column: rows sit on edges that float32 would move
    np.testing.assert_array_equal(export(pipe[0], data)[1], pipe[0].transform(data))
    _, got = export(pipe, data)
    np.testing.assert_allclose(got.ravel(), pipe.predict(data), rtol=1e-9)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_binning_rows_on_and_beside_every_edge(export, dtype):
    model = fitted("binning")
    rows = np.repeat(X[:1], 27, axis=0).astype(dtype)
    for cand, kbins in zip(model.candidates_, model.tobjects_):
        (col,) = cand
        edges = kbins.bin_edges_[0][1:-1].astype(dtype)
        near = np.concatenate([np.nextafter(edges, -np.inf), edges, np.nextafter(edges, np.inf)])
        rows[: len(near), col] = near
    onx, got = export(model, rows)
    np.testing.assert_array_equal(got, model.transform(rows))
