"""The date kernel's generic road: the same call with pandas' parser wrapped,
which turns every native reading off; and the check that a call gives the
generic road's result (or error) and whether it took the native road."""
import sys

import pandas as pd

from checks import same
from kestrix_libs.transformers.date_time.crispel import apply_date_aggregations

ALL14 = ["Datetime", "DateToFloatTimestamp", "DateToTimestamp", "Timestamp", "FloatTimestamp", "Year", "Month",
         "Week", "DayOfYear", "DayOfMonth", "DayOfWeek", "Hour", "Minute", "Second"]


def generic(*args, **kwargs):
    """apply_date_aggregations through the extractors."""
    original = pd.to_datetime
    pd.to_datetime = lambda x: original(x)
    try:
        return apply_date_aggregations(*args, **kwargs)
    finally:
        pd.to_datetime = original


def parses(fn):
    """Whether fn() reaches pandas' parser (the native road does not)."""
    seen = []
    previous = sys.getprofile()
    sys.setprofile(lambda frame, event, arg: seen.append(frame.f_code.co_name) if event == "call" else None)
    try:
        fn()
    finally:
        sys.setprofile(previous)
    return "to_datetime" in seen


def outcome(fn):
    try:
        return fn()
    except Exception as e:  # noqa: BLE001 - the error must be the same
        return type(e), str(e)


def check_same(args, native=True):
    """The call gives exactly the generic road's result or error; `native`:
    it gives a result without pandas' parser (False: through it; None:
    either)."""
    want = outcome(lambda: generic(*args))
    got = outcome(lambda: apply_date_aggregations(*args))
    assert same(got, want, exact=True), (got, want)
    assert not (native and isinstance(want[0], type)), want  # an error would leave nothing to compare
    if native is not None and not isinstance(want[0], type):
        assert parses(lambda: apply_date_aggregations(*args)) is not native
