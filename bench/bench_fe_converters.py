"""Generated feature columns exported to ONNX: a converted pipeline of ZAV
and Zobr (group-by means) in onnxruntime (one thread) against the pipeline's
own transform and against the strongest plain numpy rendering of the same
columns, on 100k x 50; and the conversion time of pipelines that generate
about 150 and 200 columns."""
import pathlib
import sys
import time

import numpy as np

from common import best_of, compare_both, fmt, header_both, ort_op_times, ort_session, print_op_times

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "stand_ins"))
from kestrix_libs.onnx_converters import splenvar  # noqa: E402,F401  (kernels before any session)
from onnx import TensorProto, helper  # noqa: E402
from onnxruntime_extensions import PyCustomOpDef, onnx_op  # noqa: E402
from skl2onnx import convert_sklearn  # noqa: E402
from skl2onnx.common.data_types import DoubleTensorType  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402

from kestrix_libs.onnx_converters.ormisk import zav, zobr  # noqa: E402,F401
from kestrix_libs.ormisk.transforms.velkari import ZAV, TransformBase, Zobr  # noqa: E402

TARGET = {"": 21, "ai.onnx.ml": 3}


def frame(rows, floats, seed=0):
    rng = np.random.default_rng(seed)
    X = np.c_[rng.integers(0, 100, rows), rng.normal(size=(rows, floats))]
    names = ["k"] + [f"f{i}" for i in range(floats)]
    return X, names, ["int64"] + ["float64"] * floats


def pipeline(X, names, dtypes):
    floats = len(names) - 1
    unary = ZAV(np.absolute, "abs", ["float"], col_names=names, col_dtypes=dtypes)
    t = TransformBase.GetTransformObj("groupbymean")
    names2 = names + [f"abs({n})" for n in names[1:]]
    group = Zobr(t.fun, "groupbymean", 2, t.datatypes_list, t.feat_constraints_list, col_names=names2,
                 col_dtypes=dtypes + ["float64"] * floats)
    return make_pipeline(unary, group).fit(X[:20_000], np.zeros(20_000))


def convert(pipe, width):
    t0 = time.perf_counter()
    onx = convert_sklearn(pipe, initial_types=[("X", DoubleTensorType([None, width]))], target_opset=TARGET)
    return onx, time.perf_counter() - t0


def plain_numpy(pipe, X):
    """The same columns written directly: |x| of the float columns, then every
    group-by mean looked up through one key-position vector and one take."""
    unary, group = pipe[0], pipe[1]
    first = np.hstack([X, np.abs(X[:, unary.colids_])])
    keys = group.tobjects_[0].aggs.index.to_numpy(dtype=np.float64)
    tables = np.stack([t.aggs.to_numpy(dtype=np.float64) for t in group.tobjects_], axis=1)
    pos = np.searchsorted(keys, first[:, 0])
    return np.hstack([first, tables[pos]])


@onnx_op(op_type="BenchPassThrough", inputs=[PyCustomOpDef.dt_double], outputs=[PyCustomOpDef.dt_double])
def pass_through(x):
    return x


def custom_node_floor(X, nodes):
    """What the runtime alone costs for `nodes` custom nodes, each on one
    [N, 1] double column, as the group-by columns have them: the kernel
    returns its input, so what is timed is handing the column over and the
    result back (the runtime takes a kernel's result back through a Python
    list of its values)."""
    chain = [helper.make_node("BenchPassThrough", [f"c{i}"], [f"c{i + 1}"], domain="ai.onnx.contrib")
             for i in range(nodes)]
    graph = helper.make_graph(chain, "g", [helper.make_tensor_value_info("c0", TensorProto.DOUBLE, [None, 1])],
                              [helper.make_tensor_value_info(f"c{nodes}", TensorProto.DOUBLE, [None, 1])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17),
                                                    helper.make_opsetid("ai.onnx.contrib", 1)])
    sess = ort_session(model)
    column = np.ascontiguousarray(X[:, :1])
    return best_of(lambda: sess.run(None, {"c0": column}), repeat=3)


def main():
    X, names, dtypes = frame(100_000, 49)
    pipe = pipeline(X, names, dtypes)
    onx, took = convert(pipe, X.shape[1])
    sess = ort_session(onx)
    width = pipe.transform(X[:1]).shape[1]
    print(f"ZAV + Zobr on 100k x 50: {width - 50} generated columns; conversion {took:.3f} s", flush=True)
    compare_both("ZAV abs + Zobr groupbymean 100k x 50: onnxruntime", lambda: sess.run(None, {"X": X})[0],
                 lambda: pipe.transform(X), lambda: plain_numpy(pipe, X), repeat=3)
    # Where the graph's time goes: one Gather per new column, one custom
    # node per group-by column and the Concat of all columns are what the
    # converters' graph layout fixes.
    times = ort_op_times(onx, {"X": X})
    print_op_times("the converted graph", times)
    mappings = times.get("CustomZobrGroupByMapping_float64", (0, 0))[0]
    print(f"  the runtime's hand-over alone for {mappings} custom nodes on 100k rows: "
          f"{fmt(custom_node_floor(X, mappings)).strip()}", flush=True)

    X2, names2, dtypes2 = frame(20_000, 67, seed=1)
    pipe2 = pipeline(X2, names2, dtypes2)
    _, took2 = convert(pipe2, X2.shape[1])
    print(f"conversion of a pipeline generating {pipe2.transform(X2[:1]).shape[1] - 68} columns: {took2:.3f} s",
          flush=True)


if __name__ == "__main__":
    header_both()
    main()
