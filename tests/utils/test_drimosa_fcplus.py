"""FCplus: type predicates, target classes, delegating and date-time tests,
semantic checks, dataset scans; category lists."""
import datetime
import inspect
import logging

import numpy as np
import pandas as pd
import pytest

import gadrim_reference as gadrim_ref
import whatis_reference as R
from checks import same_value
from checks import outcome

from kestrix_libs.utils import drimosa, gadrim

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")
F = drimosa.FCplus
obj = lambda *v: np.array(list(v), dtype=object)  # noqa: E731
frame = lambda *v: pd.DataFrame(np.array(list(v), dtype=object) if any(isinstance(x, str) for x in v) else list(v))  # noqa: E731

METHODS = ["is_column_datetime", "is_num_column_categorical", "is_column_categorical", "find_categorical_columns",
           "is_numerical", "find_numerical_columns", "is_dataset_for_classification", "is_dataset_preprocessed",
           "is_dataset_missing", "get_dataset_missing_columns", "is_dataset_numeric",
           "get_dataset_non_numeric_columns", "check_statistics", "is_column_missing", "is_column_sex",
           "is_column_height", "is_column_weight", "is_column_age", "is_column_timestamp", "is_column_positive",
           "is_column_non_negative", "is_column_not_all_non_negative", "is_column_lt80pc_unique_int",
           "is_column_constant", "is_column_categorical_mult_cats", "is_column_not_categorical", "is_column_string",
           "is_column_string_in_datetime_format", "is_column_epoch", "is_column_longitude", "is_column_latitude",
           "is_column_distance", "getClasses"]


def test_class_shape_and_signatures():
    assert sorted(k for k in vars(F) if not k.startswith("__")) == sorted(METHODS)
    assert all(isinstance(vars(F)[k], staticmethod) for k in METHODS)
    assert F.__bases__ == (object,) and F.__module__ == "kestrix_libs.utils.drimosa"
    assert str(inspect.signature(F.is_num_column_categorical)) == "(dfc, uni_max=100, uni_ratio=0.1)"
    assert str(inspect.signature(F.getClasses)) == \
        "(y: 'np.ndarray', exclude_missing_class_flag=True, missing_values_reference_list=None)"
    assert str(inspect.signature(F.is_column_categorical)) == \
        "(y: 'np.ndarray', missing_values_reference_list=None) -> 'bool'"
    assert str(inspect.signature(drimosa.numpy_whatis)).startswith("(X: 'np.ndarray', missing_values_reference_list")
    with pytest.raises(TypeError):
        F.is_column_distance(np.arange(3), "x")


# ---------------------------------------------------------------------------
# Type predicates
# ---------------------------------------------------------------------------
def col(u, n):
    return np.arange(n) % u


@pytest.mark.parametrize(
    "u, n, expected",
    [(10, 1000, True), (99, 1000, True), (100, 100000, False), (2, 50000, True), (4, 20, True), (4, 30, False),
     (3, 30, False), (3, 31, True), (5, 20, False)],
)
def test_is_num_column_categorical_rules(u, n, expected):
    assert F.is_num_column_categorical(col(u, n)) is expected
    assert F.is_num_column_categorical(col(u, n).astype(object)) is expected
    assert F.is_num_column_categorical(pd.Series(col(u, n), index=np.arange(n) * 3)) is expected


def test_is_num_column_categorical_failures(caplog):
    caplog.set_level(logging.DEBUG, logger="kestrix_libs")
    with pytest.raises(ZeroDivisionError):
        F.is_num_column_categorical(np.array([]))
    with pytest.raises(TypeError) as info:
        F.is_num_column_categorical(obj("a", 1.5, None))
    records = [r for r in caplog.records if r.name == "kestrix_libs"]
    assert records[0].getMessage() == "exception " and records[0].exc_info[1] is info.value
    assert [r.levelno for r in records] == [logging.ERROR, logging.DEBUG, logging.DEBUG, logging.DEBUG]


@pytest.mark.parametrize(
    "y, categorical",
    [
        (obj(*[f"w{i}" for i in range(50)]), True),
        (np.array([1.5, 2.5] * 20), False),
        (np.array([True, False] * 20), False),
        (obj(*([1, 2, 3] * 6 + [1, 2] + ["?"] * 10)), True),  # U=3 of N=20 once the markers are dropped
        (np.array([1.0, 2.0, 3.0] * 6 + [1.0, 2.0] + [np.nan] * 10), True),  # the NaN rows are dropped too
        (np.array([np.nan] * 5), False),
    ],
)
def test_column_categorical_and_its_negations(y, categorical):
    assert F.is_column_categorical(y) is categorical
    assert F.is_numerical(y) is (not categorical)
    assert F.is_column_not_categorical(y) is (not categorical)
    assert F.is_dataset_for_classification(y, X=np.zeros((2, 2))) is categorical


def test_categorical_drops_null_rows_when_a_null_marker_is_given():
    # 3 values and 25 NaN rows: counted with NaN (each NaN row distinct) it would not be categorical.
    y = np.array([1.0, 2.0, 3.0] * 5 + [np.nan] * 25)
    assert F.is_column_categorical(y) is True
    assert F.is_column_categorical(y.astype(object)) is True


def test_mult_cats_missing_string():
    assert F.is_column_categorical_mult_cats(np.array([1, 2] * 30)) is False
    assert F.is_column_categorical_mult_cats(np.array([1, 2, 3] * 30)) is True
    assert F.is_column_categorical_mult_cats(np.array([1.5, 2.5, 3.5])) is False
    assert F.is_column_missing(np.arange(10)) is False
    assert F.is_column_missing(obj(*range(100), "?")) is True
    assert F.is_column_missing(obj("?", "?")) is True
    assert F.is_column_string(obj("a", "b")) is True and F.is_column_string(obj("1", "2")) is False


def test_default_markers_list_is_shared_and_explicit_list_used():
    markers = ["?"]
    F.is_column_categorical(obj("1", "2", "_"), markers)
    assert markers == ["?", "_"]
    assert F.is_column_missing(obj("a", "N/A"), ["N/A"]) is True
    assert F.is_column_missing(obj("a", "N/A")) is False


# ---------------------------------------------------------------------------
# Target classes
# ---------------------------------------------------------------------------
@pytest.mark.parametrize(
    "y, markers, exclude, expected",
    [
        (obj("b", "a", "a", "?"), None, True, [("b", 1.0), ("a", 2.0)]),
        (obj("b", "a", "a", "?"), None, False, [("b", 1.0), ("a", 2.0), ("?", 1.0)]),
        (np.array([3, 1, 1, 7]), None, True, [(3, 1.0), (1, 2.0), (7, 1.0)]),
        (np.array([3, -1, 1, -1]), [-1], True, [(3, 1.0), (1, 1.0)]),
        (np.array([2.0, np.nan, 2.0, np.nan]), None, True, [(2.0, 2.0)]),
        (obj(2.0, None, np.nan, 2.0), None, True, [(2.0, 2.0)]),
        (np.array([0.0, -0.0, 1.0]), None, True, [(0.0, 2.0), (1.0, 1.0)]),
    ],
)
def test_get_classes(y, markers, exclude, expected):
    got = F.getClasses(y, exclude, markers)
    assert got == expected
    assert all(type(c) is float for _, c in got)
    if isinstance(y[0], np.generic):
        assert all(type(label) is type(y[0]) for label, _ in got)


def test_get_classes_keeps_counter_grouping_without_exclusion():
    got = F.getClasses(np.array([1.0, np.nan, np.nan]), exclude_missing_class_flag=False)
    assert len(got) == 3 and got[0] == (1.0, 1.0) and all(c == 1.0 for _, c in got)


@pytest.mark.parametrize("dtype", ["int64", "int8", "uint16", "float64", "bool"])
def test_get_classes_matches_counter(dtype):
    y = np.random.default_rng(3).integers(0, 4, 300).astype(dtype)
    expected = [(k, float(v)) for k, v in __import__("collections").Counter(y[i] for i in range(len(y))).items()]
    assert F.getClasses(y) == expected
    assert F.getClasses(y, True, [1]) == R.get_classes(y, [1] if 1 in y else [])


# ---------------------------------------------------------------------------
# Native roads against the generic ones: numpy_whatis replaced by a wrapper
# sends every method down the road that calls it.
# ---------------------------------------------------------------------------
def generic_outcome(monkeypatch, fn, *args):
    real = drimosa.numpy_whatis
    with monkeypatch.context() as m:
        m.setattr(drimosa, "numpy_whatis", lambda *a, **k: real(*a, **k))
        return outcome(fn, *args)


def same_classes(got, want):
    return len(got) == len(want) and all(
        same_value(g[0], w[0]) and type(g[1]) is float and g[1] == w[1] for g, w in zip(got, want))


rng = np.random.default_rng(5)
CLASS_COLUMNS = {
    "int64 small range": rng.integers(-1, 6, 400),
    "int64 wide range": rng.choice([-(2**62), 2**62, 5, -1, 0], 400),
    "int32 wide range": rng.choice([-(2**30), 2**30, 5, -1, 0], 400).astype("int32"),  # hashed by its unsigned bits
    "int8 extremes": rng.choice([-128, 127, -1, 0], 400).astype("int8"),
    "uint8": rng.integers(0, 256, 400).astype("uint8"),
    "uint64 big": rng.choice(np.array([2**64 - 1, 0, 5], dtype="uint64"), 400),
    "bool": rng.integers(0, 2, 400).astype(bool),
    "float64 NaN and zeros": rng.choice([0.0, -0.0, np.nan, -1.0, 2.5, np.inf], 400),
    "float64 strided": rng.choice([1.0, np.nan, -1.0], 800)[::2],
}


@pytest.mark.parametrize("name", list(CLASS_COLUMNS))
@pytest.mark.parametrize("markers", [None, [-1], [np.nan, -1.0, "?"], [True], [2**63], ("?", 0)])
@pytest.mark.parametrize("exclude", [True, False, 1])
def test_get_classes_native_matches_generic(monkeypatch, name, markers, exclude):
    y = CLASS_COLUMNS[name]
    got = F.getClasses(y, exclude, markers)
    want = generic_outcome(monkeypatch, F.getClasses, y, exclude, markers)[0]
    assert same_classes(got, want)
    missing = drimosa.numpy_whatis(y, list(drimosa.global_missing_values_reference_list) if markers is None else markers)[0]
    assert same_classes(got, R.get_classes(y, missing, bool(exclude)))
    assert same_classes(F.getClasses(pd.Series(y), exclude, markers), got)


def text_target(own):
    words = ["yes", "no", "?", "é", "日本", "", "N/A", "maybe"]
    y = np.array([words[i] for i in np.random.default_rng(2).integers(0, len(words), 300)] + [np.nan, None],
                 dtype=object)
    if own:
        y[:] = [(c + "!")[:-1] if isinstance(c, str) and c else c for c in y]
    return y


@pytest.mark.parametrize("own", [False, True])
@pytest.mark.parametrize("markers", [None, ["N/A", np.nan], ["N/A"], ["?", 0, 1.5], [np.str_("no"), np.nan]])
@pytest.mark.parametrize("exclude", [True, False])
def test_get_classes_of_text_matches_counter(own, markers, exclude):
    y = text_target(own)
    got = outcome(F.getClasses, y, exclude, markers)
    missing = drimosa.numpy_whatis(y, list(drimosa.global_missing_values_reference_list) if markers is None
                                   else list(markers))[0]
    want = outcome(R.get_classes, y, missing, exclude)
    if want[1] is not None:
        assert got[1] == want[1]
    else:
        assert same_classes(got[0], want[0])
        assert all(g[0] is w[0] for g, w in zip(got[0], want[0]))  # the first object of each class


SERIES_METHODS = ["getClasses", "is_column_categorical", "is_numerical", "is_column_categorical_mult_cats",
                  "is_column_missing", "is_column_string", "is_num_column_categorical", "is_dataset_missing",
                  "get_dataset_missing_columns"]


@pytest.mark.filterwarnings("ignore:Series.__getitem__ treating keys as positions:FutureWarning")
@pytest.mark.parametrize("method", SERIES_METHODS)
@pytest.mark.parametrize("values", [np.arange(60) % 3 - 1, np.r_[np.arange(60.0) % 4, np.nan], np.arange(50.0) / 7,
                                    np.array([True, False] * 20), np.arange(40, dtype="float32") % 3])
@pytest.mark.parametrize("index", [None, "spread", "no zero", "all zero", "text"])
def test_series_methods_match_generic(monkeypatch, method, values, index):
    n = len(values)
    idx = {None: None, "spread": np.arange(n) * 3, "no zero": np.arange(n) + 1, "all zero": np.zeros(n, int),
           "text": [f"r{i}" for i in range(n)]}[index]
    y = pd.Series(values, index=idx)
    fn = getattr(F, method)
    got = outcome(fn, y)
    want = generic_outcome(monkeypatch, fn, y)
    if method == "getClasses" and got[0] is not None:
        assert same_classes(got[0], want[0])
    else:
        assert got == want


# ---------------------------------------------------------------------------
# Delegating predicates and date-time tests
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("method", ["is_column_positive", "is_column_non_negative", "is_column_not_all_non_negative",
                                    "is_column_lt80pc_unique_int", "is_column_timestamp"])
def test_guarded_methods_refuse_a_string_first_value(method, monkeypatch):
    calls = []
    for name in ["is_positive", "is_non_negative", "is_not_all_non_negative", "is_lt80pc_unique_int"]:
        monkeypatch.setattr(gadrim, name, lambda dfc, _n=name: calls.append(_n) or "answer")
    assert getattr(F, method)(frame("abc", 1)) is False
    assert calls == []
    if method != "is_column_timestamp":
        df = pd.DataFrame({0: np.array([3, "x", 5], dtype=object)})
        assert getattr(F, method)(df) == "answer" and len(calls) == 1


def test_delegates_receive_their_arguments(monkeypatch):
    seen = []
    for name in ["is_latitude", "is_longitude", "is_distance", "is_epoch", "is_constant",
                 "is_string_in_datetime_format"]:
        monkeypatch.setattr(gadrim, name, lambda *a, _n=name: seen.append((_n, a)) or _n)
    c = pd.Series([1.0])
    assert F.is_column_latitude(c) == "is_latitude" and seen[-1] == ("is_latitude", (c, None))
    assert F.is_column_longitude(c, "lon") == "is_longitude" and seen[-1] == ("is_longitude", (c, "lon"))
    assert F.is_column_distance(c) == "is_distance"
    assert F.is_column_epoch(c) == "is_epoch"
    df = frame("abc")
    assert F.is_column_constant(df) == "is_constant" and seen[-1][1][0] is df
    assert F.is_column_string_in_datetime_format(c) == "is_string_in_datetime_format"


def test_guarded_methods_fail_on_a_series():
    with pytest.raises(IndexError):
        F.is_column_timestamp(pd.Series([1, 2]))
    with pytest.raises(AttributeError):
        F.is_column_positive(np.array([[1]]))


@pytest.mark.parametrize(
    "df, expected",
    [
        (pd.DataFrame({"t": pd.to_datetime(["2020-01-01", "2020-01-02"])}), True),
        (pd.DataFrame({"d": pd.to_timedelta([1, 2], unit="s")}), True),
        (pd.DataFrame({"x": [1, 2]}), False),
        (pd.DataFrame({"t": pd.to_datetime(["2020-01-01"]), "x": [1]}), True),
        # Any of pandas' units (pandas 3 gives datetimes microseconds), zoned or not.
        (pd.DataFrame({"t": [datetime.datetime(2020, 1, 1)]}), True),
        (pd.DataFrame({"t": np.array(["2020-01-01"], dtype="M8[s]")}), True),
        (pd.DataFrame({"t": pd.to_datetime(["2020-01-01"]).tz_localize("UTC").as_unit("ms")}), True),
        (pd.DataFrame({"d": pd.to_timedelta([1, 2], unit="s").as_unit("s")}), True),
    ],
)
def test_is_column_timestamp_reads_the_first_column(df, expected):
    assert F.is_column_timestamp(df) is expected


@pytest.mark.parametrize(
    "column, datetime, increasing, decreasing",
    [
        (pd.Series(["2020-01-01", "2020-02-01"]), True, True, False),
        (pd.Series(["2020-01-01", "abc"]), False, False, False),
        (np.array([1, 2, 3]), True, True, False),
        (pd.Series(["2020-01-01", "2020-01-01", "2020-01-02"]), True, True, False),
        (pd.Series(["2020-01-03", "2020-01-02"]), True, False, True),
        ("2020-01-01", True, False, False),
        # pandas' error quotes a text without UTF-8 (a lone surrogate)
        (np.array(["01/05/2021", "02/17/2021 \udfff"], dtype=object), False, False, False),
    ],
)
def test_date_time_functions(column, datetime, increasing, decreasing):
    assert drimosa.numpy_is_column_datetime(column) is datetime
    assert F.is_column_datetime(column) is datetime
    assert bool(drimosa.numpy_is_column_monotonic_increasing(column)) is increasing
    assert bool(drimosa.numpy_is_column_monotonic_decreasing(column)) is decreasing


# ---------------------------------------------------------------------------
# Semantic checks
# ---------------------------------------------------------------------------
def test_check_statistics_edges():
    assert F.check_statistics(pd.DataFrame({0: [1.0]}), 0, 1, 0, 10, 3, []) is False
    assert F.check_statistics(pd.DataFrame({0: []}, dtype=float), 0, 1, 0, 10, 3, [1]) is True
    assert F.check_statistics(pd.Series([5.0, 6.0]), 5, 1, 0, 10, 3, [1]) is True
    # A factor divides: 12 units of a half-size scale are 24.
    assert F.check_statistics(pd.Series([12.0]), 24, 1, 0, 100, 1, [1, 0.5]) is True


@pytest.mark.parametrize(
    "method, values, expected",
    [
        ("is_column_height", [60, 70], True),
        ("is_column_height", [170, 180], True),  # centimetres: 66.9 and 70.9 inches
        ("is_column_height", [25, 30], False),
        ("is_column_height", [60.0, np.nan, 70.5], True),
        ("is_column_height", [250, 260], False),
        ("is_column_weight", [150, 200], True),
        ("is_column_weight", [70, 90], True),  # kilograms: 154 and 198 pounds
        ("is_column_weight", [300], True),
        ("is_column_weight", [301], False),  # above 300 pounds, and 663.6 as kilograms
        ("is_column_weight", [40], False),
        ("is_column_age", [25, 40, 80], True),
        ("is_column_age", [25, 81], False),
        ("is_column_age", [25.0, 30.0], False),
    ],
)
def test_human_checks(method, values, expected):
    assert getattr(F, method)(pd.DataFrame({0: values})) is expected


def test_human_checks_refuse_strings_and_bad_values():
    for method in ["is_column_height", "is_column_weight", "is_column_age"]:
        assert getattr(F, method)(frame("abc", 1)) is False
    with pytest.raises(TypeError):
        F.is_column_height(pd.DataFrame({0: np.array([60, "x"], dtype=object)}))
    with pytest.raises(IndexError):
        F.is_column_height(pd.DataFrame({0: []}))


@pytest.mark.parametrize(
    "labels, expected",
    [(["Male", "Female"], True), (["M", "F", "M"], True), (["female", "male"], True), (["male", "f"], False),
     (["Male", "male", "female"], False), (["m", "m"], False)],
)
def test_is_column_sex(labels, expected):
    assert F.is_column_sex(frame(*labels)) is expected


def test_is_column_sex_non_string_first_value():
    assert F.is_column_sex(pd.DataFrame({0: [1, 2]})) is False


# ---------------------------------------------------------------------------
# Dataset scans and finders
# ---------------------------------------------------------------------------
def test_scans_and_finders():
    X = np.array([[1, "a", 2.5], [2, "b", 3.5], [3, "c", "?"]], dtype=object)
    assert F.is_dataset_missing(X) is False and F.get_dataset_missing_columns(X) == [2]
    assert F.is_dataset_numeric(X) is False and F.get_dataset_non_numeric_columns(X) == [1]
    assert F.is_dataset_preprocessed(X) is False
    assert F.find_categorical_columns(X) == [0, 1]
    assert F.find_numerical_columns(X) == [2]
    clean = np.arange(12.0).reshape(4, 3) + 0.5
    assert F.is_dataset_missing(clean) is True and F.is_dataset_numeric(clean) is True
    assert F.is_dataset_preprocessed(clean) is True
    empty = np.zeros((3, 0))
    assert [F.is_dataset_missing(empty), F.is_dataset_numeric(empty), F.is_dataset_preprocessed(empty)] == [True] * 3
    assert F.get_dataset_missing_columns(empty) == [] and F.find_numerical_columns(empty) == []
    assert F.get_dataset_non_numeric_columns(obj("a", "b")) == [0]
    assert F.find_categorical_columns(obj("a", "b")) == [0]


def test_finders_reshape_a_flat_column(monkeypatch):
    shapes = []
    monkeypatch.setattr(F, "is_numerical", staticmethod(lambda y, missing_values_reference_list=None:
                                                        shapes.append(y.shape) or True))
    assert F.find_numerical_columns(np.arange(4.0)) == [0]
    assert F.find_numerical_columns(np.arange(4.0).reshape(4, 1)) == [0]
    assert shapes == [(4, 1), (4,)]


def test_scans_share_one_marker_list():
    markers = ["?"]
    X = np.array([["1", "x"], ["_", "y"], ["2", "_"]], dtype=object)
    assert F.get_dataset_missing_columns(X, markers) == [0, 1]
    assert markers == ["?", "_"]
    with pytest.raises(AttributeError):
        F.is_dataset_missing([[1, 2]])


# ---------------------------------------------------------------------------
# Category lists
# ---------------------------------------------------------------------------
def test_numpy_get_categories():
    X = np.array([["b", 3, "x y"], ["a", 1, "p.q r"], ["a", 3, "ab"], ["?", "?", "ab"]], dtype=object)
    assert drimosa.numpy_get_categories(X, [2, 0], ["?"]) == [["a", "b"], ["ab", "p.qr", "xy"]]
    assert drimosa.numpy_get_categories(X, [1], ["?"]) == [[1, 3]]
    assert drimosa.numpy_get_categories(X, [5], ["?"]) == [] and drimosa.numpy_get_categories(X, [], ["?"]) == []
    flat = np.array([3, 1, 3])
    assert drimosa.numpy_get_categories(flat, [0], None) == [[1, 3]]
    assert drimosa.numpy_get_categories(flat, [1], None) == []
    previous = [["old"]]
    assert drimosa.numpy_get_categories(flat, {0}, None, previous) is previous and previous == [["old"], [1, 3]]


def _whole_and_next(dtype, n=5000):
    w = np.arange(n // 2, dtype=dtype)
    return np.concatenate([w, np.nextafter(w, dtype(np.inf))])


@pytest.mark.parametrize("x", [
    np.random.default_rng(2).uniform(1e-20, 5e-17, 5000),
    np.random.default_rng(2).uniform(1e-20, 5e-17, 5000).astype(np.float32),
    _whole_and_next(np.float64),
    _whole_and_next(np.float32),
    np.tile([3.0, 3.0000000000000004, -0.0, 0.0], 2000),
], ids=["tiny", "tiny float32", "whole and next", "whole and next float32", "3 and its neighbour"])
@pytest.mark.parametrize("uni_max, uni_ratio", [(100, 0.1), (10**6, 0.9), (4000, 1.0)])
def test_is_num_column_categorical_counts_near_whole_values_apart(x, uni_max, uni_ratio):
    want = gadrim_ref.is_num_column_categorical(x, uni_max, uni_ratio)
    assert F.is_num_column_categorical(x, uni_max, uni_ratio) is want
    assert F.is_num_column_categorical(pd.Series(x), uni_max, uni_ratio) is want
