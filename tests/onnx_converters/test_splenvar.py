import logging

import numpy as np
import pytest
from checks import road_taken, unaligned
from onnx import TensorProto, helper
from onnxruntime_extensions._ocos import Opdef

from kestrix_libs.onnx_converters import splenvar

S, F, D, I64 = TensorProto.STRING, TensorProto.FLOAT, TensorProto.DOUBLE, TensorProto.INT64

OP_TYPES = [
    "RemoveWhitespaces", "CompressToHash", "ReplaceFloatValues", "Trumvel", "PermuteNumericArrays",
    "ApplyDateAggregations", "CustomZobrGroupByMapping_float64", "CustomZobrGroupByMapping_float32",
    "CustomMarginCreation_32", "CustomMarginCreation_64", "ApplyDateAggregationsWithMarkers",
]


def texts(rows):
    return np.array(rows, dtype=object)


def strings(name, values):
    return helper.make_tensor(name, S, [len(values)], [v.encode() for v in values])


def test_all_ten_types_registered_and_twins_share_a_name():
    registered = {od.op_type for od in Opdef._odlist.values()}
    assert set(OP_TYPES) <= registered
    assert splenvar.op_zobr_fun_mapping.op_type == "CustomZobrGroupByMapping_float32"
    assert splenvar.op_bte_multi_create_margin.op_type == "CustomMarginCreation_64"


def test_remove_whitespaces(run_node):
    X = texts([["New York", " a\tb "], ["abc123", "?"], ["a-b c", ""]])
    expected = texts([["NewYork", "ab"], ["abc123", "?"], ["a-bc", ""]])
    np.testing.assert_array_equal(splenvar.op_remove_whitespaces(X, texts(["?"])), expected)
    got = run_node("RemoveWhitespaces", [("X", S, X)], S, [strings("m", ["?"])])
    np.testing.assert_array_equal(got, expected)


def test_compress_to_hash(run_node):
    X = texts([["a b", "x"], ["a b", "?"], ["ab", "x"]])
    got = run_node("CompressToHash", [("X", S, X)], D, [strings("m", ["?"])])
    assert got.dtype == np.float64 and got.shape == (3, 2)
    assert got[0, 0] == got[1, 0] and got[0, 0] != got[2, 0]  # whitespace counts
    assert np.isnan(got[1, 1]) and got[0, 1] == got[2, 1]
    import hashlib

    assert got[2, 0] == float(int(hashlib.md5(b"ab").hexdigest(), 16))
    np.testing.assert_array_equal(splenvar.op_compress_to_hash(X, texts(["?"])), got)


def test_trumvel(run_node):
    X = texts([["1.5", " 2 "], ["1e3", "abc"], ["?", "nan"], ["-1_000", ""]])
    expected = np.array([[1.5, 2.0], [1000.0, np.nan], [np.nan, np.nan], [-1000.0, np.nan]], dtype=np.float32)
    got = run_node("Trumvel", [("X", S, X)], F, [strings("m", ["?"])])
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(splenvar.op_trumvel(X, texts(["?"])), expected)
    with pytest.raises(TypeError):
        splenvar.op_trumvel(X, ["?"], axis=0)


@pytest.mark.parametrize(
    "reference, attrs, expected",
    [
        ([np.nan], {"filling_values": 0.0, "invert_flag": ""}, [[1, 0], [0, 3]]),
        ([np.nan], {"filling_values": 0.0, "invert_flag": "True"}, [[0, np.nan], [np.nan, 0]]),
        ([3.0], {"filling_values": -1.0, "invert_flag": "False"}, [[-1, -1], [-1, 3]]),  # "False" is true
        ([], {"filling_values": 0.0, "invert_flag": ""}, [[1, np.nan], [np.nan, 3]]),
    ],
)
def test_replace_float_values(run_node, reference, attrs, expected):
    X = np.array([[1, np.nan], [np.nan, 3]], dtype=np.float32)
    ref = np.array(reference, dtype=np.float32)
    got = run_node("ReplaceFloatValues", [("X", F, X), ("r", F, ref)], F, **attrs)
    np.testing.assert_array_equal(got, np.array(expected, dtype=np.float32))


def test_replace_float_values_defaults_when_called_directly():
    X = np.array([[1, np.nan]], dtype=np.float32)
    got = splenvar.op_replace_missing_values_num(X, np.array([1.0], dtype=np.float32))
    np.testing.assert_array_equal(got, [[np.nan, np.nan]])
    assert got.dtype == np.float32


@pytest.mark.parametrize(
    "perm, axis, expected",
    [
        ([2, 0, 1], 0, [[1, 2, 0], [4, 5, 3]]),
        ([1, 0], 1, [[3, 4, 5], [0, 1, 2]]),
        ([], 0, [[0, 1, 2], [3, 4, 5]]),
        ([2, 0, 1], 5, [[0, 1, 2], [3, 4, 5]]),
    ],
)
def test_permute(run_node, perm, axis, expected):
    X = np.arange(6, dtype=np.float32).reshape(2, 3)
    p = np.array(perm, dtype=np.int64)
    got = run_node("PermuteNumericArrays", [("X", F, X), ("p", I64, p)], F, axis=axis)
    np.testing.assert_array_equal(got, expected)
    if axis == 0:  # no attribute: columns
        np.testing.assert_array_equal(splenvar.op_permute_array_num(X, p), expected)


@pytest.mark.parametrize("op_type, dtype, tp", [
    ("CustomZobrGroupByMapping_float64", np.float64, D),
    ("CustomZobrGroupByMapping_float32", np.float32, F),
])
def test_group_mapping_exact_keys(run_node, op_type, dtype, tp):
    X = np.array([[1], [3], [2], [0], [np.nan], [9], [-1.5]], dtype=dtype)
    aggs = np.array([[-1.5, 7], [1, 10], [3, 30]], dtype=dtype)
    got = run_node(op_type, [("X", tp, X), ("aggs", tp, aggs)], tp)
    assert got.dtype == dtype
    # Keys not in the table (between, below, above, NaN) find nothing.
    np.testing.assert_array_equal(got, np.array([[10], [30], [np.nan], [np.nan], [np.nan], [np.nan], [7]], dtype))


def test_group_mapping_empty_table():
    got = splenvar.op_zobr_fun_mapping(np.array([[1.0]]), np.zeros((0, 2)))
    assert np.isnan(got).all() and got.shape == (1, 1)


def mapping_reference(X, aggs):
    """Exact-key lookup written out: the first table row (keys sorted stably)
    whose key equals the value, NaN keys ignored; NaN for no match."""
    rows = sorted(((float(k), float(v)) for k, v in np.asarray(aggs, dtype=np.float64).reshape(-1, 2)
                   if k == k), key=lambda r: r[0])
    out = []
    for x in np.asarray(X, dtype=np.float64).ravel().tolist():
        out.append(next((v for k, v in rows if k == x), np.nan))
    return np.array(out).reshape(np.shape(X))


KEY_TABLES = {
    "dense ints": np.arange(-5.0, 95.0),
    "dense ints unsorted, repeats, -0.0, NaN": np.array([3.0, -0.0, 3.0, 7.0, np.nan, 0.0, -2.0, 12.0]),
    "sparse ints": np.array([-1e6, 0.0, 4.0, 1e9]),
    "fractions": np.array([-2.5, -0.1, 0.0, 1e-300, 0.3, 0.30000000000000004, 8.75]),
    "beyond 2**53": np.array([2.0**53, 2.0**53 + 2, 2.0**60, -(2.0**54)]),
    "one key": np.array([42.0]),
    "empty": np.zeros(0),
}


@pytest.mark.parametrize("table", list(KEY_TABLES.values()), ids=list(KEY_TABLES))
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_group_mapping_matches_exact_key_lookup(table, dtype):
    rng = np.random.default_rng(len(table))
    keys = table.astype(dtype)
    stats = rng.normal(size=len(keys)).astype(dtype)
    aggs = np.c_[keys, stats].astype(dtype)
    finite = keys[np.isfinite(keys)]
    probes = np.r_[finite, finite + 0.5, finite - 1, np.nextafter(finite, np.inf), -finite,
                   [np.nan, np.inf, -np.inf, 0.0, -0.0, 1e308, -1e308, 2.0**53 + 1, 0.5]]
    with np.errstate(over="ignore"):  # 1e308 as float32 is inf
        X = rng.permutation(probes.astype(dtype)).reshape(-1, 1)
    want = mapping_reference(X, aggs).astype(dtype)
    got = splenvar.op_zobr_fun_mapping(X, aggs)
    assert got.dtype == dtype and got.shape == X.shape
    np.testing.assert_array_equal(got, want)
    # The general road (strided, big-endian, mixed element types) agrees.
    wide = np.repeat(X, 3, axis=1)
    np.testing.assert_array_equal(splenvar.op_zobr_fun_mapping(wide[:, 1], aggs), want[:, 0])
    np.testing.assert_array_equal(splenvar.op_zobr_fun_mapping(X[::-1], aggs), want[::-1])
    swapped = X.astype(X.dtype.newbyteorder(">"))
    np.testing.assert_array_equal(splenvar.op_zobr_fun_mapping(swapped, aggs), want)
    np.testing.assert_array_equal(splenvar.op_zobr_fun_mapping(unaligned(X), unaligned(aggs)), want)
    other = np.float32 if dtype == np.float64 else np.float64
    mixed = splenvar.op_zobr_fun_mapping(X, aggs.astype(other))
    assert mixed.dtype == other
    np.testing.assert_array_equal(mixed, mapping_reference(X, aggs.astype(other)).astype(other))


@pytest.mark.parametrize("op_type, dtype, tp", [
    ("CustomMarginCreation_32", np.float32, F),
    ("CustomMarginCreation_64", np.float64, D),
])
@pytest.mark.parametrize("base, expected_row", [([0.5, -0.5], [0.5, -0.5]), ([0.1], [0.1, 0.1])])
def test_margin(run_node, op_type, dtype, tp, base, expected_row):
    X = np.zeros((3, 4), dtype=dtype)
    b = np.array(base, dtype=dtype)
    n = np.array([2], dtype=np.int64)
    got = run_node(op_type, [("X", tp, X), ("b", tp, b), ("n", I64, n)], tp)
    assert got.dtype == dtype
    np.testing.assert_array_equal(got, np.tile(np.array(expected_row, dtype), (3, 1)))


# Failures the runtime would turn into a process abort: each kernel logs and
# answers with its declared type and shape.
@pytest.mark.parametrize(
    "call, check",
    [
        (lambda: splenvar.op_trumvel(texts(["1", "2"]), texts([])),
         lambda y: y.dtype == np.float32 and y.shape == (2,) and np.isnan(y).all()),
        (lambda: splenvar.op_compress_to_hash(texts(["a"]), texts([])),
         lambda y: y.dtype == np.float64 and y.shape == (1,) and np.isnan(y).all()),
        (lambda: splenvar.op_remove_whitespaces(texts(["a b"]), texts([])),
         lambda y: list(y) == ["a b"]),
        (lambda: splenvar.op_bte_multi_create_margin(np.zeros((3, 1), np.float32), np.float32([0.5]), np.int64([2, 3])),
         lambda y: y.shape == (3, 2) and y.dtype == np.float32 and np.isnan(y).all()),
        (lambda: splenvar.op_bte_multi_create_margin(np.zeros((3, 1)), np.array([0.1, 0.2, 0.3]), np.int64([2])),
         lambda y: y.shape == (3, 2) and np.isnan(y).all()),
    ],
)
def test_kernel_failures_are_logged_not_raised(caplog, call, check):
    with caplog.at_level(logging.ERROR, logger="kestrix_libs"):
        y = call()
    assert check(y)
    assert any(r.levelno == logging.ERROR and "kernel failed" in r.getMessage() for r in caplog.records)


def test_failing_kernel_inside_a_graph_keeps_the_process(run_node, caplog):
    X = np.zeros((3, 1), np.float32)
    with caplog.at_level(logging.ERROR, logger="kestrix_libs"):
        got = run_node("CustomMarginCreation_32",
                       [("X", F, X), ("b", F, np.float32([0.5])), ("n", I64, np.int64([2, 3]))], F)
    assert got.shape == (3, 2) and np.isnan(got).all()


def py_float(s):
    try:
        return float(s)
    except ValueError:
        return float("nan")


TRICKY = ["1.", ".5", "-.5", "+1", "+-1", "--1", "1e", "e1", ".", "-", "+", "1.5e+3", "1.e5", ".e5", "00012",
          "1e400", "-1e400", "1e-400", "-0", "1-2", "0x10", "1_0", " 1 ", "\t2\n", "Infinity", "-nan", "\u0661",
          "3.4028235e38", "1e-50", "0.1", "123456789012345678901234567890", "", "?"]


def test_trumvel_reads_texts_as_float_does():
    X = texts([[s, s] for s in TRICKY])
    got = splenvar.op_trumvel(X, texts(["?"]))
    expected = np.array([py_float(s) if s != "?" else np.nan for s in TRICKY], dtype=np.float64)
    with np.errstate(over="ignore"):
        expected = expected.astype(np.float32)
    np.testing.assert_array_equal(got[:, 0], expected)
    np.testing.assert_array_equal(got[:, 1], expected)
    # Objects that are no str take the general road with the same answers.
    mixed = X.copy()
    mixed[0, 0] = 2.5
    assert splenvar.op_trumvel(mixed, texts(["?"]))[0, 0] == 2.5


# ---------------------------------------------------------------------------- dates

DATES = texts([["2020-01-05", "2021-03-04 10:11:12"], ["2020-02-29 23:00:00", ""], ["1999-12-31", "2000-02-29"]])


def strings_tensor(values):
    return strings("opts", values)


@pytest.mark.parametrize("options, width", [(["Month", "Year"], 4), (["all"], 20), (["Year", "bogus"], 2),
                                            (["bogus"], 0)])
def test_date_kernel_layout(run_node, options, width):
    got = run_node("ApplyDateAggregations", [("X", S, DATES)], D, [strings_tensor(options)],
                   one_timestamp_type_flag="True", float32_processing_flag="True")
    assert got.shape == (3, width) and got.dtype == np.float64
    if options[0] == "Month":
        # Option-major in the fixed order: Year of both columns, then Month.
        np.testing.assert_array_equal(got, [[2020, 2021, 1, 3], [2020, np.nan, 2, np.nan], [1999, 2000, 12, 2]])


def test_date_kernel_flags_are_texts(run_node):
    def run(flag):
        return run_node("ApplyDateAggregations", [("X", S, DATES[:, :1])], D, [strings_tensor(["FloatTimestamp"])],
                        one_timestamp_type_flag="True", float32_processing_flag=flag)

    direct_true = splenvar.op_apply_date_aggregations(DATES[:, :1], texts(["FloatTimestamp"]))
    direct_false = splenvar.op_apply_date_aggregations(DATES[:, :1], texts(["FloatTimestamp"]),
                                                       float32_processing_flag="")
    np.testing.assert_array_equal(run("False"), direct_true)  # any non-empty text is true
    np.testing.assert_array_equal(run(""), direct_false)
    assert not np.array_equal(direct_true, direct_false)  # the 32-bit timestamps differ


def test_date_kernel_plain_dates_take_the_native_road(monkeypatch):
    X = texts([["2020-01-05", "2021-03-04"], ["1999-12-31", "2024-02-29"]])
    options = texts(["Year", "Month", "FloatTimestamp"])
    with road_taken(splenvar, "native date features"):
        fast = splenvar.op_apply_date_aggregations(X, options)
    original = splenvar.apply_date_aggregations
    monkeypatch.setattr(splenvar, "apply_date_aggregations", lambda *a, **k: original(*a, **k))
    with road_taken(splenvar, "native date features", taken=False):
        slow = splenvar.op_apply_date_aggregations(X, options)
    assert fast.dtype == slow.dtype and fast.tobytes() == slow.tobytes()
    np.testing.assert_array_equal(fast[:, 2:], [[2020, 2021, 1, 3], [1999, 2024, 12, 2]])  # after the timestamps


@pytest.mark.parametrize("column, year", [
    (["2020-01-05", "?", "2021-06-01"], [2020, np.nan, 2021]),  # a marker that is no date
    (["2020-01-05", "05/01/2021", "2021-06-01 10:00:00"], [2020, 2021, 2021]),  # formats mixed
])
def test_date_kernel_unparseable_cells_give_nan_features(run_node, column, year):
    X = texts([[c, "2019-01-01"] for c in column])
    got = run_node("ApplyDateAggregations", [("X", S, X)], D, [strings_tensor(["Year"])],
                   one_timestamp_type_flag="True", float32_processing_flag="True")
    np.testing.assert_array_equal(got[:, 0], year)
    np.testing.assert_array_equal(got[:, 1], [2019, 2019, 2019])


@pytest.mark.parametrize("markers, year", [
    (["1999-12-31", "?"], [[2020, 2021], [2020, np.nan], [np.nan, 2000]]),  # a listed date is missing
    (["2021-03-04"], [[2020, 2021], [2020, np.nan], [1999, 2000]]),  # equality of the whole text only
    ([], [[2020, 2021], [2020, np.nan], [1999, 2000]]),
])
def test_date_kernel_with_markers(run_node, markers, year):
    got = run_node("ApplyDateAggregationsWithMarkers", [("X", S, DATES)], D,
                   [strings_tensor(["Year"]), strings("markers", markers)],
                   one_timestamp_type_flag="True", float32_processing_flag="True")
    np.testing.assert_array_equal(got, year)


def test_date_kernel_one_dimensional_input_is_logged(caplog):
    with caplog.at_level(logging.ERROR, logger="kestrix_libs"):
        got = splenvar.op_apply_date_aggregations(texts(["2020-01-05"]), texts(["Year", "Month"]))
    assert got.shape == (1, 2) and np.isnan(got).all()
    assert any("kernel failed" in r.getMessage() for r in caplog.records)


LATE_IMPORT = """
import sys
import numpy as np
import onnxruntime as ort
from onnx import TensorProto, helper
from onnxruntime_extensions import get_library_path

def session(so):
    node = helper.make_node("Trumvel", ["X", "m"], ["Y"], domain="ai.onnx.contrib")
    m = helper.make_tensor("m", TensorProto.STRING, [1], [b"?"])
    g = helper.make_graph([node], "g", [helper.make_tensor_value_info("X", TensorProto.STRING, [None, 1])],
                          [helper.make_tensor_value_info("Y", TensorProto.FLOAT, None)], [m])
    imports = [helper.make_opsetid("", 17), helper.make_opsetid("ai.onnx.contrib", 1)]
    model = helper.make_model(g, opset_imports=imports, ir_version=helper.find_min_ir_version_for(imports, True))
    return ort.InferenceSession(model.SerializeToString(), so, providers=["CPUExecutionProvider"])

late = sys.argv[1] == "late"
if not late:
    import kestrix_libs.onnx_converters.splenvar
so = ort.SessionOptions()
so.register_custom_ops_library(get_library_path())
if late:
    try:
        import kestrix_libs.onnx_converters.splenvar
    except ImportError as e:
        print("refused:", e)
        assert "kestrix_libs.onnx_converters.splenvar" not in sys.modules
        sys.exit(0)
out = session(so).run(None, {"X": np.array([["1.5"], ["?"]], dtype=object)})[0]
print("ran:", out.ravel().tolist())
"""


@pytest.mark.parametrize("order, expected", [("late", "refused: kestrix_libs.onnx_converters.splenvar must be "
                                                       "imported before register_custom_ops_library"),
                                             ("first", "ran: [1.5, nan]")])
def test_import_after_library_registration_is_refused_not_a_crash(order, expected):
    """In a child interpreter: a crash there fails this test instead of killing pytest."""
    import os
    import subprocess
    import sys

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    if "ASAN_OPTIONS" in env:
        # Under the sanitizer run: onnxruntime-extensions' own static destructor mismatches new and delete.
        env["ASAN_OPTIONS"] += ":new_delete_type_mismatch=0"
    proc = subprocess.run([sys.executable, "-c", LATE_IMPORT, order], capture_output=True, text=True, env=env,
                          timeout=300)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    assert proc.stdout.startswith(expected), proc.stdout
