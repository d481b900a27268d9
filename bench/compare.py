"""The two-build comparison of `bench/run.py --compare REV`: REV's build
next to this tree's, the cases of this tree's bench timed with both.

REV is built once (a copy of its tree under build/compare/<commit>/, built
in place with every core the process may use, KX_BUILD_JOBS jobs if set, and
reused by later runs) before run.py pins the process to one core. Then the
cases of this tree's bench run with both builds in two child processes on
that core (this tree's build is its in-place build under src/ when there is
one, else the installed package; the first module names both), each case's
native call timed in turns by one and the other, and the cases whose time
grew beyond the tolerance on the first timing and again on a second are
timed once more, best against best, in --processes fresh processes of each
build, each alone on the core; their results are checked equal.

Two children, one importing this tree's build and one REV's, run the same
bench module side by side. At each compare_both case both stop and wait;
the parent then asks each in turn for one timing of the case's native
call, so a slow spell of the shared core falls on both builds alike. A child
is this file run as a script: `compare.py MODULE FD`."""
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


def git(*args, cwd=None):
    return subprocess.run(["git", *args], cwd=cwd or HERE.parent, capture_output=True, text=True,
                          check=True).stdout.strip()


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
    # Built before the process is pinned to the core it times on.
    jobs = os.environ.get("KX_BUILD_JOBS") or str(len(os.sched_getaffinity(0)) or os.cpu_count())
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
    proc = subprocess.Popen([sys.executable, __file__, module, str(child.fileno())],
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


def compare_builds(rev, built, modules, args, tolerance):
    """Each bench module of `modules` run with REV's build (`built`, what
    build_of answered) and this tree's; 1 when a case grew or differs."""
    base_src, commit = built
    rev = commit[:10] if rev == commit else rev  # the build line names the commit
    scale = float(os.environ.get("KX_BENCH_SCALE", "1"))
    print(f"\n{rev} against this tree, scale {scale:g}, {args.rounds} timings of each per case "
          f"in turns, tolerance {tolerance:g} (time this tree / time {rev})", flush=True)
    rows, failed = [], []
    start = time.perf_counter()
    for module in modules:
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


if __name__ == "__main__":
    worker(sys.argv[1], int(sys.argv[2]))
