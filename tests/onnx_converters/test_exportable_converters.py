"""Converters of Wexlin, pindrel and Trumvel, run end to end in onnxruntime."""
import importlib

import numpy as np
import pytest
from onnx import TensorProto
from skl2onnx import convert_sklearn, get_model_alias
from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType, Int64TensorType, StringTensorType

from kestrix_libs.onnx_converters.transformers.exportable import galdric, orrick, wexlin
from kestrix_libs.transformers.exportable import Trumvel, Wexlin, pindrel

ELEM = {DoubleTensorType: TensorProto.DOUBLE, FloatTensorType: TensorProto.FLOAT,
        Int64TensorType: TensorProto.INT64, StringTensorType: TensorProto.STRING}
DTYPE = {DoubleTensorType: np.float64, FloatTensorType: np.float32, Int64TensorType: np.int64,
         StringTensorType: object}


def convert(model, types):
    """types: list of (name, tensor type class, width)."""
    initial = [(name, cls([None, width])) for name, cls, width in types]
    return convert_sklearn(model, initial_types=initial, target_opset=17)


def feeds_for(types, rows):
    out = {}
    for k, (name, cls, width) in enumerate(types):
        out[name] = np.asarray(rows[k], dtype=DTYPE[cls]).reshape(-1, width)
    return out


def ops(onx):
    return [n.op_type for n in onx.graph.node]


@pytest.mark.parametrize("module, cls, alias", [
    (wexlin, Wexlin, "KestrixWexlin"),
    (orrick, pindrel, "Kestrixpindrel"),
    (galdric, Trumvel, "KestrixTrumvel"),
])
def test_registration_alias_and_reimport(module, cls, alias):
    assert get_model_alias(cls) == alias
    assert module.transformer is cls
    assert importlib.import_module(module.__name__) is module
    assert get_model_alias(cls) == alias


def test_signatures_carry_the_registry_names():
    import inspect

    assert list(inspect.signature(wexlin.wexlin_transformer_parser).parameters) == [
        "scope", "model", "inputs", "custom_parsers"]
    assert str(inspect.signature(galdric.galdric_converter)) == (
        "(scope: 'Scope', operator: 'Operator', container: 'ModelComponentContainer') -> 'None'")
    assert inspect.signature(orrick.orrick_converter).return_annotation is inspect.Signature.empty


# --------------------------------------------------------------------------- Wexlin

WEX_TYPES = [("a", DoubleTensorType, 1), ("b", StringTensorType, 1), ("c", Int64TensorType, 1)]
WEX_ROWS = [[0.1, -2.5, np.nan], ["x", "", "?"], [1, -7, 0]]


@pytest.mark.parametrize("columns, picked", [
    (None, [0, 1, 2]), ([], [0, 1, 2]), ((), [0, 1, 2]),
    ([2, 0], [2, 0]), ([1, 1], [1, 1]), ([-1], [2]),
])
def test_wexlin_selects_inputs_by_position(run_model, columns, picked):
    model = Wexlin(columns=columns).fit(None)
    onx = convert(model, WEX_TYPES)
    assert ops(onx) == ["Identity"] * len(picked)
    assert [o.type.tensor_type.elem_type for o in onx.graph.output] == [ELEM[WEX_TYPES[i][1]] for i in picked]
    feeds = feeds_for(WEX_TYPES, WEX_ROWS)
    got = run_model(onx, feeds)
    frame = np.array(WEX_ROWS, dtype=object).T
    expected = model.transform(frame)
    for k, i in enumerate(picked):
        np.testing.assert_array_equal(got[k], feeds[WEX_TYPES[i][0]])
        np.testing.assert_array_equal(got[k].ravel(), expected[:, k].astype(got[k].dtype))


@pytest.mark.parametrize("columns, error", [([5], IndexError), (["a"], TypeError)])
def test_wexlin_bad_positions(columns, error):
    with pytest.raises(error):
        convert(Wexlin(columns=columns), WEX_TYPES)


def test_wexlin_output_names_carry_the_prefix():
    onx = convert(Wexlin(columns=[1, 1]), WEX_TYPES)
    names = [o.name for o in onx.graph.output]
    assert all(n.startswith("NUM_SELECTED_b") for n in names) and len(set(names)) == 2


# --------------------------------------------------------------------------- pindrel

@pytest.mark.parametrize("flag, types, out_cls, op", [
    (True, [("a", DoubleTensorType, 3), ("b", DoubleTensorType, 2)], FloatTensorType, "Cast"),
    (True, [("a", DoubleTensorType, 4)], FloatTensorType, "Cast"),
    (True, [("a", FloatTensorType, 2), ("b", FloatTensorType, 1)], FloatTensorType, "Identity"),
    (True, [("a", Int64TensorType, 2), ("b", DoubleTensorType, 1)], FloatTensorType, "Cast"),
    (False, [("a", DoubleTensorType, 2), ("b", DoubleTensorType, 2)], DoubleTensorType, "Identity"),
    # Mixed numeric inputs of an inactive step join as double, as numpy would.
    (False, [("a", Int64TensorType, 2), ("b", DoubleTensorType, 1)], DoubleTensorType, "Identity"),
])
def test_pindrel_cast_or_pass(run_model, flag, types, out_cls, op):
    model = pindrel(activate_flag=flag).fit(None)
    onx = convert(model, types)
    width = sum(w for _, _, w in types)
    out = onx.graph.output[0].type.tensor_type
    assert out.elem_type == ELEM[out_cls]
    assert out.shape.dim[1].dim_value == width
    assert ops(onx)[-1] == op and ops(onx).count("Cast") <= len(types) + 1
    rng = np.random.default_rng(0)
    rows = [np.round(rng.normal(size=(4, w)) * 100, 2) for _, _, w in types]
    rows[0][0, 0] = 0.1 if types[0][1] is not Int64TensorType else 3
    if types[-1][1] is DoubleTensorType:
        rows[-1][1, -1], rows[-1][2, -1] = np.nan, -np.inf
        rows[-1][3, -1] = 0.25
    feeds = {name: np.asarray(r, dtype=DTYPE[cls]) for (name, cls, _), r in zip(types, rows)}
    got = run_model(onx, feeds)[0]
    expected = model.transform(np.hstack(list(feeds.values())))
    assert got.dtype == expected.dtype
    np.testing.assert_array_equal(got, expected)


def test_pindrel_one_row_batch(run_model):
    onx = convert(pindrel(), [("a", DoubleTensorType, 2)])
    got = run_model(onx, {"a": np.array([[0.1, -1e30]])})[0]
    np.testing.assert_array_equal(got, np.array([[0.1, -1e30]]).astype(np.float32))


# --------------------------------------------------------------------------- Trumvel

TRUM_TYPES = [("num", StringTensorType, 1), ("txt", StringTensorType, 1), ("num2", StringTensorType, 1),
              ("dbl", DoubleTensorType, 1)]
TRUM_ROWS = [
    ["1.5", "-2", "?", "", "1e3", " 7 ", "abc", "-", "nan", "-inf"],
    ["a b", "x", "?", "", "1", "2", "3", "4", "5", "6"],
    ["0.1", "-0.25", "1_000", "", "?", "3.4028235e38", "-", "x", "12", "0"],
    [0.5, -1.0, np.nan, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0],
]
LABELS = ["float_str", "char_str", "float_str", "float_num"]


def trumvel_frame():
    frame = np.empty((10, 4), dtype=object)
    for j, col in enumerate(TRUM_ROWS):
        frame[:, j] = col
    return frame


@pytest.mark.parametrize("markers", [["?", "-", np.nan], None, []])
def test_trumvel_matches_transform(run_model, markers):
    model = Trumvel(dtypes_list=LABELS, missing_values_reference_list=markers).fit(None)
    onx = convert(model, TRUM_TYPES)
    assert ops(onx).count("Trumvel") == 2
    assert sum(1 for i in onx.graph.initializer if i.data_type == TensorProto.STRING) == 1
    got = run_model(onx, feeds_for(TRUM_TYPES, TRUM_ROWS))
    expected = model.transform(trumvel_frame())
    for j in (0, 2):
        assert got[j].dtype == np.float32
        np.testing.assert_array_equal(got[j].ravel(), expected[:, j].astype(np.float64).astype(np.float32))
    np.testing.assert_array_equal(got[1].ravel(), expected[:, 1])
    np.testing.assert_array_equal(got[3].ravel(), expected[:, 3].astype(np.float64))


def test_trumvel_inactive_passes_every_column(run_model):
    model = Trumvel(activate_flag=False)  # neither list is read
    onx = convert(model, TRUM_TYPES)
    assert ops(onx) == ["Identity"] * 4 and not onx.graph.initializer
    feeds = feeds_for(TRUM_TYPES, TRUM_ROWS)
    for got, name in zip(run_model(onx, feeds), feeds):
        np.testing.assert_array_equal(got, feeds[name])


def test_trumvel_numeric_float_str_column_is_cast(run_model):
    model = Trumvel(dtypes_list=["float_str"], missing_values_reference_list=["?"])
    onx = convert(model, [("d", DoubleTensorType, 1)])
    got = run_model(onx, {"d": np.array([[0.1], [np.nan], [-3.0]])})[0]
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, np.array([[0.1], [np.nan], [-3.0]], dtype=np.float32))


def test_trumvel_labels_shorter_than_inputs():
    with pytest.raises(IndexError):
        convert(Trumvel(dtypes_list=["float_str"]), TRUM_TYPES)


@pytest.mark.parametrize("markers", [[-999], [-999, "?"], [-999.0, True, "-999", np.nan], [0.1, "1.5"]])
def test_trumvel_numeric_markers_agree_with_transform(run_model, markers):
    """A number marker equals numbers only: the text "-999" stays -999.0, a numeric -999 becomes NaN."""
    from sklearn.datasets import load_diabetes

    age = load_diabetes().data[:8, 0]
    texts = np.array(["-999", "?", "1.5", "1", "0.1", "-999.0", "nan", repr(age[0])], dtype=object)
    for dtype, cls in ((np.float64, DoubleTensorType), (np.float32, FloatTensorType)):
        nums = age.astype(dtype)
        nums[[1, 3, 5]] = [-999, 1, 0.1]
        model = Trumvel(dtypes_list=["float_str", "float_str"], missing_values_reference_list=markers)
        onx = convert(model, [("t", StringTensorType, 1), ("n", cls, 1)])
        got = run_model(onx, {"t": texts.reshape(-1, 1), "n": nums.reshape(-1, 1)})
        expected = model.transform(np.column_stack([texts, nums.astype(object)])).astype(np.float64)
        for j in (0, 1):
            np.testing.assert_array_equal(got[j].ravel(), expected[:, j].astype(np.float32))


@pytest.mark.parametrize("model", [
    Trumvel(dtypes_list=["float_str", "char_str", "float_str"]),
    Wexlin(columns=[0, 2]),
])
@pytest.mark.parametrize("widths", [[3], [1, 2]])
def test_multi_column_input_is_refused(model, widths):
    types = [(f"x{k}", StringTensorType, w) for k, w in enumerate(widths)]
    with pytest.raises(ValueError, match=r"one input variable per column is expected, got %d input" % len(widths)):
        convert(model, types)


def test_multi_column_input_passes_when_nothing_is_read_per_column(run_model):
    # Inactive Trumvel and a Wexlin that keeps everything read no per-column setting.
    for model in (Trumvel(activate_flag=False), Wexlin()):
        onx = convert(model, [("x", DoubleTensorType, 3)])
        X = np.arange(6.0).reshape(2, 3)
        np.testing.assert_array_equal(run_model(onx, {"x": X})[0], X)
