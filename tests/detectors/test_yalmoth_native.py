"""DateDatasetDetector answers plain columns without the full type inference:
the positions it finds and the warnings pandas gives on the way must be those
of the two tests asked as written."""
import warnings

import numpy as np
import pandas as pd
import pytest
from checks import outcome, road_taken, swapped_at_each_collection

from kestrix_libs.detectors.date_time import yalmoth
from kestrix_libs.detectors.date_time.yalmoth import DateDatasetDetector


def as_written(X, markers=None):
    """The detector with the type inference wrapped, which turns the shortcuts off."""
    original = yalmoth.numpy_whatis
    yalmoth.numpy_whatis = lambda *a, **k: original(*a, **k)
    try:
        with road_taken(yalmoth, "known answer", taken=False):
            return run(X, markers)
    finally:
        yalmoth.numpy_whatis = original


def run(X, markers=None):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        d = DateDatasetDetector(X, missing_values_reference_list=markers)
        flag = d.detect()
    return flag, d.date_columns_indices, [(w.category, str(w.message)) for w in caught]


def col(values, n=120):
    return (list(values) * (n // len(values) + 1))[:n]


rng = np.random.default_rng(3)
ISO = list(pd.to_datetime(rng.integers(0, 2_000_000_000, 200), unit="s").strftime("%Y-%m-%d %H:%M:%S"))
COLUMNS = {
    "iso-seconds": ISO,
    "iso-days": [s[:10] for s in ISO],
    "iso-minutes-T": [s[:10] + "T" + s[11:16] for s in ISO],
    "iso-with-none": ISO[:50] + [None] + ISO[50:],
    "iso-with-marker": ISO[:50] + ["?"] + ISO[50:],
    "iso-with-empty": ISO[:50] + [""] + ISO[50:],
    "iso-mixed-shapes": ISO[:50] + [ISO[0][:10]] + ISO[50:],
    "iso-bad-day": ISO[:50] + ["2021-02-30 00:00:00"] + ISO[50:],
    "iso-zone": [s + "+02:00" for s in ISO],
    "names": [f"name{v}" for v in rng.integers(0, 500, 300)],
    "names-one-char": col(["a", "b", "7", "Z"]),
    "names-with-star": col(["abc", "*", "de"]),
    "slashed-dates": col(["01/05/2021", "02/17/2021", "03/30/2021", "12/01/2020"]),
    "slashed-and-words": col(["01/05/2021", "soon", "02/17/2021"]),
    "years-as-text": col(["2021", "2022", "1999"]),
    "decimals-as-text": col(["1.5", "2.25", "3.0"]),
    "ints-and-decimals": col(["2021", "2.5"]),
    "day-month-words": col(["5 Jan 2021", "7 Mar 2022", "9 Dec 2020"]),
    "floats": list(rng.normal(size=150)),
    "floats-with-nan": list(rng.normal(size=50)) + [np.nan, -0.0, np.inf, -np.inf] * 5,
    "all-nan": [np.nan] * 20,
    "ints": [int(v) for v in rng.integers(0, 100, 150)],
    "big-ints": [10**30, 1, 2],
    "ints-and-floats": [1, 2.5, -3, 1e20],
    "bools": [True, False, True],
    "numpy-floats": list(np.float64(rng.normal(size=20))),
    "timestamps": list(pd.to_datetime(ISO[:30])),
    "np-str": [np.str_(s) for s in ISO[:30]],
}


def frame(*names):
    n = max(len(COLUMNS[k]) for k in names)
    X = np.empty((n, len(names)), dtype=object)
    for j, k in enumerate(names):
        X[:, j] = col(COLUMNS[k], n)
    return X


@pytest.mark.parametrize("name", sorted(COLUMNS))
def test_each_kind_of_column_as_written(name):
    X = frame(name, "iso-seconds", "names")
    with road_taken(yalmoth, "known answer"):  # the ISO column at least
        got = run(X)
    assert got == as_written(X)
    one = X[:, 0].copy()
    assert run(one) == as_written(one)


def as_written_outcome(X):
    original = yalmoth.numpy_whatis
    yalmoth.numpy_whatis = lambda *a, **k: original(*a, **k)
    try:
        return outcome(run, X)
    finally:
        yalmoth.numpy_whatis = original


@pytest.mark.parametrize("texts", [
    ["name\u00e9", "caf\u00e9 5 Jan 2021", "x"],          # one byte a character past ASCII
    ["\u20ac5", "5 Jan 2021 \u20ac", "\U0001f600 7 Mar"],  # two and four
    ["name\ud800", "abc"],                                 # a lone surrogate: no UTF-8
    ["01/05/2021", "02/17/2021 \udfff"],
], ids=["latin", "wide", "surrogate", "dates-and-surrogate"])
def test_text_columns_past_ascii_as_written(texts):
    """pandas 3 makes a frame's texts its str dtype, which refuses a lone
    surrogate: the detector fails (or not) as the detector as written does."""
    X = frame("iso-seconds")
    X = np.column_stack([X, np.array(col(texts, len(X)), dtype=object)])
    with road_taken(yalmoth, "known answer"):
        got = outcome(run, X)
    assert got == as_written_outcome(X)


def test_many_columns_and_layouts():
    X = frame(*sorted(COLUMNS))
    assert run(X) == as_written(X)
    assert run(X[::-1]) == as_written(X[::-1])
    assert run(X[:, [3]]) == as_written(X[:, [3]])  # two-dimensional single column


@pytest.mark.parametrize("markers", [["?", "", "-"], ("2021-01-05 00:00:00",)])
def test_other_markers_are_asked_as_written(markers):
    X = frame("iso-seconds", "names", "floats")
    X[:, 0] = "2021-01-05 00:00:00"
    assert run(X, markers) == as_written(X, markers)


@pytest.mark.parametrize("new", ["01/05/2021", 7, 1.5, None], ids=["str", "int", "float", "None"])
def test_cell_swapped_at_each_collection(new):
    """The text tests read the cells again after pandas' parse ran: a cell
    replaced meanwhile gives the answer for the column as it was, as it
    became, or an ordinary error."""
    before = frame("slashed-dates", "names")
    after = before.copy()
    after[40, 0] = new
    answers = [outcome(run, before.copy())[0][:2], outcome(run, after)[0][:2]]
    for at, (got, error) in swapped_at_each_collection(run, before, (40, 0), new, samples=150):
        assert error is not None or got[:2] in answers, at
