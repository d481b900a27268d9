"""Every exported graph of the transformer converters and the custom-operator kernels
against its transform, on scikit-learn's bundled data sets, for float and double inputs."""
import numpy as np
import pandas as pd
import pytest
from checks import onnx_model, session
from onnx import TensorProto, helper
from skl2onnx import convert_sklearn
from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType, StringTensorType
from sklearn import datasets

from kestrix_libs.onnx_converters.transformers.date_time import chorvel  # noqa: F401
from kestrix_libs.onnx_converters.transformers.exportable import galdric, orrick, wexlin  # noqa: F401
from kestrix_libs.transformers.date_time.chorvel import Molvane
from kestrix_libs.transformers.exportable import Trumvel, Wexlin, pindrel
from kestrix_libs.utils.drimosa import numpy_replace_values, swenthal

CONTRIB = "ai.onnx.contrib"
BATCHES = [slice(None), slice(1, 2)]  # all rows, then a one-row batch


LOADERS = {"diabetes": datasets.load_diabetes, "wine": datasets.load_wine, "iris": datasets.load_iris,
           "breast_cancer": datasets.load_breast_cancer, "digits": datasets.load_digits}
TYPES = {np.float64: (DoubleTensorType, TensorProto.DOUBLE), np.float32: (FloatTensorType, TensorProto.FLOAT)}


def four_columns(name, dtype):
    """Four varying columns of the data set, in dtype."""
    X = LOADERS[name]().data
    keep = [k for k in range(X.shape[1]) if X[:, k].std() > 0][:4]
    return X[:, keep].astype(dtype)


def column_types(X, prefix="c"):
    cls = TYPES[X.dtype.type][0]
    return [(f"{prefix}{k}", cls([None, 1])) for k in range(X.shape[1])]


def run(onx, columns):
    """Runs the converted graph, one feed per graph input, in order."""
    sess = session(onx)
    return sess.run(None, {i.name: c for i, c in zip(sess.get_inputs(), columns)})


def split(X):
    return [X[:, k:k + 1].copy() for k in range(X.shape[1])]


def as_objects(X):
    # What a caller holding these numbers passes to the transform.
    return X.astype(object)


def case_wexlin(X):
    model = Wexlin(columns=[3, 0, 0]).fit(X)
    onx = convert_sklearn(model, initial_types=column_types(X), target_opset=17)
    for b in BATCHES:
        got = np.hstack(run(onx, split(X[b])))
        assert got.dtype == X.dtype
        np.testing.assert_array_equal(got, model.transform(X[b]))


def case_orrick(X):
    cls = TYPES[X.dtype.type][0]
    model = pindrel().fit(X)
    onx = convert_sklearn(model, initial_types=[("a", cls([None, 1])), ("b", cls([None, 3]))], target_opset=17)
    for b in BATCHES:
        got = run(onx, [X[b, :1].copy(), X[b, 1:].copy()])[0]
        expected = model.transform(X[b])
        assert got.dtype == expected.dtype == np.float32
        np.testing.assert_array_equal(got, expected)


def case_galdric(X):
    """Two columns of numbers written as text (with text and numeric markers), one numeric
    column to convert and one to pass through."""
    texts = np.array([repr(float(v)) for v in X[:, 0]], dtype=object)
    texts[::7], texts[3::11], texts[5::13] = "?", "-999", " 1e3 "
    numbers = X[:, 1].copy()
    numbers[::5] = -999
    short = np.array([f"{v:.3g}" for v in X[:, 2]], dtype=object)
    short[1::9] = "-"
    frame = np.column_stack([texts, as_objects(numbers), short, as_objects(X[:, 3])])
    model = Trumvel(dtypes_list=["float_str", "float_str", "float_str", "float_num"],
                    missing_values_reference_list=["?", "-", -999])
    cls = TYPES[X.dtype.type][0]
    types = [("t", StringTensorType([None, 1])), ("n", cls([None, 1])), ("s", StringTensorType([None, 1])),
             ("p", cls([None, 1]))]
    onx = convert_sklearn(model, initial_types=types, target_opset=17)
    feeds = [texts.reshape(-1, 1), numbers.reshape(-1, 1), short.reshape(-1, 1), X[:, 3:].copy()]
    for b in BATCHES:
        got = run(onx, [f[b] for f in feeds])
        expected = model.transform(frame[b])
        for j in range(3):  # the converted columns are float32 in the graph
            assert got[j].dtype == np.float32
            np.testing.assert_array_equal(got[j].ravel(), expected[:, j].astype(np.float64).astype(np.float32))
        np.testing.assert_array_equal(got[3].ravel(), expected[:, 3].astype(X.dtype))
    got = run(onx, feeds)
    # The text "-999" reads as a number; a numeric -999 is a marker.
    assert np.isnan(got[1][::5]).all() and got[0][3, 0] == -999


def dates_of(X):
    """A date column made from the data: days and seconds from two columns; markers and a
    text that is no date in between."""
    scale = np.abs(X).max(axis=0) + 1
    days = np.floor(np.abs(X[:, 0].astype(np.float64)) / scale[0] * 20000).astype(int)
    secs = np.floor(np.abs(X[:, 1].astype(np.float64)) / scale[1] * 86399).astype(int)
    stamps = pd.Timestamp("1970-01-01") + pd.to_timedelta(days, unit="D") + pd.to_timedelta(secs, unit="s")
    dates = np.array([str(t) for t in stamps], dtype=object)
    dates[::7], dates[3::11], dates[4::17] = "1900-01-01", "?", "not a date"
    return dates


def case_chorvel(X):
    dates = dates_of(X)
    frame = np.column_stack([as_objects(X[:, :2]), dates, as_objects(X[:, 2:])])
    for options in (["all"], ["Year", "DayOfWeek", "Hour"]):
        # A text that is no date keeps fit from detecting the column: it is named.
        model = Molvane(date_column_indices=[2], options=options,
                        missing_values_reference_list=["1900-01-01", "?"]).fit(frame)
        assert model.date_column_indices_ == [2]
        types = column_types(X[:, :2], "a") + [("d", StringTensorType([None, 1]))] + column_types(X[:, 2:], "b")
        onx = convert_sklearn(model, initial_types=types, target_opset=17)
        feeds = split(X[:, :2]) + [dates.reshape(-1, 1)] + split(X[:, 2:])
        for b in BATCHES:
            got = run(onx, [f[b] for f in feeds])
            expected = model.transform(frame[b]).astype(np.float64)
            for k in range(4):  # pass-through columns keep the input's type
                assert got[k].dtype == X.dtype
            np.testing.assert_allclose(np.hstack(got).astype(np.float64), expected, rtol=1e-12, atol=0,
                                       equal_nan=True)
        # The marker that reads as a date gets no features.
        assert np.isnan(model.transform(frame)[::7, 4:].astype(np.float64)).all()


def node_graph(op_type, X, initializers, out_type, **attrs):
    elem = TYPES[X.dtype.type][1]
    node = helper.make_node(op_type, ["X"] + [i.name for i in initializers], ["Y"], domain=CONTRIB, **attrs)
    graph = helper.make_graph([node], "g", [helper.make_tensor_value_info("X", elem, [None, X.shape[1]])],
                              [helper.make_tensor_value_info("Y", out_type, None)], list(initializers))
    model = onnx_model(graph, ("", 17), (CONTRIB, 1))
    return session(model).run(None, {"X": X})[0]


def case_kernel_mapping(X):
    """Group-by lookup: the keys are the column's own rounded values, so every value is a key."""
    col = np.round(X[:, :1], 1).astype(X.dtype)
    keys = np.unique(col)
    table = np.column_stack([keys, np.arange(len(keys)) * 0.5 - 3.25]).astype(X.dtype)
    suffix = "float64" if X.dtype == np.float64 else "float32"
    init = helper.make_tensor("aggs", TYPES[X.dtype.type][1], table.shape, table.ravel())
    got = node_graph(f"CustomZobrGroupByMapping_{suffix}", col, [init], TYPES[X.dtype.type][1])
    expected = table[np.searchsorted(keys, col.ravel()), 1].reshape(col.shape)
    assert got.dtype == X.dtype
    np.testing.assert_array_equal(got, expected)


def case_kernel_margin(X):
    elem = TYPES[X.dtype.type][1]
    base = np.array([0.5, -0.25, 0.1], dtype=X.dtype)
    suffix = "64" if X.dtype == np.float64 else "32"
    inits = [helper.make_tensor("b", elem, [3], base), helper.make_tensor("n", TensorProto.INT64, [1], [3])]
    got = node_graph(f"CustomMarginCreation_{suffix}", X, inits, elem)
    np.testing.assert_array_equal(got, np.broadcast_to(base, (X.shape[0], 3)))


def case_kernel_float_only(X):
    """ReplaceFloatValues and PermuteNumericArrays take float tensors only."""
    Xf = X.astype(np.float32)
    ref = np.unique(Xf[:5, 0])
    got = node_graph("ReplaceFloatValues", Xf, [helper.make_tensor("r", TensorProto.FLOAT, [len(ref)], ref)],
                     TensorProto.FLOAT, filling_values=-1.0, invert_flag="")
    expected = numpy_replace_values(Xf, filling_values=-1.0, reference_values_list=list(ref), invert_flag=False)
    np.testing.assert_array_equal(got, np.asarray(expected, dtype=np.float32))
    perm = [2, 0, 3, 1]
    got = node_graph("PermuteNumericArrays", Xf, [helper.make_tensor("p", TensorProto.INT64, [4], perm)],
                     TensorProto.FLOAT, axis=0)
    np.testing.assert_array_equal(got, swenthal(Xf, permutation_indices=perm, axis=0))


CASES = {"wexlin": case_wexlin, "orrick": case_orrick, "galdric": case_galdric, "chorvel": case_chorvel,
         "mapping": case_kernel_mapping, "margin": case_kernel_margin}


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("case", sorted(CASES))
@pytest.mark.parametrize("name", sorted(LOADERS))
def test_graph_matches_transform(name, case, dtype):
    CASES[case](four_columns(name, dtype))


@pytest.mark.parametrize("name", sorted(LOADERS))
def test_float_only_kernels_match_their_functions(name):
    case_kernel_float_only(four_columns(name, np.float32))
