"""DateDatasetDetector: which columns of an array hold dates."""
import datetime as dt
import logging

import numpy as np
import pytest

from kestrix_libs.detectors.brevolt import Brevolt
from kestrix_libs.detectors.date_time import yalmoth
from kestrix_libs.detectors.date_time.yalmoth import DateDatasetDetector
from kestrix_libs.utils.drimosa import global_missing_values_reference_list

DATES = ["2021-01-05", "2021-02-17", "2021-03-30", "2021-04-11", "2021-05-23", "2021-06-01"]
# Text that is no date is parsed value by value on its way to failing the test.
pytestmark = pytest.mark.filterwarnings("ignore:Could not infer format")

NAMES = ["ann", "bob", "cy", "dee", "eve", "flo"]
NUMBERS = ["1", "22", "333", "4", "55", "6"]


def table(*columns):
    return np.array(list(zip(*columns)), dtype=object)


def test_finds_the_date_column_and_returns_it(caplog):
    caplog.set_level(logging.DEBUG, logger="kestrix_libs")
    X = table(DATES, NAMES, NUMBERS)
    d = DateDatasetDetector(X=X)
    assert isinstance(d, Brevolt)
    assert d.detect() is True
    assert d.date_columns_indices == [0] and d.get_date_columns_indices() is d.date_columns_indices
    assert d.get_date_columns().tolist() == X[:, [0]].tolist()
    assert [r.getMessage() for r in caplog.records] == [
        "DateDatasetDetector: Starting detection of columns with date values",
        "DateDatasetDetector: Ending detection of columns with date values"]


@pytest.mark.parametrize("column", [
    pytest.param(DATES[:-1] + ["soon"], id="one-non-date"),
    pytest.param(["01/02/2021", "13/02/2021"] + DATES[2:], id="mixed-formats"),
    pytest.param(["20210101", "20210102", "20210103", "20210104", "20210105", "20210106"], id="eight-digit-text"),
    pytest.param([None] * 6, id="all-missing"),
])
def test_columns_that_are_not_dates(column):
    d = DateDatasetDetector(table(column, NAMES))
    assert d.detect() is False and d.date_columns_indices == []
    assert d.get_date_columns().shape == (6, 0)


@pytest.mark.parametrize("X", [
    pytest.param(np.arange(12).reshape(6, 2), id="int"),
    pytest.param(np.arange(12.0).reshape(6, 2) * 1e17, id="float"),
    pytest.param(np.array(DATES)[:, None], id="fixed-width-text"),
])
def test_non_object_arrays_have_no_dates(X):
    assert DateDatasetDetector(X).detect() is False


@pytest.mark.parametrize("column", [
    pytest.param(np.array(DATES, dtype="M8[ns]"), id="datetime64"),
    pytest.param(np.array([dt.datetime.fromisoformat(s) for s in DATES] + [None], dtype=object)[:-1], id="datetime"),
    pytest.param(np.array(DATES[:5] + [None], dtype=object), id="with-missing"),
])
def test_other_date_columns(column):
    X = np.empty((6, 2), dtype=column.dtype)
    X[:, 1] = column
    X[:, 0] = column if column.dtype != object else NAMES
    d = DateDatasetDetector(X)
    assert d.detect() is True
    assert d.date_columns_indices == ([0, 1] if column.dtype != object else [1])


def test_one_dimensional_and_single_column_inputs():
    x = np.array(DATES, dtype=object)
    d = DateDatasetDetector(x)
    assert (d.column_headers_list, d.num_columns, d.num_rows) == ([0], 1, 6)
    assert d.detect() is True and d.date_columns_indices == [0]
    assert d.get_date_columns() is x
    assert DateDatasetDetector(np.array(NAMES, dtype=object)).get_date_columns() is None
    assert DateDatasetDetector(x[:, None]).detect() is True


def test_constructor_stores_given_objects():
    X = table(DATES, NAMES)
    headers, markers = ["when", "who"], ["n/a"]
    d = DateDatasetDetector(X, None, headers, markers)
    assert d.X is X and d.column_headers_list is headers and d.missing_values_reference_list is markers
    assert DateDatasetDetector(X).missing_values_reference_list is global_missing_values_reference_list
    assert DateDatasetDetector(X).column_headers_list == [0, 1]


def test_detect_twice_appends_again():
    d = DateDatasetDetector(table(DATES, NAMES, DATES))
    d.detect()
    assert d.detect() is True and d.date_columns_indices == [0, 2, 0, 2]


def test_type_inference_errors_pass_through():
    # Type inference refuses a column without rows; the detector does not hide it.
    with pytest.raises(IndexError):
        DateDatasetDetector(np.empty((0, 2), dtype=object)).detect()


def test_statistics_flag_is_consulted_after_the_format_test(monkeypatch):
    calls = []

    def whatis(x, markers, return_stats_flag):
        calls.append(return_stats_flag)
        return None, "char_str", {"datetime_column_flag": False}

    monkeypatch.setattr(yalmoth, "numpy_whatis", whatis)
    assert DateDatasetDetector(table(DATES, NAMES)).detect() is False
    assert calls == [True, True]
