"""apply_date_aggregations reads datetime64 columns and object columns of
datetimes and Timestamps (naive, or of one fixed-offset zone; Timestamps of a
zone with daylight saving through one pandas conversion) natively:
values, value types, dtype, names and order must be exactly what the
extractors give (the generic road, reached by wrapping the parser), and every
other input must reach them."""
import contextlib
import datetime
import gc
import warnings
import zoneinfo

import numpy as np
import pandas as pd
import pytest
import pytz
from hypothesis import example, given, settings
from hypothesis import strategies as st

from checks import layout, outcome, road_taken, same
from dates_reference import ALL14, PANDAS3, check_same, generic, parses
from kestrix_libs.onnx_converters import splenvar
from kestrix_libs.transformers.date_time import crispel
from kestrix_libs.transformers.date_time.crispel import apply_date_aggregations

NINE = ALL14[5:]

# Year ends (ISO weeks 52/53/1), leap days, the epoch and the instants around
# it, and the ends of the nanosecond range.
EDGES = ["2020-12-31 23:59:59.999999999", "2021-01-01", "2024-12-30 12:00", "2026-01-01", "2000-02-29 06:07:08",
         "1900-03-01 00:00:01", "1970-01-01", "1969-12-31 23:59:59.5", "1969-12-31 23:59:59.999999999",
         "1970-01-01 00:00:00.000000001", "1904-02-29", "2010-01-03", "2010-01-04", "2015-12-28 11:11:11",
         "2016-01-03", "1677-09-21 00:12:43.145224193", "2262-04-11 23:47:16.854775807", "1677-12-31 23:59:59",
         "2262-01-01"]
NS_MIN, NS_MAX = np.iinfo(np.int64).min + 1, np.iinfo(np.int64).max


def instants(unit, rows, seed, nat=True):
    """`rows` values of a datetime64 unit: the edges that fit it and random
    ones over the nanosecond range, shuffled (and a few NaT)."""
    rng = np.random.default_rng(seed)
    per = int(np.timedelta64(1, unit).astype("m8[ns]").astype(np.int64))
    # Each edge's nanoseconds floored to the unit in Python's ints: numpy's
    # datetime64 of a Timestamp drops the nanoseconds, and its casts overflow
    # (or wrap, before numpy 2.5) near the ends of the range.
    edges = [ns // per for ns in (pd.Timestamp(e).as_unit("ns").value for e in EDGES) if NS_MIN <= ns // per * per]
    span = NS_MAX // per
    values = np.concatenate([np.array(edges, np.int64).view(f"M8[{unit}]"),
                             rng.integers(-span, span, rows - len(edges), dtype=np.int64).view(f"M8[{unit}]")])
    rng.shuffle(values)
    if nat:
        values[rng.integers(0, len(values), 3)] = np.datetime64("NaT", unit)
    return values


OPTION_SETS = [  # options, one_timestamp_type, float32, delete
    (["all"], True, True, True),
    (["all"], True, False, False),
    (ALL14[1:], True, True, True),
    (NINE, True, True, True),
    (["Week", "Year", "FloatTimestamp", "Nope"], True, False, False),
    (["Second", "DayOfYear", "Timestamp"], False, True, True),
    (["all"], False, True, True),  # "Datetime" among them: the extractors' road
]


@pytest.mark.parametrize("unit", ["ns", "us", "ms", "s", "m", "h", "D"])
@pytest.mark.parametrize("nat", [False, True])
@pytest.mark.parametrize("options, one_type, float32, delete", OPTION_SETS)
def test_datetime64_same_as_the_extractors(unit, nat, options, one_type, float32, delete):
    X = np.column_stack([instants(unit, 200, 1, nat), instants(unit, 200, 2, False)])
    for indices in ([0], [1, 0], [0, 0, 1]):
        args = (X, indices, options, delete, ["a", "b"], one_type, float32)
        check_same(args, native="Datetime" not in options and not (one_type is False and options == ["all"]))


@pytest.mark.parametrize("how", ["fortran", "strided", "reversed", "backwards", "unaligned", "read-only"])
def test_datetime64_layouts(how):
    X = np.column_stack([instants("ns", 100, 3), instants("us", 100, 4).astype("M8[ns]")])
    if how == "read-only":
        X.flags.writeable = False
    else:
        X = layout(X, how)
    check_same((X, [1, 0], ["all"], False, None, True, True))


@pytest.mark.parametrize("X", [
    np.array([["2021-01-05"], ["2999-01-01"]], "M8[s]"),    # outside the nanosecond range
    np.array([["2021-01-05"], ["1000-01-01"]], "M8[D]"),
    np.array([["2021-01-05"], ["2021-01-06"]], ">M8[ns]"),  # swapped bytes
    np.array([["2021-01-05"], ["2021-01-06"]], "M8[2s]"),
    np.array([["2021-01-05"], ["2021-01-06"]], "M8[W]"),
    np.array([["2021-01-05"], ["2021-01-06"]], "M8[M]"),
    np.array([["2021-01-05"], ["2021-01-06"]], "M8[ps]"),
    np.array(["2021-01-05", "2021-01-06"], "M8[ns]").reshape(2, 1)[:0],
])
def test_other_datetime64_arrays_give_the_extractors_answer(X):
    check_same((X, [0], ["all"], True, ["d"], True, True), native=False)
    check_same((X, [0], NINE, False, ["d"], True, False), native=False)


def test_datetime64_all_missing():
    X = np.array([["NaT", "2021-01-05"], ["NaT", "NaT"]], "M8[ns]")
    check_same((X, [0, 1], ["all"], False, ["d", "e"], True, True))


@settings(max_examples=60, deadline=None)
@given(st.lists(st.one_of(st.integers(NS_MIN, NS_MAX), st.just(NS_MIN - 1)), min_size=1, max_size=30),
       st.sampled_from(OPTION_SETS[:6]))
def test_datetime64_any_nanoseconds(values, option_set):
    X = np.array(values, dtype=np.int64).view("M8[ns]").reshape(-1, 1)
    options, one_type, float32, delete = option_set
    check_same((X, [0], options, delete, None, one_type, float32), native=len(values) > 0)


def cells(rng, n, kind):
    seconds = rng.integers(-7_000_000_000, 9_000_000_000, n)
    micros = rng.integers(0, 1_000_000, n)
    stamps = pd.to_datetime(seconds, unit="s") + pd.to_timedelta(micros, unit="us")
    if kind == "datetime":
        return [t.to_pydatetime() for t in stamps]
    if kind == "timestamp":  # of several units, nanoseconds included
        return [t + pd.Timedelta(int(ns), "ns") if i % 3 else pd.Timestamp(t.to_pydatetime()).as_unit("s")
                for i, (t, ns) in enumerate(zip(stamps, rng.integers(0, 1000, n)))]
    return [t.to_pydatetime() if i % 2 else t for i, t in enumerate(stamps)]


def object_frame(kind, rows=150, seed=0, missing=()):
    rng = np.random.default_rng(seed)
    edges = [pd.Timestamp(e) for e in EDGES[:15]] + [pd.Timestamp("1677-09-21 00:12:43.145225"),
                                                    pd.Timestamp("2262-04-11 23:47:16.854775")]
    if kind == "datetime":
        edges = [e.to_pydatetime(warn=False) for e in edges]
    a = cells(rng, rows, kind) + edges
    X = np.empty((len(a), 3), dtype=object)
    X[:, 0], X[:, 1], X[:, 2] = a, [f"k{i}" for i in range(len(a))], a[::-1]
    for row, value in zip((4, 9, 10, 30), missing):
        X[row, 0] = value
    X[7, 0] = X[6, 0]  # one object in two cells
    return X


@pytest.mark.parametrize("kind", ["datetime", "timestamp", "mixed"])
@pytest.mark.parametrize("missing", [(), (None,), (pd.NaT, float("nan"), None, np.nan)])
@pytest.mark.parametrize("options, one_type, float32, delete", OPTION_SETS[:6])
def test_object_cells_same_as_the_extractors(kind, missing, options, one_type, float32, delete):
    X = object_frame(kind, missing=missing)
    before = X.copy()
    args = (X, [0, 2], options, delete, ["a", "b", "c"], one_type, float32)
    check_same(args)
    assert same(X, before, exact=True)
    got = apply_date_aggregations(*args)[0]
    assert all(got[r, 0] is X[r, 1 if delete else 0] for r in (0, 4))  # the cells themselves


MINUS3 = datetime.timezone(datetime.timedelta(hours=-3))
PLUS_SECONDS = datetime.timezone(datetime.timedelta(hours=5, minutes=30, seconds=7))


@pytest.mark.parametrize("zone", [datetime.timezone.utc, MINUS3, PLUS_SECONDS])
@pytest.mark.parametrize("kind", ["datetime", "timestamp", "mixed"])
@pytest.mark.parametrize("options, one_type, float32, native", [
    (NINE, True, True, True),
    (["all"], True, True, True),                  # float32 seconds of the wall-clock time
    (["all"], True, False, False),                # nanoseconds in UTC: the extractors' road
    (["Timestamp", "Year"], True, True, False),
])
def test_fixed_offset_cells(zone, kind, options, one_type, float32, native):
    X = object_frame(kind, rows=60, missing=(None, pd.NaT))
    inside = lambda v: v.replace(year=2000) if v.year in (1677, 2262) else v  # noqa: E731 - the offset moves them out
    for j in (0, 2):
        X[:, j] = [v if v is None or v is pd.NaT else inside(v).replace(tzinfo=zone) for v in X[:, j]]
    X[:, 2] = [v.to_pydatetime() if isinstance(v, pd.Timestamp) and v.nanosecond == 0 else v for v in X[:, 2]]
    X[[0, 40], 0] = X[[0, 40], 0][0].replace(year=1678), X[[0, 40], 0][1].replace(year=2261, month=12)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        check_same((X, [0, 2], options, True, ["a", "b", "c"], one_type, float32), native=native)
    assert not caught


@pytest.mark.parametrize("cells", [
    [datetime.datetime(2021, 1, 5, tzinfo=MINUS3), datetime.datetime(2021, 1, 6, tzinfo=datetime.timezone.utc)],
    [datetime.datetime(2021, 1, 5, tzinfo=MINUS3), datetime.datetime(2021, 1, 6, tzinfo=datetime.timezone(
        datetime.timedelta(hours=-3)))],  # equal zones, two objects
    [pd.Timestamp("2021-01-05", tz="UTC"), datetime.datetime(2021, 1, 6)],
    [datetime.datetime(2021, 3, 28, 2, 30, tzinfo=zoneinfo.ZoneInfo("Europe/Paris"))] * 2,  # in the spring gap
    [datetime.datetime(1677, 9, 21, 3, tzinfo=MINUS3)] * 2,
    [datetime.datetime(2262, 4, 11, 22, tzinfo=MINUS3)] * 2,
])
def test_other_zones_give_the_extractors_answer(cells):
    X = np.empty((len(cells), 1), dtype=object)
    X[:, 0] = cells
    check_same((X, [0], NINE, True, None, True, True), native=False)


@pytest.mark.parametrize("offset", [datetime.timedelta(microseconds=-1), datetime.timedelta(microseconds=1),
                                    datetime.timedelta(hours=2, microseconds=500_000),
                                    datetime.timedelta(seconds=-1, microseconds=999_999)])
@pytest.mark.parametrize("kind", [datetime.datetime, pd.Timestamp])
def test_offsets_with_microseconds_take_the_extractors_road(offset, kind):
    # The parse moves the clock by its own rounding of such an offset: a
    # second ending in .999999 at -1 microsecond reads as the next second.
    zone = datetime.timezone(offset)
    cells = [kind(2021, 1, 5, 12, 0, 28, 999_999, tzinfo=zone), kind(1999, 12, 31, 23, 59, 59, 999_999, tzinfo=zone),
             kind(2021, 1, 5, 12, 0, 29, tzinfo=zone), None]
    X = np.empty((len(cells), 1), dtype=object)
    X[:, 0] = cells
    for options, float32 in ((NINE, True), (["all"], True), (["Second", "Minute"], False)):
        check_same((X, [0], options, True, None, True, float32), native=False)
    if offset == datetime.timedelta(microseconds=-1):
        assert apply_date_aggregations(X, [0], ["Second"])[0][0, 0] == 29


def with_cell(value, row=3, kind="datetime"):
    X = object_frame(kind, rows=20)
    X[row, 0] = value
    return X


@pytest.mark.parametrize("X", [
    with_cell(datetime.datetime(2021, 1, 5, tzinfo=datetime.timezone.utc)),
    with_cell(pd.Timestamp("2021-01-05", tz="Europe/Paris"), kind="timestamp"),
    with_cell(datetime.date(2021, 1, 5)),
    with_cell("2021-01-05 00:00:00"),
    with_cell(np.datetime64("2021-01-05")),
    with_cell(1.5),
    with_cell(7),
    with_cell(float("inf")),
    with_cell(datetime.datetime(1677, 9, 21, 0, 12, 43)),  # just before the nanosecond range
    with_cell(datetime.datetime(2262, 4, 11, 23, 47, 17)),
    with_cell(pd.Timestamp("3000-01-01").as_unit("s"), kind="timestamp"),
    with_cell(datetime.datetime(1, 1, 1)),
    np.array([[None], [pd.NaT]], dtype=object),  # nothing to read natively
])
def test_other_object_cells_give_the_extractors_answer(X):
    check_same((X, [0], ["all"], True, None, False, True), native=False)
    check_same((X, [0], NINE, False, None, True, False), native=False)


@pytest.mark.parametrize("X", [
    np.array([[None, 1], [datetime.datetime(2021, 1, 5, 1, 2, 3), 2]], dtype=object)[:, ::-1],
    np.array([[np.nan, 1], [datetime.datetime(1969, 12, 31, 23, 59, 59, 999999), 2]], dtype=object),
    np.asfortranarray(object_frame("mixed", rows=30, missing=(None,))),
    object_frame("timestamp", rows=30, missing=(pd.NaT,))[::-2],
])
def test_object_cells_in_other_layouts(X):
    j = 1 if X.shape[1] == 2 and X[0, 1] is None else 0
    check_same((X, [j], ALL14[1:], True, None, False, True))
    check_same((X, [j], NINE, False, None, True, False))


def test_datetime_subclass_takes_the_extractors_road():
    class Stamp(datetime.datetime):
        pass

    X = np.array([[Stamp(2021, 1, 5)], [Stamp(2022, 1, 5)]], dtype=object)
    check_same((X, [0], NINE), native=False)


@pytest.mark.parametrize("X", [
    np.column_stack([instants("ns", 50, 5, nat=False), instants("s", 50, 6, nat=False).astype("M8[ns]")]),
    object_frame("mixed")[:, [0, 2]],
    object_frame("datetime", missing=(None, pd.NaT))[:, [0, 2]],
])
@pytest.mark.parametrize("options", [NINE + ["FloatTimestamp"], ["all"], ["Week", "Timestamp", "DateToFloatTimestamp"]])
def test_kernel_doubles_equal_the_function_result(X, options):
    got = splenvar.op_apply_date_aggregations(X, np.array(options, dtype=object))
    want = generic(X, [0, 1], list(options), True, None, True, True)[0].astype(np.float64)
    assert got.dtype == np.float64 and same(got, want)


@settings(max_examples=60, deadline=None)
@given(st.lists(st.one_of(st.datetimes(datetime.datetime(1677, 9, 21, 0, 12, 44), datetime.datetime(2262, 4, 11)),
                          st.builds(pd.Timestamp, st.integers(NS_MIN, NS_MAX)), st.sampled_from([None, pd.NaT])),
                min_size=1, max_size=20).filter(lambda cells: any(c is not None and c is not pd.NaT for c in cells)),
       st.sampled_from(OPTION_SETS[:6]))
@example([datetime.datetime(2000, 1, 1), pd.Timestamp(NS_MIN + 806)], OPTION_SETS[3])  # in range by its nanoseconds
def test_object_cells_any_instants(cells, option_set):
    X = np.empty((len(cells), 1), dtype=object)
    X[:, 0] = cells
    options, one_type, float32, delete = option_set
    check_same((X, [0], options, delete, None, one_type, float32))


def dateutil_refused():
    """Why pandas cannot convert to a dateutil zone here, or None where it can:
    pandas before 3.1 fails beside python-dateutil 3 or 4 (its own fault, see
    README), which the tests cannot mend."""
    import dateutil

    try:
        pd.DatetimeIndex([0], tz="UTC").tz_convert("dateutil/America/New_York").hour  # the conversion runs here
    except AttributeError as e:
        return (f"pandas {pd.__version__} cannot convert to a dateutil zone beside python-dateutil "
                f"{dateutil.__version__} ({e}): install python-dateutil<3 beside it (README)")
    return None


# pytz (pandas 2.2's own zones for a name; pandas 3 takes zoneinfo's for it),
# zoneinfo and dateutil zones.
PYTZ_PARIS = pytz.timezone("Europe/Paris")
DATEUTIL_REFUSED = dateutil_refused()
ZONES = [PYTZ_PARIS, pytz.timezone("America/New_York"), zoneinfo.ZoneInfo("Europe/Paris"),
         pytest.param("dateutil/America/New_York",
                      marks=pytest.mark.skipif(DATEUTIL_REFUSED is not None, reason=str(DATEUTIL_REFUSED)))]


def zoned_cells(zone, rows=60, seed=0):
    """Timestamps of a zone with daylight saving: the hours around each change
    of the clock in 2021 (both zones), random instants with nanoseconds, a few
    missing cells, and for Paris one Timestamp made in the spring gap, whose
    own fields are not the zone's clock at its instant."""
    rng = np.random.default_rng(seed)
    around = [pd.date_range(start, periods=10, freq="29min", tz="UTC") for start in
              ("2021-03-28 00:00", "2021-10-30 23:30", "2021-03-14 06:00", "2021-11-07 05:00")]
    spread = rng.integers(-2 * 10**18, 4 * 10**18, rows, dtype=np.int64)
    instants = around[0].append(around[1:]).append(pd.DatetimeIndex(spread, tz="UTC"))
    cells = list(instants.tz_convert(zone))
    cells[3], cells[12], cells[45] = None, pd.NaT, np.nan
    if zone is PYTZ_PARIS:
        cells[7] = pd.Timestamp(zone.localize(datetime.datetime(2021, 3, 28, 2, 30)))
        cells[8] = pd.Timestamp(datetime.datetime(2021, 7, 1, 12, tzinfo=zone))  # its first offset
    elif isinstance(zone, zoneinfo.ZoneInfo):
        cells[7] = pd.Timestamp(datetime.datetime(2021, 3, 28, 2, 30, tzinfo=zone))
    return cells


def zoned_frame(zone):
    cells = zoned_cells(zone)
    X = np.empty((len(cells), 3), dtype=object)
    X[:, 0], X[:, 1], X[:, 2] = cells, np.arange(len(cells)), zoned_cells(zone, seed=1)[::-1]
    return X


@pytest.mark.parametrize("zone", ZONES, ids=str)
@pytest.mark.parametrize("options, one_type, float32, delete", OPTION_SETS[:6])
def test_zoned_timestamps_same_as_the_extractors(zone, options, one_type, float32, delete):
    X = zoned_frame(zone)
    args = (X, [0, 2, 0], options, delete, ["a", "b", "c"], one_type, float32)
    with road_taken(crispel, "zoned timestamps"):
        check_same(args, native=None)
    run = lambda: apply_date_aggregations(*args)  # noqa: E731
    if isinstance(zone, pytz.BaseTzInfo):  # a pytz zone: read without a parse
        assert not parses(run)


@pytest.mark.parametrize("zone", [PYTZ_PARIS, zoneinfo.ZoneInfo("Europe/Paris")], ids=str)
@pytest.mark.parametrize("how", ["fortran", "strided"])
def test_zoned_timestamps_in_other_layouts(how, zone):
    # (the zone itself: its name means pytz's to pandas 2.2, zoneinfo's to pandas 3)
    X = layout(zoned_frame(zone), how)
    args = (X, [0, 2], NINE, True, None, True, True)
    pytz_cells = isinstance(zone, pytz.BaseTzInfo)
    with road_taken(crispel, "zoned timestamps"), road_taken(crispel, "pytz wall clock", pytz_cells):
        check_same(args, native=None)


def test_zoned_kernel_doubles_equal_the_function_result():
    X = zoned_frame(zoneinfo.ZoneInfo("Europe/Paris"))[:, [0, 2]]
    with road_taken(crispel, "zoned timestamps"):
        got = splenvar.op_apply_date_aggregations(X, np.array(["all"], dtype=object))
    want = generic(X, [0, 1], ["all"], True, None, True, True)[0].astype(np.float64)
    assert got.dtype == np.float64 and same(got, want)


PARIS = pd.Timestamp("2021-07-05 12:00", tz=PYTZ_PARIS)
NEW_YORK = pd.Timestamp("2021-07-05", tz=pytz.timezone("America/New_York"))


@pytest.mark.parametrize("cells, zoned", [
    ([PARIS, NEW_YORK], False),                                                # two zones
    ([PARIS, pd.Timestamp("2021-07-05")], False),                              # a naive one among them
    ([PARIS, PARIS.to_pydatetime()], False),                                   # a datetime among them
    # One zone, two libraries: pandas 2.2 refuses it, pandas 3 reads one zone of that name.
    ([PARIS, PARIS.tz_convert(zoneinfo.ZoneInfo("Europe/Paris"))], PANDAS3),
    ([PARIS, pd.Timestamp("2262-04-10", tz=PYTZ_PARIS)], True),                # near the ends of the range:
    ([PARIS, pd.Timestamp("1677-09-22 01:00", tz=PYTZ_PARIS)], True),          # through the parse
])
def test_other_zoned_cells_give_the_extractors_answer(cells, zoned):
    X = np.empty((len(cells), 1), dtype=object)
    X[:, 0] = cells
    for options, float32 in ((NINE, True), (["all"], False)):
        args = (X, [0], options, True, None, True, float32)
        with warnings.catch_warnings(record=True) as seen, road_taken(crispel, "zoned timestamps", zoned):
            warnings.simplefilter("always")
            got = outcome(apply_date_aggregations, *args)
        with warnings.catch_warnings(record=True) as expected:
            warnings.simplefilter("always")
            want = outcome(generic, *args)
        assert same(got, want, exact=True), (got, want)
        assert [(w.category, str(w.message)) for w in seen] == [(w.category, str(w.message)) for w in expected]


PARIS_ZI = zoneinfo.ZoneInfo("Europe/Paris")
REPEATED = datetime.datetime(2021, 10, 31, 2, 30, tzinfo=PARIS_ZI)  # the hour the clock passes twice


def without_gap(zone):
    cells = zoned_cells(zone)
    cells[7] = cells[6]
    return cells


@pytest.mark.parametrize("extra, parsed, zoned", [
    ([], False, True),
    ([pd.Timestamp(REPEATED), pd.Timestamp(REPEATED.replace(fold=1))], False, True),       # either pass of it
    ([pd.Timestamp(datetime.datetime(2021, 7, 1, 12, fold=1, tzinfo=PARIS_ZI))], False, True),  # a fold of no effect
    ([pd.Timestamp(datetime.datetime(2021, 3, 28, 2, 30, tzinfo=PARIS_ZI))], True, True),  # in the spring gap
    ([pd.Timestamp("2262-04-10", tz=PARIS_ZI)], True, True),                                # near the end of the range
    # Another zone object of the name: an error on pandas 2.2, the one zone of that name on pandas 3.
    ([pd.Timestamp("2021-07-05", tz=zoneinfo.ZoneInfo.no_cache("Europe/Paris"))], None, PANDAS3),
])
def test_zoneinfo_cells_are_read_without_a_parse(extra, parsed, zoned):
    """One zoneinfo zone's Timestamps: each instant is the cell's clock less
    the zone's offset for it, as the parse takes it, and the clock at the
    instant is the cell's own; a cell in a gap of the clock, another zone
    object or the ends of the range take the parse."""
    cells = without_gap(PARIS_ZI) + extra
    X = np.empty((len(cells), 2), dtype=object)
    X[:, 0], X[:, 1] = cells, cells[::-1]
    for options, float32 in ((NINE, True), (["all"], False)):
        args = (X, [0, 1], options, False, None, True, float32)
        with road_taken(crispel, "zoned timestamps", zoned):
            check_same(args, native=None)
        if parsed is not None:
            assert parses(lambda: apply_date_aggregations(*args)) is parsed


@pytest.mark.parametrize("name", ["Australia/Lord_Howe", "Pacific/Apia", "Europe/Dublin"])
def test_zoneinfo_zones_of_odd_clocks(name):
    """Half-hour changes, a day skipped (2011), a winter offset below the
    standard one: every 37 minutes of 2011, read without a parse."""
    zone = zoneinfo.ZoneInfo(name)
    cells = list(pd.date_range("2011-01-01", "2012-01-01", freq="37min", tz="UTC").tz_convert(zone))
    X = np.empty((len(cells), 1), dtype=object)
    X[:, 0] = cells
    for options, float32 in ((NINE, True), (["all"], False)):
        args = (X, [0], options, True, None, True, float32)
        with road_taken(crispel, "zoned timestamps"):
            check_same(args, native=None)
    assert not parses(lambda: apply_date_aggregations(*args))


@pytest.mark.parametrize("cells", [zoned_cells(PARIS_ZI)[:40], without_gap(PARIS_ZI)[:40]], ids=["gap", "no gap"])
def test_zoned_reading_with_x_reshaped_meanwhile(cells):
    # The zoned road runs pandas while it reads X: a collection that reshapes
    # X in between gives the answer for X as it was, as it became, or an error.
    before = np.empty((40, 2), dtype=object)
    before[:, 0], before[:, 1] = cells, cells[::-1]
    answers = [outcome(generic, before.copy(), [0, 1], NINE, False),
               outcome(generic, before.copy().reshape(20, 4), [0, 1], NINE, False)]
    threshold = gc.get_threshold()
    for nth in range(1, 8):
        X = before.copy()
        seen = [0]

        def reshape(phase, info):
            seen[0] += phase == "start"
            if seen[0] == nth and X.shape == (40, 2):
                X.shape = (20, 4)

        gc.callbacks.append(reshape)
        gc.set_threshold(1)
        try:
            got = outcome(apply_date_aggregations, X, [0, 1], NINE, False)
        finally:
            gc.set_threshold(*threshold)
            gc.callbacks.remove(reshape)
        assert got[1] is not None or any(same(got, a, exact=True) for a in answers)


def pytz_cells(name):
    """A pytz zone's Timestamps every 37 minutes of 2011 (each change of its
    clock, and both passes of the repeated hour), with missing cells, one
    made in the spring gap and one at the zone's first offset: the fields of
    those two are not the zone's clock at their instants."""
    zone = pytz.timezone(name)
    cells = list(pd.date_range("2011-01-01", "2012-01-01", freq="37min", tz="UTC").tz_convert(zone))
    cells[3], cells[12], cells[45] = None, pd.NaT, np.nan
    cells[7] = pd.Timestamp(zone.localize(datetime.datetime(2011, 3, 27, 2, 30)))
    cells[8] = pd.Timestamp(datetime.datetime(2011, 7, 1, 12, tzinfo=zone))
    return cells


@pytest.mark.parametrize("name", ["Europe/Paris", "America/New_York", "Australia/Lord_Howe", "Pacific/Apia",
                                  "Europe/Dublin"])
def test_pytz_cells_take_the_zone_table(name):
    """One pytz zone's Timestamps: the wall clock of each instant is read off
    the zone's table, equal to pandas' conversion and to the extractors."""
    cells = pytz_cells(name)
    X = np.empty((len(cells), 2), dtype=object)
    X[:, 0], X[:, 1] = cells, cells[::-1]
    for options, float32 in ((NINE, True), (["all"], False)):
        args = (X, [0, 1], options, False, None, True, float32)
        with road_taken(crispel, "pytz wall clock"):
            check_same(args, native=None)
    assert not parses(lambda: apply_date_aggregations(*args))
    got = apply_date_aggregations(X[:, :1], [0], ["Hour", "DayOfMonth"], True, None, True, False)[0]
    values = [np.iinfo(np.int64).min if c is None or c is pd.NaT or c != c else c.value for c in cells]
    wall = pd.DatetimeIndex(np.array(values).view("M8[ns]"), tz="UTC").tz_convert(pytz.timezone(name)).tz_localize(None)
    kept = ~wall.isna()
    assert (got[kept, 0] == wall.day[kept]).all() and (got[kept, 1] == wall.hour[kept]).all()


def test_two_pytz_zones_in_one_column():
    cells = pytz_cells("Europe/Paris")[:60] + pytz_cells("America/New_York")[:60]
    X = np.empty((len(cells), 1), dtype=object)
    X[:, 0] = cells
    for options, float32 in ((NINE, True), (["all"], False)):
        with road_taken(crispel, "pytz wall clock", False):
            check_same((X, [0], options, True, None, True, float32), native=None)


@contextlib.contextmanager
def lists_on(owner, times, info):
    """pytz's transition lists of `owner` (a zone class or a localized
    tzinfo) are `times` and `info` within the block, as they were after it."""
    saved = {k: owner.__dict__[k] for k in ("_utc_transition_times", "_transition_info") if k in vars(owner)}
    owner._utc_transition_times, owner._transition_info = times, info
    try:
        yield
    finally:
        for k in ("_utc_transition_times", "_transition_info"):
            if k in saved:
                setattr(owner, k, saved[k])
            else:
                delattr(owner, k)


def hours(cells):
    X = np.empty((len(cells), 1), dtype=object)
    X[:, 0] = cells
    return apply_date_aggregations(X, [0], ["Hour"], True, None, True, False)[0][:, 0].astype(np.int64)


def pandas_hours(cells):
    return np.asarray(pd.Series(cells).dt.hour, dtype=np.int64)


MOSCOW = list(pd.DatetimeIndex(["2020-06-01 09:00", "2013-01-15 05:30", "2014-10-25 21:30", "2014-10-25 22:30",
                                 "2016-03-01 20:59", "2040-07-04 03:00"], tz="UTC").tz_convert(
    pytz.timezone("Europe/Moscow")))


@pytest.mark.parametrize("where", ["tzinfo", "class"])
def test_a_pytz_table_short_of_its_last_transition(where):
    """Europe/Moscow's lists without their last change (2014-10-26, back to
    +3 for good), on the cells' tzinfo or on the zone class after pandas read
    the zone: pandas converts with neither, and the hours stay its own (12 at
    2020-06-01 12:00), for ordinary columns of the zone too once the lists are
    whole again."""
    zone = pytz.timezone("Europe/Moscow")
    want = pandas_hours(MOSCOW)
    assert want[0] == 12
    owner = MOSCOW[0].tzinfo if where == "tzinfo" else type(zone)
    with lists_on(owner, zone._utc_transition_times[:-1], zone._transition_info[:-1]):
        with road_taken(crispel, "pytz wall clock"):
            assert np.array_equal(hours(MOSCOW), want)
        assert np.array_equal(pandas_hours(MOSCOW), want)
    with road_taken(crispel, "pytz wall clock"):
        assert np.array_equal(hours(MOSCOW), want)


def later(times, days):
    return times[:1] + [t + datetime.timedelta(days=days) for t in times[1:]]


@pytest.mark.parametrize("edit", [
    lambda times, info: (later(times, 7), info),
    lambda times, info: (times[:-1], info[:-1]),
    lambda times, info: (times[:1] + times[3:], info[:1] + info[3:]),
    lambda times, info: ([t for t in times if t.year != 2011], [i for t, i in zip(times, info) if t.year != 2011]),
], ids=["a week later", "last gone", "first summer gone", "2011 gone"])
def test_pytz_transitions_moved_on_the_class_after_pandas_read_the_zone(edit):
    """pandas reads a zone's lists once, by its name: later edits of the
    class's lists change none of its hours, nor crispel's. A table read off
    the lists would agree with pandas on both sides of each of its own
    changes even where it lacks a summer (2011 gone)."""
    zone = pytz.timezone("Europe/Paris")
    cells = pytz_cells("Europe/Paris")
    ordinary = [c for c in cells if isinstance(c, pd.Timestamp) and c is not pd.NaT]
    ordinary += list(pd.DatetimeIndex(["1916-08-01 12:00", "2040-07-01 12:00"], tz="UTC").tz_convert(zone))
    want = pandas_hours(ordinary)
    with lists_on(type(zone), *edit(zone._utc_transition_times, zone._transition_info)):
        assert np.array_equal(pandas_hours(ordinary), want)
        with road_taken(crispel, "pytz wall clock"):
            assert np.array_equal(hours(ordinary), want)
        X = np.empty((len(cells), 2), dtype=object)
        X[:, 0], X[:, 1] = cells, cells[::-1]
        check_same((X, [0, 1], NINE, False, None, True, True), native=None)


@pytest.mark.parametrize("how, road", [
    ("subclass", "pytz table refused"),       # a zone pandas does not convert with
    ("tzinfo", "pytz wall clock"),            # lists pandas does not read
    ("read by pandas", "pytz table refused"), # pandas' own table starts at the date
])
def test_pytz_lists_that_start_at_a_date(how, road):
    """Transition lists whose first entry is a real date, not pytz's year-1
    one: on a subclass of a zone, on a localized tzinfo, or on a zone class
    before pandas first reads the zone (pandas' kept reading of it is dropped
    afterwards). Each gives pandas' answer; a table pandas does not read, or does
    not start at the start of time, is refused and pandas converts."""
    name = "Asia/Tbilisi" if how == "read by pandas" else "Europe/Paris"
    zone = pytz.timezone(name)
    times, info = zone._utc_transition_times[1:], zone._transition_info[1:]
    stamps = [datetime.datetime(2011, 1, 1) + datetime.timedelta(minutes=37 * k) for k in range(0, 14000, 7)]
    context = contextlib.nullcontext()
    if how == "subclass":
        sub = type("Sub", (type(zone),), {"_utc_transition_times": times, "_transition_info": info})()
        cells = [pd.Timestamp(sub.localize(s)) for s in stamps]
    else:
        cells = [pd.Timestamp(zone.localize(s)) for s in stamps]
        context = lists_on(cells[0].tzinfo if how == "tzinfo" else type(zone), times, info)
    X = np.empty((len(cells), 1), dtype=object)
    X[:, 0] = cells
    from pandas._libs.tslibs import timezones
    try:
        with context:
            want = pandas_hours(cells)
            with road_taken(crispel, road):
                assert np.array_equal(hours(cells), want)
            check_same((X, [0], NINE, True, None, True, True), native=None)
    finally:
        if how == "read by pandas":
            timezones.dst_cache.pop(name, None)  # pandas kept the altered table by the zone's name


def test_a_dst_cache_bound_anew_is_the_one_read():
    """pandas looks its module's dst_cache up at each conversion: once another
    dict is bound there, pandas converts with that one's table of the zone,
    and so does crispel, though it read and checked the old one before."""
    from pandas._libs.tslibs import timezones
    name = "Europe/Paris"
    cells = [c for c in pytz_cells(name)[:200] if isinstance(c, pd.Timestamp) and c is not pd.NaT]
    want = pandas_hours(cells)  # pandas has read the zone
    with road_taken(crispel, "pytz wall clock"):
        assert np.array_equal(hours(cells), want)  # crispel has read and checked its table
    old = timezones.dst_cache
    entry = old[name]
    shifted = (entry[0], np.asarray(entry[1]) + np.int64(3600 * 10**9), *entry[2:])
    timezones.dst_cache = {**old, name: shifted}
    try:
        moved = pandas_hours(cells)
        assert not np.array_equal(moved, want)  # pandas took the new dict's table
        with road_taken(crispel, "pytz wall clock"):
            assert np.array_equal(hours(cells), moved)
    finally:
        timezones.dst_cache = old


def test_a_zone_table_with_a_rule_past_it_is_refused():
    """pandas 3 keeps a fourth field in its table of a zone, whether a rule
    goes on past the last transition (zoneinfo's), False for pytz: a pytz
    table marked with one is refused. pandas 2.2 keeps three fields, and the
    table is read."""
    from pandas._libs.tslibs import timezones
    name = "Europe/Paris"
    cells = [c for c in pytz_cells(name)[:200] if isinstance(c, pd.Timestamp) and c is not pd.NaT]
    want = pandas_hours(cells)  # pandas has read the zone
    entry = timezones.dst_cache[name]
    marked = entry[:3] + (True,) if len(entry) == 4 else entry
    timezones.dst_cache[name] = marked
    try:
        with road_taken(crispel, "pytz table refused" if PANDAS3 else "pytz wall clock"):
            assert np.array_equal(hours(cells), want)
    finally:
        timezones.dst_cache[name] = entry
