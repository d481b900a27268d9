"""Zobr with a group-by class fits and looks up all its candidate pairs in one
pass over the matrix. A subclass of Zobr takes the per-candidate road (a
fresh object fitted on X[:, [key, value]], looked up, cleaned and joined):
both must leave the same tables and give the same array, bit for bit."""
import contextlib

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from checks import MATRIX_LAYOUTS, layout, outcome, road_taken

from kestrix_libs.ormisk.transforms import quanteth, velkari

CLASSES = [quanteth.GroupByMean, quanteth.GroupByStd, quanteth.GroupByMedian, quanteth.GroupByMin,
           quanteth.GroupByMax]
KEYS = [0.0, -0.0, 1.0, 2.0, 7.0, -3.0, 1e15, np.nan]
VALUES = [0.0, -0.0, 1.0, -1.0, 2.5, 1e308, -1e308, 1e-308, np.inf, -np.inf, np.nan, 3.0, 0.1]


class PerCandidate(velkari.Zobr):
    """The same applier on the road of one object per candidate."""


def applier(cls, kind=velkari.Zobr):
    return kind(cls, "gb", 2, [["numeric"], ["numeric"]], [[], []])


def fitted(kind, cls, X, names, dtypes):
    z = applier(cls, kind)
    return z.fit(X, None, names, dtypes)


def assert_same_array(got, want):
    assert type(got) is np.ndarray and got.dtype == want.dtype and got.shape == want.shape
    assert got.strides == want.strides and got.flags.c_contiguous == want.flags.c_contiguous
    assert got.tobytes() == want.tobytes()


def assert_same_tables(fast, slow):
    assert len(fast.tobjects_) == len(slow.tobjects_)
    for a, b in zip(fast.tobjects_, slow.tobjects_):
        assert type(a) is type(b) and vars(a).keys() == vars(b).keys()
        pd.testing.assert_series_equal(a.aggs, b.aggs, check_exact=True, check_index_type=True)
        for x, y in ((a.aggs.to_numpy(), b.aggs.to_numpy()), (a.aggs.index.to_numpy(), b.aggs.index.to_numpy())):
            assert x.dtype == y.dtype and x.tobytes() == y.tobytes()


def check_against_per_candidate(cls, X, T, native=False):
    """`native`: the fast applier surely fits all pairs at once, and looks
    them up so where the lookup succeeds."""
    d = X.shape[1]
    names, dtypes = [f"c{i}" for i in range(d)], ["float64"] * d
    with road_taken(quanteth, "pair tables") if native else contextlib.nullcontext():
        fast, e_fast = outcome(lambda: fitted(velkari.Zobr, cls, X, names, dtypes))
    slow, e_slow = outcome(lambda: fitted(PerCandidate, cls, X, names, dtypes))
    assert e_fast == e_slow
    if e_slow:
        return
    assert fast.candidates_ == slow.candidates_
    assert_same_tables(fast, slow)
    for new_only in (False, True):
        before = quanteth._roads()["pair columns"]
        got, e_got = outcome(lambda: fast.transform(T, return_new_cols_only=new_only))
        assert not native or e_got or quanteth._roads()["pair columns"] > before
        want, e_want = outcome(lambda: slow.transform(T, return_new_cols_only=new_only))
        assert e_got == e_want
        if e_want:
            continue
        assert_same_array(got, want)
        assert fast.new_column_names_ == slow.new_column_names_
        assert fast.new_column_dtypes_ == slow.new_column_dtypes_
        assert fast.new_column_as_json_objects_ == slow.new_column_as_json_objects_


@st.composite
def matrices(draw):
    n = draw(st.integers(1, 30))
    keys = draw(st.lists(st.lists(st.sampled_from(KEYS), min_size=n, max_size=n), min_size=1, max_size=2))
    values = draw(st.lists(st.lists(st.sampled_from(VALUES), min_size=n, max_size=n), min_size=1, max_size=2))
    X = np.column_stack(keys + values)
    kind = draw(st.sampled_from(["float64", "int64", "float32"]))
    if kind == "int64":
        X = np.nan_to_num(X, nan=5.0, posinf=9.0, neginf=-9.0).clip(-(2.0**40), 2.0**40).astype(np.int64)
    elif kind == "float32":
        with np.errstate(over="ignore"):
            X = X.astype(np.float32)
    return layout(X, draw(st.sampled_from(MATRIX_LAYOUTS)))


@pytest.mark.parametrize("cls", CLASSES)
@settings(max_examples=120, deadline=None)
@given(X=matrices(), drop_nan_keys=st.booleans())
def test_pairs_at_once_match_one_object_per_candidate(cls, X, drop_nan_keys):
    T = X
    if drop_nan_keys and X.dtype.kind == "f":
        T = X[~np.isnan(X).any(axis=1)]  # every key seen at fit; an empty T is an input too
    check_against_per_candidate(cls, X, T)


@pytest.mark.parametrize("cls", [quanteth.GroupByMean, quanteth.GroupByStd, quanteth.GroupByMedian])
@pytest.mark.parametrize("how", ["c", "fortran", "reversed"])
def test_large_matrix_many_pairs(cls, how):
    # Row blocks, a direct key index and a hashed one, two key columns sharing value columns.
    rng = np.random.default_rng(5)
    n = 9000
    X = np.column_stack([rng.integers(0, 40, n), rng.integers(0, 3000, n) * 1e6 + 0.5,
                         rng.choice([-9000, 0, 17, 8000], n),  # few keys over a wide span: groups renumbered
                         rng.normal(size=(n, 3)) * 10.0 ** rng.integers(-300, 300, (n, 3))]).astype(float)
    X[rng.random(X.shape) < 0.02] = np.nan
    X[rng.random(n) < 0.01, 3] = np.inf
    T = X[~np.isnan(X[:, :3]).any(axis=1)]
    check_against_per_candidate(cls, layout(X, how), T, native=True)
    # every key seen at fit: the lookups succeed
    check_against_per_candidate(cls, layout(X, how), X[~np.isnan(X).any(axis=1)], native=True)


@pytest.mark.parametrize("cls", [quanteth.GroupByMean, quanteth.GroupByStd])
@pytest.mark.parametrize("how", ["c", "fortran"])
def test_many_keys_grouped_before_their_values_are_read(cls, how):
    # Cells of more keys than the caches hold: the rows are read group by
    # group, each group's rows still in row order (a direct key index and a
    # hashed one, -0.0 among the keys, missing keys and values).
    rng = np.random.default_rng(8)
    n = 24000
    X = np.column_stack([rng.integers(-12000, 12000, n) * 1.0, rng.integers(0, 20000, n) * 1e9 + 0.5,
                         rng.normal(size=(n, 5)) * 10.0 ** rng.integers(-300, 300, (n, 5))])
    X[rng.random(n) < 0.05, 0] = -0.0
    X[rng.random(X.shape) < 0.02] = np.nan
    X[rng.random(n) < 0.01, 4] = -np.inf
    check_against_per_candidate(cls, layout(X, how), X[~np.isnan(X).any(axis=1)], native=True)


def test_unseen_key_and_rebound_fit_take_the_generic_road(monkeypatch):
    X = np.array([[1.0, 2.0], [1.0, 4.0], [2.0, 5.0]])
    z = applier(quanteth.GroupByMean).fit(X, None, ["k", "v"], ["float64"] * 2)
    with pytest.raises(KeyError, match=r"None of \[Index\(\[3.0\]"):
        z.transform(np.array([[3.0, 0.0]]))
    calls = []
    original = quanteth.GroupByMean.fit

    def counting(self, X, y=None):
        calls.append(X.shape)
        return original(self, X, y)

    monkeypatch.setattr(quanteth.GroupByMean, "fit", counting)
    z = applier(quanteth.GroupByMean).fit(X, None, ["k", "v"], ["float64"] * 2)
    assert calls == [(3, 2), (3, 2)]
    assert z.tobjects_[0].aggs.tolist() == [3.0, 5.0]


@pytest.mark.parametrize("keys", [40, 9000])
@pytest.mark.parametrize("m", [9, 20])
@pytest.mark.parametrize("how", ["c", "fortran"])
def test_means_of_many_value_columns_a_vector_at_a_time(keys, m, how):
    # More value columns than a vector's lanes, side by side after the key
    # or not (Fortran order), with few keys (a pass over the rows) and with
    # more than the caches hold (the rows grouped first): each cell's sum
    # still takes its values in row order, NaN left out, infinities kept.
    rng = np.random.default_rng(9)
    n = 12000
    X = np.column_stack([rng.integers(0, keys, n) * 1.0, rng.normal(size=(n, m)) * 10.0 ** rng.integers(-300, 300, (n, m))])
    X[rng.random(X.shape) < 0.03] = np.nan
    X[rng.random(n) < 0.01, m] = np.inf
    X[rng.random(n) < 0.01, 1] = -np.inf
    X[::31, 2] = -0.0
    X = layout(X, how)
    names, dtypes = [f"c{i}" for i in range(m + 1)], ["int64"] + ["float64"] * m  # column 0 the only key
    T = X[~np.isnan(X[:, 0])]
    tags = [["int64"], ["float64"]]
    slow = PerCandidate(quanteth.GroupByMean, "gb", 2, tags, [[], []]).fit(X, None, names, dtypes)
    with road_taken(quanteth, "pair tables"):
        fast = velkari.Zobr(quanteth.GroupByMean, "gb", 2, tags, [[], []]).fit(X, None, names, dtypes)
    assert fast.candidates_ == slow.candidates_ == [(0, j) for j in range(1, m + 1)]
    assert_same_tables(fast, slow)
    before = quanteth._roads()["pair columns"]
    got, want = fast.transform(T), slow.transform(T)
    assert quanteth._roads()["pair columns"] > before
    assert_same_array(got, want)
