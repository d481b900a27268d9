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
is capped alike before it is imported: its dispatched AVX-512 loops off
under avx2, every dispatched loop above its baseline off under scalar.

The ratios are the machine's: bench/ratios.json (--ratios FILE for another
file) holds one record per vector level in force (the machine's best under
KX_SIMD) and CPU model, with the commit it was made on. --record writes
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
file's record instead (exit 2 when no record names one).

--compare REV builds REV once (a copy of its tree under
build/compare/<commit>/, built in place and reused by later runs), then
runs the cases of this tree's bench with both builds in two child
processes on one core (this tree's build is its in-place build under src/
when there is one, else the installed package; the first module names
both), each case's native call timed in turns by one and
the other, and names the cases whose time grew beyond the tolerance
(0.10, or --tolerance) on the first timing and again on a second, and
still, best against best, after --processes (3) fresh processes of each
build, each alone on the core, timed it again; their results are checked
equal. Exit 1 when one grew.

--check, --record and --compare pin the process to one core (the last one
it may use, or --cpu N) and numpy's and pandas' libraries to one thread."""
import argparse
import hashlib
import importlib
import json
import os
import pathlib
import pickle
import shutil
import socket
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
    p.add_argument("--worker", help=argparse.SUPPRESS)  # a --compare child: module name
    p.add_argument("--fd", type=int, help=argparse.SUPPRESS)
    return p


def main(argv):
    argv = list(argv)
    args = parser().parse_args(argv)
    if args.worker:
        return worker(args.worker, args.fd)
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
    off = cap_numpy(level, here["dispatch"])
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
    if check or record or args.compare:
        one_core(args.cpu)
    names = args.names or sorted(p.stem for p in HERE.glob("bench_*.py"))
    unknown = [n for n in names if not (HERE / f"{module_name(n)}.py").exists()]
    if unknown:
        sys.exit(f"no such benchmark: {', '.join(unknown)} (they are: "
                 f"{', '.join(sorted(p.stem[6:] for p in HERE.glob('bench_*.py')))})")
    if args.compare:
        sys.exit(compare_builds(args.compare, names, args, path))
    sys.argv[1:] = []
    import common  # reads the scale from KX_BENCH_SCALE
    if off:
        assert not any(numpy_features().get(f) for f in off), "numpy was imported before it was capped"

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
    """The commit a record of the file was made on: that of this level first."""
    records = (stored or {}).get("records", [])
    for record in sorted(records, key=lambda r: r["level"] != level):
        if record.get("commit"):
            return record["commit"]
    return None


def git(*args, cwd=None):
    return subprocess.run(["git", *args], cwd=cwd or HERE.parent, capture_output=True, text=True,
                          check=True).stdout.strip()


# ---- --compare ------------------------------------------------------------
#
# Two children, one importing this tree's build and one REV's, run the same
# bench module side by side. At each compare_both case both stop and wait;
# the parent then asks each in turn for one timing of the case's native
# call, so a slow spell of the shared core falls on both builds alike.

def build_of(rev):
    """src/ of REV's build under build/compare/<commit>/, made once."""
    commit = git("rev-parse", "--verify", f"{rev}^{{commit}}")
    root = HERE.parent / "build" / "compare" / commit
    tree, done = root / "tree", root / "built"
    if done.exists():
        print(f"build of {rev} ({commit[:10]}) reused: {tree}", flush=True)
        return tree / "src", commit
    print(f"building {rev} ({commit[:10]}) in {tree} ...", flush=True)
    shutil.rmtree(tree, ignore_errors=True)
    tree.mkdir(parents=True)
    archive = subprocess.run(["git", "archive", commit], cwd=HERE.parent, capture_output=True, check=True).stdout
    subprocess.run(["tar", "-x", "-C", str(tree)], input=archive, check=True)
    import pybind11
    jobs = os.environ.get("KX_BUILD_JOBS", "4")
    for cmd in (["cmake", "-S", str(tree), "-B", str(root / "cmake"), "-G", "Ninja", "-DKX_INPLACE=ON",
                 "-DCMAKE_BUILD_TYPE=Release", f"-Dpybind11_DIR={pybind11.get_cmake_dir()}"],
                ["cmake", "--build", str(root / "cmake"), "-j", jobs]):
        out = subprocess.run(cmd, capture_output=True, text=True)
        if out.returncode:
            sys.exit(f"building {rev} failed:\n{out.stdout[-3000:]}\n{out.stderr[-3000:]}")
    done.write_text(commit + "\n")
    return tree / "src", commit


def send(sock, message):
    sock.sendall((json.dumps(message) + "\n").encode())


def receive(stream):
    line = stream.readline()
    if not line:
        raise EOFError
    return json.loads(line)


def digest(value):
    """A fingerprint of a result, equal for equal results of either build."""
    import numpy as np
    h = hashlib.sha256()

    def feed(v):
        if isinstance(v, np.ndarray):
            h.update(f"{v.dtype.str}{v.shape}".encode())
            h.update(np.ascontiguousarray(v).tobytes() if v.dtype != object else pickle.dumps(v.tolist()))
        elif isinstance(v, (list, tuple)):
            h.update(f"{type(v).__name__}{len(v)}".encode())
            for x in v:
                feed(x)
        elif isinstance(v, dict):
            for k, x in v.items():
                feed(k)
                feed(x)
        elif hasattr(v, "to_numpy") and hasattr(v, "shape"):  # frames and series
            feed(v.to_numpy())
        elif v is None or isinstance(v, (bool, int, float, complex, str, bytes, np.generic)):
            h.update(pickle.dumps(v))
        else:  # an estimator or the like: its type (its repr may hold its address)
            h.update(type(v).__qualname__.encode())
    feed(value)
    return h.hexdigest()


class Worker:
    """common.WORKER of a --compare child: each case waits for the parent."""

    def __init__(self, sock):
        self.sock, self.stream = sock, sock.makefile("r")

    def case(self, case, native, setup):
        import common
        key = " ".join(case.split())
        try:
            result = digest(native(*((setup(),) if setup else ())))
        except Exception as e:  # noqa: BLE001 - this build may lack the call
            result = f"error: {type(e).__name__}: {e}"
        send(self.sock, {"case": key, "result": result})
        number = None
        while True:
            order = receive(self.stream)
            if order == "next":
                return 1.0
            if number is None:
                number = common._loops(native, setup)
            args = (setup(),) if setup else ()
            t0 = time.perf_counter()
            for _ in range(number):
                native(*args)
            send(self.sock, {"seconds": (time.perf_counter() - t0) / number})


def worker(module, fd):
    try:
        run_worker(module, socket.socket(fileno=fd))
    except (EOFError, OSError):  # the parent stopped this module
        pass


def run_worker(module, sock):
    import common
    import kestrix_libs
    common.WORKER = Worker(sock)
    send(sock, {"package": str(pathlib.Path(kestrix_libs.__file__).parent)})
    out = sys.stdout
    sys.stdout = open(os.devnull, "w")  # the parent prints
    try:
        importlib.import_module(module).main()
        send(sock, {"done": True})
    except Exception:
        send(sock, {"error": traceback.format_exc(limit=3)})
    sys.stdout = out


def this_tree_src():
    """src/ of this checkout when it holds an in-place build, else None (the
    installed package): the build compared must be this tree's, not whatever
    an earlier install left in site-packages."""
    src = HERE.parent / "src"
    built = any((src / "kestrix_libs").rglob("*.so")) or any((src / "kestrix_libs").rglob("*.pyd"))
    return src if built else None


def start_worker(module, src):
    parent, child = socket.socketpair()
    # One str hash for both: sets and dicts of str then iterate alike.
    env = dict(os.environ, PYTHONHASHSEED=os.environ.get("PYTHONHASHSEED", "0"))
    src = src if src is not None else this_tree_src()
    if src is not None:
        env["PYTHONPATH"] = os.pathsep.join([str(src), env.get("PYTHONPATH", "")])
    proc = subprocess.Popen([sys.executable, __file__, "--worker", module, "--fd", str(child.fileno())],
                            pass_fds=[child.fileno()], env=env)
    child.close()
    return proc, parent, parent.makefile("r")


def stop_worker(proc, sock):
    sock.close()
    try:
        proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def timed_rounds(pair, rounds):
    """Per round, one timing of each build, in turns (which one goes first alternates)."""
    times = ([], [])
    for r in range(rounds):
        for k in ((0, 1) if r % 2 == 0 else (1, 0)):
            _, sock, stream = pair[k]
            send(sock, "time")
            times[k].append(receive(stream)["seconds"])
    return times


SAID_PACKAGES = []


def compare_module(module, base_src, rounds, tolerance):
    """[(case, base s, this s, grown by, verdict)] of one bench module."""
    pair = [start_worker(module, base_src), start_worker(module, None)]
    rows = []
    try:
        packages = [receive(stream)["package"] for _, _, stream in pair]
        if packages[0] == packages[1]:
            raise RuntimeError(f"both children import {packages[0]}")
        if not SAID_PACKAGES:
            print(f"  (the other build imports {packages[0]}; this tree imports {packages[1]})", flush=True)
            SAID_PACKAGES.append(True)
        while True:
            said = [receive(stream) for _, _, stream in pair]
            if any("case" not in s for s in said):
                for s in said:
                    if "error" in s:
                        print(f"  stopped: {s['error'].strip().splitlines()[-1]}", flush=True)
                break
            case = said[1]["case"]
            if said[0]["case"] != case:
                raise RuntimeError(f"the builds ran different cases: {said[0]['case']!r}, {case!r}")
            failing = [s["result"].startswith("error:") for s in said]
            if said[0]["result"] != said[1]["result"] or any(failing):
                verdict = "DIFFERS" if not failing[0] else "new" if not failing[1] else "error"
                rows.append((case, float("nan"), float("nan"), float("nan"), verdict))
                print(f"  {verdict:<8s} {case}", flush=True)
                for _, sock, _ in pair:
                    send(sock, "next")
                continue
            # The best of each build's timings: a timing only ever grows by
            # what else the machine runs meanwhile.
            base, this = timed_rounds(pair, rounds)
            grown, verdict = min(this) / min(base), "same"
            if abs(grown - 1) > tolerance:
                # Timed again: named only when the second timing agrees.
                base2, this2 = timed_rounds(pair, rounds)
                again = min(this2) / min(base2)
                base, this = base + base2, this + this2
                if grown > 1 + tolerance and again > 1 + tolerance:
                    verdict = "SLOWER"
                elif grown < 1 - tolerance and again < 1 - tolerance:
                    verdict = "faster"
                grown = min(this) / min(base)
            rows.append((case, min(base), min(this), grown, verdict))
            print(f"  {verdict:<8s} {fmt_s(min(base))} -> {fmt_s(min(this))} {grown:6.2f}x  {case}", flush=True)
            for _, sock, _ in pair:
                send(sock, "next")
    finally:
        for proc, sock, _ in pair:
            stop_worker(proc, sock)
    return rows


def solo_times(module, src, cases, rounds):
    """{case: best time} of the named cases of one bench module, in one child
    process that runs alone."""
    proc, sock, stream = start_worker(module, src)
    best = {}
    try:
        receive(stream)  # the package it imports
        while True:
            said = receive(stream)
            if "case" not in said:
                break
            if said["case"] in cases and not said["result"].startswith("error:"):
                times = []
                for _ in range(rounds):
                    send(sock, "time")
                    times.append(receive(stream)["seconds"])
                best[said["case"]] = min(times)
            send(sock, "next")
    finally:
        stop_worker(proc, sock)
    return best


def confirmed(rows, module, base_src, args, tolerance):
    """rows, with each case named slower timed again in fresh processes, one
    build's after the other's, each process alone on the core. Two children
    side by side can differ on a case whatever their builds (seen: one of two
    children of the very same build 2x slower on a 16 MB output, every time),
    and one process's time on hashed keys strays from another's of the same
    build by up to 2x. So a case stays slower only when this tree's best time
    over its lone processes is still beyond the tolerance of the other
    build's best over as many."""
    slower = {r[0]: r for r in rows if r[-1] == "SLOWER"}
    if not slower or args.processes < 1:
        return rows
    alone = {case: ([], []) for case in slower}
    for k in range(args.processes):
        print(f"  {len(slower)} named slower: timed again in a process of each build, alone "
              f"({k + 1}/{args.processes})", flush=True)
        for side, src in ((0, base_src), (1, None)):
            for case, seconds in solo_times(module, src, set(slower), args.rounds).items():
                alone[case][side].append(seconds)
    for case, (base, this) in alone.items():
        if not base or not this:
            continue
        b, t = min(base), min(this)
        verdict = "SLOWER" if t / b > 1 + tolerance else "same"
        print(f"  {verdict:<8s} {fmt_s(b)} -> {fmt_s(t)} {t / b:6.2f}x  {case} (alone, best of "
              f"{len(base)} and {len(this)} processes)", flush=True)
        slower[case] = (case, b, t, t / b, verdict)
    return [slower.get(r[0], r) for r in rows]


def fmt_s(seconds):
    return f"{seconds * 1e6:10.1f}us" if seconds < 1e-3 else f"{seconds * 1e3:10.2f}ms"


def compare_builds(rev, names, args, path):
    base_src, commit = build_of(rev)
    rev = commit[:10] if rev == commit else rev  # the build line above names the commit
    stored = json.loads(path.read_text()) if path.exists() else {}
    tolerance = args.tolerance or stored.get("tolerance", TOLERANCE)
    scale = float(os.environ.get("KX_BENCH_SCALE", "1"))
    print(f"\n{rev} against this tree, scale {scale:g}, {args.rounds} timings of each per case "
          f"in turns, tolerance {tolerance:g} (time this tree / time {rev})", flush=True)
    rows, failed = [], []
    start = time.perf_counter()
    for name in names:
        module = module_name(name)
        print(f"\n## {module}", flush=True)
        try:
            rows += [(module, *r) for r in confirmed(compare_module(module, base_src, args.rounds, tolerance),
                                                     module, base_src, args, tolerance)]
        except (EOFError, RuntimeError, OSError) as e:
            print(f"  failed: {e}", flush=True)
            failed.append(module)
    print(f"\n{len(rows)} cases compared with {rev} in {time.perf_counter() - start:.0f} s")
    for verdict, title in (("SLOWER", "slower beyond noise"), ("DIFFERS", "results differ"),
                           ("faster", "faster beyond noise"), ("new", "new (an error under the other build)"),
                           ("error", "an error under both builds")):
        picked = [r for r in rows if r[-1] == verdict]
        if picked:
            print(f"{len(picked)} {title}:")
            for module, case, base, this, grown, _ in picked:
                print(f"  {grown:6.2f}x  {module}: {case}" if grown == grown else f"  {module}: {case}")
    bad = any(r[-1] in ("SLOWER", "DIFFERS", "error") for r in rows)
    if not bad:
        print("no case slower beyond noise")
    if failed:
        print("failed:", ", ".join(failed))
    return 1 if failed or bad else 0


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
    record = {"level": here["level"], "cpu": here["cpu"], "scale": scale, "commit": git("rev-parse", "HEAD"),
              "recorded": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
              "seconds": (mine or {}).get("seconds", round(elapsed)) if partial else round(elapsed),
              "ratios": dict(sorted(ratios.items()))}
    others = [r for r in (stored or {}).get("records", []) if r is not mine]
    order = {name: k for k, name in enumerate(LEVELS)}
    out = {"tolerance": (stored or {}).get("tolerance", TOLERANCE),
           "tolerances": (stored or {}).get("tolerances", {}),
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
