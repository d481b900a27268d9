"""Run every benchmark (bench_*.py beside this file), or those named, then
print the table of all cases and those below 1.0 against their strongest
baseline.

    python bench/run.py [--scale X] [--simd LEVELS] [name ...]
    python bench/run.py --check [--tolerance T] [--simd LEVELS] [name ...]
    python bench/run.py --record [--lower] [--scale X] [--simd LEVELS] [name ...]
    python bench/run.py --compare REV [--scale X] [--simd LEVELS] [name ...]

--scale multiplies the row counts (0.1 for a quick pass).

--record --lower keeps, per case, the lower of this run's ratio and the one
recorded: a second record run on a shared machine, whose runs differ by
more than the tolerance from one to the next, then holds what an ordinary
run reaches.

--simd sets KX_SIMD (avx512, avx2 or scalar) for the run; a list
(avx512,avx2) runs once per level, one after the other. Under a cap numpy
is capped alike before it is imported (bench/numpy_cap.py): the targets it
dispatches to that need AVX-512 off under avx2 (X86_V4 and the AVX512 ones
from numpy 2.4), every dispatched loop above its baseline off under
scalar; each bench process asserts that numpy runs none of them.

The ratios are the machine's: bench/ratios.json (--ratios FILE for another
file) holds one record per vector level in force (the machine's best under
KX_SIMD) and CPU model, each with the commit it was made on, and the commit
of the last record written (kept at every write). --record writes
each case's ratio against its strongest baseline, with the scale, into the
record of the running level and CPU; with names, only their cases are
replaced (at the record's scale) and the rest is kept. --check runs at the
record's scale and names every case whose ratio fell below the recorded
one by more than the tolerance (0.10 of it by default, or the file's;
"tolerances" in the file may give a noisy case its own), after timing it 3
more times and finding the median still below; it exits with 1 when one
fell, and ends with the cases below 1.0. On a CPU with no record of its
own a ratio says little (numpy and the package gain differently from each
CPU), so --check says so and runs --compare against the commit of the
file's last record instead (exit 2 when the file names none).

--compare REV (bench/compare.py) builds REV once with every core (a copy of
its tree under build/compare/<commit>/, reused by later runs), then runs
the cases of this tree's bench with both builds in two child processes on
one core, each case's native call timed in turns by one and the other, and
names the cases whose time grew beyond the tolerance (0.10, or
--tolerance) on the first timing and again on a second, and still, best
against best, after --processes (3) fresh processes of each build, each
alone on the core, timed it again; their results are checked equal. Exit 1
when one grew.

--check, --record and --compare pin the process to one core (the last one
it may use, or --cpu N) and numpy's and pandas' libraries to one thread."""
import argparse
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
import compare  # noqa: E402
import numpy_cap  # noqa: E402
RATIOS = HERE / "ratios.json"
THREADS = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMEXPR_NUM_THREADS")
LEVELS = ("avx512", "avx2", "scalar")
TOLERANCE = 0.10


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


def parser():
    p = argparse.ArgumentParser(prog="bench/run.py", description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("names", nargs="*", help="benchmarks to run (gadrim or bench_gadrim); all when none")
    p.add_argument("--scale", type=float, help="multiply the row counts (0.1 for a quick pass)")
    p.add_argument("--simd", help="KX_SIMD for the run: avx512, avx2 or scalar, or a list run in turn")
    mode = p.add_mutually_exclusive_group()
    mode.add_argument("--check", action="store_true", help="name the cases below their recorded ratio")
    mode.add_argument("--record", action="store_true", help="write this run's ratios into the record")
    mode.add_argument("--compare", metavar="REV", help="time each case against REV's build, in turns")
    p.add_argument("--lower", action="store_true", help="with --record: keep the lower of new and recorded")
    p.add_argument("--tolerance", type=float, help="the share a case may fall by (default the file's, 0.10)")
    p.add_argument("--ratios", type=pathlib.Path, default=RATIOS, help="the record file (bench/ratios.json)")
    p.add_argument("--cpu", type=int, help="the core to pin to (default the last one allowed)")
    p.add_argument("--rounds", type=int, default=7, help="with --compare: timings of each build per case")
    p.add_argument("--processes", type=int, default=3,
                   help="with --compare: fresh processes of each build that time a case named slower again")
    return p


def main(argv):
    argv = list(argv)
    args = parser().parse_args(argv)
    if args.simd is not None:
        levels = args.simd.split(",")
        if any(level not in LEVELS for level in levels):
            sys.exit(f"--simd takes {', '.join(LEVELS)} or a list of them, not {args.simd!r}")
        if len(levels) > 1:
            rest = [a for a in argv if a != "--simd" and not a.startswith("--simd=") and a != args.simd]
            sys.exit(each_level(rest, levels))
        os.environ["KX_SIMD"] = levels[0]
    if args.lower and not args.record:
        sys.exit("--lower goes with --record")
    check, record, path = args.check, args.record, args.ratios
    here = machine()
    level = here["level"]
    off = numpy_cap.cap(level, here["dispatch"])
    print(f"vector level {level} (KX_SIMD={os.environ.get('KX_SIMD', '')!r}) on {here['cpu']!r}; "
          f"numpy {'capped alike: ' + ' '.join(off) + ' off' if off else 'not capped'}", flush=True)
    stored = json.loads(path.read_text()) if path.exists() and (check or record) else None
    mine = find_record(stored, level, here["cpu"])
    if check and mine is None:
        print(f"no record of this CPU: {path} holds none for {level} on {here['cpu']!r} "
              f"(it holds: {describe(stored)}); ratios taken on another CPU say little here. "
              f"`python bench/run.py --record` makes one.", flush=True)
        rev = record_commit(stored, level)
        if rev is None:
            print("no record names the commit it was made on: nothing to compare with", flush=True)
            sys.exit(2)
        print(f"comparing with the commit of the record instead: {rev}", flush=True)
        args.compare, check = rev, False
    # A check or a record runs at the scale of the record it compares with or
    # adds to (of the file's first record for a new one) unless told otherwise.
    scale = mine["scale"] if mine else next((r["scale"] for r in (stored or {}).get("records", [])), None)
    if args.scale is not None:
        scale = args.scale
    elif args.compare and scale is None:
        scale = next((r["scale"] for r in json.loads(path.read_text()).get("records", [])), None) \
            if path.exists() else None
    if scale is not None:
        os.environ["KX_BENCH_SCALE"] = repr(scale)
    names = args.names or sorted(p.stem for p in HERE.glob("bench_*.py"))
    unknown = [n for n in names if not (HERE / f"{module_name(n)}.py").exists()]
    if unknown:
        sys.exit(f"no such benchmark: {', '.join(unknown)} (they are: "
                 f"{', '.join(sorted(p.stem[6:] for p in HERE.glob('bench_*.py')))})")
    built = compare.build_of(args.compare) if args.compare else None  # on every core, before the pinning
    if check or record or args.compare:
        one_core(args.cpu)
    if args.compare:
        if stored is None and path.exists():
            stored = json.loads(path.read_text())
        tolerance = args.tolerance or (stored or {}).get("tolerance", TOLERANCE)
        sys.exit(compare.compare_builds(args.compare, built, [module_name(n) for n in names], args, tolerance))
    sys.argv[1:] = []
    import common  # reads the scale from KX_BENCH_SCALE; checks numpy's cap

    if check and common.SCALE != mine["scale"]:
        sys.exit(f"ratios were recorded at scale {mine['scale']:g}, not {common.SCALE:g}")
    if check:
        common.GUARD = common.Guard(mine["ratios"], float(args.tolerance or stored.get("tolerance", TOLERANCE)),
                                    stored.get("tolerances"))
    elif record:
        common.GUARD = common.Guard()
    failed = []
    start = time.perf_counter()
    for name in names:
        module = module_name(name)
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
        write(path, stored, mine, here, common.GUARD, common.SCALE, args.names, elapsed, failed, args.lower)
    if check:
        report(common.GUARD, stored, mine, names, failed, path)
    if failed:
        print("failed:", ", ".join(failed))
    sys.exit(1 if failed or (check and common.GUARD.fell) else 0)


def module_name(name):
    return name if name.startswith("bench_") else f"bench_{name}"


def record_commit(stored, level):
    """The commit to compare with where this CPU has no record: the one the
    file's last record was made on; in a file that does not keep it, that
    of a record, this level's first."""
    if (stored or {}).get("commit"):
        return stored["commit"]
    records = (stored or {}).get("records", [])
    for record in sorted(records, key=lambda r: r["level"] != level):
        if record.get("commit"):
            return record["commit"]
    return None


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
    partial = bool(names)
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
    commit = compare.git("rev-parse", "HEAD")
    record = {"level": here["level"], "cpu": here["cpu"], "scale": scale, "commit": commit,
              "recorded": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
              "seconds": (mine or {}).get("seconds", round(elapsed)) if partial else round(elapsed),
              "ratios": dict(sorted(ratios.items()))}
    others = [r for r in (stored or {}).get("records", []) if r is not mine]
    order = {name: k for k, name in enumerate(LEVELS)}
    out = {"tolerance": (stored or {}).get("tolerance", TOLERANCE),
           "tolerances": (stored or {}).get("tolerances", {}),
           "commit": commit,  # of the last record written: what --check compares with where no record is the CPU's
           "records": sorted(others + [record], key=lambda r: (r["cpu"], order.get(r["level"], len(order))))}
    path.write_text(json.dumps(out, indent=2) + "\n")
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
