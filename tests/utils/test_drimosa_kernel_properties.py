"""The native drimosa kernels against plain numpy/pandas renderings of their
algorithms, on small random arrays of every dtype family."""
import math
import os
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import drimosa_reference as ref
from checks import same
from kestrix_libs.utils import drimosa

if not hasattr(drimosa, "numpy_column_float2str"):
    # The string fallback of get_unique_values looks it up at call time.
    drimosa.numpy_column_float2str = ref.numpy_column_float2str

SETTINGS = settings(max_examples=int(os.environ.get("KX_EXAMPLES", 300)), deadline=None, suppress_health_check=[HealthCheck.too_slow])

NAN = np.nan
FLOATS = st.one_of(
    st.sampled_from([0.0, -0.0, 1.0, 2.0, 0.5, NAN, math.inf, -math.inf, 1e300, 2.0**53, 2.0**53 + 2]),
    st.floats(-4, 4).map(lambda v: round(v, 1)),
)
INTS = st.one_of(st.integers(-3, 3), st.sampled_from([2**53 + 1, -(2**62), 255, 256]))
TEXTS = st.sampled_from(["?", "", "-", "a", "b", "1", "1.0", "nan", "é", "a\x00"])
OBJECTS = st.one_of(
    FLOATS, INTS, st.booleans(), st.none(), TEXTS,
    st.sampled_from([np.float64(1.0), np.float64(NAN), np.int64(1), np.float32(0.5), np.float32(NAN), np.bool_(True),
                     np.str_("a"), b"a", 1 + 0j, np.datetime64("NaT")]),
)
MARKERS = st.one_of(
    st.sampled_from(["?", "", "-", NAN, None, 0, 1, 1.0, 2.0, 0.5, True, False, "a", "1", -0.0, 2**53 + 1,
                     np.float64(2.0), np.int64(1), np.float32(0.5), np.str_("a"), math.inf, b"a"]),
)


@st.composite
def columns(draw, min_size=0, max_size=8):
    family = draw(st.sampled_from(["f8", "f4", "f2", "i8", "i1", "u8", "b", "U", "S", "O"]))
    n = draw(st.integers(min_size, max_size))
    if family in ("f8", "f4", "f2"):
        values = draw(st.lists(FLOATS, min_size=n, max_size=n))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            a = np.array(values, dtype=family)
    elif family in ("i8", "i1", "u8"):
        lo, hi = {"i8": (-(2**62), 2**62), "i1": (-128, 127), "u8": (0, 2**64 - 1)}[family]
        values = draw(st.lists(INTS.filter(lambda v: lo <= v <= hi), min_size=n, max_size=n))
        a = np.array(values, dtype=family)
    elif family == "b":
        a = np.array(draw(st.lists(st.booleans(), min_size=n, max_size=n)), dtype=bool)
    elif family == "U":
        a = np.array(draw(st.lists(TEXTS, min_size=n, max_size=n)), dtype="U3")
    elif family == "S":
        a = np.array([t.encode() for t in draw(st.lists(TEXTS, min_size=n, max_size=n))], dtype="S4")
    else:
        a = np.empty(n, dtype=object)
        a[:] = draw(st.lists(OBJECTS, min_size=n, max_size=n))
    layout = draw(st.sampled_from(["plain", "swapped", "strided", "column"]))
    if layout == "swapped" and a.dtype.kind in "fiuU":
        a = a.astype(a.dtype.newbyteorder())
    elif layout == "strided":
        a = np.repeat(a, 2)[::2]
    elif layout == "column":
        a = a.reshape(-1, 1)
    return a


def outcome(fn, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return ("ok", fn(*args, **kwargs))
        except Exception as e:  # both sides must fail alike
            return ("error", type(e), str(e).splitlines()[0] if str(e) else "")


def assert_same(native, expected):
    assert native[0] == expected[0], (native, expected)
    if native[0] == "error":
        assert native[1:] == expected[1:]
    else:
        assert same(native[1], expected[1], exact=True), (native[1], expected[1])


reference_lists = st.one_of(
    st.lists(MARKERS, max_size=4),
    st.lists(MARKERS, max_size=4).map(tuple),
    st.lists(MARKERS, max_size=4).map(set),
)


@SETTINGS
@given(X=columns(), refs=reference_lists)
def test_numpy_isin_matches_reference(X, refs):
    before = X.copy()
    assert_same(outcome(drimosa.numpy_isin, X, refs), outcome(ref.numpy_isin, X, refs))
    assert same(X, before, exact=True)


@SETTINGS
@given(l=columns(), refs=st.lists(MARKERS, max_size=4).map(set))
def test_indicator_mask_matches_reference(l, refs):
    assert_same(outcome(drimosa.indicator_mask, refs, l), outcome(ref.indicator_mask, refs, l))


@SETTINGS
@given(X=columns(min_size=1), markers=st.one_of(st.lists(MARKERS, max_size=5), st.lists(MARKERS, max_size=5).map(tuple)),
       stop=st.booleans())
def test_numpy_compute_missing_indicator_matches_reference(X, markers, stop):
    got = outcome(drimosa.numpy_compute_missing_indicator, X, markers, stop_at_one_missing_value_flag=stop)
    want = outcome(ref.numpy_compute_missing_indicator, X, markers, stop)
    assert_same(got, want)
    if got[0] == "ok":
        # the found markers are the very objects of the list
        assert all(a is b for a, b in zip(got[1][2], want[1][2]))


@st.composite
def tables(draw):
    first = draw(columns(max_size=6))
    if first.ndim != 1:
        first = first.ravel()
    width = draw(st.integers(0, 3))
    if width == 0:
        return first
    cols = [first] + [draw(columns(min_size=len(first), max_size=len(first))).ravel()[: len(first)] for _ in range(width - 1)]
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return np.stack([c.astype(first.dtype) for c in cols], axis=1)
    except Exception:
        return first.reshape(-1, 1)


FILLS = st.sampled_from([0, 1.5, NAN, "F", None, True, -1, np.float64(2.5), 2**70])


@SETTINGS
@given(X=tables(), fill=FILLS, flat=st.lists(MARKERS, max_size=4), per_column=st.booleans(), invert=st.booleans())
def test_numpy_replace_values_matches_reference(X, fill, flat, per_column, invert):
    refs = [flat, flat[::-1]] if per_column else flat
    before = X.copy()
    got = outcome(drimosa.numpy_replace_values, X, fill, refs, invert)
    assert_same(got, outcome(ref.numpy_replace_values, X, fill, refs, invert))
    assert same(X, before, exact=True)
    if got[0] == "ok" and X.dtype == object and got[1] is not X:
        kept = [(x, y) for x, y in zip(X.ravel(), got[1].ravel()) if isinstance(x, str) and x == y]
        assert all(x is y for x, y in kept)  # unreplaced objects are the input's own


@SETTINGS
@given(y=columns(), exclusion=st.one_of(st.none(), st.lists(MARKERS, max_size=4)),
       flags=st.tuples(st.booleans(), st.booleans(), st.booleans()), fast=st.booleans())
def test_get_unique_values_matches_reference(y, exclusion, flags, fast):
    got = outcome(drimosa.get_unique_values, y.copy(), exclusion, *flags, fast)
    want = outcome(ref.get_unique_values, y.copy(), exclusion, *flags, fast)
    if want[0] == "error":
        assert got[:2] == want[:2]
    else:
        assert_same(got, want)


@SETTINGS
@given(X=tables(), missing=st.one_of(st.none(), st.lists(MARKERS, max_size=3)), reverse=st.booleans())
def test_constant_column_indices_match_reference(X, missing, reverse):
    got = outcome(drimosa.get_constant_column_indices_missingvalues, X.copy(), missing, reverse)
    want = outcome(ref.get_constant_column_indices_missingvalues, X.copy(), missing, reverse)
    if want[0] == "error":
        assert got[:2] == want[:2]
    else:
        assert_same(got, want)
