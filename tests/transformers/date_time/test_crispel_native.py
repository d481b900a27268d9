"""apply_date_aggregations computes ISO-shaped text columns natively: the
result must be exactly what the extractors give, value types included, and
anything else must reach the extractors."""
import logging
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from checks import road_taken
from kestrix_libs.onnx_converters import splenvar
from kestrix_libs.transformers.date_time import crispel
from dates_reference import ALL14, check_same, generic
from kestrix_libs.transformers.date_time.crispel import apply_date_aggregations

# Year ends (ISO weeks 52/53/1), leap days, the epoch, times before it and
# the ends of the accepted year range.
EDGES = ["2020-12-31 23:59:59", "2021-01-01 00:00:00", "2024-12-30 12:00:00", "2026-01-01 00:00:00",
         "2000-02-29 06:07:08", "1900-03-01 00:00:01", "1970-01-01 00:00:00", "1969-12-31 23:59:59",
         "1678-01-01 00:00:00", "2261-12-31 23:59:59", "2004-01-10 13:37:04", "2038-01-19 03:14:08",
         "2010-01-03 00:00:00", "2010-01-04 00:00:00", "2015-12-28 11:11:11", "2016-01-03 00:00:00"]


def identical(a, b):
    if type(a) is not type(b):
        return False
    if not isinstance(a, np.ndarray):
        return a == b
    if a.shape != b.shape or a.dtype != b.dtype:
        return False
    pairs = zip(a.ravel().tolist(), b.ravel().tolist())
    return all(type(x) is type(y) and (x == y or (x != x and y != y)) for x, y in pairs)


def texts(rng, n, fmt):
    seconds = rng.integers(-9_000_000_000, 9_000_000_000, n)
    return list(pd.to_datetime(seconds, unit="s").strftime(fmt))


def frame(fmt, rows=400, seed=0):
    rng = np.random.default_rng(seed)
    edges = [pd.Timestamp(e).strftime(fmt) for e in EDGES]
    a = texts(rng, rows, fmt) + edges
    b = edges + texts(rng, rows, fmt)
    X = np.empty((len(a), 3), dtype=object)
    X[:, 0], X[:, 1], X[:, 2] = a, [f"k{i}" for i in range(len(a))], b
    X[5, 1] = None
    return X


@pytest.mark.parametrize("fmt", ["%Y-%m-%d", "%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M:%S",
                                 "%Y-%m-%dT%H:%M:%S"])
@pytest.mark.parametrize("options, one_type, float32, delete, indices", [
    (["all"], True, True, True, [0, 2]),
    (["all"], True, False, False, [2, 0]),
    (ALL14[1:], True, True, True, [0, 2]),
    (["Week", "Year", "FloatTimestamp", "Nope"], True, False, True, [2, 2, 0]),
    (["Second", "DayOfYear"], False, True, False, (0,)),
])
def test_same_result_as_the_extractors(fmt, options, one_type, float32, delete, indices, caplog):
    X = frame(fmt)
    before = X.copy()
    args = (X, indices, options, delete, ["a", "b", "c"], one_type, float32)
    with caplog.at_level(logging.WARNING, logger="kestrix_libs"):
        got = apply_date_aggregations(*args)
        native_log = [r.getMessage() for r in caplog.records]
        caplog.clear()
        want = generic(*args)
        generic_log = [r.getMessage() for r in caplog.records]
    assert got[1] == want[1] and native_log == generic_log
    assert identical(got[0], want[0])
    assert identical(X, before)
    kept = [j for j in range(3) if not delete or j not in indices]
    assert all(got[0][r, i] is X[r, j] for r in (0, 5) for i, j in enumerate(kept))  # the cells themselves


@pytest.mark.parametrize("layout", [
    lambda X: X[::-1], lambda X: np.asfortranarray(X), lambda X: X[::2, ::-1], lambda X: X[:1]])
def test_layouts(layout):
    X = layout(frame("%Y-%m-%d %H:%M:%S", rows=30))
    args = (X, [0, 2], ["all"], True, None, False, True)
    assert identical(apply_date_aggregations(*args)[0], generic(*args)[0])


def with_cell(value, row=3, fmt="%Y-%m-%d %H:%M:%S"):
    X = frame(fmt, rows=20)
    X[row, 0] = value
    return X


@pytest.mark.parametrize("X", [
    with_cell(None), with_cell(np.nan), with_cell(pd.NaT), with_cell(""),
    with_cell("2021-01-05"),                # another shape than the first text
    with_cell("2021-01-05T10:00:00"),       # another separator
    with_cell("2021-01-05 10:00:00+02:00"),
    with_cell(" 2021-01-05 10:00:00"),
    with_cell("2021-01-05 10:00:00.5"),
    with_cell(np.str_("2021-01-05 10:00:00")),
    with_cell(pd.Timestamp("2021-01-05 10:00:00")),
    with_cell("２０２１-01-05 10:00:00"),     # digits that are not ASCII
    with_cell("2021-1-05 10:00:00 "),
    with_cell("1677-12-31 00:00:00"),       # outside the years read natively, still parsed
    with_cell("2262-01-01 00:00:00"),
    with_cell("05/01/2021 10:00:00", row=0),  # a first text of another layout
    np.array([["2021-01-01", 1], ["2022-02-02", 2]], dtype=object)[:, ::-1],  # strided
])
def test_other_cells_give_the_extractors_result(X):
    args = (X, [X.shape[1] - 1 if X.shape[1] == 2 else 0], ["all"], True, None, False, True)
    try:
        want = generic(*args)
    except Exception as e:  # noqa: BLE001 - the error must be the same
        with pytest.raises(type(e)) as raised:
            apply_date_aggregations(*args)
        assert str(raised.value) == str(e)
        return
    got = apply_date_aggregations(*args)
    assert identical(got[0], want[0])


@pytest.mark.parametrize("value", ["2021-02-29 00:00:00", "2021-01-05 24:00:00", "2021-01-05 23:59:60",
                                   "2021-13-01 00:00:00", "2021-00-10 00:00:00", "2021-04-31 00:00:00"])
def test_cells_refused_natively_get_the_extractors_answer(value):
    X = with_cell(value)
    try:
        want = generic(X, [0], ["Year", "Second"])
    except ValueError as e:
        with pytest.raises(ValueError) as raised:
            apply_date_aggregations(X, [0], ["Year", "Second"])
        assert str(raised.value) == str(e)
        return
    assert identical(apply_date_aggregations(X, [0], ["Year", "Second"])[0], want[0])


@pytest.mark.parametrize("options", [["Year", "Month", "DayOfWeek", "Hour", "FloatTimestamp"], ["all"],
                                     ["Week", "DayOfYear", "Timestamp", "DateToFloatTimestamp"]])
@pytest.mark.parametrize("float32", [True, False])
def test_kernel_doubles_equal_the_function_result(options, float32):
    D = frame("%Y-%m-%d %H:%M:%S")[:, [0, 2]]
    kw = {} if float32 else {"float32_processing_flag": ""}
    with road_taken(crispel, "date features"):
        got = splenvar.op_apply_date_aggregations(D, np.array(options, dtype=object), **kw)
    want = generic(D, [0, 1], list(options), True, None, True, float32)[0].astype(np.float64)
    assert got.dtype == np.float64 and np.array_equal(got, want)


def test_kernel_with_an_invalid_option_still_warns(caplog):
    D = frame("%Y-%m-%d", rows=5)[:, [0, 2]]
    with caplog.at_level(logging.WARNING, logger="kestrix_libs"):
        got = splenvar.op_apply_date_aggregations(D, np.array(["Yr", "Year"], dtype=object))
    assert [r.getMessage() for r in caplog.records] == ["\nYr: Invalid aggregation"]
    assert got.tolist() == generic(D, [0, 1], ["Year"])[0].astype(float).tolist()


# Texts with a fraction of a second and/or a UTC offset: one shape per column
# (the first text's), any number of fraction digits, one offset ("Z", "+00:00"
# and "-00:00" are one).
OPTION_SETS = [  # options, one_timestamp_type, float32, delete
    (["all"], True, True, True),
    (["all"], True, False, False),  # nanoseconds in UTC
    (ALL14[1:], True, True, True),
    (["Week", "Year", "FloatTimestamp", "Nope"], True, False, False),
    (["Second", "DayOfYear", "Timestamp", "DateToTimestamp", "DateToFloatTimestamp"], False, True, True),
]


def shaped(rng, n, sep=" ", clock=8, digits=None, zones=("",)):
    """n texts (the edges first): date, `sep`, a clock of `clock` characters
    (0: none), then when `digits` is given a fraction of a number of digits
    drawn from it, then a zone suffix drawn from `zones`."""
    seconds = rng.integers(-9_000_000_000, 9_000_000_000, n)
    stamps = list(pd.to_datetime(seconds, unit="s") + pd.to_timedelta(rng.integers(0, 10**9, n), unit="ns"))
    edges = [pd.Timestamp(e) + pd.Timedelta(int(ns), "ns") for e, ns in zip(EDGES, rng.integers(0, 10**9, 99))]
    stamps = edges + stamps
    out = []
    for t in stamps:
        text = t.strftime("%Y-%m-%d")
        if clock:
            text += sep + t.strftime("%H:%M:%S")[:clock]
        if digits is not None:
            text += "." + f"{t.nanosecond + 1000 * t.microsecond:09d}"[:rng.choice(digits)]
        out.append(text + zones[rng.integers(0, len(zones))])
    return out


def zoned_frame(rows=150, seed=0, **shape):
    rng = np.random.default_rng(seed)
    a = shaped(rng, rows, **shape)
    X = np.empty((len(a), 3), dtype=object)
    X[:, 0], X[:, 1], X[:, 2] = a, [f"k{i}" for i in range(len(a))], shaped(rng, len(a) - len(EDGES), **shape)
    X[5, 1] = None
    X[9, 0] = X[8, 0]  # one object in two cells
    return X


SHAPES = {
    "fraction": dict(digits=range(1, 10)),
    "nanoseconds T": dict(sep="T", digits=[9]),
    "offset": dict(zones=["+02:00"]),
    "offset T": dict(sep="T", zones=["-05:30"]),
    "Z": dict(sep="T", zones=["Z"]),
    "Z and zero offsets": dict(zones=["Z", "+00:00", "-00:00"]),
    "milliseconds Z": dict(sep="T", digits=[3], zones=["Z"]),
    "fraction and offset": dict(digits=range(1, 10), zones=["-23:59"]),
    "minutes and offset": dict(clock=5, zones=["+14:00"]),
    "minutes and Z": dict(sep="T", clock=5, zones=["Z"]),
    "fraction and far east": dict(digits=[6], zones=["+23:59"]),
}


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("options, one_type, float32, delete", OPTION_SETS)
def test_fractions_and_offsets_same_as_the_extractors(shape, options, one_type, float32, delete):
    X = zoned_frame(**SHAPES[shape])
    before = X.copy()
    for indices in ([0, 2], [2, 0, 2]):
        check_same((X, indices, options, delete, ["a", "b", "c"], one_type, float32))
    assert identical(X, before)


@pytest.mark.parametrize("shape", ["fraction", "offset", "Z"])
@pytest.mark.parametrize("options", [["Year", "Hour", "Second", "FloatTimestamp"], ["all"],
                                     ["Week", "Timestamp", "DateToFloatTimestamp"]])
def test_kernel_doubles_of_fractions_and_offsets(shape, options):
    D = zoned_frame(**SHAPES[shape])[:, [0, 2]]
    got = splenvar.op_apply_date_aggregations(D, np.array(options, dtype=object))
    want = generic(D, [0, 1], list(options), True, None, True, True)[0].astype(np.float64)
    assert got.dtype == np.float64 and np.array_equal(got, want)


def zoned_with(value, row=3, **shape):
    X = zoned_frame(rows=20, **(shape or {"digits": [3], "zones": ["+02:00"]}))
    X[row, 0] = value
    return X


@pytest.mark.parametrize("X", [
    zoned_with("2021-01-05 10:00:00.123"),        # no offset where the first text has one
    zoned_with("2021-01-05 10:00:00+02:00"),      # no fraction where the first text has one
    zoned_with("2021-01-05 10:00:00.123+01:00"),  # another offset: the parse gives objects
    zoned_with("2021-01-05 10:00:00.123Z"),
    zoned_with("2021-01-05 10:00:00.123+0200"),
    zoned_with("2021-01-05 10:00:00.123 +02:00"),
    zoned_with("2021-01-05 10:00:00.123+02"),
    zoned_with("2021-01-05 10:00:00.123+24:00"),
    zoned_with("2021-01-05 10:00:00.123+02:60"),
    zoned_with("2021-01-05 10:00:00.1234567891+02:00"),  # ten digits
    zoned_with("2021-01-05 10:00:00.+02:00"),
    zoned_with("2021-01-05 10:00:00.123+02:00 "),
    zoned_with("2021-01-05 10:00:00.123+02:00Z"),
    zoned_with("2021-01-05 10:00:00.123z"),
    zoned_with("2021-01-05 10:00:00.١٢٣+02:00"),   # digits that are not ASCII
    zoned_with("2021-01-05 10:00:00Z", digits=None, zones=["+00:00"]),   # 0 offsets are one (native)
    zoned_with("2021-01-05 10:00:00z", digits=None, zones=["Z"]),
    zoned_with("2021-01-05 10:00:00+02:00", digits=None, zones=["Z"]),
    zoned_with("2021-01-05+02:00", row=0, digits=None, zones=["+02:00"]),  # a date alone with an offset
    zoned_with("2021-01-05 10:00.5", row=0, clock=5, zones=[""]),         # a fraction of a minute
    zoned_with("2021-01-05 10:00:00.5", row=0, clock=8, zones=[""]),      # a fraction as the first text only
    zoned_with("2021-01-05 10:00:00.", row=0, clock=8, zones=[""]),
    zoned_with("2021-01-05 10:00:00z", row=0, clock=8, zones=["Z"]),
    zoned_with("2021-01-05 10:00:00+02:00", row=0, clock=8, zones=[""]),  # the first text only has an offset
    zoned_with("1677-12-31 10:00:00.123+02:00"),  # outside the years read natively
    zoned_with("2262-01-01 10:00:00.123-02:00"),
    zoned_with(None),
])
def test_other_zoned_cells_give_the_extractors_answer(X):
    native = X[3, 0] == "2021-01-05 10:00:00Z" and X[4, 0].endswith("+00:00")
    for options, one_type, float32, delete in OPTION_SETS[:2]:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the parse warns of mixed offsets, or reads text by text
            check_same((X, [0, 2], options, delete, None, one_type, float32), native=native)


OFFSETS = ["Z", "+00:00", "-00:00", "+02:00", "-05:30", "+14:00", "-23:59"]


@settings(max_examples=80, deadline=None)
@given(st.lists(st.tuples(st.integers(-9_000_000_000, 9_000_000_000), st.integers(0, 10**9 - 1),
                          st.integers(1, 9), st.sampled_from(OFFSETS)), min_size=1, max_size=25),
       st.sampled_from([" ", "T"]), st.sampled_from(["minutes", "seconds", "fraction"]), st.booleans(),
       st.sampled_from(OPTION_SETS))
def test_any_fractions_and_offsets(rows, sep, clock, one_offset, option_set):
    texts = []
    for seconds, ns, digits, offset in rows:
        t = pd.Timestamp(seconds, unit="s")
        text = t.strftime("%Y-%m-%d") + sep + t.strftime("%H:%M" if clock == "minutes" else "%H:%M:%S")
        if clock == "fraction":
            text += "." + f"{ns:09d}"[:digits]
        texts.append(text + (rows[0][3] if one_offset else offset))
    X = np.array(texts, dtype=object).reshape(-1, 1)
    offsets = {"+00:00" if t.endswith("Z") or t.endswith("-00:00") else t[-6:] for t in texts}
    options, one_type, float32, delete = option_set
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # several offsets: the parse warns
        check_same((X, [0], options, delete, None, one_type, float32), native=len(offsets) == 1)
