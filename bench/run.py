"""Run every benchmark (bench_*.py beside this file), or those named, then
print the table of all cases and those below 1.0 against their strongest
baseline.

    python bench/run.py [--scale X] [--simd LEVELS] [name ...]
    python bench/run.py --check [--tolerance T] [--simd LEVELS] [name ...]
    python bench/run.py --record [--scale X] [--simd LEVELS] [name ...]

--scale multiplies the row counts (0.1 for a quick pass).

--record --lower keeps, per case, the lower of this run's ratio and the one
recorded: a second record run on a shared machine, whose runs differ by
more than the tolerance from one to the next, then holds what an ordinary
run reaches.

--simd sets KX_SIMD (avx512, avx2 or scalar) for the run; a list
(avx512,avx2) runs once per level, one after the other. Under a cap numpy
is capped alike before it is imported: its dispatched AVX-512 loops off
under avx2, every dispatched loop above its baseline off under scalar.

The ratios are the machine's: bench/ratios.json (--ratios FILE for another
file) holds one record per vector level in force (the machine's best under
KX_SIMD) and CPU model. --record writes each case's ratio against its
strongest baseline, with the scale, into the record of the running level
and CPU; with names, only their cases are replaced (at the record's scale)
and the rest is kept. --check runs at the record's scale and names every
case whose ratio fell below the recorded one by more than the tolerance
(0.10 of it by default, or the file's; "tolerances" in the file may give a
noisy case its own), after timing it 3 more times and finding the median
still below; it exits with 1 when one fell, with 2 (before running) when
nothing is recorded for this level and CPU, and ends with the cases below
1.0. Both pin the process to one core (the last one it may use, or --cpu N)
and numpy's and pandas' libraries to one thread."""
import importlib
import json
import os
import pathlib
import subprocess
import sys
import time
import traceback

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
RATIOS = HERE / "ratios.json"
THREADS = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMEXPR_NUM_THREADS")
LEVELS = ("avx512", "avx2", "scalar")
TOLERANCE = 0.10


def option(argv, name, default=None):
    """The value of `name V` or `name=V` in argv, removed from it."""
    for i, arg in enumerate(argv):
        if arg == name and i + 1 < len(argv):
            value = argv[i + 1]
            del argv[i:i + 2]
            return value
        if arg.startswith(name + "="):
            del argv[i]
            return arg.split("=", 1)[1]
    return default


def flag(argv, name):
    if name in argv:
        argv.remove(name)
        return True
    return False


def one_core(cpu):
    # Before numpy is imported, so its thread pools start with one thread.
    for name in THREADS:
        os.environ.setdefault(name, "1")
    allowed = sorted(os.sched_getaffinity(0))
    core = int(cpu) if cpu is not None else allowed[-1]
    os.sched_setaffinity(0, {core})
    print(f"pinned to core {core}, one thread", flush=True)


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return " ".join(line.split(":", 1)[1].split())
    except OSError:
        pass
    import platform
    return platform.processor() or platform.machine()


# Asked of a child process, so that numpy is imported here only once capped:
# the level the package's kernels run at, and numpy's dispatched features.
PROBE = """
import json
try:
    import numpy._core._multiarray_umath as umath
except ImportError:  # numpy 1
    import numpy.core._multiarray_umath as umath
from kestrix_libs import exceptions
print(json.dumps({"level": exceptions._simd_level(), "dispatch": list(umath.__cpu_dispatch__)}))
"""


def machine():
    """{"level", "cpu", "dispatch"} of this process's environment (KX_SIMD)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))  # the package this process would import
    out = subprocess.run([sys.executable, "-c", PROBE], env=env, capture_output=True, text=True)
    if out.returncode:
        sys.exit(f"could not ask the package its vector level:\n{out.stderr}")
    found = json.loads(out.stdout.strip().splitlines()[-1])
    found["cpu"] = cpu_model()
    return found


def cap_numpy(level, dispatch):
    """numpy's dispatched loops off above `level`, before numpy is imported.
    Only names numpy dispatches are given: it accepts any of them, present on
    the machine or not, and warns about any other."""
    off = [f for f in dispatch if level == "scalar" or (level == "avx2" and f.startswith("AVX512"))]
    if off:
        given = os.environ.get("NPY_DISABLE_CPU_FEATURES", "").split()
        os.environ["NPY_DISABLE_CPU_FEATURES"] = " ".join(dict.fromkeys(given + off))
    return off


def numpy_features():
    try:
        from numpy._core._multiarray_umath import __cpu_features__
    except ImportError:  # numpy 1
        from numpy.core._multiarray_umath import __cpu_features__
    return __cpu_features__


def find_record(stored, level, cpu):
    for record in (stored or {}).get("records", []):
        if record["level"] == level and record["cpu"] == cpu:
            return record
    return None


def describe(stored):
    return ", ".join(f"{r['level']} on {r['cpu']!r}" for r in (stored or {}).get("records", [])) or "none"


def each_level(argv, levels):
    """Run this script once per level in turn; the worst exit status."""
    worst = 0
    for level in levels:
        print(f"\n# KX_SIMD={level}", flush=True)
        worst = max(worst, subprocess.run([sys.executable, __file__, *argv, "--simd", level]).returncode)
    return worst


def main(argv):
    argv = list(argv)
    simd = option(argv, "--simd")
    if simd is not None:
        levels = simd.split(",")
        if any(level not in LEVELS for level in levels):
            sys.exit(f"--simd takes {', '.join(LEVELS)} or a list of them, not {simd!r}")
        if len(levels) > 1:
            sys.exit(each_level(argv, levels))
        os.environ["KX_SIMD"] = levels[0]
    check, record, lower = flag(argv, "--check"), flag(argv, "--record"), flag(argv, "--lower")
    if lower and not record:
        sys.exit("--lower goes with --record")
    path = pathlib.Path(option(argv, "--ratios", RATIOS))
    tolerance = option(argv, "--tolerance")
    cpu = option(argv, "--cpu")
    if check and record:
        sys.exit("--check or --record, not both")
    here = machine()
    level = here["level"]
    off = cap_numpy(level, here["dispatch"])
    print(f"vector level {level} (KX_SIMD={os.environ.get('KX_SIMD', '')!r}) on {here['cpu']!r}; "
          f"numpy {'capped alike: ' + ' '.join(off) + ' off' if off else 'not capped'}", flush=True)
    stored = json.loads(path.read_text()) if path.exists() and (check or record) else None
    mine = find_record(stored, level, here["cpu"])
    if check and mine is None:
        print(f"nothing to check against: {path} holds no record for {level} on {here['cpu']!r} "
              f"(it holds: {describe(stored)}). `python bench/run.py --record` makes one.", flush=True)
        sys.exit(2)
    # A check or a record runs at the scale of the record it compares with or
    # adds to (of the file's first record for a new one) unless told otherwise.
    scale = mine["scale"] if mine else next((r["scale"] for r in (stored or {}).get("records", [])), None)
    if scale is not None and not any(a == "--scale" or a.startswith("--scale=") for a in argv):
        argv += ["--scale", repr(scale)]
    if check or record:
        one_core(cpu)
    sys.argv[1:] = argv
    import common  # reads --scale off the command line
    if off:
        assert not any(numpy_features().get(f) for f in off), "numpy was imported before it was capped"

    if check and common.SCALE != mine["scale"]:
        sys.exit(f"ratios were recorded at scale {mine['scale']:g}, not {common.SCALE:g}")
    if check:
        common.GUARD = common.Guard(mine["ratios"], float(tolerance or stored.get("tolerance", TOLERANCE)),
                                    stored.get("tolerances"))
    elif record:
        common.GUARD = common.Guard()
    names = sys.argv[1:] or sorted(p.stem for p in HERE.glob("bench_*.py"))
    failed = []
    start = time.perf_counter()
    for name in names:
        module = name if name.startswith("bench_") else f"bench_{name}"
        if common.GUARD:
            common.GUARD.module = module
        print(f"\n## {module} (scale {common.SCALE:g}, {level})", flush=True)
        common.header_both()
        t0 = time.perf_counter()
        try:
            importlib.import_module(module).main()
        except Exception:
            traceback.print_exc()
            failed.append(module)
        print(f"{module}: {time.perf_counter() - t0:.1f} s", flush=True)
    elapsed = time.perf_counter() - start
    common.summary(below=not check)
    if record:
        write(path, stored, mine, here, common.GUARD, common.SCALE, names, elapsed, failed, lower)
    if check:
        report(common.GUARD, stored, mine, names, failed, path)
    if failed:
        print("failed:", ", ".join(failed))
    sys.exit(1 if failed or (check and common.GUARD.fell) else 0)


def modules_of(names):
    return {n if n.startswith("bench_") else f"bench_{n}" for n in names}


def significant(ratio):
    """Three significant digits: a small ratio keeps what a tolerance needs."""
    return float(f"{ratio:.3g}")


def write(path, stored, mine, here, guard, scale, names, elapsed, failed, lower=False):
    if failed:
        print(f"not recorded: {', '.join(failed)} failed")
        return
    ratios = {}
    partial = bool(sys.argv[1:])
    if partial and mine is not None:
        if mine["scale"] != scale:
            sys.exit(f"the record of {mine['level']} holds scale {mine['scale']:g}: "
                     f"record the whole bench at scale {scale:g}")
        ran = modules_of(names)
        ratios = {k: v for k, v in mine["ratios"].items() if k.split(":", 1)[0] not in ran}
    new = {k: significant(v) for k, v in guard.ratios.items()}
    if lower and mine is not None and mine["scale"] == scale:
        # The lower of this run's and the record's: what an ordinary run reaches.
        new = {k: min(v, mine["ratios"].get(k, v)) for k, v in new.items()}
    ratios.update(new)
    record = {"level": here["level"], "cpu": here["cpu"], "scale": scale,
              "recorded": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
              "seconds": (mine or {}).get("seconds", round(elapsed)) if partial else round(elapsed),
              "ratios": dict(sorted(ratios.items()))}
    others = [r for r in (stored or {}).get("records", []) if r is not mine]
    order = {name: k for k, name in enumerate(LEVELS)}
    out = {"tolerance": (stored or {}).get("tolerance", TOLERANCE),
           "tolerances": (stored or {}).get("tolerances", {}),
           "records": sorted(others + [record], key=lambda r: (r["cpu"], order.get(r["level"], len(order))))}
    path.write_text(json.dumps(out, indent=1) + "\n")
    print(f"\nrecorded {len(guard.ratios)} ratios for {here['level']} on {here['cpu']!r} in {path} "
          f"({elapsed:.0f} s)")


def report(guard, stored, mine, names, failed, path):
    ran = modules_of(names)
    missing = [k for k in mine["ratios"] if k.split(":", 1)[0] in ran - set(failed) and k not in guard.ratios]
    new = [k for k in guard.ratios if k not in mine["ratios"]]
    print(f"\n{len(guard.ratios)} cases checked against the {mine['level']} record of {path.name} "
          f"({mine['cpu']!r}, {mine['recorded']}, scale {mine['scale']:g}, tolerance {guard.tolerance:g})")
    for title, rows in (("within noise on re-timing", guard.recovered), ("FELL", guard.fell)):
        if rows:
            print(f"{len(rows)} {title}:")
            for key, was, first, median in rows:
                print(f"  {was:6.2f}x -> {median:6.2f}x (first {first:.2f}x)  {key}")
    for title, keys in (("recorded but not run", missing), ("not recorded", new)):
        if keys:
            print(f"{len(keys)} {title}:")
            for key in keys:
                print(f"  {key}")
    if not guard.fell:
        print("no case fell")
    below = sorted((r, k) for k, r in guard.ratios.items() if r < 1.0)
    print(f"{len(below)} of {len(guard.ratios)} cases below 1.0x against the strongest baseline "
          f"({mine['level']}):")
    for ratio, key in below:
        print(f"  {ratio:6.2f}x  {key}")


if __name__ == "__main__":
    main(sys.argv[1:])
