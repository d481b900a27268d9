"""apply_date_aggregations: which extractors run, in which order, and the
names of the columns they add."""
import datetime
import logging
import warnings

import numpy as np
import pandas as pd
import pytest

from checks import road_taken
from dates_reference import generic
from kestrix_libs.transformers.date_time import crispel, ostrevin
from kestrix_libs.transformers.date_time.crispel import apply_date_aggregations

H6 = ["h0", "h1", "h2", "h3", "h4", "h5"]
TEN = ["FloatTimestamp", "Year", "Month", "Week", "DayOfYear", "DayOfMonth", "DayOfWeek", "Hour", "Minute", "Second"]
FOURTEEN = ["Datetime", "DateToFloatTimestamp", "DateToTimestamp", "Timestamp"] + TEN


def six_columns():
    X = np.array([[f"v{r}{c}" for c in range(6)] for r in range(2)], dtype=object)
    X[:, 2] = ["2021-01-01 10:00:00", "2022-06-15 00:00:00"]
    X[:, 5] = ["1999-12-31 23:59:59", "2000-02-29 12:30:00"]
    return X


@pytest.fixture
def warnings_(caplog):
    caplog.set_level(logging.WARNING, logger="kestrix_libs")
    return lambda: [r.msg for r in caplog.records]


@pytest.mark.parametrize("delete", [True, False])
def test_options_follow_the_fixed_order_and_the_last_deletes(delete):
    X = six_columns()
    headers = list(H6)
    out, names = apply_date_aggregations(X, [2, 5], ["Month", "Year"], delete, headers)
    kept = [0, 1, 3, 4] if delete else list(range(6))
    assert out[:, :len(kept)].tolist() == X[:, kept].tolist()
    assert out[:, len(kept):].tolist() == [[2021, 1999, 1, 12], [2022, 2000, 6, 2]]
    assert names == [H6[i] for i in kept] + [
        "NewDateFeature_0_Year(h2)", "NewDateFeature_1_Year(h5)",
        "NewDateFeature_2_Month(h2)", "NewDateFeature_3_Month(h5)"]
    assert headers == H6 and X.tolist() == six_columns().tolist()


@pytest.mark.parametrize("options, one_type, expected", [
    (["all"], True, TEN),
    (["all"], False, FOURTEEN),
    (["all", "Datetime"], True, TEN),
    (["Datetime"], True, ["Datetime"]),
    (["Year", "Year"], True, ["Year"]),
    (["all", "Yr"], True, TEN),
])
def test_selected_options_and_names(options, one_type, expected, warnings_):
    X = np.array([["2021-01-01 00:00:00"]], dtype=object)
    out, names = apply_date_aggregations(X, [0], options, column_headers_list=["when"],
                                         one_timestamp_type_flag=one_type)
    assert names == [f"NewDateFeature_{k}_{o}(when)" for k, o in enumerate(expected)]
    assert out.shape == (1, len(expected))
    dry, dry_names = apply_date_aggregations(None, [0], options, column_headers_list=["when"],
                                             one_timestamp_type_flag=one_type)
    assert dry is None and dry_names == names
    assert warnings_() == []


def one_date(kind):
    """2021-01-01 as one cell of a kind pandas 3 parses at its own resolution
    (microseconds, seconds), or a datetime64 array of a unit pandas keeps."""
    if kind.startswith("M8"):
        return np.array([["2021-01-01"]], dtype=kind)
    cell = {"text": "2021-01-01 00:00:00", "datetime": datetime.datetime(2021, 1, 1),
            "date": datetime.date(2021, 1, 1), "Timestamp[s]": pd.Timestamp("2021-01-01").as_unit("s"),
            "datetime64 cell": np.datetime64("2021-01-01")}[kind]
    X = np.empty((1, 1), dtype=object)
    X[0, 0] = cell
    return X


@pytest.mark.parametrize("kind", ["text", "datetime", "date", "Timestamp[s]", "datetime64 cell",
                                  "M8[ns]", "M8[us]", "M8[s]", "M8[D]"])
@pytest.mark.parametrize("road", [apply_date_aggregations, generic])
def test_all_values_of_one_date(kind, road):
    """Timestamps count nanoseconds whatever the unit pandas parses the date at."""
    out, _ = road(one_date(kind), [0], ["all"], one_timestamp_type_flag=False)
    assert out.tolist() == [[1609459200 * 10**9, 1609459200e9, 1609459200 * 10**9, 1609459200 * 10**9,
                             1609459200.0, 2021, 1, 53, 1, 1, 4, 0, 0, 0]]
    nanos = 1609459200 * 10**9
    out, _ = road(one_date(kind), [0], ["DateToTimestamp", "Timestamp", "FloatTimestamp", "Year"], False, None,
                  True, False)
    assert out[:, 1:].tolist() == [[nanos, nanos, float(nanos), 2021]]


@pytest.mark.parametrize("float32, value", [(True, 86400.0), (False, 86400e9)])
def test_float_timestamp_kind(float32, value):
    X = np.array([["1970-01-02"]], dtype=object)
    out, _ = apply_date_aggregations(X, [0], ["FloatTimestamp"], float32_processing_flag=float32)
    assert out.tolist() == [[value]]


def test_invalid_option_is_warned_and_the_valid_one_deletes(warnings_):
    X = six_columns()
    out, names = apply_date_aggregations(X, [2, 5], ["Yr", "Month"], True, H6)
    assert warnings_() == ["\nYr: Invalid aggregation"]
    assert out.shape == (2, 6) and names[4:] == ["NewDateFeature_0_Month(h2)", "NewDateFeature_1_Month(h5)"]


@pytest.mark.parametrize("delete, logged", [
    (True, ["\nyear: Invalid aggregation", "Valid date aggregations:", FOURTEEN,
            "No valid date aggregations were found in options. No transforms are applied"]),
    (False, []),
])
def test_no_valid_option_returns_the_input(delete, logged, warnings_):
    X = six_columns()
    out, names = apply_date_aggregations(X, [2], ["year"], delete, H6)
    assert out is X and names == H6 and names is not H6
    assert warnings_() == logged


def test_empty_options_log_only_the_closing_warnings(warnings_):
    apply_date_aggregations(six_columns(), [2], [], True, H6)
    assert warnings_()[0] == "Valid date aggregations:" and len(warnings_()) == 3


@pytest.mark.parametrize("indices", [None, []])
def test_no_date_columns_does_nothing(indices, warnings_):
    X = six_columns()
    out, names = apply_date_aggregations(X, indices, ["bogus"], True, H6)
    assert out is X and names == H6 and names is not H6 and warnings_() == []


@pytest.mark.parametrize("headers", [None, []])
def test_without_headers_no_names(headers):
    out, names = apply_date_aggregations(six_columns(), [2], ["Hour"], True, headers)
    assert names == [] and out[:, -1].tolist() == [10, 0]


def test_dry_run_deletes_date_headers_and_integer_headers_are_named():
    assert apply_date_aggregations(None, [1], ["Hour"], True, ["a", "b", "c"]) == (
        None, ["a", "c", "NewDateFeature_0_Hour(b)"])
    assert apply_date_aggregations(None, [1], ["Hour"], False, [0, 1, 2])[1][-1] == "NewDateFeature_0_Hour(1)"


def test_errors_pass_through():
    with pytest.raises(IndexError):
        apply_date_aggregations(None, [7], ["Hour"], True, ["a"])
    with pytest.raises(ValueError):
        apply_date_aggregations(np.array([["not a date"]], dtype=object), [0], ["Hour"])
    with pytest.raises(IndexError):
        apply_date_aggregations(np.array([["2021-01-01"]], dtype=object), [3], ["Hour"])


def test_extractors_are_looked_up_at_call_time(monkeypatch):
    seen = []

    class Spy(crispel.YearExtractTransformer):
        def fit_transform(self, X, y=None):
            seen.append((self.cols_to_be_transformed, self.delete_source_columns))
            return super().fit_transform(X)

    monkeypatch.setattr(crispel, "YearExtractTransformer", Spy)
    indices = [0]
    apply_date_aggregations(np.array([["2021-01-01"]], dtype=object), indices, ["Year", "Month"])
    assert seen == [(indices, False)] and seen[0][0] is indices


def test_two_dimensional_datetime64_input():
    X = np.array([["2021-01-01", "2022-02-02"]], dtype="M8[ns]")
    out, _ = apply_date_aggregations(X, [0, 1], ["all"])
    assert out[:, 2:].tolist() == [[2021, 2022, 1, 2, 53, 5, 1, 33, 1, 2, 4, 2, 0, 0, 0, 0, 0, 0]]


# Extractors of one call share the parse of a column; nothing outside may notice.
STRINGS = np.array([["2021-01-01 10:00:00", "x", "2022-06-15 00:00:00"],
                    ["", "y", "1999-12-31 23:59:59"]], dtype=object)


def test_a_patched_parser_sees_every_call(monkeypatch):
    calls = []
    original = pd.to_datetime

    def counting(x):
        calls.append(list(x))
        return original(x)

    with road_taken(ostrevin, "shared parse"):
        shared, _ = apply_date_aggregations(STRINGS, [0, 2], ["all"], one_timestamp_type_flag=False)
    monkeypatch.setattr(pd, "to_datetime", counting)
    with road_taken(ostrevin, "shared parse", taken=False):
        seen, _ = apply_date_aggregations(STRINGS, [0, 2], ["all"], one_timestamp_type_flag=False)
    assert len(calls) == 14 * 2 and calls[:2] == [list(STRINGS[:, 0]), list(STRINGS[:, 2])]
    assert pd.DataFrame(shared).equals(pd.DataFrame(seen))


def test_every_extractor_still_warns():
    X = np.array([["5 Jan 21"], ["7 Mar 22"]], dtype=object)  # no inferable format: parsed by dateutil
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out, _ = apply_date_aggregations(X, [0], ["all"])
    assert sum("Could not infer format" in str(w.message) for w in caught) == 10
    assert out[:, 1].tolist() == [2021, 2022]


def test_a_replaced_extractor_that_changes_the_dates_is_seen(monkeypatch):
    class Rewriting(crispel.YearExtractTransformer):
        def fit_transform(self, X, y=None):
            X[:, 0] = ["2030-07-01 00:00:00", "2031-08-01 00:00:00"]
            return super().fit_transform(X)

    monkeypatch.setattr(crispel, "YearExtractTransformer", Rewriting)
    X = STRINGS.copy()
    out, _ = apply_date_aggregations(X, [0], ["FloatTimestamp", "Year", "Month"], False)
    assert out[:, -2:].tolist() == [[2030, 7], [2031, 8]]
