"""apply_date_aggregations reads zoned Timestamps natively while pandas and
the zones' own methods run: a cell of X replaced meanwhile (by a collection's
callback or another thread) gives the answer for X as it was, as it became,
or an ordinary error; never a crash, never a mix of the two."""
import sys
import threading
import warnings
import zoneinfo

import numpy as np
import pandas as pd
import pytest
import pytz
from checks import outcome, road_taken, same, swapped_at_each_collection
from dates_reference import ALL14, generic
from kestrix_libs.transformers.date_time import crispel
from kestrix_libs.transformers.date_time.crispel import apply_date_aggregations

NINE = ALL14[5:]
# A zone's name means pytz's zone to pandas 2.2 and zoneinfo's to pandas 3:
# the zones themselves, so each case reads the same cells on both.
ZONES = {"pytz": pytz.timezone("Europe/Paris"), "zoneinfo": zoneinfo.ZoneInfo("Europe/Paris")}
# What a caller's code may put in a cell: none of them is a Timestamp.
REPLACEMENTS = {"str": "2021-07-05", "float": 1.5, "int": 7, "None": None}
ROWS, SWAPPED = 40, 33  # a late row: read after the zones were asked


def frame(zone):
    # Hours around both changes of the clock, and a few missing cells.
    instants = pd.date_range("2021-03-28 00:00", periods=ROWS // 2, freq="29min", tz="UTC").append(
        pd.date_range("2021-10-30 23:30", periods=ROWS // 2, freq="29min", tz="UTC"))
    cells = list(instants.tz_convert(zone))
    cells[3], cells[12] = None, pd.NaT
    X = np.empty((ROWS, 3), dtype=object)
    X[:, 0], X[:, 1], X[:, 2] = cells, np.arange(ROWS), cells[::-1]
    return X


def quiet(X, delete):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return apply_date_aggregations(X, [0, 2], NINE, delete)


def call(X, delete):
    return outcome(quiet, X, delete)


def answers(before, new, delete):
    after = before.copy()
    after[SWAPPED, 2] = new
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return [outcome(generic, X, [0, 2], NINE, delete) for X in (before.copy(), after)]


def sound(got, expected):
    # outcome() lets only ordinary errors through as an outcome
    return got[1] is not None or any(a[1] is None and same(got, a, exact=True) for a in expected)


@pytest.mark.parametrize("new", REPLACEMENTS.values(), ids=REPLACEMENTS.keys())
@pytest.mark.parametrize("zone", ZONES.values(), ids=ZONES.keys())
@pytest.mark.parametrize("delete", [False, True])
def test_cell_swapped_at_each_collection(zone, new, delete):
    before = frame(zone)
    expected = answers(before, new, delete)
    with road_taken(crispel, "zoned timestamps"), \
            road_taken(crispel, "pytz wall clock", isinstance(zone, pytz.BaseTzInfo)):
        assert same(call(before.copy(), delete), expected[0], exact=True)
    # zoneinfo cells are read with few collections, pandas' parse of pytz ones with hundreds
    for at, got in swapped_at_each_collection(lambda X: quiet(X, delete), before, (SWAPPED, 2), new):
        assert sound(got, expected), at


@pytest.mark.parametrize("zone", ZONES.values(), ids=ZONES.keys())
def test_cell_flipped_by_another_thread(zone):
    X = frame(zone)
    kept = X[SWAPPED, 2]
    # None: a missing cell keeps every call on the native road, which then
    # reads whichever of the two it took
    expected = answers(X, None, True)
    stop = threading.Event()

    def flip():
        while not stop.is_set():
            for value in (None, kept):
                X[SWAPPED, 2] = value

    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    flipper = threading.Thread(target=flip)
    flipper.start()
    try:
        with road_taken(crispel, "zoned timestamps"):
            for _ in range(150):
                assert sound(call(X, True), expected)
    finally:
        stop.set()
        flipper.join()
        sys.setswitchinterval(switch)
