"""Date transformer Molvane: parser, converter and the date kernel in a graph."""
import copy
import pickle

import numpy as np
import pytest
from sklearn.base import clone
from skl2onnx import convert_sklearn, get_model_alias
from skl2onnx.common.data_types import DoubleTensorType, StringTensorType

from kestrix_libs.exceptions import ColumnCountError
from kestrix_libs.onnx_converters.transformers.date_time import chorvel  # noqa: F401
from kestrix_libs.transformers.date_time.chorvel import Molvane

HEADERS = list("abcde")
DATES = (1, 3)


def frame():
    return np.array([
        [1.5, "2020-01-05", -2.0, "2021-03-04 10:11:12", 7.0],
        [2.5, "2020-02-29", np.nan, "?", -8.0],
        [0.0, "", np.inf, "2019-12-31 23:59:59", 9.0],
        [-1.0, "1999-07-15 06:30:00", 4.0, "2000-02-29 12:00:00", 0.0],
    ], dtype=object)


def convert(model, n=5, dates=DATES):
    types = [(h, StringTensorType([None, 1]) if i in dates else DoubleTensorType([None, 1]))
             for i, h in enumerate(HEADERS[:n])]
    return convert_sklearn(model, initial_types=types, target_opset=17)


def feeds(onx, X, dates=DATES):
    out = {}
    for i, inp in enumerate(onx.graph.input):
        col = X[:, i]
        out[inp.name] = (col.astype(str).astype(object) if i in dates else col.astype(float)).reshape(-1, 1)
    return out


def graph_result(run_model, onx, X, dates=DATES):
    return np.hstack(run_model(onx, feeds(onx, X, dates)))


def assert_same(got, expected):
    # The date features are computed by the same function on both sides.
    np.testing.assert_allclose(got, expected.astype(np.float64), rtol=1e-12, equal_nan=True)


@pytest.mark.parametrize("kwargs", [
    dict(date_column_indices=[1, 3], options=["Year", "Month"]),
    dict(date_column_indices=[3, 1], options=["Month", "Year"]),  # indices not ascending
    dict(date_column_indices=[1, 3], options=["Year"], delete_source_columns=False),
    dict(date_column_indices=[1, 3], options=["all"], float32_processing_flag=False),
    dict(date_column_indices=[1, 3], options=["all", "Hour"]),
    dict(date_column_indices=[1, 3], options=None),
])
@pytest.mark.parametrize("headers", [HEADERS, None])
def test_graph_matches_transform(run_model, kwargs, headers):
    X = frame()
    model = Molvane(column_headers_list=headers, **kwargs).fit(X)
    onx = convert(model)
    expected = model.transform(X)
    if not kwargs.get("delete_source_columns", True):
        # Kept date columns come out as texts: compare the numeric part.
        got = run_model(onx, feeds(onx, X))
        for k in DATES:
            assert list(got[k].ravel()) == list(X[:, k].astype(str))
        keep = [k for k in range(expected.shape[1]) if k not in DATES]
        assert_same(np.hstack([g for k, g in enumerate(got) if k not in DATES]), expected[:, keep])
        return
    assert_same(graph_result(run_model, onx, X), expected)
    assert_same(graph_result(run_model, onx, X[1:2]), model.transform(X[1:2]))  # one-row batch


def test_parser_names_and_header_attributes():
    X = frame()
    model = Molvane(date_column_indices=[1, 3], options=["Year"], column_headers_list=HEADERS).fit(X)
    onx = convert(model)
    names = ["a", "c", "e", "NewDateFeature_0_Year(b)", "NewDateFeature_1_Year(d)"]
    assert [o.name for o in onx.graph.output] == names
    assert model.new_column_headers_list == names and model.columns_added_flag is False
    # The date node also takes the transformer's text markers (default "?", "", "-").
    assert [n.op_type for n in onx.graph.node].count("ApplyDateAggregationsWithMarkers") == 1
    node = next(n for n in onx.graph.node if n.op_type == "ApplyDateAggregationsWithMarkers")
    attrs = {a.name: a.s for a in node.attribute}
    assert attrs == {"one_timestamp_type_flag": b"True", "float32_processing_flag": b"True"}
    assert node.domain == "ai.onnx.contrib"
    markers = next(i for i in onx.graph.initializer if i.name == node.input[2])
    assert list(markers.string_data) == [b"?", b"", b"-"]


@pytest.mark.parametrize("keep", [[0, 1, 2, 3, 5], [0, 2, 3, 4, 5, 6], [6, 0, 3]])
def test_selection_is_wired_by_name(run_model, keep):
    X = frame()
    model = Molvane(date_column_indices=[1, 3], options=["Year", "Month"], column_headers_list=HEADERS).fit(X)
    model.jostrel.columns_indices_list = keep
    onx = convert(model)
    got = graph_result(run_model, onx, X)
    # Outputs follow the layout order whatever the order of the selection.
    assert_same(got, model.transform(X)[:, np.argsort(keep)])


def test_inactive_passes_every_input(run_model):
    X = frame()
    model = Molvane(activate_flag=False)
    onx = convert(model)
    assert [n.op_type for n in onx.graph.node] == ["Identity"] * 5
    got = run_model(onx, feeds(onx, X))
    assert list(got[1].ravel()) == list(X[:, 1])
    assert not hasattr(model, "new_column_headers_list")


@pytest.mark.parametrize("option", ["Yaer", np.str_("Yaer")])
def test_no_valid_option_refuses_conversion(option):
    model = Molvane(date_column_indices=[1, 3], options=[option]).fit(frame())
    with pytest.raises(ValueError, match=r"^Molvane: no valid date option in \['Yaer'\]; valid options: \["):
        convert(model)


def test_alias():
    assert get_model_alias(Molvane) == "KestrixMolvane"


def test_fit_finds_date_columns_and_keeps_protocol():
    X = frame()
    model = Molvane(options=["Year"])
    assert model.fit(X) is model
    # The detected columns are fitted state; the parameter stays as given.
    assert model.date_column_indices_ == [1, 3] and model.date_column_indices is None
    params = Molvane(options=["Year"]).get_params()
    assert params["options"] == ["Year"] and params["delete_source_columns"] is True
    for other in (clone(model), pickle.loads(pickle.dumps(model)), copy.deepcopy(model)):
        assert other.get_params()["options"] == ["Year"]


def test_detected_columns_do_not_leak_into_clone_or_refit(run_model):
    """A clone of a fitted object, or a refit on other data, detects the date columns afresh."""
    from sklearn.datasets import load_iris

    X = frame()
    model = Molvane(options=["Year", "Month"]).fit(X)
    # Other data: iris measurements, the last one a date column.
    iris = load_iris().data[:6]
    other = np.empty((6, 4), dtype=object)
    other[:, :3] = iris[:, :3]
    other[:, 3] = ["2020-01-05", "2021-06-30", "?", "1999-12-31", "2000-02-29", "2024-07-01"]
    for refit in (clone(model).fit(other), model.fit(other)):
        assert refit.date_column_indices is None and refit.date_column_indices_ == [3]
        out = refit.transform(other)
        # The float columns pass through untouched, no month is taken out of them.
        np.testing.assert_array_equal(out[:, :3].astype(float), iris[:, :3])
        assert out.shape == (6, 5)
        np.testing.assert_array_equal(out[:, 3].astype(float), [2020, 2021, np.nan, 1999, 2000, 2024])
        types = [(f"c{i}", DoubleTensorType([None, 1])) for i in range(3)] + [("d", StringTensorType([None, 1]))]
        onx = convert_sklearn(refit, initial_types=types, target_opset=17)
        cols = [iris[:, i:i + 1].copy() for i in range(3)] + [other[:, 3:].astype(str).astype(object)]
        feed = {inp.name: col for inp, col in zip(onx.graph.input, cols)}
        assert_same(np.hstack(run_model(onx, feed)), out)


@pytest.mark.parametrize("module, parser, cls, kwargs, n", [
    ("kestrix_libs.onnx_converters.transformers.date_time.chorvel", "molvane_parser", Molvane,
     dict(date_column_indices=[1], options=["Year"]), 2),
    ("kestrix_libs.onnx_converters.transformers.date_time.chorvel", "molvane_parser", Molvane,
     dict(activate_flag=False), 2),
    ("kestrix_libs.onnx_converters.transformers.exportable.wexlin", "wexlin_transformer_parser", None, {}, 2),
    ("kestrix_libs.onnx_converters.transformers.exportable.galdric", "galdric_parser", None, {}, 2),
])
def test_parsers_return_a_new_list(module, parser, cls, kwargs, n):
    import importlib

    from skl2onnx.common._topology import Scope, Variable
    from skl2onnx.common.data_types import FloatTensorType

    from kestrix_libs.transformers.exportable import Trumvel, Wexlin

    mod = importlib.import_module(module)
    if cls is Molvane:
        X = np.array([[1.0, "2020-01-05"], [2.0, "2021-01-05"]], dtype=object)
        model = Molvane(**kwargs).fit(X)
    elif parser.startswith("wexlin"):
        model = Wexlin()
    else:
        model = Trumvel(dtypes_list=["float_str", "x"])
    scope = Scope("s", target_opset=17)
    inputs = [Variable(f"v{i}", f"v{i}", scope=scope, type=FloatTensorType([None, 1])) for i in range(n)]
    out = getattr(mod, parser)(scope, model, inputs)
    op = next(iter(scope.operators.values()))
    assert [id(v) for v in out] == [id(v) for v in op.outputs] and out is not op.outputs
    out.clear()
    assert len(op.outputs) >= 1


def test_multi_column_input_is_refused():
    model = Molvane(date_column_indices=[1], options=["Year"]).fit(frame()[:, :3])
    with pytest.raises(ValueError, match="one input variable per column is expected, got 1 input"):
        convert_sklearn(model, initial_types=[("x", StringTensorType([None, 3]))], target_opset=17)


@pytest.mark.parametrize("markers", [["1900-01-01", "?"], ["1900-01-01", "?", np.nan, 5, "2020-02-29"], None])
def test_markers_that_read_as_dates_are_missing_in_the_graph(run_model, markers):
    """A marker such as "1900-01-01" is missing to the transform, and so to the graph."""
    from sklearn.datasets import load_wine

    wine = load_wine().data[:6, :2]
    X = np.empty((6, 3), dtype=object)
    X[:, :2] = wine
    X[:, 2] = ["2020-01-05", "1900-01-01", "?", "2021-07-04 10:00:00", "2020-02-29", "1900-01-01"]
    model = Molvane(options=["all"], missing_values_reference_list=markers).fit(X)
    assert model.date_column_indices_ == [2]
    types = [("a", DoubleTensorType([None, 1])), ("b", DoubleTensorType([None, 1])), ("d", StringTensorType([None, 1]))]
    onx = convert_sklearn(model, initial_types=types, target_opset=17)
    cols = [wine[:, :1].copy(), wine[:, 1:2].copy(), X[:, 2:].astype(str).astype(object)]
    expected = model.transform(X)
    assert_same(np.hstack(run_model(onx, dict(zip([i.name for i in onx.graph.input], cols)))), expected)
    if markers is not None:
        assert np.isnan(expected[[1, 5], 3].astype(float)).all()  # the marker rows carry no features


def test_inputs_of_another_width_are_refused_at_conversion():
    model = Molvane(column_headers_list=HEADERS, date_column_indices=[1, 3]).fit(frame())
    with pytest.raises(ColumnCountError, match="its input declares 4 columns, but Molvane was fitted on 5"):
        convert(model, n=4)


@pytest.mark.parametrize("dates, found", [
    (["2020-01-05", "2999-01-01", "2021-03-04"], False),  # pandas 3 parses the year 2999, pandas 2.2 does not
    (["2021-03-27 12:00:00+01:00", "2021-03-28 12:00:00+02:00", "2021-03-29 12:00:00+02:00"], True),  # two offsets
])
@pytest.mark.filterwarnings("ignore:In a future version of pandas, parsing datetimes with mixed time zones")
def test_fit_finds_the_same_columns_on_every_pandas(dates, found):
    X = np.array([[float(i), d] for i, d in enumerate(dates)], dtype=object)
    assert Molvane(options=["Year"]).fit(X).date_column_indices_ == ([1] if found else [])


def test_a_date_past_the_nanosecond_range_is_missing_in_transform_and_graph(run_model):
    X = frame()
    X[0, 3] = "2999-01-01 00:00:00"  # pandas 3 parses it; the features count nanoseconds on both
    model = Molvane(date_column_indices=[1, 3], options=["Year", "Timestamp"], column_headers_list=HEADERS).fit(X)
    expected = model.transform(X)
    assert expected[0, 3] == 1578182400 * 10**9 and expected[0, 5] == 2020  # column b's
    assert expected[0, 4] == np.iinfo(np.int64).min and np.isnan(expected[0, 6])  # column d's: missing
    assert_same(graph_result(run_model, convert(model), X), expected)
