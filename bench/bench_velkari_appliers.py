"""Column-generating appliers: ZAV and QIR transform against the
straightforward numpy rendering (one ufunc call, cleaning and a column per
candidate, joined by np.hstack) and against the strongest plain numpy code
(ufunc calls over X itself or row blocks of it, pairs by broadcasting, into
a preallocated output, cleaned in place; columns are gathered only where the
candidates are not one run of X's columns); then the worker pool against the
sequential path."""
import time
import warnings

import numpy as np

from common import compare, compare_both, header_both, label, rows

from kestrix_libs.ormisk.transforms import plavik, velkari


class Graph:
    """tgraph with the worker pool switched on (no candidate limit)."""

    max_feature_generate_one_node = None
    multiprocessing = True

    def fcache_contains_key(self, fcname, col_name):
        return False

    def add_to_fc_cache(self, fcname, col_name, res):
        pass


def clean(col):
    col[np.isnan(col)] = 0
    col[np.isinf(col)] = 0
    return col


def straightforward_unary(fun, X, colids):
    cols = [clean(fun(X[:, c])[..., None]) for c in colids]
    return np.hstack([X] + cols)


def straightforward_pairs(fun, X, pairs):
    cols = [clean(fun(X[:, a], X[:, b])[..., None]) for a, b in pairs]
    return np.hstack([X] + cols)


def out_dtype(fun, X, arity=1):
    """The joined output's dtype: X's own for float X, else X's and the
    function's result dtype."""
    if X.dtype.kind == "f":
        return X.dtype
    return np.result_type(X, fun(*[X[:1, :1]] * arity))


def taken(colids):
    """The candidates as a slice of X's columns when they are one run of
    them (a view, no copy), else the list (numpy gathers them)."""
    c = list(colids)
    return slice(c[0], c[0] + len(c)) if c == list(range(c[0], c[0] + len(c))) else c


def strongest_unary(fun, X, colids):
    n, d = X.shape
    out = np.empty((n, d + len(colids)), out_dtype(fun, X))
    out[:, :d] = X
    new = out[:, d:]
    fun(X[:, taken(colids)], out=new)
    new[~np.isfinite(new)] = 0
    return out


def strongest_unary_blocks(fun, X, colids, block=4096):
    """Row blocks of X itself kept in cache, computed into the output and
    cleaned while they are hot."""
    n, d = X.shape
    out = np.empty((n, d + len(colids)), out_dtype(fun, X))
    out[:, :d] = X
    cols = taken(colids)
    for s in range(0, n, block):
        new = out[s:s + block, d:]
        fun(X[s:s + block, cols], out=new)
        new[~np.isfinite(new)] = 0
    return out


def strongest_unary_fresh_blocks(fun, X, colids, block=4096):
    """Row blocks of X itself through numpy's fresh result (its loop over
    one contiguous run when the block is), copied into the output."""
    n, d = X.shape
    out = np.empty((n, d + len(colids)), out_dtype(fun, X))
    out[:, :d] = X
    cols = taken(colids)
    for s in range(0, n, block):
        new = out[s:s + block, d:]
        new[...] = fun(X[s:s + block, cols])
        new[~np.isfinite(new)] = 0
    return out


def strongest_unary_renderings(fun, X, colids, into=None):
    """Every strongest plain rendering of a ZAV run, for compare_both."""
    into = into or fun
    return [lambda: strongest_unary(into, X, colids), lambda: strongest_unary_blocks(into, X, colids),
            lambda: strongest_unary_fresh_blocks(fun, X, colids), lambda: column_loop_unary(fun, X, colids)]


def column_loop_unary(fun, X, colids):
    """A plain Python loop over columns into a preallocated output."""
    n, d = X.shape
    out = np.empty((n, d + len(colids)), out_dtype(fun, X))
    out[:, :d] = X
    for k, c in enumerate(colids):
        col = fun(X[:, c])
        col[~np.isfinite(col)] = 0
        out[:, d + k] = col
    return out


def sigmoid_into(x, out):
    """plavik.sigmoid's calls, each into the output."""
    np.negative(x, out=out)
    np.exp(out, out=out)
    np.add(1, out, out=out)
    return np.reciprocal(out, out=out)


def cube_into(x, out):
    """plavik.cube's v * v * v into the output."""
    np.multiply(x, x, out=out)
    return np.multiply(out, x, out=out)


def errstate(state, fn):
    def run():
        with np.errstate(all=state):
            return fn()
    return run


def strongest_pairs(fun, X, pairs, block=4096):
    """Row blocks of X itself; the pairs of each first column by
    broadcasting it against the runs of second columns (every ordered pair
    of distinct columns: the two runs beside it), no column gathered."""
    n, d = X.shape
    out = np.empty((n, d + len(pairs)), out_dtype(fun, X, 2))
    out[:, :d] = X
    runs = []  # (first column, second columns, output columns)
    at = d
    for a in sorted({p[0] for p in pairs}):
        bs = [p[1] for p in pairs if p[0] == a]
        while bs:
            k = 1
            while k < len(bs) and bs[k] == bs[0] + k:
                k += 1
            runs.append((a, slice(bs[0], bs[0] + k), slice(at, at + k)))
            at, bs = at + k, bs[k:]
    assert [(a, b) for a, sb, _ in runs for b in range(sb.start, sb.stop)] == [tuple(p) for p in pairs]
    for s in range(0, n, block):
        Xb, ob = X[s:s + block], out[s:s + block]
        for a, sb, so in runs:
            fun(Xb[:, a:a + 1], Xb[:, sb], out=ob[:, so])
        new = ob[:, d:]
        new[~np.isfinite(new)] = 0
    return out


def padded(X):
    """X inside a buffer a row larger on each side. numpy's vector loops take
    a strided operand's span as stride x count, a stride past its last
    element, and fall back to scalar code (other last bits for some
    functions) when a fresh output starts there: a column-at-a-time
    rendering would otherwise vary with where the allocator puts it."""
    out = np.empty((X.shape[0] + 2, X.shape[1]), X.dtype)
    out[1:-1] = X
    return out[1:-1]


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def check_same(*arrays):
    first = arrays[0]
    for k, other in enumerate(arrays[1:], 1):
        assert first.shape == other.shape, (k, first.shape, other.shape)
        if first.tobytes() != other.tobytes():
            at = np.flatnonzero(first.view(np.uint8).reshape(first.shape[0], -1) !=
                                other.view(np.uint8).reshape(first.shape[0], -1))
            raise AssertionError(f"rendering {k} differs from the first in {len(at)} bytes, first at byte {at[:3]}")


def error_states(rng):
    """numpy's error states that report underflow ("warn", "raise") and the
    callback states ("call", "log"), each against the run in the default
    state and against the strongest plain rendering in the same state."""
    n = rows(100_000)
    X = rng.normal(size=(n, 20))
    names, dtypes = [f"c{i}" for i in range(20)], ["float64"] * 20
    sink = type("Sink", (), {"write": lambda self, text: None})()
    zsq = velkari.ZAV(np.square, "square", ["numeric"]).fit(X, None, names, dtypes)
    qdiff = velkari.QIR(np.subtract, "diff", ["numeric"], [], ["numeric"], []).fit(X, None, names, dtypes)
    for case, t, strongest in (
        (f"ZAV square {label(n)} x 20", zsq, lambda: strongest_unary(np.square, X, zsq.colids_)),
        (f"QIR diff {label(n)} x 20, 380 pairs", qdiff, lambda: strongest_pairs(np.subtract, X, qdiff.colid_pairs_)),
    ):
        for state in ("warn", "raise", "call", "log"):
            kw = {"call": sink} if state == "log" else {"call": lambda kind, flag: None} if state == "call" else {}

            def within(fn, state=state, kw=kw):
                def run():
                    with np.errstate(all=state, **kw):
                        return fn()
                return run

            check_same(within(lambda: t.transform(X))(), t.transform(X))
            compare_both(f"{case}, errstate {state}", within(lambda: t.transform(X)), within(strongest),
                         within(strongest), repeat=3, check=False)
            compare(f"{case}: errstate {state} (vs default)", within(lambda: t.transform(X)), lambda: t.transform(X),
                    repeat=3)


def float32_runs(rng):
    """float32 X (100k x 20): the registry's ZAV functions and QIR's fused
    pairs against the strongest plain rendering in float32; QIR min/max on
    float64 beside them."""
    n = rows(100_000)
    X = rng.normal(size=(n, 20))
    names = [f"c{i}" for i in range(20)]
    Y = padded((rng.random((n, 20)) * 10 + 0.01).astype(np.float32))
    dtypes32 = ["float32"] * 20
    for fun in (np.sqrt, np.square, np.absolute, np.rint, np.log, np.exp, np.cbrt, np.sin, np.cos, np.tan, np.tanh,
                np.reciprocal, plavik.cube, plavik.sigmoid):
        into = {plavik.cube: cube_into, plavik.sigmoid: sigmoid_into}.get(fun, fun)
        t = velkari.ZAV(fun, None, ["numeric"]).fit(Y, None, names, dtypes32)
        c = t.colids_
        strongest = strongest_unary_renderings(fun, Y, c, into)
        check_same(t.transform(Y), straightforward_unary(fun, Y, c), *(r() for r in strongest))
        compare_both(f"ZAV {fun.__name__} float32 {label(n)} x 20", lambda: t.transform(Y),
                     lambda: straightforward_unary(fun, Y, c), strongest, repeat=5, check=False)
    for fun, name in ((np.subtract, "diff"), (np.true_divide, "divide"), (np.fmin, "min"), (np.fmax, "max")):
        for Z, tag in ((X, "float64"), (Y, "float32")):
            t = velkari.QIR(fun, name, ["numeric"], [], ["numeric"], []).fit(Z, None, names, [tag] * 20)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                check_same(t.transform(Z), straightforward_pairs(fun, Z, t.colid_pairs_),
                           strongest_pairs(fun, Z, t.colid_pairs_))
                compare_both(f"QIR {name} {tag} {label(n)} x 20, 380 pairs", lambda: t.transform(Z),
                             lambda: straightforward_pairs(fun, Z, t.colid_pairs_),
                             lambda: strongest_pairs(fun, Z, t.colid_pairs_), repeat=3, check=False)


def column_into(into, x):
    """f(x) into a strided column of the output (no cleaning: the tall
    column's values give finite results)."""
    n = len(x)
    out = np.empty((n, 2), x.dtype)
    out[:, 0] = x
    into(x, out[:, 1])
    return out


def column_blocks(into, x, block=32768):
    """32k-row blocks of f(x) through one reused buffer, both columns of
    each block written once."""
    n = len(x)
    out = np.empty((n, 2), x.dtype)
    buf = np.empty(min(block, n), x.dtype)
    for s in range(0, n, block):
        xb = x[s:s + block]
        b = buf[:len(xb)]
        into(xb, b)
        out[s:s + block, 0] = xb
        out[s:s + block, 1] = b
    return out


# Every unary function the transform registry builds a ZAV of.
REGISTRY_UNARY = (np.sqrt, np.log, np.exp, np.rint, np.square, plavik.cube, np.cbrt, np.tanh, np.sin, np.cos,
                  np.tan, np.absolute, plavik.sigmoid)


def one_tall_column(rng):
    """ZAV of each registry function on one tall column (1M x 1, float64
    and float32), against f(x) into the output's strided column and 32k-row
    blocks of f(x) through a reused buffer. Values in [0.01, 10.01): every
    function's results are finite, so the plain code skips the cleaning."""
    n = rows(1_000_000)
    base = rng.random((n, 1)) * 10 + 0.01
    for dtype in (np.float64, np.float32):
        X = base.astype(dtype)
        x = X[:, 0]
        for fun in REGISTRY_UNARY:
            into = {plavik.cube: cube_into, plavik.sigmoid: sigmoid_into}.get(fun, lambda a, out, f=fun: f(a, out=out))
            t = velkari.ZAV(fun, None, ["numeric"]).fit(X, None, ["c0"], [np.dtype(dtype).name])
            compare_both(f"ZAV {fun.__name__} {label(n)} x 1 {np.dtype(dtype).name}", lambda: t.transform(X),
                         lambda: straightforward_unary(fun, X, t.colids_),
                         [lambda: column_into(into, x), lambda: column_blocks(into, x)], repeat=7,
                         equal=same_bits)
        del X, x


def one_short_column():
    """ZAV on one column of 10k rows, at that size whatever the scale: the
    fixed cost of a call is most of its time."""
    n = 10_000
    base = np.random.default_rng(5).random((n, 1)) * 10 + 0.01
    for dtype, funs in ((np.float32, (np.sin, np.cos)), (np.float64, (np.log, np.exp))):
        X = base.astype(dtype)
        x = X[:, 0]
        for fun in funs:
            t = velkari.ZAV(fun, None, ["numeric"]).fit(X, None, ["c0"], [np.dtype(dtype).name])
            into = lambda a, out, f=fun: f(a, out=out)  # noqa: E731
            compare_both(f"ZAV {fun.__name__} {label(n)} x 1 {np.dtype(dtype).name}", lambda: t.transform(X),
                         lambda: straightforward_unary(fun, X, t.colids_),
                         [lambda: column_into(into, x), lambda: column_blocks(into, x)], repeat=9,
                         equal=same_bits)


def main():
    rng = np.random.default_rng(0)

    # ZAV, functions without a fused kernel (numpy's own loops on row blocks), 100k x 20
    n = rows(100_000)
    X = padded(rng.random((n, 20)) * 10 + 0.01)
    names, dtypes = [f"c{i}" for i in range(20)], ["float64"] * 20
    for fun, into in ((np.log, None), (np.cbrt, None), (np.exp, None), (np.sin, None), (np.tan, None),
                      (np.cos, None), (plavik.sigmoid, sigmoid_into), (plavik.cube, cube_into)):
        t = velkari.ZAV(fun, None, ["numeric"]).fit(X, None, names, dtypes)
        c = t.colids_
        strongest = strongest_unary_renderings(fun, X, c, into)
        check_same(t.transform(X), straightforward_unary(fun, X, c), *(r() for r in strongest))
        compare_both(f"ZAV {fun.__name__} {label(n)} x 20", lambda: t.transform(X),
                     lambda: straightforward_unary(fun, X, c), strongest, repeat=5, check=False)
    del X

    # ZAV on integer X (int64, 100k x 20): numpy's loops on row blocks, its
    # own cast feeding the float loops
    n = rows(100_000)
    X = rng.integers(0, 1000, size=(n, 20))
    names, dtypes = [f"c{i}" for i in range(20)], ["int64"] * 20
    for fun in (np.log, np.sqrt, np.square, np.cbrt):
        t = velkari.ZAV(fun, None, ["numeric"]).fit(X, None, names, dtypes)
        c = t.colids_
        with np.errstate(divide="ignore"), warnings.catch_warnings():  # log(0), given by every rendering
            warnings.simplefilter("ignore")
            strongest = strongest_unary_renderings(fun, X, c)
            check_same(t.transform(X), straightforward_unary(fun, X, c), *(r() for r in strongest))
            compare_both(f"ZAV {fun.__name__} int64 {label(n)} x 20", lambda: t.transform(X),
                         lambda: straightforward_unary(fun, X, c), strongest, repeat=5, check=False)

    # ZAV on one tall int64 column: X's copy and f(X) both from one conversion
    n = rows(1_000_000)
    X = rng.integers(0, 1000, size=(n, 1))
    for fun in (np.log, np.sqrt):
        t = velkari.ZAV(fun, None, ["numeric"]).fit(X, None, ["c0"], ["int64"])
        c = t.colids_
        with np.errstate(divide="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            strongest = strongest_unary_renderings(fun, X, c)
            check_same(t.transform(X), straightforward_unary(fun, X, c), *(r() for r in strongest))
            compare_both(f"ZAV {fun.__name__} int64 {label(n)} x 1", lambda: t.transform(X),
                         lambda: straightforward_unary(fun, X, c), strongest, repeat=5, check=False)
    del X

    # QIR on integer X, every ordered pair of 50 int64 columns over 20k rows
    m = rows(20_000)
    X = rng.integers(-50, 50, size=(m, 50))
    names, dtypes = [f"c{i}" for i in range(50)], ["int64"] * 50
    for fun, name in ((np.subtract, "diff"), (np.true_divide, "divide")):
        t = velkari.QIR(fun, name, ["numeric"], [], ["numeric"], []).fit(X, None, names, dtypes)
        with warnings.catch_warnings():  # numpy's division warnings, given by every rendering
            warnings.simplefilter("ignore")
            check_same(t.transform(X), straightforward_pairs(fun, X, t.colid_pairs_),
                       strongest_pairs(fun, X, t.colid_pairs_))
            compare_both(f"QIR {name} int64 {label(m)} x 50, 2450 pairs", lambda: t.transform(X),
                         lambda: straightforward_pairs(fun, X, t.colid_pairs_),
                         lambda: strongest_pairs(fun, X, t.colid_pairs_), repeat=3, check=False)
    del X

    # ZAV, sqrt over 400k x 50 (non-negative, and with 1% NaN)
    n = rows(400_000)
    base = np.abs(rng.normal(size=(n, 50)))
    holes = base.copy()
    holes[rng.random(holes.shape) < 0.01] = np.nan
    names, dtypes = [f"c{i}" for i in range(50)], ["float64"] * 50
    for kind, X in (("finite", base), ("1% NaN", holes)):
        t = velkari.ZAV(np.sqrt, "sqrt", ["numeric"]).fit(X, None, names, dtypes)
        check_same(t.transform(X), straightforward_unary(np.sqrt, X, t.colids_), strongest_unary(np.sqrt, X, t.colids_))
        compare_both(f"ZAV sqrt {label(n)} x 50 {kind}", lambda: t.transform(X),
                     lambda: straightforward_unary(np.sqrt, X, t.colids_),
                     lambda: strongest_unary(np.sqrt, X, t.colids_), repeat=3, check=False)
        if kind == "finite":  # the same run inside numpy's error states
            for state in ("ignore", "raise"):
                compare_both(f"ZAV sqrt {label(n)} x 50 {kind}, errstate {state}",
                             errstate(state, lambda: t.transform(X)),
                             errstate(state, lambda: straightforward_unary(np.sqrt, X, t.colids_)),
                             errstate(state, lambda: strongest_unary(np.sqrt, X, t.colids_)), repeat=3, check=False)
            compare(f"ZAV sqrt {label(n)} x 50 {kind}: errstate ignore (vs default)",
                    errstate("ignore", lambda: t.transform(X)), lambda: t.transform(X), repeat=3)
    del base, holes

    # ZAV sqrt on one tall column: X and sqrt(X) written side by side in one
    # pass down the column. On finite non-negative values the plain code
    # needs no cleaning: np.concatenate of X and np.sqrt(X).
    n = rows(5_000_000)
    for dtype in (np.float64, np.float32):
        X = np.abs(rng.normal(size=(n, 1))).astype(dtype)
        t = velkari.ZAV(np.sqrt, "sqrt", ["numeric"]).fit(X, None, ["c0"], [np.dtype(dtype).name])
        compare_both(f"ZAV sqrt {label(n)} x 1 {np.dtype(dtype).name}", lambda: t.transform(X),
                     lambda: straightforward_unary(np.sqrt, X, t.colids_),
                     strongest_unary_renderings(np.sqrt, X, t.colids_) +
                     [lambda: np.concatenate([X, np.sqrt(X)], axis=1)], repeat=7, equal=same_bits)
        del X
    one_tall_column(rng)
    one_short_column()

    # QIR, every ordered pair of 50 columns over 75k rows
    m = rows(75_000)
    X = rng.normal(size=(m, 50))
    X[rng.random(X.shape) < 0.001] = 0.0
    names = [f"c{i}" for i in range(50)]
    for fun, name in ((np.subtract, "diff"), (np.true_divide, "divide")):
        t = velkari.QIR(fun, name, ["numeric"], [], ["numeric"], []).fit(X, None, names, dtypes)
        with np.errstate(divide="ignore", invalid="ignore"):
            ref = straightforward_pairs(fun, X, t.colid_pairs_)
            check_same(ref, strongest_pairs(fun, X, t.colid_pairs_))
        with warnings.catch_warnings():  # numpy's division warnings, given by both paths
            warnings.simplefilter("ignore")
            check_same(t.transform(X), ref)
            del ref
            compare_both(f"QIR {name} {label(m)} x 50, 2450 pairs", lambda: t.transform(X),
                         lambda: straightforward_pairs(fun, X, t.colid_pairs_),
                         lambda: strongest_pairs(fun, X, t.colid_pairs_), repeat=2, check=False)
            if name == "diff":
                compare_both(f"QIR {name} {label(m)} x 50, 2450 pairs, errstate ignore",
                             errstate("ignore", lambda: t.transform(X)),
                             errstate("ignore", lambda: straightforward_pairs(fun, X, t.colid_pairs_)),
                             errstate("ignore", lambda: strongest_pairs(fun, X, t.colid_pairs_)), repeat=2,
                             check=False)
                compare(f"QIR {name} {label(m)} x 50: errstate ignore (vs default)",
                        errstate("ignore", lambda: t.transform(X)), lambda: t.transform(X), repeat=3)
    del X

    error_states(rng)
    float32_runs(rng)

    # Worker pool (fork) against the sequential path, both native: every task
    # ships the whole input. Not a baseline comparison, so not in the summary.
    X = rng.normal(size=(20_000, 20))
    names, dtypes = [f"c{i}" for i in range(20)], ["float64"] * 20
    for case, make in (
        ("ZAV square 20k x 20", lambda g: velkari.ZAV(np.square, "square", ["numeric"], tgraph=g)),
        ("QIR diff 20k x 20, 380 pairs",
         lambda g: velkari.QIR(np.subtract, "diff", ["numeric"], [], ["numeric"], [], tgraph=g)),
    ):
        alone = make(None).fit(X, None, names, dtypes)
        pooled = make(Graph()).fit(X, None, names, dtypes)
        check_same(alone.transform(X), pooled.transform(X, n_jobs=2))
        for jobs in (2, 4):
            compare(f"{case} sequential (vs pool n_jobs={jobs})", lambda: alone.transform(X),
                    lambda: pooled.transform(X, n_jobs=jobs), repeat=2)


if __name__ == "__main__":
    t0 = time.perf_counter()
    header_both()
    main()
    print(f"total {time.perf_counter() - t0:.1f}s")
