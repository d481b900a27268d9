import numpy as np
import pytest
from checks import checked_session, onnx_model, session
from onnx import TensorProto, helper

# The kernels must be registered before any inference session exists.
from kestrix_libs.onnx_converters import splenvar  # noqa: F401

CONTRIB = "ai.onnx.contrib"


@pytest.fixture
def run_node():
    """run_node(op_type, feeds, out_type, initializers=(), **attrs) -> output of one custom node.

    feeds: list of (name, TensorProto type, array) graph inputs, in node input order;
    initializers: onnx tensors appended to the node's inputs after the feeds."""

    def run(op_type, feeds, out_type, initializers=(), **attrs):
        inputs = [helper.make_tensor_value_info(n, t, list(a.shape)) for n, t, a in feeds]
        names = [n for n, _, _ in feeds] + [i.name for i in initializers]
        node = helper.make_node(op_type, names, ["Y"], domain=CONTRIB, **attrs)
        out = helper.make_tensor_value_info("Y", out_type, None)
        graph = helper.make_graph([node], "g", inputs, [out], list(initializers))
        model = onnx_model(graph, ("", 17), (CONTRIB, 1))
        return session(model).run(None, {n: a for n, _, a in feeds})[0]

    return run


@pytest.fixture
def run_model():
    """run_model(onnx_model, feeds) -> list of outputs, after onnx's checker."""

    def run(model, feeds):
        return checked_session(model).run(None, feeds)

    return run


def texts(rows):
    return np.array(rows, dtype=object)


TARGET_OPSET = {"": 17, "ai.onnx.ml": 3}


@pytest.fixture(scope="session")
def run_onnx():
    """Check a converted model and run it in onnxruntime on X (its one input)."""

    def run(model, X):
        sess = checked_session(model)
        return sess.run(None, {sess.get_inputs()[0].name: X})

    return run


def op_types(model):
    return [n.op_type for n in model.graph.node]
