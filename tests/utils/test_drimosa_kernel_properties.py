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
from checks import layout, outcome, same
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
    how = draw(st.sampled_from(["plain", "big-endian", "strided", "column"]))
    return a.reshape(-1, 1) if how == "column" else layout(a, how)


def quietly(fn, *args, **kwargs):
    """The outcome of the call (see checks.outcome), its warnings ignored."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return outcome(fn, *args, **kwargs)


def first_line(error):
    return error and (error[0], error[1].splitlines()[0] if error[1] else "")


def assert_same(native, expected):
    """Both roads fail alike (type and first line of the message), or give
    the same result."""
    assert first_line(native[1]) == first_line(expected[1]), (native, expected)
    if expected[1] is None:
        assert same(native[0], expected[0], exact=True), (native[0], expected[0])


reference_lists = st.one_of(
    st.lists(MARKERS, max_size=4),
    st.lists(MARKERS, max_size=4).map(tuple),
    st.lists(MARKERS, max_size=4).map(set),
)


@SETTINGS
@given(X=columns(), refs=reference_lists)
def test_numpy_isin_matches_reference(X, refs):
    before = X.copy()
    assert_same(quietly(drimosa.numpy_isin, X, refs), quietly(ref.numpy_isin, X, refs))
    assert same(X, before, exact=True)


@SETTINGS
@given(l=columns(), refs=st.lists(MARKERS, max_size=4).map(set))
def test_indicator_mask_matches_reference(l, refs):
    assert_same(quietly(drimosa.indicator_mask, refs, l), quietly(ref.indicator_mask, refs, l))


@SETTINGS
@given(X=columns(min_size=1), markers=st.one_of(st.lists(MARKERS, max_size=5), st.lists(MARKERS, max_size=5).map(tuple)),
       stop=st.booleans())
def test_numpy_compute_missing_indicator_matches_reference(X, markers, stop):
    got = quietly(drimosa.numpy_compute_missing_indicator, X, markers, stop_at_one_missing_value_flag=stop)
    want = quietly(ref.numpy_compute_missing_indicator, X, markers, stop)
    assert_same(got, want)
    if got[1] is None:
        # the found markers are the very objects of the list
        assert all(a is b for a, b in zip(got[0][2], want[0][2]))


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
    got = quietly(drimosa.numpy_replace_values, X, fill, refs, invert)
    assert_same(got, quietly(ref.numpy_replace_values, X, fill, refs, invert))
    assert same(X, before, exact=True)
    if got[1] is None and X.dtype == object and got[0] is not X:
        kept = [(x, y) for x, y in zip(X.ravel(), got[0].ravel()) if isinstance(x, str) and x == y]
        assert all(x is y for x, y in kept)  # unreplaced objects are the input's own


@SETTINGS
@given(y=columns(), exclusion=st.one_of(st.none(), st.lists(MARKERS, max_size=4)),
       flags=st.tuples(st.booleans(), st.booleans(), st.booleans()), fast=st.booleans())
def test_get_unique_values_matches_reference(y, exclusion, flags, fast):
    got = quietly(drimosa.get_unique_values, y.copy(), exclusion, *flags, fast)
    want = quietly(ref.get_unique_values, y.copy(), exclusion, *flags, fast)
    if want[1] is not None:
        assert got[1] is not None and got[1][0] is want[1][0], (got, want)
    else:
        assert_same(got, want)


@SETTINGS
@given(X=tables(), missing=st.one_of(st.none(), st.lists(MARKERS, max_size=3)), reverse=st.booleans())
def test_constant_column_indices_match_reference(X, missing, reverse):
    got = quietly(drimosa.get_constant_column_indices_missingvalues, X.copy(), missing, reverse)
    want = quietly(ref.get_constant_column_indices_missingvalues, X.copy(), missing, reverse)
    if want[1] is not None:
        assert got[1] is not None and got[1][0] is want[1][0], (got, want)
    else:
        assert_same(got, want)
