"""The date kernel's generic road: the same call with pandas' parser wrapped,
which turns every native reading off; and the check that a call gives the
generic road's result (or error) and whether it took the native road."""
import contextlib
import sys

import pandas as pd

from checks import outcome, releases, road_taken, same
from kestrix_libs.transformers.date_time import crispel
from kestrix_libs.transformers.date_time.crispel import apply_date_aggregations

# pandas 3 parses mixed UTC offsets and zones otherwise than pandas 2.2.
PANDAS3 = releases()["pandas_3"]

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


def _frames(fn):
    seen = set()
    previous = sys.getprofile()
    sys.setprofile(lambda frame, event, arg: seen.add(frame.f_code.co_qualname) if event == "call" else None)
    try:
        fn()
    finally:
        sys.setprofile(previous)
    return seen


def parses(fn):
    """Whether fn() reaches pandas' parser (the native road does not)."""
    return "to_datetime" in _frames(fn)


def check_same(args, native=True):
    """The call gives exactly the generic road's result or error; `native`:
    it gives a result on the native road, without pandas' parser (False:
    through it; None: either)."""
    want = outcome(generic, *args)
    with road_taken(crispel, "native plan") if native else contextlib.nullcontext():
        got = outcome(apply_date_aggregations, *args)
    assert same(got, want, exact=True), (got, want)
    assert not (native and want[1]), want  # an error would leave nothing to compare
    if native is not None and want[1] is None:
        assert parses(lambda: apply_date_aggregations(*args)) is not native
