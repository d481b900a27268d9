"""Timing helpers shared by the benchmarks: each case times the native path
and the straightforward numpy/pandas baseline in the same run."""
import time


def best_of(fn, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def compare(case, native, baseline, repeat=5):
    """Time both callables and print `case native_s baseline_s ratio`."""
    n = best_of(native, repeat)
    b = best_of(baseline, repeat)
    ratio = b / n if n > 0 else float("inf")
    print(f"{case:<60s} {n:10.5f} {b:10.5f} {ratio:8.2f}x", flush=True)
    return ratio
