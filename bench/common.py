"""Timing helpers shared by the benchmarks: each case times the native path
and the straightforward numpy/pandas baseline in the same run.

Importing it puts tests/references/ (the straightforward renderings the
property tests also use) on the path."""
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "references"))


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


def same(a, b):
    """Equal results: arrays by shape, dtype kind and values (NaN equal to
    NaN), sequences item by item, anything else by ==."""
    import numpy as np
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        a, b = np.asarray(a), np.asarray(b)
        if a.shape != b.shape:
            return False
        if a.dtype.kind in "fc" and b.dtype.kind in "fc":
            return bool(np.array_equal(a, b, equal_nan=True))
        return bool(np.array_equal(a, b))
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float) and a != a and b != b:
        return True
    return bool(a == b)


def compare_both(case, native, straightforward, strongest, floor=None, key=None, repeat=5):
    """Time the native path against the straightforward rendering and the
    strongest plain numpy/pandas/scikit-learn call for the same result.

    Both baselines are checked equal to the native result first:
    `straightforward` against the whole result, `strongest` against
    key(result) when `key` is given (the part of the result the plain call
    computes). `floor` is one memory pass over the same bytes, printed for
    memory-bound kernels. `straightforward` may be None when the only
    rendering is the strongest one. Prints the times and both ratios
    (baseline time / native time: above 1.0 means native is faster)."""
    result = native()
    if straightforward is not None:
        assert same(result, straightforward()), f"{case}: straightforward result differs"
    assert same(key(result) if key else result, strongest()), f"{case}: strongest result differs"
    n = best_of(native, repeat)
    s = best_of(straightforward, repeat) if straightforward is not None else float("nan")
    b = best_of(strongest, repeat)
    f = best_of(floor, repeat) if floor is not None else float("nan")
    rs = s / n if n > 0 else float("inf")
    rb = b / n if n > 0 else float("inf")
    print(f"{case:<60s} {n:10.6f} {s:10.6f} {b:10.6f} {f:10.6f} {rs:8.2f}x {rb:8.2f}x", flush=True)
    return rb


def header_both():
    print(f"{'case':<60s} {'native_s':>10s} {'straight_s':>10s} {'strongest_s':>10s} {'floor_s':>10s}"
          f" {'vs_straight':>9s} {'vs_strong':>9s}", flush=True)
