"""Date-time extractors: calendar, clock and timestamp values of a date column."""
import contextlib
import datetime as dt
import inspect
import warnings

import numpy as np
import pandas as pd
import pytest
from checks import road_taken
from dates_reference import PANDAS3

from kestrix_libs.transformers import fintrask
from kestrix_libs.transformers.date_time import ostrevin
from kestrix_libs.transformers.date_time.crispel import apply_date_aggregations
from kestrix_libs.transformers.fintrask import Fintrask

NAMES = [
    "DayExtractTransformer", "HourExtractTransformer", "DayOfWeekExtractTransformer", "DayOfYearExtractTransformer",
    "WeekExtractTransformer", "MonthExtractTransformer", "YearExtractTransformer", "SecondExtractTransformer",
    "MinuteExtractTransformer", "DateToFloatTimestampTransformer", "DateToTimestampTransformer",
    "TimestampExtractTransformer", "FloatTimestampExtractTransformer", "DatetimeExtractTransformer",
    "FloatTimestampExtractTransformer32",
]
FIELDS = ["Day", "Hour", "DayOfWeek", "DayOfYear", "Week", "Month", "Year", "Second", "Minute"]
DATES = ["2021-01-01 00:00:00", "2020-12-31 00:00:00", "2024-12-30 13:07:59"]
EXPECTED = {  # per date, in FIELDS order
    "Day": [1, 31, 30], "Hour": [0, 0, 13], "DayOfWeek": [4, 3, 0], "DayOfYear": [1, 366, 365],
    "Week": [53, 53, 1], "Month": [1, 12, 12], "Year": [2021, 2020, 2024], "Second": [0, 0, 59], "Minute": [0, 0, 7],
}
DAY_NS = 86_400 * 10**9


def column_kinds(texts):
    """The same dates as ISO text, as datetime64[ns] and as datetime objects;
    and as the kinds pandas 3 parses at their own resolution: datetime64 of
    coarser units and Timestamps of seconds."""
    objs = np.array(texts, dtype=object)
    stamps = np.array(texts, dtype="M8[ns]")

    def cells(values):
        return np.array(list(values) + [None], dtype=object)[:-1, None]

    pydt = cells(dt.datetime.fromisoformat(t) for t in texts)
    return {"text": objs[:, None], "datetime64": stamps[:, None], "datetime": pydt,
            "datetime64[us]": stamps.astype("M8[us]")[:, None], "datetime64[s]": stamps.astype("M8[s]")[:, None],
            "Timestamp[s]": cells(pd.Timestamp(t).as_unit("s") for t in texts)}


def extract(name, X, ref=0, **kw):
    out = getattr(ostrevin, name)(cols_to_be_transformed=ref, **kw).fit_transform(X)
    return out[:, X.shape[1]:]


def test_module_holds_fifteen_fintrask_classes_in_order():
    classes = [v for v in vars(ostrevin).values() if inspect.isclass(v) and v is not Fintrask]
    assert [c.__name__ for c in classes if c.__module__ == ostrevin.__name__] == NAMES
    for name in NAMES:
        t = getattr(ostrevin, name)([0])
        assert getattr(ostrevin, name).__bases__ == (Fintrask,)
        assert t.func.__name__ == "<lambda>"
        assert t.func.__qualname__ == f"{name}.__init__.<locals>.<lambda>"
        assert list(inspect.signature(t.func).parameters) == ["x"]
        assert t.func is not getattr(ostrevin, name)([0]).func


@pytest.mark.parametrize("kind", ["text", "datetime64", "datetime", "datetime64[s]", "Timestamp[s]"])
@pytest.mark.parametrize("field", FIELDS)
def test_calendar_and_clock_fields(kind, field):
    X = column_kinds(DATES)[kind]
    name = "DayExtractTransformer" if field == "Day" else f"{field}ExtractTransformer"
    assert extract(name, X)[:, 0].astype(np.int64).tolist() == EXPECTED[field]


@pytest.mark.parametrize("kind", ["text", "datetime64", "datetime", "datetime64[us]", "datetime64[s]", "Timestamp[s]"])
def test_timestamps_count_from_the_epoch(kind):
    X = column_kinds(["1970-01-01 00:00:00", "1970-01-02 00:00:00"])[kind]
    for name in ["DateToTimestampTransformer", "TimestampExtractTransformer"]:
        assert extract(name, X)[:, 0].tolist() == [0, DAY_NS]
    for name in ["DateToFloatTimestampTransformer", "FloatTimestampExtractTransformer"]:
        assert extract(name, X)[:, 0].tolist() == [0.0, float(DAY_NS)]
    values = ostrevin.FloatTimestampExtractTransformer32([0]).func(X[:, 0])
    assert values.dtype == np.float32 and values.tolist() == [0.0, 86400.0]


def test_float32_seconds_round_to_multiples_of_128():
    f = ostrevin.FloatTimestampExtractTransformer32([0]).func
    base = (dt.datetime(2021, 1, 1) - dt.datetime(1970, 1, 1)).total_seconds()
    got = f(np.array(["2021-01-01 00:00:00", "2021-01-01 00:01:00", "2021-01-01 00:01:05",
                      "2021-01-01 10:00:00"], dtype=object)).tolist()
    assert base % 128 == 0
    assert got == [base, base, base + 128, base + 36000 - 32]


def test_float32_seconds_are_the_nanoseconds_divided_then_narrowed_on_every_pandas():
    # -17577294999999999 ns: divided in float64 it is -17577295.0, a tie that
    # narrows to ...296; pandas 3's total_seconds gives ...294.999999996, which
    # narrows to ...294, pandas 2's ...295.0.
    f = ostrevin.FloatTimestampExtractTransformer32([0]).func
    got = f(np.array(["1969-06-11 13:25:05.000000001", None], dtype=object))
    assert got.dtype == np.float32
    assert got[0] == np.float32(-17577296.0) and np.isnan(got[1])


def test_zone_offset_keeps_local_fields_and_utc_instants():
    X = np.array([["2021-01-01 10:00:00+02:00"]], dtype=object)
    assert extract("HourExtractTransformer", X).tolist() == [[10]]
    assert extract("TimestampExtractTransformer", X).tolist() == [[1609488000 * 10**9]]  # 08:00 UTC
    f = ostrevin.FloatTimestampExtractTransformer32([0]).func
    assert f(X[:, 0]).tolist() == f(np.array(["2021-01-01 10:00:00"], dtype=object)).tolist()


# Daylight saving: one column, two offsets. pandas parses it into an Index of
# Timestamps, from which no field or instant can be read.
MIXED = np.array([["2021-03-27 12:00:00+01:00"], [None], ["2021-03-28 12:00:00+02:00"]], dtype=object)


@contextlib.contextmanager
def parse_of_mixed_offsets():
    """pandas 2.2 parses mixed offsets into objects and warns that a later
    release will raise; pandas 3 raises, and the same objects are made
    without a warning."""
    if PANDAS3:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            yield
    else:
        with pytest.warns(FutureWarning, match="mixed time zones"):
            yield


@pytest.mark.parametrize("name", [n for n in NAMES if n != "DatetimeExtractTransformer"])
@pytest.mark.parametrize("X, offsets", [
    (MIXED, r"\+01:00 and \+02:00"),
    (np.array([["2021-01-01 10:00:00Z"], ["2021-06-01 10:00:00-05:30"]], dtype=object), r"\+00:00 and -05:30"),
])
def test_mixed_utc_offsets_raise_value_error(name, X, offsets):
    with parse_of_mixed_offsets():
        with pytest.raises(ValueError, match=f"mixes UTC offsets \\({offsets}\\)"):
            extract(name, X)


def test_mixed_utc_offsets_still_give_their_datetimes():
    with parse_of_mixed_offsets():
        out = extract("DatetimeExtractTransformer", MIXED)
    assert [str(v) for v in out[:, 0]] == ["2021-03-27 12:00:00+01:00", "NaT", "2021-03-28 12:00:00+02:00"]
    stamps = out[[0, 2], 0]
    assert [(type(v), v.unit, v.tzinfo) for v in stamps] == [
        (pd.Timestamp, "ns", dt.timezone(dt.timedelta(hours=h))) for h in (1, 2)]


@pytest.mark.parametrize("missing", [None, np.nan, ""])
def test_missing_date_gives_nan_floats_and_keeps_int_sentinel(missing):
    X = np.array([["1970-01-02"], [missing]], dtype=object)
    for name in ["DateToFloatTimestampTransformer", "FloatTimestampExtractTransformer",
                 "FloatTimestampExtractTransformer32"]:
        col = getattr(ostrevin, name)([0]).func(X[:, 0])
        assert col[0] > 0 and np.isnan(col[1]), name
    for name in ["DateToTimestampTransformer", "TimestampExtractTransformer"]:
        col = getattr(ostrevin, name)([0]).func(X[:, 0])
        assert col.dtype == np.int64 and col[1] == np.iinfo(np.int64).min


@pytest.mark.parametrize("kind", ["text", "datetime64", "datetime", "datetime64[us]", "datetime64[s]", "Timestamp[s]"])
def test_datetime_extractor_gives_nanoseconds(kind):
    X = column_kinds(["1970-01-02 00:00:00"])[kind]
    parsed = ostrevin.DatetimeExtractTransformer([0]).func(X[:, 0])
    assert parsed.dtype == np.dtype("M8[ns]") and parsed.asi8.tolist() == [DAY_NS]


def test_dates_past_the_nanosecond_range_are_refused():
    # pandas 3 parses them (at microseconds); pandas 2.2 refuses them.
    X = np.array([["2021-01-01"], ["2999-01-01"]], dtype=object)
    for name in NAMES:
        with pytest.raises(pd.errors.OutOfBoundsDatetime):
            extract(name, X)


def test_coarser_dates_beside_the_parsed_column_past_nanoseconds_are_refused():
    # The parse is appended at nanoseconds, where numpy would also put X's
    # other datetime64[s] column: before numpy 2.5 the year 2999 became 1829.
    X = np.array([["2021-01-05", "2999-01-01"], ["2021-01-06", "NaT"]], "M8[s]")
    refused = r"^DatetimeExtractTransformer.perform_transformation: X's datetime64\[s\] values lie past the range"
    with pytest.raises(OverflowError, match=refused):
        extract("DatetimeExtractTransformer", X)
    with pytest.raises(OverflowError, match=refused):
        apply_date_aggregations(X, [0], ["Datetime", "Year"], False)
    X[0, 1] = np.datetime64("2200-01-01", "s")
    out = ostrevin.DatetimeExtractTransformer([0]).fit_transform(X)
    assert out.dtype == np.dtype("M8[ns]") and out.astype(str).tolist() == [
        ["2021-01-05T00:00:00.000000000", "2200-01-01T00:00:00.000000000", "2021-01-05T00:00:00.000000000"],
        ["2021-01-06T00:00:00.000000000", "NaT", "2021-01-06T00:00:00.000000000"]]


@pytest.mark.parametrize("texts", [["2021-01-01 10:00:00", "2021-07-01 10:00:00"],
                                   ["2021-01-01 10:00:00+02:00", "2021-07-01 10:00:00+02:00"]])
def test_extractors_warn_of_nothing(texts):
    # pandas 3.1 deprecates dayofweek, dayofyear and .values of zoned dates.
    X = np.array(texts, dtype=object)[:, None]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for name in NAMES:
            extract(name, X)


def test_datetime_extractor_appends_the_parsed_values():
    X = np.array([["2021-01-01", "a"]], dtype=object)
    assert extract("DatetimeExtractTransformer", X).tolist() == [[1609459200 * 10**9]]


def test_references_and_bad_values():
    X = np.array([["2021-03-04", "2021-05-06"], ["nonsense", "2021-05-07"]], dtype=object)
    before = X.copy()
    with pytest.raises(ValueError):
        extract("MonthExtractTransformer", X, ref=[0])
    assert (X == before).all()
    assert extract("MonthExtractTransformer", X, ref=[(1,)]).tolist() == [[5], [5]]
    with pytest.raises(TypeError):
        extract("MonthExtractTransformer", X, ref=[(0, 1)])
    with pytest.raises(TypeError):
        extract("MonthExtractTransformer", X, ref=[1], pass_x_and_col_ref_only=True)


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("refs", [[0, 2], [2, 0, 2], [0, -1], [(2,), 0]])
def test_all_references_at_once_match_one_by_one(name, refs, monkeypatch):
    X = np.array([["2021-01-01 10:00:00", "a", "2024-12-30 00:01:05"],
                  [None, "b", "1970-01-02 00:00:00"],
                  ["2000-02-29 23:59:59", "c", ""]], dtype=object)
    delete = all(isinstance(r, int) for r in refs)  # numpy refuses to delete a ragged mixture
    plain = all(isinstance(r, int) and r >= 0 for r in refs)
    with road_taken(fintrask, "append all", taken=plain):
        together = getattr(ostrevin, name)(refs, delete_source_columns=delete).transform(X)
    original = Fintrask.perform_transformation
    monkeypatch.setattr(Fintrask, "perform_transformation", lambda self, X, ref: original(self, X, ref))
    with road_taken(fintrask, "append all", taken=False):
        apart = getattr(ostrevin, name)(refs, delete_source_columns=delete).transform(X)
    assert together.dtype == apart.dtype and together.shape == apart.shape
    assert pd.DataFrame(together).equals(pd.DataFrame(apart))
    assert [type(v) for v in together.ravel()] == [type(v) for v in apart.ravel()]
