"""ZAV and QIR compute runs of numpy's functions natively (fused kernels, or
numpy called on row blocks); a subclass takes the per-column road, which is
the reference: same bits, same warnings (text, category, place, count) or
the same error, under every numpy error state."""
import contextlib
import gc
import io
import subprocess
import sys
import textwrap
import threading
import warnings

import hypothesis.extra.numpy as hnp
import numpy as np
import pytest
from checks import outcome, road_taken, run_in_threads
from hypothesis import given, settings
from hypothesis import strategies as st

from kestrix_libs.ormisk.transforms import plavik, velkari


class PlainZAV(velkari.ZAV):
    """The per-column road (the native runs serve ZAV itself only)."""


class PlainQIR(velkari.QIR):
    pass


SNAN = np.array([0x7FF0000000000001], np.uint64).view(np.float64)[0]
EDGES = [0.0, -0.0, 1.0, -1.0, 0.5, 2.5, -3.5, 1e-310, -1e-310, 1e-300, 1e308, -1e308, 88.0, 89.0, 710.0, -710.0,
         800.0, -800.0, np.nan, np.inf, -np.inf, SNAN, -0.3, 4503599627370495.5, -4503599627370495.5]

STATES = [
    {},
    {"all": "ignore"},
    {"all": "warn"},
    {"all": "raise"},
    {"divide": "raise", "over": "ignore", "invalid": "warn"},
    {"under": "warn"},
    {"under": "raise", "invalid": "ignore"},
]


def padded(X, how="plain"):
    """X in a memory layout, inside a larger buffer. numpy's vector loops
    take a strided operand's span as stride x count (up to a stride past its
    end) and fall back to scalar code, with other bits, when a fresh output
    lands there; the padding keeps the per-column reference on one loop."""
    rows, cols = X.shape
    if how == "fortran":
        out = np.zeros((cols + 2, rows + 4), X.dtype)[1:-1, 2:-2].T
    elif how == "strided":
        out = np.zeros((2 * rows + 4, cols), X.dtype)[2:2 + 2 * rows:2]
    elif how == "reversed":
        out = np.zeros((rows + 4, cols), X.dtype)[2:-2][::-1]
    elif how in ("reversed, unaligned", "reversed, columns apart"):
        # Rows in reverse order, every column misaligned (numpy copies each
        # in order for its loop), or every other one (a column stride of 1.5
        # items: numpy hands the aligned ones to its loop backwards).
        item = X.itemsize
        cs = item if how == "reversed, unaligned" else item * 3 // 2
        rs = -(-(cs * (cols - 1) + item) // item) * item + item
        pad = 64 * item + rs
        raw = np.zeros(rs * rows + 2 * pad, np.uint8)
        start = pad + rs * (rows - 1) + (1 if how == "reversed, unaligned" else 0)
        out = np.ndarray((rows, cols), X.dtype, buffer=raw, offset=start, strides=(-rs, cs))
    elif how == "unaligned":
        pad = 64 * X.itemsize
        raw = np.zeros(X.nbytes + 2 * pad + 1, np.uint8)[pad + 1:pad + 1 + X.nbytes]
        out = raw.view(X.dtype).reshape(X.shape)
        assert not out.flags.aligned
    else:
        out = np.zeros((rows + 4, cols), X.dtype)[2:-2]
    out[...] = X
    if how == "read-only":
        out.flags.writeable = False
    return out


def edge_frame(dtype=np.float64, rows=5000, how="plain"):
    """Columns over several row blocks; the edge values of column j sit in
    one block only, so a condition met in one block must still be reported."""
    rng = np.random.default_rng(7)
    X = rng.uniform(0.1, 3.0, size=(rows, 6))
    span = rows // 6
    for j in range(1, 6):
        at = rng.choice(np.arange(j * span, (j + 1) * span), len(EDGES), replace=False)
        X[at, j] = EDGES
    return padded(X.astype(dtype), how)


def observed(transform, X, state, **kw):
    """Result bytes (or the error), each warning with its place, the new
    column names and dtypes, and numpy's error state afterwards."""
    def run():
        out = transform(X, **kw)
        return out.shape, out.dtype, out.tobytes()

    with np.errstate(**state), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result, error = outcome(run)  # either road must fail alike
        result = result if error is None else error
        after = np.geterr(), np.geterrcall()
    seen = [(w.category, str(w.message), w.filename, w.lineno) for w in caught]
    owner = transform.__self__
    meta = (getattr(owner, "new_column_names_", None), getattr(owner, "new_column_dtypes_", None))
    return result, seen, meta, after


def zav_pair(fun, X):
    names, dtypes = [f"c{i}" for i in range(X.shape[1])], [str(X.dtype)] * X.shape[1]
    return [cls(fun, "f", ["numeric"]).fit(X, None, names, dtypes) for cls in (velkari.ZAV, PlainZAV)]


def qir_pair(fun, X):
    names, dtypes = [f"c{i}" for i in range(X.shape[1])], [str(X.dtype)] * X.shape[1]
    return [cls(fun, "f", ["numeric"], [], ["numeric"], []).fit(X, None, names, dtypes) for cls in (velkari.QIR,
                                                                                                  PlainQIR)]


# The rows of the fused-op table as the module keeps them, (function, arity):
# a new row is tested below, and seen fused, with no edit here.
FUSED = velkari._fused_ops


def road_of(fun, X):
    """The native road a plain call of `fun` on X takes: a fused kernel on
    float X for a row of the table, numpy's loop on row blocks otherwise."""
    floats = X.dtype.kind == "f"
    return "fused" if floats and any(f is fun for f, _ in FUSED) else "blocked"


def assert_same_run(pair, X, state, road=None, **kw):
    """Both roads give the same outcome; with `road`, the fast one ran natively there."""
    fast, slow = pair
    with road_taken(velkari, road) if road else contextlib.nullcontext():
        got = observed(fast.transform, X, state, **kw)
    want = observed(slow.transform, X, state, **kw)
    assert got == want
    return got


def with_fused(arity, others):
    return [f for f, n in FUSED if n == arity] + [f for f in others if not any(f is g for g, _ in FUSED)]


UNARY = with_fused(1, [np.log, np.exp, np.cbrt, np.sin, np.cos, np.tan, np.tanh, np.arccosh, np.expm1, np.log1p,
                       np.reciprocal, plavik.sigmoid])


@pytest.mark.parametrize("state", STATES, ids=str)
@pytest.mark.parametrize("fun", UNARY, ids=lambda f: f.__name__)
def test_zav_native_run_equals_per_column_road(fun, state):
    X = edge_frame()
    assert_same_run(zav_pair(fun, X), X, state, road_of(fun, X))


@pytest.mark.parametrize("skipped", [(), (0,), (2,), (0, 5)], ids=str)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("fun", [np.square, np.sqrt, np.rint, plavik.cube, np.log], ids=lambda f: f.__name__)
def test_selected_columns_consecutive_or_not(fun, dtype, skipped):
    """Columns left out by their dtype: the selected ones start past the
    first column, leave a gap, or run up to the last."""
    X = edge_frame(dtype)
    names = [f"c{i}" for i in range(X.shape[1])]
    dtypes = ["object" if j in skipped else str(X.dtype) for j in range(X.shape[1])]
    pair = [cls(fun, "f", ["numeric"]).fit(X, None, names, dtypes) for cls in (velkari.ZAV, PlainZAV)]
    assert pair[0].colids_ == [j for j in range(X.shape[1]) if j not in skipped]
    for state in ({}, {"all": "raise"}, {"under": "warn", "invalid": "warn"}):
        assert_same_run(pair, X, state)
        assert_same_run(pair, X, state, return_new_cols_only=True)


BINARY = with_fused(2, [np.arctan2, np.hypot, np.power, np.logaddexp, np.copysign, np.remainder, np.floor_divide])


@pytest.mark.parametrize("how", ["plain", "unaligned"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("fun", [np.sqrt, np.rint, np.square], ids=lambda f: f.__name__)
def test_rows_wider_than_a_vector(fun, dtype, how):
    """The row loops work a vector at a time: edge values land in every lane
    and in the tail (53 columns: whole vectors of 4, 8 and 16, and a rest),
    in the first rows only, so the later rows are all clean."""
    rng = np.random.default_rng(11)
    X = rng.uniform(0.1, 4.0, size=(60, 53))
    X.flat[rng.choice(30 * 53, 4 * len(EDGES), replace=False)] = EDGES * 4
    with np.errstate(all="ignore"):
        X = padded(X.astype(dtype), how)
    for state in ({}, {"all": "raise"}, {"invalid": "warn", "over": "warn"}, {"under": "warn"}):
        assert_same_run(zav_pair(fun, X), X, state, "fused")
        assert_same_run(zav_pair(fun, X), X, state, "fused", return_new_cols_only=True)


@pytest.mark.parametrize("how", ["plain", "strided", "reversed", "unaligned", "reversed, unaligned"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("fun", UNARY, ids=lambda f: f.__name__)
def test_one_tall_column(fun, dtype, how):
    """One column goes down the column in blocks of rows, a vector of rows at
    a time (the fused ops computed there, every other function by numpy's
    loop on the block): edge values in several lanes, in one block only that
    is neither the first nor the last, and in the tail, so the other blocks
    are all clean; every error state reports as the per-column road."""
    rng = np.random.default_rng(5)
    X = rng.uniform(0.1, 4.0, size=(2 * 65536 + 1001, 1))
    X[rng.choice(np.arange(65536 + 100, 65536 + 4000), len(EDGES), replace=False), 0] = EDGES
    X[-3:, 0] = [-1.0, np.inf, np.nan]
    with np.errstate(all="ignore"):
        X = padded(X.astype(dtype), how)
    road = "fused column" if road_of(fun, X) == "fused" else "blocked column"
    for state in STATES + [{"all": "call", "call": lambda *a: None}]:
        with road_taken(velkari, road):
            assert_same_run(zav_pair(fun, X), X, state)
            assert_same_run(zav_pair(fun, X), X, state, return_new_cols_only=True)


@pytest.mark.parametrize("rows", [1, 7, 511, 512, 513, 3073])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("fun", [np.log, np.tan, plavik.sigmoid], ids=lambda f: f.__name__)
def test_one_column_conditions_at_run_edges(fun, dtype, rows):
    """Down one column numpy's loops run over short runs of rows: a condition
    in the first row, at the last row of a run, at the first of the next and
    in the last row is each reported as the per-column road reports it."""
    X = np.linspace(0.5, 3.0, rows).reshape(-1, 1)
    for at, value in ((0, 0.0), (511, -1.0), (512, np.inf), (rows - 1, np.nan)):
        if at < rows:
            X[at, 0] = value
    X = padded(X.astype(dtype))
    for state in ({}, {"all": "raise"}, {"divide": "warn", "invalid": "call", "call": lambda *a: None}):
        assert_same_run(zav_pair(fun, X), X, state, "blocked column")
        assert_same_run(zav_pair(fun, X), X, state, "blocked column", return_new_cols_only=True)


@pytest.mark.parametrize("state", STATES, ids=str)
@pytest.mark.parametrize("fun", BINARY, ids=lambda f: f.__name__)
def test_qir_native_run_equals_per_pair_road(fun, state):
    X = edge_frame(rows=2600)[:, :4]
    assert_same_run(qir_pair(fun, X), X, state, road_of(fun, X))


@pytest.mark.parametrize("how", ["plain", "fortran", "strided", "reversed", "unaligned", "read-only",
                                 "reversed, unaligned", "reversed, columns apart"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("fun", [np.log, np.sqrt, np.tan, plavik.sigmoid, plavik.cube], ids=lambda f: f.__name__)
def test_layouts_and_float32(fun, dtype, how):
    X = edge_frame(dtype, how=how)
    assert_same_run(zav_pair(fun, X), X, {}, road_of(fun, X))
    assert_same_run(zav_pair(fun, X), X, {}, road_of(fun, X), return_new_cols_only=True)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int16])
@pytest.mark.parametrize("fun, ids", [
    (np.log, [5, 0, 3]),  # out of order
    (np.tan, [1, 2, 3]),  # one run of X's columns, X's rows wider
    (np.tan, list(range(6))),  # X's rows themselves
    (np.arctan2, "all pairs"),  # many groups of columns per row block
    (np.true_divide, "zeros here and there"),  # groups with and without conditions, over row blocks
    (np.log, "zeros here and there"),
], ids=lambda v: getattr(v, "__name__", None))
def test_blocked_runs_over_every_arrangement_of_candidates(fun, ids, dtype):
    """numpy runs once per group of columns of a row block, over their values
    gathered into one run; a condition met in a group is found again column
    by column, for the report of its column."""
    if ids == "all pairs":
        rng = np.random.default_rng(3)
        X = padded(rng.uniform(-3, 3, size=(40, 130)).astype(dtype))
        X[rng.integers(0, 40, 60), rng.integers(0, 130, 60)] = 0
        fast, slow = qir_pair(fun, X)
        assert len(fast.colid_pairs_) > 16384
        assert took_native_run(fast, X)
        assert_same_run((fast, slow), X, {"divide": "warn", "invalid": "call", "call": lambda *a: None})
        return
    if ids == "zeros here and there":
        # zeros (divide by zero) in a few columns, in one row block each
        rng = np.random.default_rng(4)
        X = rng.uniform(1, 9, size=(4500, 40)).astype(dtype)
        for j, at in ((3, 10), (7, 2100), (8, 2101), (30, 4400), (31, 4401)):
            X[at, j] = 0
        X = padded(X)
        fast, slow = qir_pair(fun, X) if fun in BINARY else zav_pair(fun, X)
    else:
        X = edge_frame(dtype) if np.dtype(dtype).kind == "f" else int_frame(dtype)
        fast, slow = zav_pair(fun, X)
        fast.colids_ = slow.colids_ = ids
    assert took_native_run(fast, X)
    for state in ({}, {"all": "raise"}, {"divide": "warn", "invalid": "call", "call": lambda *a: None}):
        assert_same_run((fast, slow), X, state)
        assert_same_run((fast, slow), X, state, return_new_cols_only=True)


@pytest.mark.parametrize("fun", [np.arctan2, np.subtract, np.true_divide], ids=lambda f: f.__name__)
@pytest.mark.parametrize("how", ["fortran", "reversed", "unaligned", "reversed, unaligned", "reversed, columns apart"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_pair_layouts_and_float32(fun, how, dtype):
    X = padded(edge_frame(dtype, rows=2100)[:, 2:6], how)
    assert_same_run(qir_pair(fun, X), X, {"all": "warn"}, road_of(fun, X))


@pytest.mark.parametrize("load", ["load_diabetes", "load_wine"])
@pytest.mark.parametrize("state", [{}, {"all": "ignore"}, {"all": "raise"}], ids=str)
def test_real_data(load, state):
    import sklearn.datasets

    X = getattr(sklearn.datasets, load)().data
    X = padded(np.vstack([X] * (5000 // len(X) + 1)))  # past one row block
    for fun in (np.log, np.exp, np.cbrt, np.tan, plavik.sigmoid, plavik.cube, np.sqrt):
        assert_same_run(zav_pair(fun, X), X, state)
    assert_same_run(qir_pair(np.true_divide, X[:, :5]), X[:, :5], state)
    assert_same_run(qir_pair(np.arctan2, X[:, :5]), X[:, :5], state)


@pytest.mark.parametrize("modes", [{"all": "call"}, {"all": "print"}, {"all": "log"},
                                   {"divide": "print", "invalid": "log", "over": "call", "under": "warn"},
                                   {"divide": "log", "invalid": "print", "under": "call"},
                                   # the callback gets the call's whole status word, underflow too
                                   {"over": "call", "under": "ignore"}], ids=str)
@pytest.mark.parametrize("fun, kind", [(f, np.float64) for f in (np.log, np.square, plavik.sigmoid, np.multiply)] +
                         # integers raise conditions only in a float loop
                         [(np.log, np.int64), (plavik.sigmoid, np.int64)], ids=lambda v: v.__name__)
def test_callback_states_see_what_the_per_column_road_gives(fun, modes, kind, capfd):
    X = edge_frame() if kind is np.float64 else int_frame(kind)
    fast, slow = qir_pair(fun, X[:, :4]) if fun in BINARY else zav_pair(fun, X)
    Z = X[:, :4] if fun in BINARY else X
    calls = []

    class Handler:  # numpy's one callback serves "call" and "log"
        def __call__(self, kind, flag):
            calls.append((kind, flag))

        def write(self, text):
            calls.append(text)

    handler = Handler()
    seen = []
    for t in (fast, slow):
        with np.errstate(**modes, call=handler), warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            out = t.transform(Z)
        seen.append((out.tobytes(), list(calls), capfd.readouterr(), [str(w.message) for w in caught]))
        calls.clear()
    assert seen[0] == seen[1] and (seen[0][1] or seen[0][2].err or seen[0][3])
    # without a callback numpy raises its NameError, on both roads
    for t in (fast, slow):
        with np.errstate(all="call", call=None), pytest.raises(NameError, match="python callback specified"):
            t.transform(Z)


@pytest.mark.parametrize("change", ["raise", "remove the callback", "warn on underflow"])
@pytest.mark.parametrize("mode", ["call", "log"])
@pytest.mark.parametrize("fun, kind", [(f, np.float64) for f in (np.square, np.true_divide, np.log, plavik.sigmoid,
                                                                  np.multiply)] + [(np.log, np.int64)],
                         ids=lambda v: v.__name__)
def test_a_callback_that_changes_the_error_state(fun, kind, mode, change):
    """numpy reads its error state at each call, so what the callback (or the
    log's write) changes takes effect from the next column on."""
    X = edge_frame() if kind is np.float64 else int_frame(kind)
    fast, slow = qir_pair(fun, X[:, :4]) if fun in BINARY else zav_pair(fun, X)
    Z = X[:, :4] if fun in BINARY else X
    calls = []

    def changed(*seen):
        calls.append(seen)
        if change == "raise":
            np.seterr(all="raise")
        elif change == "remove the callback":
            np.seterrcall(None)
        else:
            np.seterr(under="warn")

    handler = type("Handler", (), {"__call__": lambda self, *a: changed(*a), "write": lambda self, t: changed(t)})()
    state = {"divide": mode, "over": mode, "invalid": mode, "under": "ignore", "call": handler}
    got = []
    for t in (fast, slow):
        calls.clear()
        got.append((observed(t.transform, Z, state), list(calls)))
    assert got[0] == got[1]
    assert len(got[0][1]) >= 1


def test_warning_turned_error_stops_before_any_output():
    X = edge_frame()
    for t in zav_pair(np.log, X):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(RuntimeWarning, match="encountered in log"):
                t.transform(X)
        assert not hasattr(t, "new_column_names_")
    before = (np.geterr(), np.geterrcall())
    with np.errstate(invalid="raise"), pytest.raises(FloatingPointError, match="^invalid value encountered in log$"):
        zav_pair(np.log, X)[0].transform(X)
    assert (np.geterr(), np.geterrcall()) == before


def test_functions_beside_numpys_take_the_per_column_road(monkeypatch):
    X = edge_frame()
    scipy_special = pytest.importorskip("scipy.special")
    for fun in (scipy_special.expit, np.frompyfunc(lambda v: v * 2, 1, 1), np.isnan, np.spacing):
        assert_same_run(zav_pair(fun, X), X, {})
    assert_same_run(qir_pair(np.ldexp, X[:, :3]), X[:, :3], {})
    # plavik's functions as imported: a numpy swapped in under plavik takes effect
    stand_in = type("np", (), {"negative": np.negative, "exp": staticmethod(lambda v: np.exp(v) * 0 + 2.0),
                               "add": np.add, "reciprocal": np.reciprocal})
    monkeypatch.setattr(plavik, "np", stand_in)
    fast, slow = zav_pair(plavik.sigmoid, X)
    got = assert_same_run((fast, slow), X, {}, return_new_cols_only=True)
    assert np.frombuffer(got[0][2])[0] == np.float64(1 / 3)


@pytest.mark.parametrize("frame", [edge_frame, lambda: int_frame(np.int64)], ids=["float64", "int64"])
def test_zero_rows_and_out_of_range_positions(frame):
    X = frame()[:0]
    assert_same_run(zav_pair(np.log, X), X, {"all": "raise"})
    Y = frame()
    for colids in ([0, -1, 4], [0, 6]):
        fast, slow = zav_pair(np.log, Y)
        fast.colids_ = slow.colids_ = colids  # numpy indexes -1, the native runs do not
        assert_same_run((fast, slow), Y, {})


INTS = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64, np.bool_]


def int_frame(dtype, rows=5000, how="plain"):
    """Small values with zeros, -1 and the dtype's extremes (which overflow
    in square and multiply) in one row block of each column."""
    rng = np.random.default_rng(11)
    if dtype is np.bool_:
        return padded(rng.random((rows, 6)) < 0.5, how)
    info = np.iinfo(dtype)
    X = rng.integers(1, min(info.max, 120), size=(rows, 6), endpoint=True).astype(dtype)
    edges = [0, 1, info.max, info.min, info.max // 2 + 1, int(np.sqrt(info.max)) + 1, info.max - 1, 0]
    if info.min < 0:
        edges += [-1, info.min + 1, -2]
    span = rows // 6
    for j in range(1, 6):
        at = rng.choice(np.arange(j * span, (j + 1) * span), len(edges), replace=False)
        X[at, j] = np.array(edges, dtype=object).astype(dtype)
    return padded(X, how)


@pytest.mark.parametrize("state", [{}, {"all": "ignore"}, {"all": "raise"}, {"divide": "raise", "invalid": "warn"}],
                         ids=str)
@pytest.mark.parametrize("dtype", INTS, ids=lambda d: np.dtype(d).name)
def test_integer_and_bool_frames(dtype, state):
    X = int_frame(dtype)
    numeric = dtype is not np.bool_  # bool columns are not "numeric": nothing to run
    for fun in UNARY:
        road = "blocked" if numeric and isinstance(fun, np.ufunc) else None  # plavik's functions take floats
        assert_same_run(zav_pair(fun, X), X, state)
        assert_same_run(zav_pair(fun, X), X, state, road, return_new_cols_only=True)
    P = X[:, 1:5]
    for fun in BINARY + [np.power, np.left_shift, np.bitwise_xor, np.maximum, np.logical_and]:
        road = ("fused" if fun is np.true_divide else "blocked") if numeric else None
        assert_same_run(qir_pair(fun, P), P, state)
        assert_same_run(qir_pair(fun, P), P, state, road, return_new_cols_only=True)


@pytest.mark.parametrize("how", ["plain", "fortran", "strided", "unaligned"])
@pytest.mark.parametrize("dtype", [np.int64, np.uint64, np.int32, np.uint16, np.int8], ids=lambda d: np.dtype(d).name)
def test_integer_quotients_are_numpys_float64(dtype, how):
    """true_divide on integer pairs: numpy casts both to float64, so the
    fused kernel converts each row as its cast does (2**53 + 1 and the
    extremes round alike), 0/0 and x/0 are reported with their pair, and X's
    own columns are converted beside them."""
    if how == "unaligned" and np.dtype(dtype).itemsize == 1:
        pytest.skip("one-byte elements are always aligned")
    info = np.iinfo(dtype)
    X = int_frame(dtype, rows=3000)
    X[-3:] = np.array([[0, 0, info.max, info.min, 2 ** 53 + 1 if X.itemsize == 8 else 3, -1 if info.min else 1],
                       [info.max, info.min, 1, 0, 3, 7],
                       [2 ** 53 + 1 if X.itemsize == 8 else 5, 3, 0, 0, info.max - 1, info.max]],
                      dtype=object).astype(dtype)
    X = padded(X, how)
    for state in ({}, {"all": "raise"}, {"divide": "warn", "invalid": "ignore"}):
        for kw in ({}, {"return_new_cols_only": True}):
            got = assert_same_run(qir_pair(np.true_divide, X), X, state, "fused", **kw)
            if state == {} and not kw:
                shape, dt, data = got[0]
                out = np.frombuffer(data, dt).reshape(shape)
                assert dt == np.float64 and shape == (X.shape[0], 6 + 30)
                assert np.array_equal(out[:, :6], X.astype(np.float64))
                assert {w[1] for w in got[1]} == {"divide by zero encountered in divide",
                                                 "invalid value encountered in divide"}


CAST_FUNS = [np.log, np.sqrt, np.exp, np.cbrt, np.sin, np.arccosh, np.reciprocal]


@pytest.mark.parametrize("rows", [1, 255, 256, 257, 3000])
@pytest.mark.parametrize("dtype", [np.int64, np.uint64, np.int32, np.uint32, np.int16, np.uint8],
                         ids=lambda d: np.dtype(d).name)
def test_integers_converted_for_a_float_loop(dtype, rows):
    """Integer columns whose loop numpy runs in float go through one
    conversion per block: int64 and uint64 extremes round as numpy's cast
    rounds them, and log(0), sqrt(-1), exp(big) are each reported with the
    column that met them, under every error state, wherever the column's
    blocks begin."""
    X = int_frame(dtype, rows=max(rows, 300))[:rows]
    X[-1] = np.array([0, np.iinfo(dtype).max, np.iinfo(dtype).min, 1, 2 ** 53 + 1 if X.itemsize == 8 else 3, 7],
                     dtype=object).astype(dtype)
    for fun in CAST_FUNS:
        loop = fun.resolve_dtypes((X.dtype, None))
        road = "blocked cast" if loop[0].kind == "f" and loop[0].itemsize >= 4 else None
        for state in ({}, {"all": "raise"}, {"divide": "ignore", "over": "warn", "invalid": "raise"}):
            for Z in (X, X[:, 1:3], X[:, 1:2]):  # one column: X's copy is the converted run
                assert_same_run(zav_pair(fun, Z), Z, state, road)
                assert_same_run(zav_pair(fun, Z), Z, state, road, return_new_cols_only=True)


def test_integers_byteswapped_and_strided_take_the_general_road():
    X = int_frame(np.int64)
    for Z in (padded(X.astype(X.dtype.newbyteorder())), int_frame(np.int64, how="fortran")):
        swapped = not Z.dtype.isnative
        with road_taken(velkari, "blocked cast", taken=not swapped):
            assert_same_run(zav_pair(np.log, Z), Z, {"all": "warn"})


@pytest.mark.parametrize("how", ["fortran", "strided", "reversed", "unaligned", "read-only", "byteswapped"])
@pytest.mark.parametrize("dtype", [np.int64, np.uint8, np.int16, np.uint32, np.bool_], ids=lambda d: np.dtype(d).name)
def test_integer_layouts(dtype, how):
    if how == "unaligned" and np.dtype(dtype).itemsize == 1:
        pytest.skip("one-byte elements are always aligned")
    if how == "byteswapped":
        X = int_frame(dtype)
        X = padded(X.astype(X.dtype.newbyteorder()))
    else:
        X = int_frame(dtype, how=how)
    for fun in (np.log, np.sqrt, np.square, np.absolute, np.tan, np.reciprocal):
        assert_same_run(zav_pair(fun, X), X, {"all": "warn"})
        assert_same_run(zav_pair(fun, X), X, {}, return_new_cols_only=True)
    P = X[:, 2:6]
    for fun in (np.true_divide, np.multiply, np.floor_divide, np.arctan2):
        assert_same_run(qir_pair(fun, P), P, {"all": "warn"})


def test_integer_errors_and_warnings_by_pair():
    X = padded(np.array([[5, 0, 2, -1]] * 3000, np.int64))
    fast, slow = qir_pair(np.power, X)
    fast.colid_pairs_ = slow.colid_pairs_ = [(0, 2), (2, 3)]
    got = assert_same_run((fast, slow), X, {"all": "warn"})
    assert got[0][0] is ValueError  # 2 ** -1 on integers
    fast, slow = qir_pair(np.floor_divide, X)
    fast.colid_pairs_ = slow.colid_pairs_ = [(0, 1), (2, 3), (3, 1)]
    got = assert_same_run((fast, slow), X, {"all": "warn"})
    assert [w[1] for w in got[1]] == ["divide by zero encountered in floor_divide"] * 2


@settings(max_examples=60, deadline=None)
@given(data=st.data(), dtype=st.sampled_from([np.float64, np.float32, np.int64, np.int8, np.uint16, np.bool_]),
       fun=st.sampled_from(UNARY + BINARY), state=st.sampled_from(STATES))
def test_drawn_frames(data, dtype, fun, state):
    rows = data.draw(st.integers(0, 300))
    cols = data.draw(st.integers(2, 4))
    floats = np.dtype(dtype).kind == "f"
    elements = hnp.from_dtype(np.dtype(dtype), **({"allow_subnormal": True} if floats else {}))
    values = hnp.arrays(dtype, (rows, cols), elements=elements)
    X = padded(data.draw(values))
    binary = fun in BINARY
    if not binary:
        assert_same_run(zav_pair(fun, X), X, state)
    else:
        assert_same_run(qir_pair(fun, X), X, state, return_new_cols_only=True)


@pytest.mark.parametrize("fun", [np.sqrt, np.log], ids=lambda f: f.__name__)
def test_a_rebound_cleaning_takes_effect(fun, monkeypatch):
    def to_seven(col):
        col[~np.isfinite(col)] = 7
        return col

    monkeypatch.setattr(velkari.Vortane, "replace_nan_and_inf", staticmethod(to_seven))
    X = padded(np.array([[-1.0, 4.0]] * 3000))
    with np.errstate(all="ignore"):
        out = zav_pair(fun, X)[0].transform(X, return_new_cols_only=True)
    assert (out[:, 0] == 7).all()


ORIGINAL_CONCATENATE = np.concatenate


def run_with_rebound(transform, X, name, value, **kw):
    """The result (or error) and the warnings of transform(X) while numpy's
    `name` is `value`; nothing of numpy's namespace is read meanwhile."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.MonkeyPatch.context() as mp:
            mp.setattr(np, name, value)
            try:
                out = transform(X, **kw)
                result = (out.shape, out.dtype, out.tobytes())
            except Exception as e:  # noqa: BLE001 - either road must fail alike
                result = (type(e), str(e))
    return result, [(w.category, str(w.message)) for w in caught]


def raising(*args, **kw):
    raise RuntimeError("rebound")


@pytest.mark.parametrize("name, value, fun, kind", [
    # the join of X with float results: an output left unwritten gave heap bytes
    ("copyto", lambda *a, **kw: None, np.sqrt, np.int64),
    ("square", np.sqrt, np.sqrt, np.float64),
    ("sqrt", np.square, np.square, np.float64),
    ("true_divide", np.add, np.true_divide, np.float64),
    ("geterr", lambda: dict.fromkeys(["divide", "over", "under", "invalid"], "raise"), np.log, np.float64),
    ("geterr", lambda: dict.fromkeys(["divide", "over", "under", "invalid"], "ignore"), np.log, np.float32),
    ("errstate", lambda **kw: contextlib.nullcontext(), np.log, np.float64),
    ("result_type", lambda *a: np.dtype(np.int8), np.sqrt, np.int32),
    # read by the per-column road at call time: the join, the cleaning, plavik.sigmoid
    ("concatenate", lambda arrays, axis=0: ORIGINAL_CONCATENATE(arrays, axis=axis) + 1, np.sqrt, np.float64),
    ("may_share_memory", raising, np.log, np.float64),
    ("exp", np.negative, plavik.sigmoid, np.float64),
    ("reciprocal", np.sqrt, plavik.sigmoid, np.float32),
], ids=lambda v: v if isinstance(v, str) else None)
def test_rebound_numpy_names(name, value, fun, kind):
    X = edge_frame(kind) if np.dtype(kind).kind == "f" else int_frame(kind)
    binary = fun in BINARY
    for new_only in (False, True):
        fast, slow = qir_pair(fun, X[:, :4]) if binary else zav_pair(fun, X)
        Z = X[:, :4] if binary else X
        got = run_with_rebound(fast.transform, Z, name, value, return_new_cols_only=new_only)
        want = run_with_rebound(slow.transform, Z, name, value, return_new_cols_only=new_only)
        assert got == want


@pytest.mark.parametrize("where", ["instance", "class", "subclass"])
def test_a_replaced_exec_tr_takes_effect(where, monkeypatch):
    X = padded(np.array([[4.0, 9.0]] * 4))

    def zeros(self_or_colid, *args):
        return np.zeros((4, 1))

    if where == "subclass":
        z = type("Sub", (velkari.ZAV,), {"exec_tr": zeros})(np.sqrt, "f", ["numeric"])
    else:
        z = velkari.ZAV(np.sqrt, "f", ["numeric"])
    z.fit(X, None, ["a", "b"], ["float64"] * 2)
    if where == "instance":
        z.exec_tr = lambda colid, df_: np.zeros((4, 1))
    elif where == "class":
        monkeypatch.setattr(velkari.ZAV, "exec_tr", zeros)
    assert (z.transform(X, return_new_cols_only=True) == 0).all()
    q = velkari.QIR(np.add, "f", ["numeric"], [], ["numeric"], []).fit(X, None, ["a", "b"], ["float64"] * 2)
    q.exec_tr = lambda i, df_: np.zeros((4, 1))
    assert (q.transform(X, return_new_cols_only=True) == 0).all()


F32_SNAN = np.array([0x7F800001], np.uint32).view(np.float32)[0]
F32_EDGES = [0.0, -0.0, 1.5, -2.5, 0.5, -0.3, 8388607.5, -8388607.5, 1e-40, -1e-40, 1e-20, -1e-20, 2e19, -2e19,
             3e38, -3e38, 7e12, np.nan, np.inf, -np.inf, F32_SNAN]


@pytest.mark.parametrize("state", STATES, ids=str)
def test_float32_fused_kernels_give_numpys_float32_bits(state):
    """Edges of float32 itself: subnormals, squares and cubes that underflow
    or overflow only in float32, a float32 signalling NaN."""
    rng = np.random.default_rng(5)
    X = rng.uniform(0.1, 3.0, size=(3000, 5)).astype(np.float32)
    for j in range(1, 5):
        at = rng.choice(np.arange(j * 500, (j + 1) * 500), len(F32_EDGES), replace=False)
        X[at, j] = F32_EDGES
    X = padded(X, "strided")
    for fun in with_fused(1, []):
        assert_same_run(zav_pair(fun, X), X, state, "fused")
    for fun in with_fused(2, []):
        assert_same_run(qir_pair(fun, X), X, state, "fused", return_new_cols_only=True)


def took_native_run(t, X, **kw):
    """Whether t.transform(X) ran natively: the per-column road joins its
    columns through safe_computed_columns, a native run assembles its own."""
    joined = []
    t.safe_computed_columns = lambda *a: joined.append(1) or type(t).safe_computed_columns(*a)
    try:
        result_of(t.transform, X, **kw)
    finally:
        del t.safe_computed_columns
    return not joined


def result_of(transform, X, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            out = transform(X, **kw)
        except Exception:  # noqa: BLE001 - an error is a sound answer to a changed X
            return "error"
    return None if out is None else (out.shape, out.dtype, out.tobytes())


# ZAV and QIR on both kernels: fused, and numpy on row blocks (a ufunc,
# plavik.sigmoid's steps, integer X through numpy's cast).
RESHAPE_CASES = [(np.sqrt, np.float64), (np.square, np.float32), (np.log, np.float64), (np.tan, np.float32),
                 (plavik.sigmoid, np.float64), (np.sqrt, np.int32), (np.add, np.float64), (np.fmax, np.float32),
                 (np.arctan2, np.float64), (np.multiply, np.int16)]


def reshape_case(fun, dtype, rows):
    X = edge_frame(dtype, rows=rows) if np.dtype(dtype).kind == "f" else int_frame(dtype, rows=rows)
    assert X.flags.c_contiguous  # so that its shape can be set in place
    fast, slow = qir_pair(fun, X) if fun in BINARY else zav_pair(fun, X)
    return X, fast, slow


def changed_at_each_collection(call, change):
    """[(n, call()), ...] with change() made at the n-th collection of the
    call, for each n in turn. Each collection leaves containers pending, so
    the next allocation of one collects again: 3.11 collects at an
    allocation only once more than the threshold are pending (every other
    one at most, shifting from call to call), 3.12 and later at the next
    point that runs Python code or checks signals."""
    state = {"points": 0, "at": None}
    pending = []

    def collected(phase, info):
        if phase == "stop":
            # Sets: no free list, which would hand the call's lists out uncounted.
            pending.extend(set() for _ in range(64))  # counted as new once the collection ends
            return
        pending.clear()  # freed before the collection resets the count
        state["points"] += 1
        if state["points"] == state["at"]:
            change()

    threshold = gc.get_threshold()
    # Containers pending before the first call too: otherwise whether it
    # collects at all hangs on how many the call itself happens to make.
    gc.collect()
    gc.callbacks.append(collected)
    gc.set_threshold(1, 10**6, 10**6)
    try:
        pending.extend(set() for _ in range(64))
        call()
        points = state["points"]
        got = []
        for at in range(1, points + 1):
            state.update(points=0, at=at)
            got.append((at, call()))
    finally:
        gc.callbacks.remove(collected)
        gc.set_threshold(*threshold)
        pending.clear()
    return got


@pytest.mark.parametrize("new_only", [False, True])
@pytest.mark.parametrize("fun, dtype", RESHAPE_CASES + [(np.sqrt, "one column")],
                         ids=lambda v: getattr(v, "__name__", v))
def test_x_reshaped_during_the_call_by_a_gc_callback(fun, dtype, new_only):
    """numpy lets X.shape be set in place; a collection can run Python code
    at any allocation of a call. Halving X's rows (twice the columns, which
    the fitted width refuses) or doubling them (half the columns, so fitted
    positions fall outside), at each collection point of one call in turn:
    the answer is the transform of X as it was, of X as it became (a
    refusal), or an error; never a crash, never rows the run did not write.
    The one-column case is an apply_all False ZAV, whose plain call answers
    None for a wider X."""
    if dtype == "one column":
        X = padded(edge_frame(np.float64, rows=4200)[:, :1])
        fast, slow = (cls(fun, "f", ["numeric"], apply_all=False).fit(X, None, ["c0"], ["float64"])
                      for cls in (velkari.ZAV, PlainZAV))
    else:
        X, fast, slow = reshape_case(fun, dtype, rows=4200)
    shape = X.shape
    assert took_native_run(fast, X, return_new_cols_only=new_only)
    for other in ((shape[0] // 2, shape[1] * 2), (shape[0] * 2, shape[1] // 2)):
        if other[1] == 0:
            continue
        answers = {result_of(slow.transform, X, return_new_cols_only=new_only),
                   result_of(slow.transform, X.reshape(other), return_new_cols_only=new_only), "error"}

        def call():
            got = result_of(fast.transform, X, return_new_cols_only=new_only)
            X.shape = shape
            return got

        def reshape():
            X.shape = other

        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # numpy 2.5 deprecates setting the shape
            got = changed_at_each_collection(call, reshape)
        assert got, "the call made no collection: nothing was reshaped"
        assert [(at, out) for at, out in got if out not in answers] == [], other


FIRST_CALL = """
import gc, sys, warnings
import numpy as np
from kestrix_libs.ormisk.transforms import velkari

fun, two = getattr(np, sys.argv[1]), sys.argv[2] == "QIR"
X = np.random.default_rng(3).uniform(0.1, 3.0, size=(6000, 8))
names, dtypes = [f"c{i}" for i in range(8)], ["float64"] * 8
args = (["numeric"], [], ["numeric"], []) if two else (["numeric"],)
t = (velkari.QIR if two else velkari.ZAV)(fun, "f", *args).fit(X, None, names, dtypes)
transform, shape, seen = t.transform, X.shape, []

def reshape(phase, info):
    if phase == "start" and not seen:
        seen.append(1)
        X.shape = (shape[0] // 2, shape[1] * 2)

warnings.simplefilter("ignore")
gc.collect()
gc.callbacks.append(reshape)
gc.set_threshold(1, 10**6, 10**6)
try:
    got = transform(X)
except Exception as e:
    got = "error: " + type(e).__name__
gc.set_threshold(700, 10, 10)
gc.callbacks.remove(reshape)
X.shape = shape
if not isinstance(got, str):
    want = t.transform(X)
    got = "as it was" if got.shape == want.shape and got.tobytes() == want.tobytes() else f"other: {got.shape}"
print(got)
"""


@pytest.mark.parametrize("fun, cls", [("sqrt", "ZAV"), ("log", "ZAV"), ("add", "QIR")])
def test_x_reshaped_at_the_first_collection_of_a_process(fun, cls):
    """A process's first transform loads numpy's C API for the run's view of
    X, Python code that 3.12 and later collect in: X reshaped to half its
    rows and twice the fitted width there gives X's transform as it was or
    the refusal a plain call with X so shaped gets."""
    done = subprocess.run([sys.executable, "-c", FIRST_CALL, fun, cls], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() in ("as it was", "error: ColumnCountError")


@pytest.mark.parametrize("fun, dtype", RESHAPE_CASES, ids=lambda v: getattr(v, "__name__", None))
def test_x_resized_during_the_call_by_a_gc_callback(fun, dtype):
    """X.resize(..., refcheck=False) frees X's buffer under every view of it,
    the run's own too: at each collection point of one call in turn, X
    grows to twice its rows or shrinks to half (the width kept): the answer
    is the transform of X as it was, of X as it became, or an error; never
    values read from freed memory (which the sanitizer build reports)."""
    before, fast, slow = reshape_case(fun, dtype, rows=4200)
    before = before.copy()  # an X that owns its buffer, as resize needs
    rows, cols = before.shape
    assert took_native_run(fast, before)
    for size in ((rows * 2, cols), (rows // 2, cols)):
        resized = before.copy()
        resized.resize(size)
        # padded: the reference's bits do not hang on where its columns land
        answers = {result_of(slow.transform, padded(before)), result_of(slow.transform, padded(resized)), "error"}
        state = {"X": None}

        def call():
            state["X"] = before.copy()
            return result_of(fast.transform, state["X"])

        got = changed_at_each_collection(call, lambda: state["X"].resize(size, refcheck=False))
        assert got, "the call made no collection: nothing was resized"
        assert [(at, out) for at, out in got if out not in answers] == [], size


@pytest.mark.parametrize("fun, dtype", [(np.sqrt, np.float64), (np.square, np.float32), (np.add, np.float64),
                                        (np.log, np.float64)], ids=lambda v: getattr(v, "__name__", None))
def test_x_reshaped_by_another_thread_during_runs(fun, dtype):
    X, fast, slow = reshape_case(fun, dtype, rows=600)
    shape = X.shape
    others = [(shape[0] // 2, shape[1] * 2), (shape[0] * 2, shape[1] // 2)]
    assert took_native_run(fast, X)
    answers = {result_of(slow.transform, X.reshape(s)) for s in [shape] + others} | {"error"}
    stop = threading.Event()

    def flip():
        while not stop.is_set():
            for s in others + [shape]:
                X.shape = s  # the thread may stop at the loop's jump back, after any of the shapes

    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    flipper = threading.Thread(target=flip)
    flipper.start()
    got = set()
    try:
        # no Python code around the calls: the thread mostly gets its turns
        # inside them
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for _ in range(3000):
                try:
                    out = fast.transform(X)
                    got.add((out.shape, out.dtype, out.tobytes()))
                except Exception:  # noqa: BLE001 - an error is a sound answer to a changed X
                    got.add("error")
    finally:
        stop.set()
        flipper.join()
        sys.setswitchinterval(switch)
    X.shape = shape
    assert got <= answers


@pytest.mark.parametrize("cols", [1, 3], ids=["one column", "row blocks"])
def test_blocked_runs_on_two_threads_report_their_own_conditions(cols):
    """numpy hands a call's conditions to the error callback on the thread of
    the call, after its loop (run without the GIL): a run on another thread
    in the meantime keeps its own, so each reports what its column met."""
    rng = np.random.default_rng(9)
    clean = rng.uniform(0.1, 4.0, size=(70000, cols))
    zeros = clean.copy()
    zeros[[5, 40000], 0] = 0  # log: divide by zero
    frames = {"zeros": zeros, "clean": clean}
    pairs = {k: zav_pair(np.log, X) for k, X in frames.items()}

    def calls_of(t, X):
        seen = []
        with np.errstate(all="call", call=lambda kind, flag: seen.append((kind, flag))):
            out = t.transform(X)
        return seen, out.tobytes()

    # The conditions are the per-column road's; the bits are the run's own on
    # one thread. numpy's log takes its scalar loop where a new column lands
    # right after X's last column (its overlap test is conservative), so the
    # per-column road's bits depend on where the allocator puts that column.
    want = {k: (calls_of(pairs[k][1], X)[0], calls_of(pairs[k][0], X)[1]) for k, X in frames.items()}
    assert want["zeros"][0] and not want["clean"][0]
    wrong = []

    def run(k):
        for _ in range(150):
            got = calls_of(pairs[k][0], frames[k])
            if got != want[k]:
                wrong.append((k, got[0]))

    with road_taken(velkari, "blocked column" if cols == 1 else "blocked"):
        run_in_threads([lambda k=k: run(k) for k in frames], interval=1e-6)
    assert not wrong, wrong[:3]


# What each form of numpy's state is read and set through: 1.x's state list,
# 2's context variable (whose capsule the road reads; the function that reads
# it for geterr and the one that makes it, kept at import).
STATE_NAMES = {"error state list": ["numpy.core.umath.geterrobj", "numpy.core.umath.seterrobj"],
               "error state context": ["numpy._core._ufunc_config._get_extobj_dict",
                                       "numpy._core._ufunc_config._make_extobj"]}
# The road numpy's anatomy admitted when velkari was imported (none where it
# differs from what the package read).
KEPT = velkari._error_state_roads
assert len(KEPT) <= 1 and set(KEPT) <= set(STATE_NAMES), KEPT
STATE_ROAD = ("error state list" if "error state list" in KEPT else
              "error state context" if "error state context" in KEPT else None)


@pytest.mark.parametrize("path", STATE_NAMES.get(STATE_ROAD, []))
def test_blocked_runs_when_numpys_state_list_is_wrapped(monkeypatch, path):
    """With numpy's state functions replaced, the blocked runs read, set and
    put back the error state through np.geterr and np.errstate, and report
    as before."""
    import importlib
    X = edge_frame()
    other = [road for road in STATE_NAMES if road != STATE_ROAD]
    states = ({}, {"all": "raise"}, {"divide": "warn", "invalid": "call", "call": lambda *a: None},
              {"all": "log", "call": io.StringIO()})
    for state in states:
        with road_taken(velkari, STATE_ROAD), road_taken(velkari, other[0], taken=False):
            assert_same_run(zav_pair(np.log, X), X, state, "blocked")
    module, name = path.rsplit(".", 1)
    module = importlib.import_module(module)
    real = getattr(module, name)
    monkeypatch.setattr(module, name, lambda *a, **k: real(*a, **k))
    for state in states:
        with road_taken(velkari, STATE_ROAD, taken=False):
            assert_same_run(zav_pair(np.log, X), X, state, "blocked")
            assert_same_run(zav_pair(np.log, X[:, 2:3]), X[:, 2:3], state, "blocked")


# numpy's state as velkari's import finds it, changed beforehand: each form's
# table of mode names or maker of states, the same objects under a wrapper
# (the answers read are numpy's: the road kept) or reading two conditions'
# modes in each other's place (the road off).
ANATOMY = {
    "error state list": """
        import numpy.core._ufunc_config as c
        c._errdict_rev = {SWAP.get(k, k): v for k, v in c._errdict_rev.items()}
    """,
    "error state context": """
        import numpy._core._ufunc_config as c
        real = c._make_extobj
        c._make_extobj = lambda **kw: real(**{SWAP.get(k, k): v for k, v in kw.items()})
    """,
}
SWAPS = {"error state list": {0: 1, 1: 0}, "error state context": {"divide": "over", "over": "divide"}}


@pytest.mark.skipif(STATE_ROAD is None, reason="this numpy's error state takes no road")
@pytest.mark.parametrize("swapped", [False, True], ids=["same answers", "conditions swapped"])
def test_the_state_road_is_kept_only_where_numpys_anatomy_reads_as_checked(swapped):
    swap = SWAPS[STATE_ROAD] if swapped else {}
    code = f"SWAP = {swap!r}\n" + textwrap.dedent(ANATOMY[STATE_ROAD]) + textwrap.dedent("""
        from kestrix_libs.ormisk.transforms import velkari
        print(velkari._error_state_roads)
    """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == repr(() if swapped else (STATE_ROAD,))


@pytest.mark.parametrize("make", [lambda: velkari.ZAV(np.sqrt, "sqrt", ["numeric"]),
                                  lambda: velkari.QIR(np.subtract, "diff", ["numeric"], [], ["numeric"], [])])
def test_transform_passes_the_output_wrapper_only_where_it_returns_the_array(make, monkeypatch):
    import sklearn
    from sklearn.utils import _set_output

    X = np.array([[1.0, 4.0], [9.0, np.nan], [0.0, 2.0]])
    t = make().fit(X, None, ["a", "b"], ["float64"] * 2)
    with road_taken(velkari, "unwrapped transform"):
        plain = t.transform(X)
        alone = t.transform(X, return_new_cols_only=True)
    wrapped = []
    original = _set_output._wrap_data_with_container

    def spy(method, data, X, est):
        wrapped.append(method)
        return original(method, data, X, est)

    # A pandas output anywhere, or the wrapper's names rebound: scikit-learn's
    # wrapper runs, and gives the same arrays (these classes name no output columns).
    for setting in ("thread", "object", "rebound"):
        u = make().fit(X, None, ["a", "b"], ["float64"] * 2)
        with contextlib.ExitStack() as stack:
            if setting == "thread":
                stack.enter_context(sklearn.config_context(transform_output="pandas"))
                monkeypatch.setattr(_set_output, "_wrap_data_with_container", spy)
            elif setting == "object":
                u._sklearn_output_config = {"transform": "pandas"}
                monkeypatch.setattr(_set_output, "_wrap_data_with_container", spy)
            else:
                monkeypatch.setattr(_set_output, "_wrap_data_with_container", spy)
            stack.enter_context(road_taken(velkari, "unwrapped transform", taken=False))
            wrapped.clear()
            got = u.transform(X)
            got_alone = u.transform(X, return_new_cols_only=True)
        monkeypatch.undo()
        assert wrapped == ["transform", "transform"]
        for a, b in ((got, plain), (got_alone, alone)):
            assert type(a) is np.ndarray and a.dtype == b.dtype and a.tobytes() == b.tobytes()
        assert u.new_column_names_ == t.new_column_names_
