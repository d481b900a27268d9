import numpy as np
import pytest
from skl2onnx import convert_sklearn
from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType, Int64TensorType

# An isolation forest converts only with the ML domain at 3.
TARGET = {"": 21, "ai.onnx.ml": 3}
TYPES = {np.float64: DoubleTensorType, np.float32: FloatTensorType, np.int64: Int64TensorType}


@pytest.fixture
def export(run_model):
    """export(model, *blocks) -> (onnx model, first output): one graph input per block, named x0, x1, ..."""

    def go(model, *blocks):
        types = [(f"x{i}", TYPES[b.dtype.type]([None, b.shape[1]])) for i, b in enumerate(blocks)]
        onx = convert_sklearn(model, initial_types=types, target_opset=TARGET)
        out = run_model(onx, {f"x{i}": b for i, b in enumerate(blocks)})
        return onx, out[0]

    return go


@pytest.fixture
def rerun(run_model):
    """rerun(onnx model, *blocks) -> first output: the converted graph on other rows."""

    def go(onx, *blocks):
        return run_model(onx, {f"x{i}": b for i, b in enumerate(blocks)})[0]

    return go


def ops(onx):
    return [n.op_type for n in onx.graph.node]


def out_elem(onx):
    return onx.graph.output[0].type.tensor_type.elem_type


def out_dims(onx):
    return [d.dim_value or None for d in onx.graph.output[0].type.tensor_type.shape.dim]
