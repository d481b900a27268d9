"""Timing helpers shared by the benchmarks: each case times the native path,
the straightforward rendering and the strongest plain numpy/pandas/
scikit-learn code for the same result in the same run.

Sizes scale with `--scale X` on the command line (or KX_BENCH_SCALE=X):
`rows(n)` is n times the scale, never below 10.

Importing it puts tests/references/ (the straightforward renderings the
property tests also use) on the path, and checks that numpy runs no loop
above the level bench/run.py capped it at (bench/numpy_cap.py)."""
import os
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "references"))

import numpy_cap  # noqa: E402

numpy_cap.check()  # numpy imported after run.py's cap, in this process and in each child of --compare


def _scale_from_argv():
    scale = float(os.environ.get("KX_BENCH_SCALE", "1"))
    for i, arg in enumerate(list(sys.argv)):
        if arg == "--scale" and i + 1 < len(sys.argv):
            scale = float(sys.argv[i + 1])
            del sys.argv[i:i + 2]
            break
        if arg.startswith("--scale="):
            scale = float(arg.split("=", 1)[1])
            del sys.argv[i]
            break
    os.environ["KX_BENCH_SCALE"] = repr(scale)
    return scale


SCALE = _scale_from_argv()

# Every compare_both line, for the summary table bench/run.py prints at the
# end (compare's lines, native against native, stay out of it and of the guard).
RESULTS = []


class Guard:
    """The regression check of `bench/run.py --check`: each case's ratio
    against its strongest baseline beside the one recorded for it. A case
    below the recorded ratio by more than the tolerance is timed `confirm`
    times more while its data is still at hand, and named only if the median
    of those is still below: one slow spell of a shared machine names nothing.

    Cases are keyed by benchmark module and case text; a text a module
    repeats takes a " #2", " #3", ... in the order the cases run."""

    def __init__(self, recorded=None, tolerance=0.10, tolerances=None, confirm=3):
        self.recorded = recorded  # {key: ratio}; None while recording
        self.tolerance = tolerance
        self.tolerances = tolerances or {}  # per-case tolerance for a noisy case
        self.confirm = confirm
        self.module = "?"
        self.ratios = {}  # {key: ratio} of this run (the confirmed median for a case that fell once)
        self.fell = []  # (key, recorded, first ratio, median of the re-timings)
        self.recovered = []  # the same, for a case whose re-timings came back within the tolerance

    def key(self, case):
        base = f"{self.module}: {' '.join(case.split())}"
        key, k = base, 1
        while key in self.ratios:
            k += 1
            key = f"{base} #{k}"
        return key

    def limit(self, key):
        """The lowest ratio that passes, or None for a case not recorded."""
        if self.recorded is None or key not in self.recorded:
            return None
        return self.recorded[key] * (1 - self.tolerances.get(key, self.tolerance))

    def see(self, case, ratio, retime):
        key = self.key(case)
        self.ratios[key] = ratio
        limit = self.limit(key)
        if limit is None or ratio >= limit:
            return
        again = sorted(retime() for _ in range(self.confirm))
        median = again[len(again) // 2]
        self.ratios[key] = median
        entry = (key, self.recorded[key], ratio, median)
        (self.fell if median < limit else self.recovered).append(entry)
        verdict = "FELL" if median < limit else "within noise on re-timing"
        print(f"  {verdict}: recorded {self.recorded[key]:.2f}x, this run {ratio:.2f}x, "
              f"median of {self.confirm} more {median:.2f}x ({', '.join(f'{r:.2f}' for r in again)})", flush=True)


# Set by bench/run.py for --check and --record.
GUARD = None

# Set by bench/compare.py in each child of --compare: a case's native call is
# timed when the parent asks, in turns with the other build's child.
WORKER = None


def _guarded(case, ratio, fns, repeat, setup):
    """Hand the ratio to the guard, which may time fns (native first) again."""
    if GUARD is None:
        return

    def retime():
        # At least five rounds: a case timed once or twice is at the mercy of one slow spell.
        n, *b = best_of_each(fns, max(repeat, 5), setup)
        return min(b) / n if n > 0 else float("inf")

    GUARD.see(case, ratio, retime)


def rows(n):
    """n rows at the requested scale (at least 10)."""
    return max(10, int(n * SCALE))


def label(n):
    """1000000 -> '1M', 100000 -> '100k'."""
    for unit, size in (("M", 1_000_000), ("k", 1_000)):
        if n >= size and n % size == 0:
            return f"{n // size}{unit}"
    return str(n)


def _loops(fn, setup):
    # timeit-style: calls are looped so that one timing covers about 20 ms,
    # and the time per call is reported. The count falls smoothly with the
    # call's length: a cut-off would time one side of a close pair as the
    # best single call and the other as a mean over many.
    if setup is not None:
        return 1
    t0 = time.perf_counter()
    fn()
    once = time.perf_counter() - t0
    return max(1, min(100_000, int(0.02 / max(once, 1e-7))))


def best_of(fn, repeat=5, setup=None):
    """Best time per call of fn(), or of fn(setup()) with the setup untimed."""
    number = _loops(fn, setup)
    best = float("inf")
    for _ in range(repeat):
        args = (setup(),) if setup else ()
        t0 = time.perf_counter()
        for _ in range(number):
            fn(*args)
        best = min(best, (time.perf_counter() - t0) / number)
    return best


def best_of_each(fns, repeat=5, setup=None):
    """Best time per call of each callable, timed in turns: every round times
    each one once, so a slow spell of the machine falls on all of them alike
    instead of on whichever happened to be running."""
    numbers = [_loops(fn, setup) for fn in fns]
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for k, (fn, number) in enumerate(zip(fns, numbers)):
            args = (setup(),) if setup else ()
            t0 = time.perf_counter()
            for _ in range(number):
                fn(*args)
            best[k] = min(best[k], (time.perf_counter() - t0) / number)
    return best


def compare(case, native, baseline, repeat=5, setup=None):
    """One baseline only: time both callables and print `case native_s baseline_s ratio`.

    With `setup`, each call gets a fresh setup() result (for kernels that
    work in place), made just before the call and not timed."""
    if WORKER is not None:  # native against native: no case of a comparison
        return 1.0
    n, b = best_of_each([native, baseline], repeat, setup)
    ratio = b / n if n > 0 else float("inf")
    print(f"{case:<60s} {n:10.5f} {b:10.5f} {ratio:8.2f}x", flush=True)
    return ratio


def same(a, b):
    """Equal results: arrays by shape, dtype and values (NaN equal to NaN;
    float16 cells are not float64 cells; an object array against a typed one
    cell by cell), sequences item by item, dicts by items, anything else by ==."""
    import numpy as np
    import pandas as pd
    from scipy import sparse
    if sparse.issparse(a) or sparse.issparse(b):
        return sparse.issparse(a) and sparse.issparse(b) and a.shape == b.shape and (a != b).nnz == 0
    frames = (pd.DataFrame, pd.Series, pd.Index)
    if isinstance(a, frames) and isinstance(b, frames):
        return type(a) is type(b) and a.equals(b)
    if isinstance(a, frames) or isinstance(b, frames):  # against an array: the values
        a, b = (v.to_numpy() if isinstance(v, frames) else v for v in (a, b))
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        a, b = np.asarray(a), np.asarray(b)
        if a.shape != b.shape:
            return False
        if a.dtype != object and b.dtype != object and a.dtype != b.dtype:
            return False
        if a.dtype.kind in "fc" and b.dtype.kind in "fc":
            return bool(np.array_equal(a, b, equal_nan=True))
        if a.dtype == object or b.dtype == object:
            return all(same(x, y) for x, y in zip(a.ravel().tolist(), b.ravel().tolist()))
        return bool(np.array_equal(a, b))
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a.keys()) == list(b.keys()) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, float) and isinstance(b, float) and a != a and b != b:
        return True
    return bool(a == b)


def compare_both(case, native, straightforward, strongest, floor=None, key=None, repeat=5, setup=None,
                 check=True, equal=None, straight_repeat=None):
    """Time the native path against the straightforward rendering and the
    strongest plain numpy/pandas/scikit-learn call for the same result.

    `strongest` may be a list of plain renderings (a sort and a hash, say):
    each is checked, and the fastest one's time counts.

    Both baselines are checked equal to the native result first:
    `straightforward` against the whole result, `strongest` against
    key(result) when `key` is given (the part of the result the plain call
    computes). `floor` is one memory pass over the same bytes, printed for
    memory-bound kernels. `straightforward` may be None when the strongest
    call is the only rendering (a wrapper against the estimator it wraps).
    `setup` gives each call a fresh argument (kernels that work in place).
    `check=False` when the caller has compared the results already; `equal`
    replaces the exact comparison (float sums in another order).
    `straight_repeat` rounds for a slow straightforward rendering (default `repeat`).
    Prints the times and both ratios (baseline time / native time: above
    1.0 means native is faster)."""
    if WORKER is not None:
        return WORKER.case(case, native, setup)
    strongests = list(strongest) if isinstance(strongest, (list, tuple)) else [strongest]
    equal = equal or same
    if check:
        args = (setup(),) if setup else ()
        result = native(*args)
        if straightforward is not None:
            args = (setup(),) if setup else ()
            assert equal(result, straightforward(*args)), f"{case}: straightforward result differs"
        for plain in strongests:
            args = (setup(),) if setup else ()
            assert equal(key(result) if key else result, plain(*args)), f"{case}: strongest result differs"
    # The native path, the strongest renderings and the floor in turns; the
    # straightforward rendering (often far slower) on its own.
    timed = best_of_each([native, *strongests], repeat, setup)
    n, b = timed[0], min(timed[1:])
    s = best_of(straightforward, straight_repeat or repeat, setup) if straightforward is not None else float("nan")
    f = best_of_each([floor], repeat)[0] if floor is not None else float("nan")
    rs = s / n if n > 0 else float("inf")
    rb = b / n if n > 0 else float("inf")
    print(f"{case:<60s} {fmt(n)} {fmt(s)} {fmt(b)} {fmt(f)} {rs:8.2f}x {rb:8.2f}x", flush=True)
    RESULTS.append((case, n, s, b, f, rs, rb))
    _guarded(case, rb, [native, *strongests], repeat, setup)
    return rb


def fmt(seconds):
    """Seconds as a 10-wide column: milliseconds, or microseconds under 1 ms."""
    if seconds != seconds:
        return f"{'-':>10s}"
    if seconds < 1e-3:
        return f"{seconds * 1e6:8.1f}us"
    return f"{seconds * 1e3:8.2f}ms"


def header_both():
    print(f"{'case':<60s} {'native':>10s} {'straight':>10s} {'strongest':>10s} {'floor':>10s}"
          f" {'vs_straight':>9s} {'vs_strong':>9s}", flush=True)


def peak_memory(fn):
    """Peak resident memory fn() adds, in bytes, native allocations included:
    measured in a forked child whose peak counter is reset just before the call."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        code = 0
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
            before = _status_kb("VmRSS")
            fn()
            peak = (_status_kb("VmHWM") - before) * 1024
        except BaseException:
            peak, code = -1, 1
        os.write(write, str(peak).encode())
        os.close(write)
        os._exit(code)
    os.close(write)
    with os.fdopen(read) as f:
        text = f.read()
    os.waitpid(pid, 0)
    return int(text or -1)


def _status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def own_strings(a):
    """A copy of object array `a` in which every str cell is its own object,
    as .astype(object) and the pandas .str methods make them (read_csv shares
    one object per distinct string)."""
    import numpy as np
    out = a.copy()
    is_str = np.fromiter((type(v) is str for v in a.ravel().tolist()), bool, a.size).reshape(a.shape)
    out[is_str] = a[is_str].astype(str).astype(object)
    return out


def ort_session(onx):
    """One-thread onnxruntime session with the custom-operator library."""
    import onnxruntime as ort
    from onnxruntime_extensions import get_library_path

    so = ort.SessionOptions()
    so.register_custom_ops_library(get_library_path())
    so.intra_op_num_threads = 1
    return ort.InferenceSession(onx.SerializeToString(), so, providers=["CPUExecutionProvider"])


def ort_op_times(onx, feeds, runs=3):
    """Time per run spent in each operator type of `onx` (onnxruntime's own
    profile of a one-thread session): {op_type: (node count, seconds)}."""
    import collections
    import json
    import tempfile

    import onnxruntime as ort
    from onnxruntime_extensions import get_library_path

    so = ort.SessionOptions()
    so.register_custom_ops_library(get_library_path())
    so.intra_op_num_threads = 1
    so.enable_profiling = True
    with tempfile.TemporaryDirectory() as tmp:
        so.profile_file_prefix = os.path.join(tmp, "profile")
        sess = ort.InferenceSession(onx.SerializeToString(), so, providers=["CPUExecutionProvider"])
        for _ in range(runs):
            sess.run(None, feeds)
        with open(sess.end_profiling()) as f:
            events = json.load(f)
    total = collections.defaultdict(float)
    nodes = collections.defaultdict(set)
    for e in events:
        if e.get("cat") == "Node" and e["name"].endswith("_kernel_time"):
            total[e["args"]["op_name"]] += e["dur"] * 1e-6 / runs
            nodes[e["args"]["op_name"]].add(e["name"])
    return {op: (len(nodes[op]), t) for op, t in sorted(total.items(), key=lambda kv: -kv[1])}


def print_op_times(case, times):
    """One line: the operator types of a graph with their node counts and times."""
    parts = [f"{op} x{n} {fmt(t).strip()}" for op, (n, t) in times.items()]
    print(f"  split of {case}: " + ", ".join(parts), flush=True)


def summary(below=True):
    """The table of every compare_both line so far, and (unless a check
    lists them at its end) the cases below 1.0 against their strongest
    baseline."""
    if not RESULTS:
        return
    print("\n| case | native | straightforward | strongest | floor | vs straightforward | vs strongest |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for case, n, s, b, f, rs, rb in RESULTS:
        print(f"| {case} | {fmt(n).strip()} | {fmt(s).strip()} | {fmt(b).strip()} | {fmt(f).strip()} "
              f"| {'-' if rs != rs else f'{rs:.2f}x'} | {rb:.2f}x |")
    if not below:
        return
    below = [r for r in RESULTS if r[6] < 1.0]
    print(f"\n{len(below)} of {len(RESULTS)} cases below 1.0 against the strongest baseline:")
    for case, n, s, b, f, rs, rb in below:
        print(f"  {rb:5.2f}x  {case}")
