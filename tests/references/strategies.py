"""Hypothesis strategies shared by the drimosa kernel tests: small columns of
every dtype the kernels meet, marker lists, and a comparison that treats NaN
as equal to NaN and checks types of object entries."""

import numpy as np
from hypothesis import strategies as st

from checks import LAYOUTS, layout, same_value

MARKERS = ["?", "", "-", np.nan, float("nan"), None, 0, 1, "0", "nan", "1.5", 1.5, True, False, "a b"]

texts = st.text(alphabet=st.sampled_from("ab1.5 -?\t\n\x00\xa0\u2003\u0661e_"), max_size=6)
floats = st.floats(allow_nan=True, allow_infinity=True, width=64)

objects = st.one_of(
    texts,
    floats,
    st.none(),
    st.integers(-5, 5),
    st.booleans(),
    st.sampled_from(["?", "", "-", "nan", " 1 ", "1.5", "a b", "inf", "1e3", 3.0, 2.5]),
    st.builds(np.float64, floats),
    st.builds(np.str_, texts),
)


def c_contiguous(arr):
    """The same values in a plain C-ordered, native-order ndarray."""
    return np.array(arr, dtype=arr.dtype.newbyteorder("="), order="C")


def same_bits(got, want):
    """Equal shape, dtype (byte order aside) and bits, element for element."""
    if not (isinstance(got, np.ndarray) and isinstance(want, np.ndarray)):
        # Scalars: a Python float is a float64; numpy's float32 NaN is not a float, yet equal to itself here.
        if not (isinstance(got, (float, np.floating)) and isinstance(want, (float, np.floating))):
            return False
        got, want = np.asarray(got), np.asarray(want)
        return got.dtype == want.dtype and got.tobytes() == want.tobytes()
    got, want = (np.ascontiguousarray(x, dtype=x.dtype.newbyteorder("=")) for x in (got, want))
    if got.shape != want.shape or got.dtype != want.dtype:
        return False
    if got.dtype.kind == "O":
        return all(same_value(g, w) for g, w in zip(got.ravel().tolist(), want.ravel().tolist()))
    return got.tobytes() == want.tobytes()


@st.composite
def columns(draw, kinds="fibUSO", min_size=0, max_size=8):
    kind = draw(st.sampled_from(kinds))
    n = draw(st.integers(min_size, max_size))
    if kind == "f":
        with np.errstate(over="ignore"):
            arr = np.array(draw(st.lists(floats, min_size=n, max_size=n))).astype(draw(st.sampled_from(["f8", "f4"])))
    elif kind == "i":
        arr = np.array(draw(st.lists(st.integers(-3, 3), min_size=n, max_size=n)), dtype="i8")
    elif kind == "b":
        arr = np.array(draw(st.lists(st.booleans(), min_size=n, max_size=n)), dtype=bool)
    elif kind == "U":
        arr = np.array(draw(st.lists(texts, min_size=n, max_size=n)), dtype=str)
    elif kind == "S":
        arr = np.array([t.encode("ascii", "replace") for t in draw(st.lists(texts, min_size=n, max_size=n))], dtype=bytes)
    else:
        arr = np.empty(n, dtype=object)
        arr[:] = draw(st.lists(objects, min_size=n, max_size=n)) if n else []
    return layout(arr, draw(st.sampled_from(LAYOUTS)))


marker_lists = st.one_of(
    st.none(),
    st.lists(st.sampled_from(MARKERS), max_size=4),
    st.lists(st.sampled_from(MARKERS), max_size=4).map(tuple),
)


def assert_same_array(got, want):
    assert isinstance(got, np.ndarray)
    assert got.dtype == want.dtype and got.shape == want.shape
    if got.dtype.kind == "O":
        assert all(same_value(g, w) for g, w in zip(got.tolist(), want.tolist()))
    else:
        np.testing.assert_array_equal(got, want)


# --- cells of object columns as text kernels meet them -------------------------
# Equal texts come as shared objects (read_csv) and as distinct objects
# (astype(object), pandas string methods), beside str subclasses, numpy
# strings and the non-text values a text column holds.

class StrSub(str):
    pass


class Folded(str):
    """A str subclass equal to every str of the same lower-case text."""

    def __eq__(self, other):
        return isinstance(other, str) and self.lower() == other.lower()

    def __hash__(self):
        return hash(self.lower())


_cell_texts = st.text(alphabet=st.sampled_from("aAb\u00e9\u20ac\U0001f600"), min_size=2, max_size=3)
_SHARED_NAN = float("nan")
_cells = st.one_of(
    st.tuples(st.sampled_from(["fresh", "fresh", "shared", "np", "sub", "folded", "bytes"]), _cell_texts),
    st.sampled_from([None, _SHARED_NAN, "nan", 1, 1.0, True, "a", ""]).map(lambda v: ("value", v)),
    st.just(("fresh nan", None)),
)


def _make_cell(spec, shared):
    how, v = spec
    if how == "fresh":
        return "".join([v[0], v[1:]])  # a new object for every cell
    if how == "shared":
        return shared.setdefault(v, "".join([v[0], v[1:]]))
    if how == "np":
        return np.str_(v)
    if how == "sub":
        return StrSub(v)
    if how == "folded":
        return Folded(v)
    if how == "bytes":
        return v.encode("utf-8")
    if how == "fresh nan":
        return float("nan")
    return v


@st.composite
def text_cells(draw, min_size=0, max_size=30):
    """A one-dimensional object column (maybe strided or read backwards) of such cells."""
    specs = draw(st.lists(_cells, min_size=min_size, max_size=max_size))
    shared = {}
    arr = np.empty(len(specs), dtype=object)
    arr[:] = [_make_cell(s, shared) for s in specs]
    return layout(arr, draw(st.sampled_from([how for how in LAYOUTS if how != "big-endian"])))
