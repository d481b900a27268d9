"""velkari's appliers on the shapes serving and wide data sets have: wide
frames (100 rows x 10,000 columns), one tall column, and one-row or small
batches through a fitted transform, where the fixed work of a call (checks,
names, lineage) weighs more than the arithmetic. Each case beside the strongest plain numpy
code for the same array: X joined with the function of its columns, by
np.concatenate (np.hstack's checks cost more than the work of one row) or
written into one preallocated output (one tall column also through a
reused buffer, a block of rows at a time); pairs of a wide frame also by
row gathers of its transpose."""
import time

import numpy as np
from sklearn.preprocessing import StandardScaler

from common import compare_both, header_both, label, rows

from kestrix_libs.ormisk.transforms import velkari


class Graph:
    """tgraph with a candidate limit and no worker pool."""

    multiprocessing = False

    def __init__(self, limit):
        self.max_feature_generate_one_node = limit
        self.cache = {}

    def fcache_contains_key(self, fcname, col_name):
        return (fcname, col_name) in self.cache

    def does_col_satisfy_fc(self, fcname, col_name):
        return self.cache[(fcname, col_name)]

    def add_to_fc_cache(self, fcname, col_name, res):
        self.cache[(fcname, col_name)] = res


def frame(rng, n, d):
    X = rng.random((n, d)) * 10 + 0.01
    return X, [f"c{i}" for i in range(d)], ["float64"] * d


def joined_unary(fun, X):
    return np.concatenate([X, fun(X)], axis=1)


def into_unary(fun, X):
    n, d = X.shape
    out = np.empty((n, 2 * d), X.dtype)
    out[:, :d] = X
    fun(X, out=out[:, d:])
    return out


def blocked_unary(fun, X, block=32_768):
    """One column: fun of each block of rows into one reused buffer the
    cache holds, then the block's rows of both output columns written once."""
    n = X.shape[0]
    x = X[:, 0]
    out = np.empty((n, 2), X.dtype)
    buf = np.empty(min(block, n), X.dtype)
    for i in range(0, n, block):
        j = min(i + block, n)
        b = buf[:j - i]
        fun(x[i:j], out=b)
        out[i:j, 0] = x[i:j]
        out[i:j, 1] = b
    return out


def pair_index(pairs):
    return np.array([p[0] for p in pairs], np.intp), np.array([p[1] for p in pairs], np.intp)


def joined_pairs(fun, X, a, b):
    return np.concatenate([X, fun(X[:, a], X[:, b])], axis=1)


def transposed_pairs(fun, X, a, b):
    """Pairs as rows of X's transpose: each gather reads contiguous rows
    instead of one cell per row of X."""
    XT = X.T.copy()
    return np.concatenate([X, fun(XT[a], XT[b]).T], axis=1)


def transposed_into(fun, X, a, b):
    XT = X.T.copy()
    n, d = X.shape
    out = np.empty((n, d + len(a)), X.dtype)
    out[:, :d] = X
    out[:, d:] = fun(XT[a], XT[b]).T
    return out


def into_pairs(fun, X, a, b):
    n, d = X.shape
    out = np.empty((n, d + len(a)), X.dtype)
    out[:, :d] = X
    fun(X[:, a], X[:, b], out=out[:, d:])
    return out


def wide_pairs(fun, X, a, b):
    """The plain renderings of pairs over a wide frame."""
    return [lambda: joined_pairs(fun, X, a, b), lambda: into_pairs(fun, X, a, b),
            lambda: transposed_pairs(fun, X, a, b), lambda: transposed_into(fun, X, a, b)]


def straightforward_unary(fun, X, colids):
    return np.hstack([X] + [fun(X[:, c])[..., None] for c in colids])


def straightforward_pairs(fun, X, pairs):
    return np.hstack([X] + [fun(X[:, a], X[:, b])[..., None] for a, b in pairs])


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def wide(rng):
    n, d = 100, 10_000
    X, names, dtypes = frame(rng, n, d)
    tag = f"{n} x {d // 1000}k"

    t = velkari.ZAV(np.sqrt, "sqrt", ["numeric"]).fit(X, None, names, dtypes)
    assert t.colids_ == list(range(d))
    compare_both(f"ZAV sqrt {tag}, fitted transform", lambda: t.transform(X),
                 lambda: straightforward_unary(np.sqrt, X, t.colids_),
                 [lambda: joined_unary(np.sqrt, X), lambda: into_unary(np.sqrt, X)], repeat=40, equal=same_bits,
                 straight_repeat=3)

    def zav_fit_transform():
        return velkari.ZAV(np.sqrt, "sqrt", ["numeric"]).fit(X, None, names, dtypes).transform(X)

    compare_both(f"ZAV sqrt {tag}, fit+transform", zav_fit_transform, None,
                 [lambda: joined_unary(np.sqrt, X), lambda: into_unary(np.sqrt, X)], repeat=20, equal=same_bits)

    # QIR and Zobr over 10,000 pairs drawn from every ordered pair
    def qir():
        return velkari.QIR(np.subtract, "diff", ["numeric"], [], ["numeric"], [], tgraph=Graph(d))

    q = qir().fit(X, None, names, dtypes)
    a, b = pair_index(q.colid_pairs_)
    compare_both(f"QIR diff {tag}, {len(a) // 1000}k pairs, fitted transform", lambda: q.transform(X),
                 lambda: straightforward_pairs(np.subtract, X, q.colid_pairs_),
                 wide_pairs(np.subtract, X, a, b), repeat=5, equal=same_bits, straight_repeat=2)
    compare_both(f"QIR diff {tag}, {len(a) // 1000}k pairs, fit+transform",
                 lambda: qir().fit(X, None, names, dtypes).transform(X), None, wide_pairs(np.subtract, X, a, b),
                 repeat=3, equal=same_bits)

    z = velkari.Zobr(np.add, "sum", 2, [["numeric"], ["numeric"]], [[], []], tgraph=Graph(d)).fit(X, None, names,
                                                                                                     dtypes)
    za, zb = pair_index(z.candidates_)
    compare_both(f"Zobr sum {tag}, {len(za) // 1000}k pairs, fitted transform", lambda: z.transform(X), None,
                 wide_pairs(np.add, X, za, zb), repeat=3, equal=same_bits)

    # TB1: one fitted estimator per column, against one estimator over X
    m = 1_000
    Xm, names_m, dtypes_m = X[:, :m].copy(), names[:m], dtypes[:m]
    tb = velkari.TB1(StandardScaler, "stdscaler", ["numeric"], None).fit(Xm, None, names_m, dtypes_m)
    scaler = StandardScaler().fit(Xm)
    # One scaler over X sums each column in another order than a scaler per
    # column: equal to the last few bits.
    compare_both(f"TB1 stdscaler {n} x {m // 1000}k, fitted transform", lambda: tb.transform(Xm), None,
                 lambda: np.concatenate([Xm, scaler.transform(Xm)], axis=1), repeat=3,
                 equal=lambda a, b: a.shape == b.shape and np.allclose(a, b, rtol=1e-12, atol=1e-12))


def serving(rng):
    d = 10
    X, names, dtypes = frame(rng, 100, d)
    t = velkari.ZAV(np.sqrt, "sqrt", ["numeric"]).fit(X, None, names, dtypes)
    q = velkari.QIR(np.subtract, "diff", ["numeric"], [], ["numeric"], []).fit(X, None, names, dtypes)
    a, b = pair_index(q.colid_pairs_)
    assert len(a) == 90
    for n in (1, 100):
        Xn = X[:n].copy()
        compare_both(f"ZAV sqrt {label(n)} x {d}, fitted transform", lambda: t.transform(Xn),
                     lambda: straightforward_unary(np.sqrt, Xn, t.colids_),
                     [lambda: joined_unary(np.sqrt, Xn), lambda: into_unary(np.sqrt, Xn)], repeat=9, equal=same_bits)
        compare_both(f"QIR diff {label(n)} x {d}, 90 pairs, fitted transform", lambda: q.transform(Xn),
                     lambda: straightforward_pairs(np.subtract, Xn, q.colid_pairs_),
                     [lambda: joined_pairs(np.subtract, Xn, a, b), lambda: into_pairs(np.subtract, Xn, a, b)],
                     repeat=9, equal=same_bits)


def tall(rng):
    # One tall column: the whole output is X beside one function of it.
    n = rows(5_000_000)
    for dtype in (np.float64, np.float32):
        X, names, _ = frame(rng, n, 1)
        X = X.astype(dtype)
        t = velkari.ZAV(np.sqrt, "sqrt", ["numeric"]).fit(X, None, names, [np.dtype(dtype).name])
        compare_both(f"ZAV sqrt {np.dtype(dtype).name} {label(n)} x 1, fitted transform", lambda: t.transform(X),
                     lambda: straightforward_unary(np.sqrt, X, t.colids_),
                     [lambda: joined_unary(np.sqrt, X), lambda: into_unary(np.sqrt, X),
                      lambda: blocked_unary(np.sqrt, X)], repeat=9, equal=same_bits)


def main():
    rng = np.random.default_rng(0)
    serving(rng)
    wide(rng)
    tall(rng)


if __name__ == "__main__":
    t0 = time.perf_counter()
    header_both()
    main()
    print(f"total {time.perf_counter() - t0:.1f}s")
