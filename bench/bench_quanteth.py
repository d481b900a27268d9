"""quanteth and harnic kernels against the straightforward Python/numpy/pandas way.

KX_QUANTETH_KEYS=<text> runs only the key-dtype cases whose key column's tag
holds the text ("sparse", "int8", ... ; "all" for every key column);
KX_QUANTETH_SPREAD=1 only the uint64 keys spread over the whole range and
those of one home bucket; KX_QUANTETH_LOOKUP=1 only the lookups in a table
of 100k keys."""
import os

import numpy as np
import pandas as pd

import common
from common import compare_both, header_both, label, own_strings, peak_memory, rows, same
import hash_reference as hash_ref
import quanteth_reference as ref
from kestrix_libs.ormisk.transforms.harnic import OrmiskTransformer
from kestrix_libs.ormisk.transforms import quanteth, velkari
from kestrix_libs.ormisk.transforms.quanteth import (Frequency, GroupByMax, GroupByMean, GroupByMedian, GroupByMin,
                                                     GroupByStd, StringLabeler)


def pandas_label_map(dfc):
    uniques = pd.unique(dfc)
    return dict(zip(uniques.tolist(), range(len(uniques))))


def pandas_labels(column, label_map):
    return pd.Index(list(label_map)).get_indexer(column)


def bench_labeler(n, repeat):
    rng = np.random.default_rng(0)
    words = np.array([f"value-{i:04d}" for i in range(1000)], dtype=object)
    shared = words[rng.integers(0, 1000, n)]
    for layout, col in (("shared", shared), ("own", own_strings(shared))):
        case = f"StringLabeler.get_label_map {label(n)} obj str {layout}, 1000 distinct"
        compare_both(case, lambda: StringLabeler.get_label_map(col), lambda: ref.label_map(col),
                     lambda: pandas_label_map(col), repeat=repeat)
        m = StringLabeler.get_label_map(col)
        compare_both(f"StringLabeler.get_labels {label(n)} obj str {layout}, 1000 distinct",
                     lambda: StringLabeler.get_labels(col, m), lambda: ref.labels(col, m),
                     lambda: pandas_labels(col, m), repeat=repeat)


def np_group_mean(X):
    keys, inv = np.unique(X[:, 0], return_inverse=True)
    return pd.Series(np.bincount(inv, X[:, 1]) / np.bincount(inv), index=keys)


def np_group_std(X):
    keys, inv = np.unique(X[:, 0], return_inverse=True)
    count = np.bincount(inv)
    mean = np.bincount(inv, X[:, 1]) / count
    dev = X[:, 1] - mean[inv]
    with np.errstate(invalid="ignore", divide="ignore"):  # a key of one row: NaN, as pandas gives
        return pd.Series(np.sqrt(np.bincount(inv, dev * dev) / (count - 1)), index=keys)


def np_group_median(X):
    order = np.lexsort((X[:, 1], X[:, 0]))
    k, v = X[order, 0], X[order, 1]
    starts = np.flatnonzero(np.r_[True, k[1:] != k[:-1]])
    counts = np.diff(np.r_[starts, len(k)])
    return pd.Series((v[starts + (counts - 1) // 2] + v[starts + counts // 2]) / 2, index=k[starts])


def close(a, b):
    """Group tables equal in keys, and in values up to summation order (a key
    of one row has no std: NaN on both sides, as at the small sizes)."""
    a, b = pd.Series(a), pd.Series(b)
    return np.array_equal(a.index.to_numpy(), b.index.to_numpy()) and np.allclose(a.to_numpy(), b.to_numpy(),
                                                                                  equal_nan=True)


def bench_tables(n, repeat):
    rng = np.random.default_rng(1)
    X = np.column_stack([rng.integers(0, 1000, n).astype(float), rng.normal(size=n)])
    frame = pd.DataFrame(X)
    # The classes run pandas' group-by: the straightforward rendering is that
    # call, the strongest the faster of it and a numpy rendering.
    cases = [
        ("GroupByMean.fit", GroupByMean, lambda: frame.groupby(0)[1].mean(), lambda: np_group_mean(X)),
        ("GroupByStd.fit", GroupByStd, lambda: frame.groupby(0)[1].std(), lambda: np_group_std(X)),
        ("GroupByMedian.fit", GroupByMedian, lambda: frame.groupby(0)[1].median(), lambda: np_group_median(X)),
    ]
    # Floors: one pass over the bytes read (keys and values, or keys only).
    for name, cls, grouped, numpy_way in cases:
        compare_both(f"{name} {label(n)}, 1000 keys", lambda: cls().fit(X).aggs, grouped, [grouped, numpy_way],
                     floor=lambda: X.sum(), repeat=repeat, equal=close)
    compare_both(f"Frequency.fit {label(n)}, 1000 keys", lambda: Frequency().fit(X[:, :1]).hsh_,
                 lambda: pd.Series(*np.unique(X[:, 0], return_counts=True)[::-1]),
                 [lambda: pd.Series(*np.unique(X[:, 0], return_counts=True)[::-1]),
                  lambda: frame[0].value_counts().sort_index()], floor=lambda: X[:, 0].sum(), repeat=repeat,
                 equal=close)
    g = GroupByMean().fit(X)
    compare_both(f"GroupByMean.transform {label(n)} lookups", lambda: g.transform(X),
                 lambda: g.aggs[frame.iloc[:, 0]].to_numpy(),
                 lambda: g.aggs.to_numpy()[g.aggs.index.get_indexer(X[:, 0])], key=np.asarray,
                 floor=lambda: X[:, 0].sum(), repeat=repeat)


def bench_whole_road(n, repeat):
    """fit and transform together, as the appliers run them, beside pandas'
    one-call renderings; then the same tables on strided views (a column
    slice of a wider matrix) beside the fit of a contiguous copy."""
    rng = np.random.default_rng(2)
    X = np.column_stack([rng.integers(0, 1000, n).astype(float), rng.normal(size=n)])
    frame = pd.DataFrame(X)
    compare_both(f"GroupByMean fit+transform {label(n)}, 1000 keys", lambda: GroupByMean().fit(X).transform(X),
                 lambda: GroupByMean().fit(frame).transform(frame).to_numpy(),
                 lambda: frame.groupby(0)[1].transform("mean").to_numpy(), key=np.asarray, repeat=repeat)
    for tag, F in (("float64", X[:, :1].copy()), ("int64", X[:, :1].astype(np.int64))):
        s = pd.Series(F[:, 0])
        compare_both(f"Frequency fit+transform {label(n)} {tag}, 1000 keys", lambda: Frequency().fit(F).transform(F),
                     lambda: Frequency().fit(pd.DataFrame(F)).transform(pd.DataFrame(F)).to_numpy(),
                     lambda: s.map(s.value_counts()).to_numpy(), key=np.asarray, repeat=repeat)
    W = np.column_stack([X, rng.normal(size=(n, 8))])
    for name, cls, width in (("GroupByMean.fit", GroupByMean, 2), ("Frequency.fit", Frequency, 1)):
        view = W[:, :width]
        attr = "aggs" if width == 2 else "hsh_"
        compare_both(f"{name} {label(n)} strided view X[:, :{width}] of 10 columns",
                     lambda: getattr(cls().fit(view), attr),
                     lambda: getattr(cls().fit(pd.DataFrame(view)), attr),
                     lambda: getattr(cls().fit(np.ascontiguousarray(view)), attr), floor=lambda: view.sum(),
                     repeat=repeat, equal=close)


def key_columns(n, rng):
    """Key columns of the narrower dtypes users hand over (X holds one dtype)."""
    return {
        "int8": rng.integers(-100, 100, n).astype(np.int8),
        "uint8": rng.integers(0, 256, n).astype(np.uint8),
        "int32 1000 keys": rng.integers(-500, 500, n).astype(np.int32),
        "int32 100k sparse keys": rng.integers(-2**31, 2**31 - 1, 100_000).astype(np.int32)[rng.integers(0, 100_000, n)],
        "bool": rng.random(n) < 0.3,
        "float32 1000 keys": (rng.integers(0, 1000, n) * 0.25).astype(np.float32),
        "uint64 1000 keys": rng.integers(0, 1000, n).astype(np.uint64),
        "uint64 1000 sparse keys": rng.integers(0, 2**64 - 1, 1000, dtype=np.uint64)[rng.integers(0, 1000, n)],
        "object str 1000 keys": np.array([f"key-{i:04d}" for i in range(1000)], dtype=object)[
            rng.integers(0, 1000, n)],
    }


def value_column(keys, rng):
    if keys.dtype == object:  # floats in an object column, as column_stack with text keys makes them
        return rng.normal(size=len(keys)).astype(object)
    if keys.dtype == bool:
        return rng.random(len(keys)) < 0.6
    if keys.dtype.kind == "f":
        return rng.normal(size=len(keys)).astype(keys.dtype)
    info = np.iinfo(keys.dtype)
    return rng.integers(max(info.min, -1000), min(info.max, 1000), len(keys)).astype(keys.dtype)


def counts_by_unique(k):
    _, inv, counts = np.unique(k, return_inverse=True, return_counts=True)
    return counts[inv]


def direct_counts(k):
    """Frequency of small non-negative whole keys: each row's count of its key."""
    c = k.astype(np.intp)
    return np.bincount(c)[c]


def factorized_counts(k):
    """Frequency by pandas' hash codes: each row's count of its key."""
    codes, _ = pd.factorize(k)
    return np.bincount(codes)[codes]


def factorized_stat(k, v, stat):
    """mean, min or max of each key's values by pandas' hash codes, in
    numpy over the values as floats, back to objects as an object frame
    gives them."""
    codes, uniq = pd.factorize(k)
    x = v.astype(np.float64)
    if stat == "mean":
        per_key = np.bincount(codes, weights=x, minlength=len(uniq)) / np.bincount(codes, minlength=len(uniq))
    else:
        per_key = np.full(len(uniq), np.inf if stat == "min" else -np.inf)
        (np.minimum if stat == "min" else np.maximum).at(per_key, codes, x)
    return per_key[codes].astype(object)


GROUP_BY = (("mean", GroupByMean), ("std", GroupByStd), ("median", GroupByMedian), ("min", GroupByMin),
            ("max", GroupByMax))


def same_typed(a, b):
    """Equal values of one dtype (a series against an array: its values)."""
    a, b = (v.to_numpy() if isinstance(v, pd.Series) else v for v in (a, b))
    return a.dtype == b.dtype and same(a, b)


def same_typed_sums(a, b):
    """Values of one dtype, equal up to the order of a sum: pandas 3 sums an
    object column's groups in another order than pandas 2.2, whose row order
    the tables keep on both."""
    a, b = (v.to_numpy() if isinstance(v, pd.Series) else v for v in (a, b))
    return (a.dtype == b.dtype and a.shape == b.shape and
            [type(x) for x in a.ravel()[:1000]] == [type(x) for x in b.ravel()[:1000]] and
            np.allclose(a.astype(np.float64), b.astype(np.float64), rtol=1e-12, atol=0, equal_nan=True))


def bench_key_dtypes(n, repeat):
    """fit+transform on keys of each narrower dtype, of uint64 and of str
    objects beside pandas' one-call renderings of the same column (values in
    row order, dtype too); str keys also beside pandas' hash codes with
    numpy's counts and sums. An object X holds object values: pandas' std
    and median refuse them (KeyError), so only the others run."""
    rng = np.random.default_rng(6)
    only = os.environ.get("KX_QUANTETH_KEYS", "all")
    for tag, k in key_columns(n, rng).items():
        if only != "all" and only not in tag:
            continue
        F = k[:, None]
        s = pd.Series(k)
        # str keys: pandas' hash codes and numpy's counts beside the one-call renderings.
        text = k.dtype == object
        compare_both(f"Frequency fit+transform {label(n)} {tag}", lambda: Frequency().fit(F).transform(F),
                     lambda: Frequency().fit(pd.DataFrame(F)).transform(pd.DataFrame(F)),
                     [lambda: s.map(s.value_counts()).to_numpy(), lambda: counts_by_unique(k)] +
                     ([lambda: factorized_counts(k)] if text else []) +
                     ([lambda: direct_counts(k)] if k.dtype.kind in "ub" and k.max() < 2**20 else []),
                     key=np.asarray, repeat=repeat,
                     equal=same_typed)
        v = value_column(k, rng)
        X = np.column_stack([k, v])
        frame = pd.DataFrame(X)
        for stat, cls in GROUP_BY:
            if text and stat in ("std", "median"):
                continue
            compare_both(f"{cls.__name__} fit+transform {label(n)} {tag}", lambda: cls().fit(X).transform(X),
                         lambda: cls().fit(frame).transform(frame),
                         [lambda: frame.groupby(0)[1].transform(stat).to_numpy()] +
                         ([lambda: factorized_stat(k, v, stat)] if text else []), key=np.asarray, repeat=repeat,
                         equal=same_typed_sums if text and stat == "mean" else same_typed)


def spread_keys(n, rng):
    """1000 uint64 keys drawn over the whole range: too wide for the direct index."""
    return rng.integers(0, 2**64 - 1, 1000, dtype=np.uint64, endpoint=True)[rng.integers(0, 1000, n)]


def factorized_means(k, v):
    codes, _ = pd.factorize(k)
    return (np.bincount(codes, weights=v) / np.bincount(codes))[codes]


def factorized_extremes(k, v, ufunc):
    codes, uniq = pd.factorize(k)
    info = np.iinfo(v.dtype)
    best = np.full(len(uniq), info.max if ufunc is np.minimum else info.min, dtype=v.dtype)
    ufunc.at(best, codes, v)
    return best[codes]


def bench_frequency_sizes(repeat):
    """Frequency fit+transform where a call's fixed cost weighs: str keys at
    10k rows beside pandas' hash codes with numpy's counts, uint64 keys
    0..999 at 100k beside numpy's counts of the keys as indices; then whole
    keys 0..999, uint64 and float64 at 10k to 1M, beside the same counts
    (what a user who knows the keys are whole would write: the counts
    Frequency returns, int64 of one per row), dtype too."""
    rng = np.random.default_rng(7)
    for n, tag in ((rows(10_000), "object str 1000 keys"), (rows(100_000), "uint64 1000 keys")):
        k = key_columns(n, rng)[tag]
        F = k[:, None]
        plain = factorized_counts if k.dtype == object else direct_counts
        compare_both(f"Frequency fit+transform {label(n)} {tag}", lambda: Frequency().fit(F).transform(F),
                     lambda: Frequency().fit(pd.DataFrame(F)).transform(pd.DataFrame(F)), lambda: plain(k),
                     key=np.asarray, repeat=repeat)
    # Not below 10k rows at any scale: under that, the two pandas series that
    # fit and transform return cost more than the counts.
    sizes = sorted({max(rows(n), 10_000) for n in (10_000, 100_000, 1_000_000)})
    whole = [(n, dtype) for dtype in (np.uint64, np.float64) for n in sizes]
    for n, dtype in whole:
        k = rng.integers(0, 1000, n).astype(dtype)
        F = k[:, None]
        compare_both(f"Frequency fit+transform {label(n)} {np.dtype(dtype).name} 0..999 beside bincount",
                     lambda: Frequency().fit(F).transform(F),
                     lambda: Frequency().fit(pd.DataFrame(F)).transform(pd.DataFrame(F)), lambda: direct_counts(k),
                     key=np.asarray, repeat=repeat, equal=same_typed)


def bench_spread_uint64(repeat):
    """fit+transform on 1000 uint64 keys spread over the whole range (the
    hash), against pandas' factorize with bincount or ufunc.at: values in row
    order, dtype too. Values are whole numbers below 1000, so the bincount
    mean is exact and equals the group-by's compensated one."""
    rng = np.random.default_rng(12)
    for n in (rows(100_000), rows(1_000_000), rows(10_000_000)):
        k = spread_keys(n, rng)
        v = rng.integers(0, 1000, n).astype(np.uint64)
        F, X = k[:, None], np.column_stack([k, v])
        frame = pd.DataFrame(X)
        tag = f"{label(n)} uint64 1000 keys over the whole range"
        compare_both(f"Frequency fit+transform {tag}", lambda: Frequency().fit(F).transform(F),
                     lambda: Frequency().fit(pd.DataFrame(F)).transform(pd.DataFrame(F)),
                     lambda: factorized_counts(k), key=np.asarray, repeat=repeat, equal=same_typed)
        compare_both(f"GroupByMean fit+transform {tag}", lambda: GroupByMean().fit(X).transform(X),
                     lambda: GroupByMean().fit(frame).transform(frame), lambda: factorized_means(k, v),
                     key=np.asarray, repeat=repeat, equal=same_typed)
        for cls, ufunc in ((GroupByMin, np.minimum), (GroupByMax, np.maximum)):
            compare_both(f"{cls.__name__} fit+transform {tag}", lambda: cls().fit(X).transform(X),
                         lambda: cls().fit(frame).transform(frame), lambda: factorized_extremes(k, v, ufunc),
                         key=np.asarray, repeat=repeat, equal=same_typed)


def keys_of_one_home(count, mix):
    """uint64 keys whose mix is below 2**40: all of them share the top bits
    that choose a home bucket, as keys built to slow a hash down would."""
    return ref.unmix(np.arange(count, dtype=np.uint64), mix)


def bench_one_home_keys(repeat):
    """Frequency's fit and a lookup of the rows in another order on distinct
    keys of one home bucket, built against a fixed multiplier and against
    the process's own hash mix (whose probe bound sends them pandas' way),
    beside pandas' group-by and label lookup."""
    mixes = [("a fixed multiplier", (0x9E3779B97F4A7C15, 0))]
    seed = os.environ.get("KX_HASH_SEED")
    if common.WORKER is None and seed:  # a replayed draw: keys piled under its first round's mix
        mixes.append(("the replayed draw", hash_ref.draw(int(seed, 0))[0]))
    for against, mix in mixes:
        for n in (rows(100_000), rows(300_000)):
            k = keys_of_one_home(n, mix)
            F, other = k[:, None], k[::-1, None].copy()
            s = pd.Series(k)
            tag = f"{label(n)} uint64 distinct keys of one home bucket under {against}"
            compare_both(f"Frequency.fit {tag}", lambda: Frequency().fit(F).hsh_,
                         lambda: Frequency().fit(pd.DataFrame(F)).hsh_, lambda: s.groupby(s).count(),
                         repeat=repeat, equal=close)
            fitted = Frequency().fit(F)
            table = fitted.hsh_
            compare_both(f"Frequency.transform {tag}, rows reversed", lambda: fitted.transform(other),
                         lambda: fitted.get_hsh(other[:, 0]),
                         lambda: table.to_numpy()[table.index.get_indexer(other[:, 0])], repeat=repeat,
                         equal=lambda a, b: np.array_equal(np.asarray(a), np.asarray(b)))


def bench_large_table_lookup(repeat):
    """A fitted Frequency's lookup in a table of 100k distinct keys spread
    too wide for the direct index (the hash), beside the table's values
    taken by pandas' label lookup, whose hash table the first call built.
    The table stays 100k keys at any scale: its size past the nearer caches
    is the case."""
    rng = np.random.default_rng(13)
    t = 100_000
    for tag, keys in (("float64", rng.permutation(rng.random(t) * 1e6)),
                      ("int64 spread", rng.permutation(rng.integers(-2**62, 2**62, t)))):
        fitted = Frequency().fit(keys[:, None])
        table = fitted.hsh_
        for what, rows_ in (("100k shuffled", rng.permutation(keys)),
                            (f"{label(rows(300_000))} drawn", keys[rng.integers(0, t, rows(300_000))])):
            X = rows_[:, None]
            compare_both(f"Frequency.transform {what} rows, table of 100k {tag} keys", lambda: fitted.transform(X),
                         lambda: fitted.get_hsh(X[:, 0]),
                         lambda: table.to_numpy()[table.index.get_indexer(X[:, 0])], repeat=repeat,
                         equal=lambda a, b: np.array_equal(np.asarray(a), np.asarray(b)))


def bench_small_table_lookup(repeat):
    """A fitted table's lookup of rows other than those fitted (no fitted
    positions to follow) in a table of 1,000 keys that are no short span of
    whole numbers: the hash, every row's position first. Beside pandas' label
    lookup, whose hash table the first call built; 8-byte and 4-byte values."""
    rng = np.random.default_rng(17)
    t = 1_000
    for tag, keys in (("fractional float64", rng.random(t) * 1e3),
                      ("int64 spread", rng.integers(-2**62, 2**62, t))):
        fitted = Frequency().fit(keys[:, None])
        table = fitted.hsh_
        X = keys[rng.integers(0, t, rows(100_001))][:, None]
        compare_both(f"Frequency.transform {label(len(X))} drawn rows, table of 1000 {tag} keys",
                     lambda: fitted.transform(X), lambda: fitted.get_hsh(X[:, 0]),
                     lambda: table.to_numpy()[table.index.get_indexer(X[:, 0])], repeat=repeat,
                     equal=lambda a, b: np.array_equal(np.asarray(a), np.asarray(b)))
    V = np.column_stack([rng.random(t) * 1e3, rng.normal(size=t)]).astype(np.float32)
    fitted = GroupByMean().fit(V)
    table = fitted.aggs
    X = V[rng.integers(0, t, rows(100_001)), :1]
    compare_both(f"GroupByMean.transform {label(len(X))} drawn rows, table of 1000 fractional float32 keys",
                 lambda: fitted.transform(X), lambda: fitted.transform(pd.DataFrame(X)),
                 lambda: table.to_numpy()[table.index.get_indexer(X[:, 0])], repeat=repeat,
                 equal=lambda a, b: np.array_equal(np.asarray(a), np.asarray(b)) and
                 np.asarray(a).dtype == np.asarray(b).dtype)


def bench_large(repeat):
    """GroupByMean at 1e7 rows, 1000 keys: memory traffic, not the per-call cost."""
    n = rows(10_000_000)
    rng = np.random.default_rng(7)
    X = np.column_stack([rng.integers(0, 1000, n).astype(float), rng.normal(size=n)])
    frame = pd.DataFrame(X)
    compare_both(f"GroupByMean.fit {label(n)}, 1000 keys", lambda: GroupByMean().fit(X).aggs,
                 lambda: GroupByMean().fit(frame).aggs,
                 [lambda: frame.groupby(0)[1].mean(), lambda: np_group_mean(X)], repeat=repeat, equal=close,
                 floor=lambda: X.sum())
    compare_both(f"GroupByMean fit+transform {label(n)}, 1000 keys", lambda: GroupByMean().fit(X).transform(X),
                 lambda: GroupByMean().fit(frame).transform(frame),
                 lambda: frame.groupby(0)[1].transform("mean").to_numpy(), key=np.asarray, repeat=repeat)


def pandas_pairs(X, frame, keys, values):
    """The factory's groupbymean in plain pandas: the per-key mean of every
    value column broadcast to the rows, beside the input in one float64
    array as the applier returns it (no NaN to clean in this data). A frame
    joined by concat would be another result: under pandas 3 it keeps the
    input's blocks uncopied, and its array would be built only on demand."""
    means = frame.groupby(keys)[values].transform("mean")
    return np.hstack([X, means.to_numpy()])


def pandas_pairs_into(X, frame, keys, values):
    """The same, the means written into the result's place."""
    means = frame.groupby(keys)[values].transform("mean")
    out = np.empty((X.shape[0], X.shape[1] + len(values)))
    out[:, :X.shape[1]] = X
    out[:, X.shape[1]:] = means.to_numpy()
    return out


def same_values(a, b):
    """Two float64 arrays of one shape, equal up to the order of a sum."""
    return (type(a) is np.ndarray and type(b) is np.ndarray and a.dtype == b.dtype == np.float64 and
            a.shape == b.shape and np.allclose(a, b))


def bench_pairs(n, repeat):
    rng = np.random.default_rng(3)
    shapes = [(1, "1000 keys", lambda: rng.integers(0, 1000, n)), (20, "1000 keys", lambda: rng.integers(0, 1000, n)),
              # Many keys: the tables cost in proportion to the key count once per candidate.
              (20, "100k keys", lambda: rng.integers(0, 100_000, n)),
              (20, "100k sparse keys up to 1e12",
               lambda: rng.integers(0, 10**12, 100_000)[rng.integers(0, 100_000, n)])]
    for m, keys, draw in shapes:
        X = np.column_stack([draw().astype(float), rng.normal(size=(n, m))])
        names = ["k"] + [f"f{i}" for i in range(m)]
        dtypes = ["int64"] + ["float64"] * m
        frame = pd.DataFrame(X, columns=names)

        def native():
            t = velkari.TransformBase.GetTransformObj("groupbymean").fit(X, None, names, dtypes)
            return t.transform(X)

        def per_candidate():
            # The same applier on the road of one object per candidate pair.
            t = velkari.TransformBase.GetTransformObj("groupbymean")
            plain = type("PerCandidate", (velkari.Zobr,), {})(t.fun, t.name, 2, t.datatypes_list,
                                                                 t.feat_constraints_list)
            return plain.fit(X, None, names, dtypes).transform(X)

        compare_both(f"Zobr groupbymean fit+transform {label(n)}, {keys}, {m} pair{'s' * (m > 1)}", native,
                     per_candidate, [lambda: pandas_pairs(X, frame, "k", names[1:]),
                                     lambda: pandas_pairs_into(X, frame, "k", names[1:])],
                     repeat=repeat, equal=same_values)


class Space:
    def __init__(self, n):
        self.n = n

    def get_size(self):
        return self.n

    def get_candidate(self, i):
        return int(i)


def bench_reduction():
    space = Space(rows(10_000_000))
    native = lambda: OrmiskTransformer().reduce_count_of_candidates_from_search_space_descriptor(space, 100)

    def straightforward():
        idx = OrmiskTransformer().rng.choice(range(space.get_size()), 100, replace=False)
        idx.sort()
        return [space.get_candidate(i) for i in idx]

    def strongest():
        # The same draw without a range object: numpy's choice on the size itself.
        idx = OrmiskTransformer().rng.choice(space.get_size(), 100, replace=False)
        idx.sort()
        return [space.get_candidate(i) for i in idx]

    compare_both(f"candidate reduction {label(space.n)} candidates, k=100", native, straightforward, strongest,
                 repeat=3)
    print(f"{'  peak memory (MB): native / range population / size draw':<60s} "
          f"{peak_memory(native) / 2**20:8.1f} {peak_memory(straightforward) / 2**20:8.1f} "
          f"{peak_memory(strongest) / 2**20:8.1f}", flush=True)


def bench_small():
    # Per-call cost on 10 rows: the tables against the same pandas calls.
    X = np.column_stack([np.arange(10) % 3, np.arange(10)]).astype(float)
    frame = pd.DataFrame(X)
    compare_both("GroupByMean.fit 10 rows", lambda: GroupByMean().fit(X).aggs, lambda: frame.groupby(0)[1].mean(),
                 [lambda: frame.groupby(0)[1].mean(), lambda: np_group_mean(X)], repeat=7, equal=close)
    compare_both("Frequency.fit 10 rows", lambda: Frequency().fit(X[:, :1]).hsh_,
                 lambda: pd.Series(*np.unique(X[:, 0], return_counts=True)[::-1]),
                 [lambda: pd.Series(*np.unique(X[:, 0], return_counts=True)[::-1]),
                  lambda: frame[0].value_counts().sort_index()], repeat=7, equal=close)
    g = GroupByMean().fit(X)
    compare_both("GroupByMean.transform 10 rows", lambda: g.transform(X), lambda: g.aggs[frame.iloc[:, 0]].to_numpy(),
                 lambda: g.aggs.to_numpy()[g.aggs.index.get_indexer(X[:, 0])], key=np.asarray, repeat=7)
    # Few rows favour a plain loop: the strongest baseline is the faster of it and pandas.
    col = np.array(["b", "a", "b", "c", "a", "d", "b", "e", "a", "c"], dtype=object)
    compare_both("StringLabeler.get_label_map 10 rows", lambda: StringLabeler.get_label_map(col),
                 lambda: ref.label_map(col), [lambda: pandas_label_map(col), lambda: ref.label_map(col)], repeat=7)
    m = StringLabeler.get_label_map(col)
    compare_both("StringLabeler.get_labels 10 rows", lambda: StringLabeler.get_labels(col, m),
                 lambda: ref.labels(col, m), [lambda: pandas_labels(col, m), lambda: ref.labels(col, m)], repeat=7)


def main():
    n = rows(1_000_000)
    if "KX_QUANTETH_KEYS" in os.environ:
        bench_key_dtypes(n, 5)
        return
    if os.environ.get("KX_QUANTETH_SPREAD"):
        bench_spread_uint64(7)
        bench_one_home_keys(5)
        return
    if os.environ.get("KX_QUANTETH_LOOKUP"):
        bench_small_table_lookup(7)
        bench_large_table_lookup(7)
        return
    bench_labeler(n, 3)
    bench_tables(n, 3)
    bench_whole_road(n, 5)
    bench_key_dtypes(n, 5)
    bench_frequency_sizes(9)
    bench_spread_uint64(7)
    bench_one_home_keys(5)
    bench_small_table_lookup(7)
    bench_large_table_lookup(7)
    bench_large(3)
    bench_pairs(n, 3)
    bench_reduction()
    bench_small()


if __name__ == "__main__":
    header_both()
    main()
