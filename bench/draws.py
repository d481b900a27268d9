"""Ordinary keys under many draws of the hash: each key kind is grouped in
many fresh processes (each draws its own mix, kx/hash.hpp), which report the
road the table took and its time; the script prints, per kind, the processes
that left the native road, those whose table was rebuilt under a later
round, and the spread of the times (slowest over median).

    python bench/draws.py [--processes 300] [--jobs 1] [--rows 100000] [kinds ...]

With --jobs N, N processes run at once: the roads stay exact, the times
spread more.

A measurement, not a test: it asserts nothing but equal results.
"""
import argparse
import concurrent.futures
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

KINDS = {
    "evenly spaced ints": "np.arange(1000, dtype=np.int64) * 4096",
    "whole floats": "np.arange(1000, dtype=np.float64) * 3.0",
    "float32 small steps": "np.arange(1000, dtype=np.float32) * np.float32(0.001)",
    "uint64 over the range": "np.random.default_rng(5).integers(0, 2**64 - 1, 1000, dtype=np.uint64)",
}

CHILD = r"""
import json, sys, time
import numpy as np
import pandas as pd
from kestrix_libs.ormisk.transforms import quanteth as q
keys = {keys}
rows = {rows}
k = keys[np.random.default_rng(1).integers(0, len(keys), rows)]
X = np.column_stack([k.astype(np.float64), np.random.default_rng(2).normal(size=rows)])
if k.dtype != np.float64:
    X = np.column_stack([k, np.zeros(rows, k.dtype)])
before = q._roads()
times, plain = [], []
for _ in range(5):
    t = time.perf_counter()
    out = q.GroupByMean().fit(X).transform(X)
    times.append(time.perf_counter() - t)
    # The same means by pd.factorize and np.bincount, timed in turn: the
    # ratio of the two is what a busy machine leaves alone.
    t = time.perf_counter()
    codes, _ = pd.factorize(X[:, 0])
    means = np.bincount(codes, X[:, 1]) / np.bincount(codes)
    means[codes]
    plain.append(time.perf_counter() - t)
after = q._roads()
print(json.dumps({{"time": min(times), "ratio": min(times) / min(plain),
                  "native": after["native table"] > before["native table"],
                  "remix": after["hash remix"] > before["hash remix"],
                  "overrun": after["hash overrun"] > before["hash overrun"],
                  "sum": float(np.nansum(np.asarray(out, dtype=float)))}}))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--processes", type=int, default=300)
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("kinds", nargs="*", default=list(KINDS))
    args = parser.parse_args()
    env = dict(os.environ)
    env.pop("KX_HASH_SEED", None)  # a fresh draw in every process
    src = str(Path(__file__).resolve().parents[1] / "src")
    env["PYTHONPATH"] = src + os.pathsep + env.get("PYTHONPATH", "")
    for kind in args.kinds:
        code = CHILD.format(keys=KINDS[kind], rows=args.rows)
        def child(_):
            done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
            return json.loads(done.stdout)

        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            runs = list(pool.map(child, range(args.processes)))
        sums = {r["sum"] for r in runs}
        assert len(sums) == 1, f"{kind}: results differ across draws"
        times = [r["time"] for r in runs]
        ratios = [r["ratio"] for r in runs]
        median, middle = statistics.median(times), statistics.median(ratios)
        left = sum(not r["native"] for r in runs)
        remixed = sum(r["remix"] for r in runs)
        print(f"{kind}: {len(runs)} processes, left the native road {left}, rebuilt under a later round "
              f"{remixed}, median {median * 1e3:.2f} ms, slowest/median {max(times) / median:.2f}x; "
              f"time over pd.factorize + np.bincount's: median {middle:.2f}, "
              f"highest/median {max(ratios) / middle:.2f}x, lowest/median {min(ratios) / middle:.2f}x")


if __name__ == "__main__":
    main()
