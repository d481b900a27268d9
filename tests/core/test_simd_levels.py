"""KX_SIMD caps the vector level the kernels run at: a representative call of
every kernel with vector code, run in a process under each cap, gives the
same bits under every cap (NaN payloads, signed zeros, dtypes, errors), and
each module reports the level the cap leaves."""
import os
import pickle
import subprocess
import sys

import pytest

LEVELS = ("avx512", "avx2", "scalar")

# Run in a fresh process per cap (the cap is read once per process). Inputs
# are long enough for the vector steps and their tails, and hold NaN of
# another payload, -0.0, infinities, markers, and strided and float16 layouts.
CHILD = r"""
import pickle, struct, sys, warnings
import numpy as np
from sklearn.preprocessing import StandardScaler
from kestrix_libs.ormisk.transforms import plavik, quanteth, velkari
from kestrix_libs.transformers.exportable import quimbal, trelland
from kestrix_libs.transformers.exportable.quimbal import QuimbalTransformer
from kestrix_libs.transformers.exportable.trelland import Trelland
from kestrix_libs.utils import drimosa, gadrim

warnings.simplefilter("ignore")
np.seterr(all="ignore")
rng = np.random.default_rng(7)
N = 1031


def floats(dtype, n=N):
    x = rng.normal(size=n).astype(dtype)
    x[rng.random(n) < 0.1] = np.nan
    x[::37] = -0.0
    x[5::41] = np.inf
    x[7::43] = -np.inf
    x[9::47] = -1.0
    bits = x.view(f"u{x.itemsize}")
    bits[11::59] = {8: 0xFFF8000000000123, 4: 0x7FC00123, 2: 0x7E01}[x.itemsize]
    return x


def plain(v):
    # Values as comparable bits: arrays by dtype, shape and bytes, floats by their bytes.
    if isinstance(v, np.ndarray):
        if v.dtype == object:
            return ("objects", v.shape, [plain(c) for c in v.ravel().tolist()])
        return ("array", v.dtype.str, v.shape, np.ascontiguousarray(v).tobytes())
    if isinstance(v, (float, np.floating)):
        return ("float", type(v).__name__, struct.pack("<d", float(v)))
    if isinstance(v, (list, tuple)):
        return (type(v).__name__, [plain(c) for c in v])
    if isinstance(v, dict):
        return ("dict", [(plain(k), plain(c)) for k, c in v.items()])
    return ("value", type(v).__name__, repr(v))


def run(fn):
    try:
        return plain(fn())
    except Exception as e:
        return ("error", type(e).__name__, str(e))


out = {}
f8, f4, f2 = floats(np.float64), floats(np.float32), floats(np.float16)
long8 = floats(np.float64, 8 * N + 7)
long4 = floats(np.float32, 8 * N + 7)
ints = rng.integers(-3, 60, N)
flags = rng.random(N) < 0.4
markers = [[np.nan, -1.0], [-1.0], list(drimosa.global_missing_values_reference_list)]
layouts = {"f8": f8, "f4": f4, "f2": f2, "f8[1:]": f8[1:], "i8": ints, "i4": ints.astype(np.int32), "bool": flags}
for step in (2, 3, 4, 7, 8, -1, -7):
    layouts[f"f8[::{step}]"] = long8[::step]
    layouts[f"f4[::{step}]"] = long4[::step]
for name, x in layouts.items():
    for k, m in enumerate(markers):
        for stop in (False, True):
            out[f"indicator {name} {k} {stop}"] = run(
                lambda: drimosa.numpy_compute_missing_indicator(x, m, stop_at_one_missing_value_flag=stop))
        out[f"isin {name} {k}"] = run(lambda: drimosa.numpy_isin(x, m))
    out[f"whatis {name}"] = run(lambda: drimosa.numpy_whatis(x, markers[0], return_stats_flag=True))
rounded = np.round(f8 * 4) / 4
out["whatis rounded"] = run(lambda: drimosa.numpy_whatis(rounded, [np.nan], return_stats_flag=True))
# Without statistics: the one sweep over a float64 column (markers, NaN, whole numbers).
whole = np.where(np.isfinite(f8), np.round(f8 * 4), f8)
for name, x in {"f8": f8, "rounded": rounded, "whole": whole, "whole finite": np.nan_to_num(whole, posinf=3, neginf=3)}.items():
    for k, m in enumerate(markers + [[], None]):
        out[f"whatis sweep {name} {k}"] = run(lambda: drimosa.numpy_whatis(x, m))
out["thornel bool"] = run(lambda: drimosa.numpy_thornel(flags.reshape(-1, 1)))
out["thornel floats"] = run(lambda: drimosa.numpy_thornel(f8.reshape(-1, 1)))
for n in (N, 4096 + 3):
    run_of = np.full(n, 0.25)
    run_of[-1] = 0.5
    out[f"distinct run {n}"] = run(lambda: (gadrim.is_categorical(run_of), gadrim.is_lt80pc_unique_int(run_of)))
# The core's hashed tables (kx/hash.hpp), their bucket compare at each level:
# few and many distinct keys, whole floats, target classes, spread counts.
keys = rng.integers(-2**62, 2**62, 3000)[rng.integers(0, 3000, 20_000)]
out["hashed distinct"] = run(lambda: [gadrim.is_lt80pc_unique_int(c) for c in
                                      (keys, keys % 5000, np.round(f8 * 1000) / 8, keys.astype(np.float64))])
out["hashed classes"] = run(lambda: drimosa.FCplus.getClasses(keys[:5000], True, [-1]))
out["hashed whatis"] = run(lambda: drimosa.numpy_whatis(keys.reshape(-1, 1), None, return_stats_flag=True))
for dtype in (np.float64, np.float32):
    for d in (1, 3, 17):
        X = np.abs(rng.normal(size=(N, d))).astype(dtype) * 7
        X[::13, 0] = -2.5
        X[::17, -1] = np.nan
        X[::19, 0] = -1e200  # square and cube overflow, in float32 too
        names, dtypes = [f"c{j}" for j in range(d)], [np.dtype(dtype).name] * d
        for fun, word in ((np.sqrt, "sqrt"), (np.rint, "rint"), (np.absolute, "absolute"), (np.square, "square"),
                          (plavik.cube, "cube")):
            out[f"ZAV {word} {np.dtype(dtype).name} x {d}"] = run(
                lambda: velkari.ZAV(fun, word, ["numeric"]).fit(X, None, names, dtypes).transform(X))
    out[f"replace non-finite {np.dtype(dtype).name}"] = run(
        lambda: velkari.Vortane.replace_nan_and_inf(floats(dtype).copy()))
tb = np.where(np.isinf(f8), 3.0, f8).reshape(-1, 1)  # NaN stays NaN through the scaler, then becomes 0
out["TB1 stdscaler"] = run(lambda: velkari.TB1(StandardScaler, "stdscaler", ["numeric"], None)
                           .fit(np.nan_to_num(tb), None, ["c0"], ["float64"]).transform(tb))
gaps = rng.normal(size=(N, 3))
gaps[:, 1] = np.nan
gaps[::7, 2] = np.nan
out["Trelland"] = run(lambda: Trelland("mean", np.nan).fit(gaps).transform(gaps))
for stop in (200, N - 1, N):  # past the first cells, the vector pass decides
    column = np.full(N, np.nan)
    column[stop:] = 1.5
    out[f"all missing {stop}"] = run(lambda: trelland.is_all_missing(column, np.nan))
for x in (f8, f4):
    finite = np.where(np.isinf(x), 0, x).reshape(-1, 1)
    out[f"quimbal {x.dtype} finite"] = run(lambda: QuimbalTransformer().fit(finite).transform(finite) is finite)
    out[f"quimbal {x.dtype} inf"] = run(lambda: QuimbalTransformer().transform(x.reshape(-1, 1)))
# Spread uint64 keys take the bucketed hash (vector probes); a transform of
# other rows takes it too, the fitted rows their kept positions.
pool = rng.integers(0, 2**64 - 1, 300, dtype=np.uint64, endpoint=True)
pool[:4] = [0, 2**63 - 1, 2**63, 2**64 - 1]
keys = np.column_stack([pool[rng.integers(0, 300, 5000)], rng.integers(0, 1000, 5000).astype(np.uint64)])
other = keys[::-1].copy()
for cls in (quanteth.Frequency, quanteth.GroupByMean, quanteth.GroupByMin, quanteth.GroupByMax):
    out[f"{cls.__name__} spread uint64"] = run(lambda: [cls().fit(keys).transform(k).to_numpy() for k in (keys, other)])
# Whole keys in a short span are counted and looked up a vector of rows at a
# time: missing keys, -0.0, keys off the span, a fraction met late (the
# hash then) and tails shorter than a vector must give the scalar steps' bits.
whole = rng.integers(-3, 1000, 5003)
for dtype in ("float64", "int64", "uint64"):
    k = (whole + 3).astype(dtype) if dtype == "uint64" else whole.astype(dtype)
    if dtype == "float64":
        k[::97], k[5::211] = np.nan, -0.0
    found = k[k == k]
    misses = [1000, 2**40] + ([0.5, np.nan, -np.inf] if dtype == "float64" else [])
    rows = [found[:, None], np.append(found, found[:9])[:, None]] + [
        np.insert(found[:40], at, k.dtype.type(miss))[:, None] for miss in misses for at in (3, 40)]
    fits = {"": k}
    for tag, key in (("off span", 2**40), ("fraction", 0.5)) if dtype == "float64" else (("off span", 2**40),):
        fits[f" {tag} late"] = k.copy()
        fits[f" {tag} late"][4000] = key
    for tag, fitted in fits.items():
        out[f"Frequency whole {dtype}{tag}"] = run(lambda: [
            (s.to_numpy(), s.index.to_numpy()) for F in [fitted[:, None]] for o in [quanteth.Frequency().fit(F)]
            for s in [o.hsh_] + [o.transform(r) for r in rows if np.isin(r[:, 0], fitted).all()]])
        out[f"Frequency whole {dtype}{tag} misses"] = [
            run(lambda: quanteth.Frequency().fit(fitted[:, None]).transform(r).to_numpy()) for r in rows]
# Group-by means of more value columns than a vector's lanes, a vector of
# columns at a time: few keys (a pass over the rows) and more than the caches
# hold (the rows grouped first); NaN, infinities, -0.0 and payloads among the values.
for rows, keys in ((3000, 30), (12000, 12000)):
    X = np.column_stack([rng.integers(0, keys, rows) * 1.0, floats(np.float64, rows * 11).reshape(rows, 11)])
    names, dtypes = [f"c{j}" for j in range(12)], ["int64"] + ["float64"] * 11
    out[f"Zobr means {keys} keys"] = run(lambda: [
        (o.aggs.to_numpy(), t) for z in [velkari.Zobr(quanteth.GroupByMean, "gb", 2, [["int64"], ["float64"]], [[], []])
                                         .fit(X, None, names, dtypes)]
        for t in [z.transform(X)] for o in z.tobjects_])
tall = np.abs(rng.normal(size=(70000, 1))) * 3
tall[::97] = 0.0
for fun, word in ((np.log, "log"), (np.exp, "exp"), (np.tanh, "tanh")):
    out[f"ZAV {word} one tall column"] = run(
        lambda: velkari.ZAV(fun, word, ["numeric"]).fit(tall, None, ["c0"], ["float64"]).transform(tall))
levels = {m.__name__: m._simd_level() for m in (drimosa, gadrim, velkari, quanteth, trelland, quimbal)}
sys.stdout.buffer.write(pickle.dumps((levels, out)))
"""


def run_under(cap):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}  # the package this process imports
    env.pop("KX_SIMD", None)
    if cap is not None:
        env["KX_SIMD"] = cap
    return subprocess.Popen([sys.executable, "-c", CHILD], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


@pytest.fixture(scope="module")
def answers():
    procs = {cap: run_under(cap) for cap in (None,) + LEVELS}
    found = {}
    for cap, proc in procs.items():
        stdout, stderr = proc.communicate(timeout=300)
        assert proc.returncode == 0, stderr.decode()
        found[cap] = pickle.loads(stdout)
    return found


def test_every_cap_gives_the_same_bits(answers):
    _, best = answers[None]
    for cap in LEVELS:
        _, got = answers[cap]
        assert got.keys() == best.keys()
        differ = [k for k in best if got[k] != best[k]]
        assert not differ, f"KX_SIMD={cap} changes: {differ}"


def test_each_module_reports_the_level_the_cap_leaves(answers):
    levels, _ = answers[None]
    best = set(levels.values())
    assert len(best) == 1 and best <= set(LEVELS)
    best = best.pop()
    for cap in LEVELS:
        got, _ = answers[cap]
        # The cap never reports what the machine lacks.
        want = LEVELS[max(LEVELS.index(cap), LEVELS.index(best))]
        assert set(got.values()) == {want}, (cap, got)
