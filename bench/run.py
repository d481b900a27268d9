"""Run every benchmark (bench_*.py beside this file), or those named, then
print the table of all cases and those below 1.0 against their strongest
baseline.

    python bench/run.py [--scale X] [name ...]
    python bench/run.py --check [--tolerance T] [name ...]
    python bench/run.py --record [--scale X] [name ...]

--scale multiplies the row counts (0.1 for a quick pass).

--record writes each case's ratio against its strongest baseline, with the
scale, into bench/ratios.json (--ratios FILE for another file); with names,
only their cases are replaced (at the file's scale) and the rest is kept.
--check runs at the recorded scale and names every case whose ratio fell
below the recorded one by more than the tolerance (0.25 of it by default,
or the file's; "tolerances" in the file may give a noisy case its own),
after timing it 3 more times and finding the median still below; it exits
with 1 when one fell. Both pin the process to one core (the last one it
may use, or --cpu N) and numpy's and pandas' libraries to one thread."""
import importlib
import json
import os
import pathlib
import sys
import time
import traceback

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
RATIOS = HERE / "ratios.json"
THREADS = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMEXPR_NUM_THREADS")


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


def main(argv):
    argv = list(argv)
    check, record = flag(argv, "--check"), flag(argv, "--record")
    path = pathlib.Path(option(argv, "--ratios", RATIOS))
    tolerance = option(argv, "--tolerance")
    cpu = option(argv, "--cpu")
    if check and record:
        sys.exit("--check or --record, not both")
    stored = json.loads(path.read_text()) if path.exists() and (check or record) else None
    if check and stored is None:
        sys.exit(f"nothing recorded in {path}: run --record first")
    # A check, or a record of some benchmarks into the file, runs at its scale.
    partial = any(not a.startswith("-") for a in argv)
    if stored is not None and (check or partial) and not any(a == "--scale" or a.startswith("--scale=") for a in argv):
        argv += ["--scale", repr(stored["scale"])]
    if check or record:
        one_core(cpu)
    sys.argv[1:] = argv
    import common  # reads --scale off the command line

    if check and common.SCALE != stored["scale"]:
        sys.exit(f"ratios were recorded at scale {stored['scale']:g}, not {common.SCALE:g}")
    if check:
        common.GUARD = common.Guard(stored["ratios"], float(tolerance or stored.get("tolerance", 0.25)),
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
        print(f"\n## {module} (scale {common.SCALE:g})", flush=True)
        common.header_both()
        t0 = time.perf_counter()
        try:
            importlib.import_module(module).main()
        except Exception:
            traceback.print_exc()
            failed.append(module)
        print(f"{module}: {time.perf_counter() - t0:.1f} s", flush=True)
    elapsed = time.perf_counter() - start
    common.summary()
    if record:
        write(path, stored, common.GUARD, common.SCALE, names, elapsed, failed)
    if check:
        report(common.GUARD, stored, names, failed, path)
    if failed:
        print("failed:", ", ".join(failed))
    sys.exit(1 if failed or (check and common.GUARD.fell) else 0)


def modules_of(names):
    return {n if n.startswith("bench_") else f"bench_{n}" for n in names}


def write(path, stored, guard, scale, names, elapsed, failed):
    if failed:
        print(f"not recorded: {', '.join(failed)} failed")
        return
    ratios = {}
    partial = bool(sys.argv[1:])
    if partial and stored is not None:
        if stored["scale"] != scale:
            sys.exit(f"{path} holds scale {stored['scale']:g}: record the whole bench at scale {scale:g}")
        ran = modules_of(names)
        ratios = {k: v for k, v in stored["ratios"].items() if k.split(":", 1)[0] not in ran}
    ratios.update({k: round(v, 3) for k, v in guard.ratios.items()})
    out = {"scale": scale, "tolerance": (stored or {}).get("tolerance", 0.25),
           "tolerances": (stored or {}).get("tolerances", {}),
           "recorded": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
           "seconds": (stored or {}).get("seconds", round(elapsed)) if partial else round(elapsed),
           "ratios": dict(sorted(ratios.items()))}
    path.write_text(json.dumps(out, indent=1) + "\n")
    print(f"\nrecorded {len(guard.ratios)} ratios in {path} ({elapsed:.0f} s)")


def report(guard, stored, names, failed, path):
    ran = modules_of(names)
    missing = [k for k in stored["ratios"] if k.split(":", 1)[0] in ran - set(failed) and k not in guard.ratios]
    new = [k for k in guard.ratios if k not in stored["ratios"]]
    print(f"\n{len(guard.ratios)} cases checked against {path.name} (scale {stored['scale']:g}, "
          f"tolerance {guard.tolerance:g})")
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


if __name__ == "__main__":
    main(sys.argv[1:])
