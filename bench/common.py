"""Timing helpers shared by the benchmarks: each case times the native path
and the straightforward numpy/pandas baseline in the same run."""
import time


def best_of(fn, repeat=5, setup=None):
    """Best time of fn(), or of fn(setup()) with the setup left untimed."""
    best = float("inf")
    for _ in range(repeat):
        args = (setup(),) if setup else ()
        t0 = time.perf_counter()
        fn(*args)
        best = min(best, time.perf_counter() - t0)
    return best


def compare(case, native, baseline, repeat=5, setup=None):
    """Time both callables and print `case native_s baseline_s ratio`.

    With `setup`, each call gets a fresh setup() result (for kernels that
    work in place), made just before the call and not timed."""
    n = best_of(native, repeat, setup)
    b = best_of(baseline, repeat, setup)
    ratio = b / n if n > 0 else float("inf")
    print(f"{case:<60s} {n:10.5f} {b:10.5f} {ratio:8.2f}x", flush=True)
    return ratio
