"""Plain float64/int64 arrays take the native table and lookup; a frame of the
same data takes pandas' group-by and label lookup. Both must give the same
series, bit for bit (signed zeros, NaN, key spelling, dtypes, names)."""
import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from checks import layout, road_taken

from kestrix_libs.ormisk.transforms import quanteth as q

FITTED = [q.Frequency, q.GroupByMean, q.GroupByStd, q.GroupByMedian]
TABLE = {cls: "aggs" for cls in FITTED + [q.GroupByMin, q.GroupByMax]}
TABLE[q.Frequency] = "hsh_"

# Whole keys in a short span go through a direct index, the rest through a hash.
KEY_POOLS = {
    "small whole": [0.0, -0.0, 1.0, 2.0, 7.0, -3.0, np.nan],
    "fractions": [0.5, -0.0, 0.0, 1e-300, -2.25, np.inf, -np.inf, np.nan],
    "wide": [0.0, 1e15, -1e15, 2.0**53, 2.0**60, -(2.0**52), np.nan],
}
VALUES = [0.0, -0.0, 1.0, -1.0, 2.5, 1e308, -1e308, 1e-308, np.inf, -np.inf, np.nan, 3.0, 0.1]


def assert_bits_equal(got, want):
    assert type(got) is type(want)
    pd.testing.assert_series_equal(got, want, check_exact=True, check_index_type=True)
    for g, w in ((got.to_numpy(), want.to_numpy()), (got.index.to_numpy(), want.index.to_numpy())):
        assert g.dtype == w.dtype
        if g.dtype.kind == "f":
            np.testing.assert_array_equal(np.isnan(g), np.isnan(w))
            np.testing.assert_array_equal(np.signbit(g), np.signbit(w))


@st.composite
def inputs(draw):
    pool = KEY_POOLS[draw(st.sampled_from(sorted(KEY_POOLS)))]
    n = draw(st.integers(1, 40))
    keys = draw(st.lists(st.sampled_from(pool), min_size=n, max_size=n))
    values = draw(st.lists(st.sampled_from(VALUES), min_size=n, max_size=n))
    X = np.column_stack([keys, values, np.ones(n)])
    if draw(st.booleans()):
        X = np.nan_to_num(X, nan=5.0, posinf=9.0, neginf=-9.0).clip(-(2.0**40), 2.0**40).astype(np.int64)
    return layout(X, draw(st.sampled_from(["c", "fortran", "backwards", "strided", "unaligned", "big-endian"])))


# GroupByMin and GroupByMax fit through pandas; their lookups are native too.
@pytest.mark.parametrize("cls", FITTED + [q.GroupByMin, q.GroupByMax])
@settings(max_examples=150, deadline=None)
@given(X=inputs())
def test_native_table_and_lookup_match_pandas(cls, X):
    try:
        generic = cls().fit(pd.DataFrame(X))
    except ValueError as e:  # pandas' hashing refuses big-endian keys; so must the array path
        with pytest.raises(ValueError, match=str(e)):
            cls().fit(X)
        return
    native = cls().fit(X)
    attr = TABLE[cls]
    assert_bits_equal(getattr(native, attr), getattr(generic, attr))
    keys = X[:, :1]
    if np.isnan(keys.astype(float)).any():
        with pytest.raises(KeyError):
            native.transform(keys)
    else:
        assert_bits_equal(native.transform(keys), generic.transform(pd.DataFrame(keys)))


@pytest.mark.parametrize(
    "keys, error",
    [
        ([1.0, 2.0, 9.0], "[9.0] not in index"),  # unseen whole key in the direct-index span
        ([1.5], "None of"),  # a fraction between whole keys
        ([1e-300], "None of"),  # rounds onto a whole key if looked up loosely
        ([np.nan, 1.0], "[nan] not in index"),
    ],
)
def test_lookup_misses_raise_pandas_error(keys, error):
    o = q.GroupByMean().fit(np.array([[1.0, 1.0], [2.0, 2.0], [0.0, 3.0]]))
    with pytest.raises(KeyError, match=error.replace("[", r"\[").replace("]", r"\]")):
        o.transform(np.array(keys)[:, None])


def test_lookup_of_edited_tables_goes_pandas_way():
    o = q.GroupByMean().fit(np.array([[1.0, 1.0], [2.0, 2.0]]))
    X = np.array([[2.0], [1.0], [2.0]])
    # a repeated key: pandas returns every match
    o.aggs = pd.Series([5.0, 6.0, 7.0], index=pd.Index([1.0, 2.0, 2.0], name=0), name=1)
    assert o.transform(X).tolist() == [6.0, 7.0, 5.0, 6.0, 7.0]
    # attrs and a NaN key in the table ride along as pandas makes them
    o.aggs = pd.Series([5, 6, 7], index=pd.Index([1.0, 2.0, np.nan], name=0), name=1)
    o.aggs.attrs["unit"] = "m"
    out = o.transform(X)
    assert out.tolist() == [6, 5, 6] and out.dtype == np.int64 and out.attrs == {"unit": "m"}
    # a subclass may look keys up its own way
    class Doubled(q.GroupByMean):
        def get_val(self, x):
            return self.aggs[x] * 2
    d = Doubled().fit(np.array([[1.0, 1.0], [2.0, 2.0]]))
    assert d.transform(X).tolist() == [4.0, 2.0, 4.0]


def test_many_keys_grow_the_hash():
    rng = np.random.default_rng(5)
    X = np.column_stack([rng.normal(size=5000).round(2), rng.normal(size=5000)])
    for cls in FITTED:
        with road_taken(q, "native table"):
            native = cls().fit(X)
        with road_taken(q, "native table", taken=False):
            generic = cls().fit(pd.DataFrame(X))
        assert_bits_equal(getattr(native, TABLE[cls]), getattr(generic, TABLE[cls]))
    o = q.GroupByMedian().fit(X)
    with road_taken(q, "native lookup"):
        got = o.transform(X)
    assert_bits_equal(got, o.transform(pd.DataFrame(X)))


@pytest.mark.parametrize("cls", FITTED)
@pytest.mark.parametrize("view", ["wide", "wide reversed", "wide int64"])
def test_wide_row_views_match_a_contiguous_copy(cls, view):
    # Columns of a wider matrix are read once into contiguous buffers.
    rng = np.random.default_rng(4)
    n = 5000
    W = np.column_stack([rng.integers(-20, 20, n) * 0.5, rng.normal(size=n), rng.normal(size=(n, 6))])
    W[rng.random(W.shape) < 0.03] = np.nan
    W[rng.random(n) < 0.01, 0] = -0.0
    if view == "wide int64":
        W = np.nan_to_num(W * 4).astype(np.int64)
    X = W[::-1, :2] if view == "wide reversed" else W[:, :2]
    attr = TABLE[cls]
    with road_taken(q, "native table"):
        got = cls().fit(X)
    assert_bits_equal(getattr(got, attr), getattr(cls().fit(np.ascontiguousarray(X)), attr))
