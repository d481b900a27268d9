"""apply_date_aggregations computes ISO-shaped text columns natively: the
result must be exactly what the extractors give, value types included, and
anything else must reach the extractors."""
import logging

import numpy as np
import pandas as pd
import pytest

from kestrix_libs.onnx_converters import splenvar
from dates_reference import ALL14, generic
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
    got = splenvar.op_apply_date_aggregations(D, np.array(options, dtype=object), **kw)
    want = generic(D, [0, 1], list(options), True, None, True, float32)[0].astype(np.float64)
    assert got.dtype == np.float64 and np.array_equal(got, want)


def test_kernel_with_an_invalid_option_still_warns(caplog):
    D = frame("%Y-%m-%d", rows=5)[:, [0, 2]]
    with caplog.at_level(logging.WARNING, logger="kestrix_libs"):
        got = splenvar.op_apply_date_aggregations(D, np.array(["Yr", "Year"], dtype=object))
    assert [r.getMessage() for r in caplog.records] == ["\nYr: Invalid aggregation"]
    assert got.tolist() == generic(D, [0, 1], ["Year"])[0].astype(float).tolist()
