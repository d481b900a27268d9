"""Date features and date-column detection.

apply_date_aggregations with "all" on two ISO date-string columns, against
the straightforward rendering (every option parses every date column again and
appends its column with np.column_stack) and against the strongest plain
pandas code for the same array (one parse per column, the ten features
written into one object array). The same with the nine calendar and clock
options on a datetime64[ns] column (with and without NaT) and on an object
column of Timestamp and datetime cells (what to_numpy of a mixed frame gives),
of UTC Timestamps and of Timestamps in a zone with daylight saving (pytz
and zoneinfo), against pandas' .dt accessors written into the same object
array, and the accessors alone (of a Series or of the DatetimeIndex itself;
for cells of one zone, of the cells' UTC values converted once, and the
fields of that wall clock computed in integer numpy); peak memory
of each beside it. "all" on texts with a UTC offset, a trailing Z or a
fraction of a second, against the same features
from pd.to_datetime given the format and the .dt accessors, and against
pandas' parse of the texts alone. DateDatasetDetector.detect on 20 mixed object
columns, against the same two calls per column made from Python and against
pandas' own test (text columns that pd.to_datetime parses whole)."""
import datetime
import warnings
import zoneinfo

import numpy as np
import pandas as pd
import pytz

from common import compare_both, header_both, label, peak_memory, rows

from kestrix_libs.detectors.date_time.yalmoth import DateDatasetDetector
from kestrix_libs.transformers.date_time.crispel import apply_date_aggregations
from kestrix_libs.utils.drimosa import FCplus, global_missing_values_reference_list, numpy_whatis

EPOCH = datetime.datetime(1970, 1, 1)

FEATURES = [
    lambda i: (i.tz_localize(None) - EPOCH).total_seconds().astype(np.float32),
    lambda i: i.year, lambda i: i.month, lambda i: i.isocalendar().week, lambda i: i.dayofyear,
    lambda i: i.day, lambda i: i.dayofweek, lambda i: i.hour, lambda i: i.minute, lambda i: i.second,
]


def straightforward(X, dates):
    for feature in FEATURES:
        for j in dates:
            X = np.column_stack((X, feature(pd.to_datetime(X[:, j]))))
    return np.delete(X, dates, 1)


def strongest(X, dates):
    parsed = [pd.to_datetime(X[:, j]) for j in dates]
    kept = [j for j in range(X.shape[1]) if j not in dates]
    out = np.empty((X.shape[0], len(kept) + len(FEATURES) * len(dates)), dtype=object)
    out[:, :len(kept)] = X[:, kept]
    col = len(kept)
    for feature in FEATURES:
        for p in parsed:
            out[:, col] = np.asarray(feature(p))
            col += 1
    return out


NINE = ["Year", "Month", "Week", "DayOfYear", "DayOfMonth", "DayOfWeek", "Hour", "Minute", "Second"]
DT_FIELDS = [lambda d: d.year, lambda d: d.month, lambda d: d.isocalendar().week, lambda d: d.dayofyear,
             lambda d: d.day, lambda d: d.dayofweek, lambda d: d.hour, lambda d: d.minute, lambda d: d.second]


def straightforward_fields(X, dates):
    """Every option parses every date column again and stacks its column; a
    datetime64 array goes over to objects at the first stacking."""
    X = X.astype(object)
    for field in DT_FIELDS:
        for j in dates:
            X = np.column_stack((X, np.asarray(field(pd.to_datetime(X[:, j])))))
    return np.delete(X, dates, 1)


def dt_accessors(X, dates):
    """pandas' .dt accessors of each date column (parsed once when it holds
    objects): the nine fields as pandas gives them."""
    series = [pd.Series(X[:, j]) if X.dtype.kind == "M" else pd.Series(pd.to_datetime(X[:, j])) for j in dates]
    return [np.asarray(field(s.dt)) for field in DT_FIELDS for s in series]


def index_accessors(X, dates):
    """The same fields off pd.DatetimeIndex of each date column, without a Series."""
    index = [pd.DatetimeIndex(X[:, j]) for j in dates]
    return [np.asarray(field(i)) for field in DT_FIELDS for i in index]


def into_objects(X, dates, fields):
    """The fields written into one object array beside the kept columns."""
    kept = [j for j in range(X.shape[1]) if j not in dates]
    out = np.empty((X.shape[0], len(kept) + len(fields)), dtype=object)
    out[:, :len(kept)] = X[:, kept]
    for col, values in enumerate(fields, start=len(kept)):
        out[:, col] = values
    return out


def utc_values(X, dates):
    """Each Timestamp cell's UTC value read once, then one conversion of the
    whole column into the first cell's zone (every cell shares it), kept as
    the zone's wall clock (the fields of a zoned index convert again each)."""
    index = []
    for j in dates:
        col = X[:, j]
        values = np.fromiter((c.value for c in col), np.int64, len(col))
        index.append(pd.DatetimeIndex(values, tz="UTC").tz_convert(col[0].tz).tz_localize(None))
    return index


def utc_accessors(X, dates):
    """The nine fields off the index utc_values builds."""
    index = utc_values(X, dates)
    return [np.asarray(field(i)) for field in DT_FIELDS for i in index]


def dt_into_objects(X, dates):
    """The accessors written into one object array beside the kept columns."""
    return into_objects(X, dates, dt_accessors(X, dates))


def utc_into_objects(X, dates):
    """utc_accessors written into one object array beside the kept columns."""
    return into_objects(X, dates, utc_accessors(X, dates))


def datetime_cases(rng, n):
    seconds = rng.integers(-10 * 365 * 86400, 40 * 365 * 86400, n)
    stamps = (seconds * 1_000_000_000 + rng.integers(0, 1_000_000_000, n)).view("M8[ns]")
    with_nat = stamps.copy()
    with_nat[rng.integers(0, n, n // 100)] = np.datetime64("NaT")
    cells = np.empty((n, 2), dtype=object)
    cells[:, 0] = pd.Series(stamps).dt.floor("us").to_numpy().astype("M8[us]").astype(object)  # datetime
    cells[::2, 0] = list(pd.DatetimeIndex(stamps[::2]))  # Timestamp
    cells[:, 1] = np.arange(n)
    utc = np.empty((n, 1), dtype=object)
    utc[:, 0] = list(pd.DatetimeIndex(stamps, tz="UTC"))
    paris = np.empty((n, 1), dtype=object)
    # pytz's zone itself: its name means zoneinfo's to pandas 3
    paris[:, 0] = list(pd.DatetimeIndex(stamps, tz="UTC").tz_convert(pytz.timezone("Europe/Paris")))
    # pandas reads a zoneinfo zone cell by cell: a fifth of the rows keeps it short.
    york = np.empty((n // 5, 1), dtype=object)
    york[:, 0] = list(pd.DatetimeIndex(stamps[:n // 5], tz="UTC").tz_convert(zoneinfo.ZoneInfo("America/New_York")))
    return {
        f"datetime64[ns] {label(n)} x 1": (stamps.reshape(-1, 1), [0]),
        f"datetime64[ns] 1% NaT {label(n)} x 1": (with_nat.reshape(-1, 1), [0]),
        f"Timestamp/datetime cells {label(n)} + int column": (cells, [0]),
        f"UTC Timestamp cells {label(n)} x 1": (utc, [0]),
        f"Europe/Paris Timestamp cells {label(n)} x 1": (paris, [0]),
        f"America/New_York zoneinfo Timestamp cells {label(n // 5)} x 1": (york, [0]),
    }


def utc_value_fields(X, dates, zone, localize):
    """The strongest plain rendering for Timestamps of one zone: each cell's
    UTC value read once, one conversion to the zone, and the nine fields off
    it (with `localize`, off its wall clock, taken once) into one object
    array beside the kept columns."""
    kept = [j for j in range(X.shape[1]) if j not in dates]
    out = np.empty((X.shape[0], len(kept) + len(DT_FIELDS) * len(dates)), dtype=object)
    out[:, :len(kept)] = X[:, kept]
    index = []
    for j in dates:
        values = np.fromiter((t.value for t in X[:, j]), np.int64, X.shape[0])
        i = pd.DatetimeIndex(values, tz="UTC").tz_convert(zone)
        index.append(i.tz_localize(None) if localize else i)
    col = len(kept)
    for field in DT_FIELDS:
        for i in index:
            out[:, col] = np.asarray(field(i))
            col += 1
    return out


def integer_fields(ns):
    """The nine fields of wall-clock nanoseconds (int64, no NaT) in integer
    numpy: the day count and the time of day by floor division, the civil
    date from the day count by 400-year eras, the ISO week from the day of
    the year and of the week."""
    days, tod = np.divmod(ns, 86_400_000_000_000)
    secs = tod // 1_000_000_000
    z = days + 719_468  # days since 0000-03-01
    era = z // 146_097
    doe = z - era * 146_097
    yoe = (doe - doe // 1460 + doe // 36_524 - doe // 146_096) // 365
    doy_march = doe - (365 * yoe + yoe // 4 - yoe // 100)
    mp = (5 * doy_march + 2) // 153
    day = doy_march - (153 * mp + 2) // 5 + 1
    march_on = mp < 10
    month = np.where(march_on, mp + 3, mp - 9)
    year = yoe + era * 400 + ~march_on
    leap = (year % 4 == 0) & ((year % 100 != 0) | (year % 400 == 0))
    # Day of the year: from March 1st, plus January and February.
    doy = np.where(march_on, doy_march + 60 + leap, doy_march - 305)
    dow = (days + 3) % 7  # 1970-01-01 was a Thursday; Monday is 0
    week = (doy - dow + 9) // 7

    def weeks_in(y):
        def p(y):
            return (y + y // 4 - y // 100 + y // 400) % 7
        return 52 + ((p(y) == 4) | (p(y - 1) == 3))

    week = np.where(week < 1, weeks_in(year - 1), np.where(week > weeks_in(year), 1, week))
    return [year, month, week, doy, day, dow, secs // 3600, secs // 60 % 60, secs % 60]


def utc_integer_fields(X, dates):
    """The nine fields in integer numpy off the wall clock utc_values takes."""
    fields = [integer_fields(i.asi8) for i in utc_values(X, dates)]
    return [f[k] for k in range(len(DT_FIELDS)) for f in fields]


def same_cells(a, b):
    """Equal object arrays: dtype, shape, and each cell's type and value."""
    return (a.dtype == b.dtype and a.shape == b.shape and
            all(type(x) is type(y) and x == y for x, y in zip(a.ravel().tolist(), b.ravel().tolist())))


def zoned_cases(rng, n):
    """apply_date_aggregations, nine fields, on Timestamps of America/New_York
    from zoneinfo and from pytz, against the UTC values converted once."""
    seconds = rng.integers(0, 40 * 365 * 86400, n)
    stamps = (seconds * 1_000_000_000 + rng.integers(0, 1_000_000_000, n)).view("M8[ns]")
    for tag, zone in (("zoneinfo", zoneinfo.ZoneInfo("America/New_York")),
                      ("pytz", pytz.timezone("America/New_York"))):
        X = np.empty((n, 1), dtype=object)
        X[:, 0] = list(pd.DatetimeIndex(stamps, tz="UTC").tz_convert(zone))
        compare_both(f"apply_date_aggregations 9 fields [America/New_York {tag} Timestamps {label(n)}]",
                     lambda: apply_date_aggregations(X, [0], NINE)[0], None,
                     [lambda: utc_value_fields(X, [0], zone, False), lambda: utc_value_fields(X, [0], zone, True),
                      lambda: into_objects(X, [0], utc_integer_fields(X, [0]))],
                     repeat=3, equal=same_cells)


# Cases whose cells are all Timestamps of one zone: their strongest plain
# rendering converts the UTC values once.
ZONED = ("UTC Timestamp", "Europe/Paris", "America/New_York")


def date_strings(rng, rows):
    seconds = rng.integers(0, 40 * 365 * 86400, size=rows)
    return np.array(pd.to_datetime(seconds + 946684800, unit="s").strftime("%Y-%m-%d %H:%M:%S"), dtype=object)


# Texts with a UTC offset, a trailing Z or a fraction of a second, and the
# format pandas is given for them in the plain rendering.
SUFFIXED = {
    "+02:00": ("%Y-%m-%d %H:%M:%S", "+02:00", "%Y-%m-%d %H:%M:%S%z"),
    "-05:30 T": ("%Y-%m-%dT%H:%M:%S", "-05:30", "%Y-%m-%dT%H:%M:%S%z"),
    "Z": ("%Y-%m-%dT%H:%M:%S.%f", "Z", "%Y-%m-%dT%H:%M:%S.%f%z"),
    ".ffffff": ("%Y-%m-%d %H:%M:%S.%f", "", "%Y-%m-%d %H:%M:%S.%f"),
    ".fff+01:00": ("%Y-%m-%d %H:%M:%S.%f", "+01:00", "%Y-%m-%d %H:%M:%S.%f%z"),
}


def suffixed_strings(rng, rows, layout, suffix):
    seconds = rng.integers(0, 40 * 365 * 86400, size=rows)
    stamps = pd.to_datetime(seconds + 946684800, unit="s") + pd.to_timedelta(rng.integers(0, 10**6, rows), "us")
    texts = stamps.strftime(layout)
    if suffix == "+01:00":  # milliseconds
        texts = texts.str[:-3]
    return np.array(texts + suffix, dtype=object)


def with_format(X, dates, fmt):
    """The strongest plain rendering: each date column parsed once with its
    format, the ten features of "all" from the .dt accessors written into one
    object array beside the kept columns."""
    series = [pd.Series(pd.to_datetime(X[:, j], format=fmt)) for j in dates]
    kept = [j for j in range(X.shape[1]) if j not in dates]
    fields = [lambda d: (d.tz_localize(None) - EPOCH).dt.total_seconds().astype(np.float32)] + DT_FIELDS
    out = np.empty((X.shape[0], len(kept) + len(fields) * len(dates)), dtype=object)
    out[:, :len(kept)] = X[:, kept]
    col = len(kept)
    for field in fields:
        for s in series:
            out[:, col] = np.asarray(field(s.dt))
            col += 1
    return out


def suffixed_cases(rng, n, repeat=5):
    for tag, (layout, suffix, fmt) in SUFFIXED.items():
        X = np.empty((n, 2), dtype=object)
        X[:, 0] = suffixed_strings(rng, n, layout, suffix)
        X[:, 1] = np.arange(n)
        run = lambda: apply_date_aggregations(X, [0], ["all"])[0]  # noqa: E731
        compare_both(f"apply_date_aggregations all [{tag} texts {label(n)}]", run, None,
                     lambda: with_format(X, [0], fmt), repeat=repeat)
        compare_both(f"  against pandas' parse alone [{tag}]", run, None, lambda: pd.to_datetime(X[:, 0]),
                     repeat=repeat, check=False)
        mb = {name: peak_memory(fn) / 2**20 for name, fn in
              (("native", run), ("format + dt", lambda: with_format(X, [0], fmt)),
               ("parse alone", lambda: pd.to_datetime(X[:, 0])))}
        print("  peak memory: " + ", ".join(f"{k} {v:.0f} MB" for k, v in mb.items()), flush=True)


def detect_from_python(X):
    found = []
    for j in range(X.shape[1]):
        _, _, stats = numpy_whatis(X[:, j], global_missing_values_reference_list, return_stats_flag=True)
        if FCplus.is_column_string_in_datetime_format(pd.DataFrame(X[:, j])[0]) and stats["datetime_column_flag"]:
            found.append(j)
    return found


def detect_plain(X):
    """The strongest plain rendering: text columns whose every cell pandas
    parses as a date."""
    found = []
    for j in range(X.shape[1]):
        col = X[:, j]
        if pd.api.types.infer_dtype(col, skipna=True) != "string":
            continue
        try:
            pd.to_datetime(col)
        except (ValueError, TypeError):
            continue
        found.append(j)
    return found


def main():
    ROWS = rows(1_000_000)
    # Text columns that are not dates are parsed value by value before they fail.
    warnings.filterwarnings("ignore", "Could not infer format")
    rng = np.random.default_rng(0)
    X = np.column_stack([date_strings(rng, ROWS), date_strings(rng, ROWS)]).astype(object)
    native = apply_date_aggregations(X, [0, 1], ["all"])[0]
    plain = straightforward(X, [0, 1])
    strong = strongest(X, [0, 1])
    assert native.shape == plain.shape == strong.shape
    assert pd.DataFrame(native).equals(pd.DataFrame(plain)) and pd.DataFrame(native).equals(pd.DataFrame(strong))
    run = lambda: apply_date_aggregations(X, [0, 1], ["all"])  # noqa: E731
    compare_both(f"apply_date_aggregations all {label(ROWS)} x 2", lambda: run()[0],
                 lambda: straightforward(X, [0, 1]), lambda: strongest(X, [0, 1]), repeat=3, check=False)
    small = X[:10]
    compare_both("apply_date_aggregations all 10 x 2", lambda: apply_date_aggregations(small, [0, 1], ["all"])[0],
                 lambda: straightforward(small, [0, 1]), lambda: strongest(small, [0, 1]),
                 equal=lambda a, b: pd.DataFrame(a).equals(pd.DataFrame(b)))

    suffixed_cases(rng, ROWS)

    for tag, (D, dates) in datetime_cases(rng, ROWS).items():
        run = lambda: apply_date_aggregations(D, dates, NINE)[0]  # noqa: E731
        zoned = tag.startswith(ZONED)
        compare_both(f"apply_date_aggregations 9 fields [{tag}]", run, lambda: straightforward_fields(D, dates),
                     [lambda: dt_into_objects(D, dates)] +
                     ([lambda: utc_into_objects(D, dates),
                       lambda: into_objects(D, dates, utc_integer_fields(D, dates))] if zoned else []),
                     repeat=3, straight_repeat=1)
        kept = D.shape[1] - len(dates)
        compare_both(f"  against the .dt accessors alone [{tag}]", run, None,
                     [lambda: dt_accessors(D, dates), lambda: index_accessors(D, dates)] +
                     ([lambda: utc_accessors(D, dates), lambda: utc_integer_fields(D, dates)] if zoned else []),
                     key=lambda r: [r[:, c] for c in range(kept, r.shape[1])], repeat=3)
        mb = {name: peak_memory(fn) / 2**20 for name, fn in
              (("native", run), ("dt into objects", lambda: dt_into_objects(D, dates)),
               ("dt alone", lambda: dt_accessors(D, dates)))}
        print("  peak memory: " + ", ".join(f"{k} {v:.0f} MB" for k, v in mb.items()), flush=True)

    zoned_cases(rng, rows(200_000))

    columns = []
    for j in range(20):
        kind = j % 4
        if kind == 0:
            columns.append(date_strings(rng, ROWS))
        elif kind == 1:
            columns.append(np.array([f"name{v}" for v in rng.integers(0, 5000, ROWS)], dtype=object))
        elif kind == 2:
            columns.append(rng.normal(size=ROWS).astype(object))
        else:
            columns.append(rng.integers(0, 100, ROWS).astype(object))
    M = np.column_stack(columns).astype(object)

    def detect():
        d = DateDatasetDetector(M)
        d.detect()
        return d.date_columns_indices

    assert detect() == detect_from_python(M) == detect_plain(M) == list(range(0, 20, 4))
    compare_both(f"DateDatasetDetector.detect {label(ROWS)} x 20 mixed", detect, lambda: detect_from_python(M),
                 lambda: detect_plain(M), repeat=1, check=False)

    small = M[:10]

    def detect_small():
        d = DateDatasetDetector(small)
        d.detect()
        return d.date_columns_indices

    compare_both("DateDatasetDetector.detect 10 x 20 mixed", detect_small, lambda: detect_from_python(small),
                 lambda: detect_plain(small))


if __name__ == "__main__":
    header_both()
    main()
