"""The one-pass masks of numeric columns give what the generic road gives
(the module's functions replaced by wrappers turn the fast road off) and
what the plain rendering gives."""
import contextlib
import itertools
import os
import sys

import numpy as np
import pandas as pd
import pytest

HERE = os.path.dirname(__file__)
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "references")]
import drimosa_reference as ref  # noqa: E402
from checks import layout, road_taken  # noqa: E402
from kestrix_libs.utils import drimosa  # noqa: E402

NAN = np.nan
VALUES = [1.0, NAN, -1.0, 0.0, -0.0, 2.5, 3.0, NAN, 1e300, -7.0, 2.0**60, 255.0]


def column(dtype, how):
    if np.dtype(dtype).kind == "f":
        with np.errstate(over="ignore"):
            base = np.array(VALUES, dtype=np.float64).astype(dtype)
    else:
        ints = [1, 0, -1, 3, 2, 7, -7, 255, 0, 1, 3, 100]
        base = np.array(ints, dtype=np.int64)
        if np.dtype(dtype).kind == "u":
            base = np.abs(base)
        base = base.astype(dtype)
    return layout(base, how)


@pytest.fixture
def generic(monkeypatch):
    """Run f with the fast road off: indicator_mask replaced by a wrapper."""
    real = drimosa.indicator_mask

    def run(f, *args, **kw):
        with monkeypatch.context() as m:
            m.setattr(drimosa, "indicator_mask", lambda s, l: real(s, l))
            return f(*args, **kw)
    return run


DTYPES = ["float64", "float32", ">f8", "<f4", "int64", ">i8", "int32", "int8", "uint8", "uint64", ">u2"]
REFS = [
    [NAN], [NAN, -1.0], [-1.0], [np.float64(-1.0)], [np.float64(NAN), 3], [0.0], [-0.0], [True], [False],
    [np.int64(3)], [np.uint8(255)], [2**53 + 1], [-(2**53) - 1], [2**53], [np.True_], [NAN, "?", -1], [None, -1], [None], ["?"], [np.str_("-1")],
    [], [2**60], [np.float32(2.5)], [NAN, 2.0**60], [1e300, 7], [NAN, np.float64(2.5)], ["?", NAN, 3.0],
]


@pytest.mark.parametrize("how", ["plain", "strided", "reversed"])
@pytest.mark.parametrize("dtype", DTYPES)
def test_isin_matches_generic_and_plain(dtype, how, generic):
    X = column(dtype, how)
    for refs in REFS:
        fast = drimosa.numpy_isin(X, list(refs))
        slow = generic(drimosa.numpy_isin, X, list(refs))
        plain = ref.numpy_isin(X, list(refs))
        assert isinstance(fast, np.ndarray) and fast.dtype == bool and fast.shape == X.shape, refs
        assert np.array_equal(fast, slow) and np.array_equal(fast, plain), (dtype, refs, fast, slow)
    with road_taken(drimosa, "fused isin"):
        fast = drimosa.numpy_isin(X, [NAN, -1.0, 3])
    assert np.array_equal(fast, generic(drimosa.numpy_isin, X, [NAN, -1.0, 3]))


@pytest.mark.parametrize("dtype", ["float64", ">f4", "float16", ">f2", "int64", "uint8"])
@pytest.mark.parametrize("stop", [False, True])
def test_missing_indicator_matches_generic(dtype, stop, generic):
    X = column(dtype, "strided")
    for markers in (list(drimosa.global_missing_values_reference_list), [3, NAN, "?", -1.0, None],
                    drimosa.global_missing_values_reference_list, ["?", ""], [np.float64(-0.0), 1]):
        with road_taken(drimosa, "fused indicator"):
            cum, masks, found = drimosa.numpy_compute_missing_indicator(X, markers,
                                                                         stop_at_one_missing_value_flag=stop)
        g_cum, g_masks, g_found = generic(drimosa.numpy_compute_missing_indicator, X, markers,
                                          stop_at_one_missing_value_flag=stop)
        assert np.array_equal(cum, g_cum) and cum.dtype == bool
        assert len(masks) == len(g_masks) and all(np.array_equal(a, b) for a, b in zip(masks, g_masks))
        assert [str(v) for v in found] == [str(v) for v in g_found]
        assert all(a is b for a, b in zip(found, [m for m in markers if any(m is v for v in found)]))
        if len(masks) == 1:
            assert cum is masks[0]


def test_replaced_numpy_isin_is_still_called():
    X = np.array([1.0, NAN])
    calls = []
    real = drimosa.numpy_isin
    mp = pytest.MonkeyPatch()
    mp.setattr(drimosa, "numpy_isin", lambda X, refs: calls.append(refs) or real(X, refs))
    try:
        drimosa.numpy_compute_missing_indicator(X, ["?", NAN])
    finally:
        mp.undo()
    assert [len(r) for r in calls] == [1, 1]


class Text(str):
    pass


OBJECT_CELLS = ["?", "".join(["?"]), "-", "", "é", "𝔘", "value", None, NAN, 0, 1.0, b"?", Text("?"), True, "-?"]
OBJECT_REFS = [["?"], ["?", "", "-"], ["?", NAN], ["é", 1], ["𝔘", None], [Text("-")], ["?", b"-", 0.0, True],
               [str(i) for i in range(12)], [NAN]]


@pytest.mark.parametrize("step", [1, 2, -1])
def test_object_masks_match_plain(step):
    X = np.empty(len(OBJECT_CELLS), dtype=object)
    X[:] = OBJECT_CELLS
    X = X[::step]
    for refs in OBJECT_REFS:
        assert np.array_equal(drimosa.numpy_isin(X, list(refs)), ref.numpy_isin(X, list(refs))), refs
        assert np.array_equal(drimosa.indicator_mask(set(refs), X), ref.indicator_mask(set(refs), X)), refs


# Property tests: the one-pass roads against the generic road on the inputs
# they claim (every numeric kind, NaN, -0.0, byte order, strides, lengths on
# both sides of the eight-element blocks), for masks, indicators and thornel.
from hypothesis import given, settings, strategies as st  # noqa: E402

PROPERTY_DTYPES = ["f8", "f4", "f2", ">f8", ">f4", ">f2", "i8", "i4", ">i4", "i2", "i1", "u8", "u4", "u1", "bool"]
PROPERTY_VALUES = [0.0, -0.0, 1.0, -1.0, NAN, 2.5, 255.0, 3.0, 2.0**40, float("inf")]
PROPERTY_MARKERS = [NAN, np.float64(NAN), None, -1.0, np.float64(-1.0), -0.0, 0, 1, True, np.False_, np.int64(3),
                    np.uint8(255), np.float32(2.5), 2.5, 2**40, 2**63, "?", "", np.str_("-"), float("inf")]


@st.composite
def numeric_columns(draw):
    dtype = np.dtype(draw(st.sampled_from(PROPERTY_DTYPES)))
    values = draw(st.lists(st.sampled_from(PROPERTY_VALUES), min_size=1, max_size=40))
    with np.errstate(invalid="ignore", over="ignore"):
        base = np.array(values)
        if dtype.kind in "iub":
            base = np.nan_to_num(base, posinf=7)
        arr = base.astype(dtype)
    return layout(arr, draw(st.sampled_from(["plain", "strided", "reversed", "unaligned"])))


marker_lists_numeric = st.lists(st.sampled_from(PROPERTY_MARKERS), max_size=6)


def same_indicator(a, b):
    assert np.array_equal(a[0], b[0]) and a[0].dtype == b[0].dtype == bool and a[0].shape == b[0].shape
    assert len(a[1]) == len(b[1])
    for x, y in zip(a[1], b[1]):
        assert type(x) is type(y) and np.array_equal(x, y)
    assert len(a[2]) == len(b[2]) and all(x is y for x, y in zip(a[2], b[2]))
    if len(a[1]) == 1 and isinstance(a[1][0], np.ndarray):
        assert (a[0] is a[1][0]) == (b[0] is b[1][0])


@settings(max_examples=300, deadline=None)
@given(numeric_columns(), marker_lists_numeric, st.booleans(), st.booleans())
def test_fast_roads_match_generic(X, markers, stop, as_tuple):
    real_mask = drimosa.indicator_mask

    def slow(f, *args, **kw):
        mp = pytest.MonkeyPatch()
        mp.setattr(drimosa, "indicator_mask", lambda s, l: real_mask(s, l))
        try:
            return f(*args, **kw)
        finally:
            mp.undo()

    before = X.copy()
    assert np.array_equal(drimosa.numpy_isin(X, list(markers)), slow(drimosa.numpy_isin, X, list(markers)))
    ms = tuple(markers) if as_tuple else list(markers)
    same_indicator(drimosa.numpy_compute_missing_indicator(X, ms, stop_at_one_missing_value_flag=stop),
                   slow(drimosa.numpy_compute_missing_indicator, X, ms, stop_at_one_missing_value_flag=stop))
    if X.dtype == bool:
        got, want = drimosa.numpy_thornel(X, list(markers)), slow(drimosa.numpy_thornel, X, list(markers))
        assert got.dtype == want.dtype and np.array_equal(got, want, equal_nan=True)
    assert np.array_equal(X, before, equal_nan=X.dtype.kind == "f")


@pytest.mark.parametrize("n", [1, 7, 8, 9, 1000, 1003])
def test_long_columns_and_many_markers(n, generic):
    X = np.resize(np.array([1.0, NAN, -1.0, 0.0, -0.0, 3.0, 2.5]), n)
    markers = [NAN, -1.0, 0, 3, 2.5, "?"]  # five tests: more than one pass holds
    for stop in (False, True):
        same_indicator(drimosa.numpy_compute_missing_indicator(X, markers, stop_at_one_missing_value_flag=stop),
                       generic(drimosa.numpy_compute_missing_indicator, X, markers,
                               stop_at_one_missing_value_flag=stop))
    for refs in (markers, markers[:4], [NAN, 3.0]):
        assert np.array_equal(drimosa.numpy_isin(X, refs), generic(drimosa.numpy_isin, X, refs))
    s = pd.Series(X, index=np.arange(n)[::-1] * 10)
    same_indicator(drimosa.numpy_compute_missing_indicator(s, markers), generic(drimosa.numpy_compute_missing_indicator, s, markers))


@pytest.mark.parametrize("step", [1, -2])
def test_object_isin_without_null_markers_matches_generic(step, generic):
    X = np.empty(len(OBJECT_CELLS), dtype=object)
    X[:] = OBJECT_CELLS
    X = X[::step]
    for refs in (["?"], ["?", "", "-"], ["é", 1], [0.0, b"?", 2**70], ["?", 1.5, True], [Text("-")]):
        assert np.array_equal(drimosa.numpy_isin(X, list(refs)), generic(drimosa.numpy_isin, X, list(refs))), refs
    with road_taken(drimosa, "object isin"):
        drimosa.numpy_isin(X, ["?", ""])
    bad = np.array([[1], "?"], dtype=object)
    with pytest.raises(TypeError) as fast:
        drimosa.numpy_isin(bad, ["?"])
    with pytest.raises(TypeError) as slow:
        generic(drimosa.numpy_isin, bad, ["?"])
    assert str(fast.value) == str(slow.value)


# Wide kernels: 64 elements a step after the first 64-byte boundary, the rest
# element by element. Columns long enough for several steps, started off the
# boundary, with hits on both sides of each step edge.
WIDE_DTYPES = ["f8", "f4", "i8", "u8", "i4", "u4", "i2", "u2", "i1", "u1", "bool"]


def edge_column(dtype, n, shift):
    values = np.resize(np.array([2.0, 3.0, 5.0, 7.0]), n + shift)
    for i in (0, 1, 62, 63, 64, 65, 127, 128, n + shift - 1):
        if i < n + shift:
            values[i] = -1.0 if i % 2 else 0.0
    if np.dtype(dtype).kind == "f":
        values[5::17] = NAN
    with np.errstate(invalid="ignore"):
        base = values.astype(dtype) if np.dtype(dtype).kind != "u" else np.abs(values).astype(dtype)
    return base[shift:]  # a start that is not on the 64-byte boundary


@pytest.mark.parametrize("dtype", WIDE_DTYPES)
@pytest.mark.parametrize("n, shift", [(64, 0), (65, 1), (200, 3), (1031, 5)])
def test_wide_kernels_match_generic(dtype, n, shift, generic):
    X = edge_column(dtype, n, shift)
    for refs in ([NAN], [-1.0], [0], [NAN, -1.0], [True], [NAN, 0, -1, 3], [2**60]):
        assert np.array_equal(drimosa.numpy_isin(X, list(refs)), generic(drimosa.numpy_isin, X, list(refs))), refs
    for markers in ([NAN, -1.0, 0, "?"], drimosa.global_missing_values_reference_list):
        for stop in (False, True):
            same_indicator(drimosa.numpy_compute_missing_indicator(X, markers, stop_at_one_missing_value_flag=stop),
                           generic(drimosa.numpy_compute_missing_indicator, X, markers,
                                   stop_at_one_missing_value_flag=stop))


def test_nothing_found_lists_one_shared_false():
    import sys

    X = np.arange(100_000)
    # a first call may keep np.False_ in a cache of its own for good
    drimosa.numpy_compute_missing_indicator(X[:10], drimosa.global_missing_values_reference_list)
    before = sys.getrefcount(np.False_)
    # What the same list built in Python holds: a reference per cell, or none where
    # np.False_ is immortal (numpy 2.5 on Python 3.13), whose count nothing may move.
    plain = [np.False_] * len(X)
    per_list = sys.getrefcount(np.False_) - before
    del plain
    cum, cells, found = drimosa.numpy_compute_missing_indicator(X, drimosa.global_missing_values_reference_list)
    held = sys.getrefcount(np.False_) - before
    del cum
    cells.append(1)  # a list like any other
    del cells
    released = sys.getrefcount(np.False_) - before
    assert (held, released) == (per_list, 0)
    assert per_list in (0, len(X))
    cum, cells, found = drimosa.numpy_compute_missing_indicator(X[:1000], [NAN, "?"])
    assert cum.dtype == bool and cum.shape == (1000,) and not cum.any() and found == []
    assert type(cells) is list and len(cells) == 1000 and all(c is np.False_ for c in cells)


def flags_of(a):
    return a.flags.c_contiguous, a.flags.f_contiguous, a.flags.writeable, a.flags.owndata


def thornel_layouts():
    rng = np.random.default_rng(5)
    flat = rng.random(300) > 0.5
    odd = np.zeros(301, dtype=np.uint8)[1:]
    odd[:] = rng.integers(0, 4, 300)  # bytes 2 and 3 read as true
    return {
        "1-D": flat, "strided": flat[::3], "reversed": flat[::-1], "odd bytes": odd.view(bool),
        "C 2-D": flat.reshape(30, 10), "F 2-D": np.asfortranarray(flat.reshape(30, 10)),
        "3-D": flat.reshape(5, 6, 10), "column": flat.reshape(300, 1), "0-d": np.array(True),
        "empty": flat[:0], "empty 2-D": flat[:0].reshape(0, 3), "2-D slice": flat.reshape(30, 10)[:, ::2],
    }


@pytest.mark.parametrize("name", list(thornel_layouts()))
@pytest.mark.parametrize("markers", [None, list(drimosa.global_missing_values_reference_list), [0], [True],
                                     [NAN, 1], [np.False_, "?"], [None, 0], [2], (0,)])
def test_thornel_matches_generic(name, markers, generic):
    X = thornel_layouts()[name]
    before = X.copy()
    try:
        want = generic(drimosa.numpy_thornel, X, markers) if markers is not None else X.astype(float)
    except Exception as e:  # numpy_isin's own error on this shape: the fast road must raise it too
        with pytest.raises(type(e)):
            drimosa.numpy_thornel(X, markers)
        return
    plain = name == "1-D" and markers == [0]
    with road_taken(drimosa, "fused thornel") if plain else contextlib.nullcontext():
        got = drimosa.numpy_thornel(X, markers)
    assert got.dtype == np.float64 and got.shape == X.shape and type(got) is np.ndarray
    assert np.array_equal(got, want, equal_nan=True)
    assert flags_of(got) == flags_of(X.astype(float))
    assert np.array_equal(X, before) and got is not X


class NullSpy:
    """pandas as drimosa sees it, counting isnull calls: the generic road of
    the indicator asks pandas for the nulls, the one-pass road never does."""

    def __init__(self):
        self.calls = 0

    def __getattr__(self, name):
        return getattr(pd, name)

    def isnull(self, *args, **kw):
        self.calls += 1
        return pd.isnull(*args, **kw)


def indicator_layouts(dtype, n):
    rng = np.random.default_rng(n)
    with np.errstate(invalid="ignore", over="ignore"):
        values = rng.choice(np.array([0.0, -0.0, 1.0, -1.0, NAN, 2.5, 65504.0, float("inf")]), size=(n, 8))
        if np.dtype(dtype).kind in "iub":
            values = np.nan_to_num(values, posinf=7)
        wide = values.astype(dtype)
    flat = wide.ravel()
    # Element strides of 2, 4 and 8 (read by whole vectors), 3, 5 and negative
    # (copied in blocks); the "to the end" ones end at the buffer's last element,
    # which a vector read reaching past it would overrun (seen under ASan).
    return {"plain": wide[:, 0].copy(), "column of C rows": wide[:, 1], "every other": flat[: 2 * n][::2],
            "every fourth": flat[3: 4 * n: 4], "every third": flat[: 3 * n: 3], "every fifth": flat[1: 5 * n: 5],
            "every other to the end": flat[-(2 * n - 1)::2], "every fourth to the end": flat[-(4 * n - 3)::4],
            "reversed": wide[::-1, 2], "unaligned": layout(wide[:, 0].copy(), "unaligned"),
            "every other column": wide[:, ::2][:, 1]}


# At most four tests each (what one pass holds).
MARKER_SETS = [drimosa.global_missing_values_reference_list, [NAN, -1.0, "?", 0], [65504.0, float("inf"), -0.0]]


# Lengths below, at and across the 1024-element blocks of the strided road.
@pytest.mark.parametrize("dtype", ["f8", "f4", "f2", ">f2", "i8", "u1", "bool"])
@pytest.mark.parametrize("n", [5, 64, 65, 129, 1024, 2100])
def test_indicator_one_pass_on_every_layout(dtype, n, generic, monkeypatch):
    cases = itertools.product(indicator_layouts(dtype, n).items(), MARKER_SETS, (False, True))
    for (name, X), markers, stop in cases:
        spy = NullSpy()
        monkeypatch.setattr(drimosa, "pd", spy)
        half, contiguous = X.dtype.kind == "f" and X.itemsize == 2, X.strides[0] == X.itemsize
        with road_taken(drimosa, "indicator float16", half), road_taken(drimosa, "indicator strided",
                                                                        not half and not contiguous):
            fast = drimosa.numpy_compute_missing_indicator(X, markers, stop_at_one_missing_value_flag=stop)
        assert spy.calls == 0, (name, markers, "the one-pass road did not run")
        slow = generic(drimosa.numpy_compute_missing_indicator, X, markers, stop_at_one_missing_value_flag=stop)
        assert spy.calls > 0, name
        monkeypatch.setattr(drimosa, "pd", pd)
        same_indicator(fast, slow)


# Quiet and signalling NaNs of both signs and with payloads, infinities, zeros,
# the largest finite value and plain numbers, as bits.
FLOAT_BITS = {
    "f8": [0x7FF8000000000000, 0xFFF8000000000000, 0x7FF0000000000001, 0xFFF0000000000001, 0x7FF8DEADBEEF0001,
           0x7FF0000000000000, 0xFFF0000000000000, 0, 1 << 63, 0x7FEFFFFFFFFFFFFF, 0xBFF0000000000000,
           0x40EFFC0000000000, 0x3FF0000000000000, 0x4004000000000000],
    "f4": [0x7FC00000, 0xFFC00000, 0x7F800001, 0xFF800001, 0x7FC0BEEF, 0x7F800000, 0xFF800000, 0, 1 << 31,
           0x7F7FFFFF, 0xBF800000, 0x477FE000, 0x3F800000, 0x40200000],
}


# Every 2nd, 4th and 8th float read by whole cache lines: every start within a
# line, lengths around the 64-element steps, and each view's last element the
# last of its buffer, so a read past it leaves the allocation.
@pytest.mark.parametrize("dtype", ["f8", "f4"])
@pytest.mark.parametrize("step", [2, 4, 8])
@pytest.mark.parametrize("n", [64, 65, 79, 130, 1031])
def test_indicator_by_whole_lines(dtype, step, n, generic):
    rng = np.random.default_rng(n * step)
    item = np.dtype(dtype).itemsize
    for start in range(64 // item):
        buf = np.empty(start + step * (n - 1) + 1, dtype)
        buf.view(f"u{item}")[:] = rng.choice(np.array(FLOAT_BITS[dtype], dtype=f"u{item}"), buf.size)
        X = buf[start::step]
        assert X.shape == (n,) and X.strides == (step * item,)
        for markers, stop in itertools.product(MARKER_SETS, (False, True)):
            with road_taken(drimosa, "indicator strided lines", drimosa._simd_level() == "avx512"):
                fast = drimosa.numpy_compute_missing_indicator(X, markers, stop_at_one_missing_value_flag=stop)
            slow = generic(drimosa.numpy_compute_missing_indicator, X, markers, stop_at_one_missing_value_flag=stop)
            same_indicator(fast, slow)


# Every third, fifth and sixth float (and third double) by whole vectors and
# blends, any other stride element by element into vectors (with AVX2):
# lengths around the 32-element steps, backwards too, and the view's last
# element the last of its buffer, so a read past it leaves the allocation.
@pytest.mark.parametrize("dtype", ["f8", "f4"])
@pytest.mark.parametrize("step", [3, 5, 6, -3, 16])
@pytest.mark.parametrize("n", [64, 95, 97, 1031])
def test_indicator_element_by_element(dtype, step, n, generic):
    rng = np.random.default_rng(n * abs(step))
    item = np.dtype(dtype).itemsize
    buf = np.empty(abs(step) * (n - 1) + 1, dtype)
    buf.view(f"u{item}")[:] = rng.choice(np.array(FLOAT_BITS[dtype], dtype=f"u{item}"), buf.size)
    X = buf[::step]
    assert X.shape == (n,)
    for markers, stop in itertools.product(MARKER_SETS, (False, True)):
        by_elements = step not in (3, 5, 6) or (dtype == "f8" and step != 3)
        with road_taken(drimosa, "indicator strided elements", drimosa._simd_level() != "scalar" and by_elements):
            fast = drimosa.numpy_compute_missing_indicator(X, markers, stop_at_one_missing_value_flag=stop)
        slow = generic(drimosa.numpy_compute_missing_indicator, X, markers, stop_at_one_missing_value_flag=stop)
        same_indicator(fast, slow)


# A column of a matrix beyond the caches (over 16 MB), read element by element
# with each step's lines asked for ahead: NaN cells at its start, around its
# pages and at its end, which is its buffer's last element.
@pytest.mark.parametrize("dtype, width", [("f8", 5), ("f8", 7), ("f4", 7)])
def test_indicator_of_a_column_beyond_the_caches(dtype, width):
    n = (17 << 20) // (width * np.dtype(dtype).itemsize) + 33
    X = np.zeros((n, width), dtype)[:, width - 1]
    nans = [0, 1, n - 1, n - 2, n // 2] + [p * 4096 // X.strides[0] + d for p in (1, 7, 1000) for d in (-1, 0, 1)]
    X[nans] = np.nan
    with road_taken(drimosa, "indicator strided elements", drimosa._simd_level() != "scalar"):
        got = drimosa.numpy_compute_missing_indicator(X, [np.nan])
    same_indicator(got, ref.numpy_compute_missing_indicator(X, [np.nan]))
    assert np.flatnonzero(got[0]).tolist() == sorted(set(nans))
