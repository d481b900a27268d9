"""Install the package on each release set and check it there, one line a set:

    python tools/release_matrix.py [set ...] [--jobs N] [--whole] [--venvs DIR]

A set is a constraint file in tools/release_sets/ (pip install -c) whose
first line names its Python (`# python: 3.11`); it pins only the releases it
is about and pip resolves the rest. For each set the script keeps a venv
under --venvs, made anew when the set's file, the package's requirements or
the Python change. In a new venv the libraries a user has (USER_LIBRARIES,
within the package's ranges) are installed first under the set; then, on
every run, the package with its test extras. It reports:

- install: both installs and `pip check`;
- downgrades: what installing the package moved below what the user had;
- quickstart: examples/quickstart.py's lines against the floor's;
- tests: the release-sensitive tests (RELEASE_TESTS), or with --whole the suite;
- roads: the native roads the floor's quickstart takes (tools/roads_taken.py)
  that this set's does not, unless the module reports the road off by the
  anatomy it found at import (a `_<what>_roads` tuple of the roads it kept,
  velkari's `_error_state_roads`).

The floor is the reference: its quickstart and roads run on every run, its
tests only when it is named. Logs and outputs are kept beside each venv
(`<venvs>/<set>/matrix/`). Exits with 1 when a set has anything to report.
"""
import argparse
import concurrent.futures
import difflib
import fcntl
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time
import tomllib
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SETS = ROOT / "tools" / "release_sets"

# What a user of the package has installed before it: the libraries it calls
# and converts for, and the protobuf they run on.
USER_LIBRARIES = ("numpy", "pandas", "scikit-learn", "onnx", "onnxruntime", "onnxruntime-extensions", "skl2onnx",
                  "onnxmltools", "protobuf")
# The releases a set's line shows.
SHOWN = (("numpy", "np"), ("pandas", "pd"), ("scikit-learn", "skl"), ("onnx", "onnx"), ("onnxruntime", "ort"),
         ("skl2onnx", "skl2onnx"), ("protobuf", "pb"))

# The tests of what depends on another library's release.
RELEASE_TESTS = (
    # Other libraries' private parts (DEVELOPING): each fast road and its gate.
    "tests/core/test_private_parts_listed.py",
    "tests/ormisk/transforms/test_quanteth_native_tables.py",
    "tests/utils/test_dosquine.py",
    "tests/utils/test_gadrim.py",
    "tests/transformers/date_time/test_crispel_datetimes.py",
    "tests/ormisk/transforms/test_velkari_native_runs.py",
    "tests/transformers/exportable/test_transformer_frame.py",
    "tests/transformers/exportable/test_frame_fast_check.py",
    "tests/transformers/exportable/test_inner_fit.py",
    "tests/onnx_converters/test_splenvar.py",
    # scikit-learn's private methods and its release answers (kx/sklearn_release.hpp).
    "tests/sklearn/test_mirvanth.py",
    "tests/transformers/exportable/test_plumvey.py",
    "tests/onnx_converters/test_pelgrove.py",
    "tests/core/test_metadata_routing.py",
    "tests/core/test_imports.py",
    "tests/transformers/exportable/test_sklearn_machinery.py",
    "tests/transformers/test_sklearn_conformance.py",
    "tests/reliability/test_sklearn_output_setting.py",
    # The tree converters' flags (protobuf 7 refuses bools in integer lists).
    "tests/onnx_converters/test_tree_attributes.py",
    "tests/onnx_converters/test_xgb_converter.py",
    "tests/onnx_converters/test_sorbenic.py",
    "tests/onnx_converters/test_glavent.py",
    "tests/onnx_converters/ormisk/test_vup.py",
    # Tests that check the installed release or answer by it.
    "tests/ormisk/transforms/test_velkari_frames.py",
    "tests/transformers/date_time/test_ostrevin.py",
    "tests/transformers/exportable/test_debug_settings.py",
    "tests/transformers/exportable/test_trelland.py",
    "tests/transformers/exportable/test_fennow.py",
    "tests/transformers/test_drostel_fintrask.py",
    "tests/reliability/test_failed_refits.py",
    # The quickstart quiet: a new release's warnings show here first.
    "tests/core/test_quiet_library.py",
)

# Run in a set's venv: the roads the quickstart takes (tools/roads_taken.py),
# then each module's roads kept at import.
ROADS = """
import runpy, sys
sys.argv = sys.argv[1:]  # the tool's own argv: no script named, the quickstart
runpy.run_path(sys.argv[0], run_name="__main__")
for name in sorted(sys.modules):
    if name.startswith("kestrix_libs"):
        for attr, value in sorted(vars(sys.modules[name]).items()):
            if attr.startswith("_") and attr.endswith("_roads") and isinstance(value, tuple):
                print(f"kept {name} {attr}:", *value, sep="\\t")
"""


def canonical(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def release(version):
    """The release numbers of a version, for an order that is enough here."""
    match = re.match(r"\d+(?:\.\d+)*", version)
    return tuple(int(p) for p in match.group().split(".")) if match else ()


@dataclass
class ReleaseSet:
    name: str
    path: Path
    python: str

    @classmethod
    def read(cls, path):
        first = path.read_text().splitlines()[0]
        match = re.fullmatch(r"#\s*python:\s*(\d+\.\d+)\s*", first)
        if not match:
            sys.exit(f"release_matrix: {path} does not start with '# python: X.Y'")
        return cls(path.stem, path, match.group(1))

    def files(self):
        """The set's file and the files it takes in (-c/-r), for the stamp."""
        out, todo = [], [self.path]
        while todo:
            path = todo.pop()
            out.append(path)
            for line in path.read_text().splitlines():
                match = re.match(r"\s*(?:-c|-r|--constraint|--requirement)\s*=?\s*(\S+)", line)
                if match:
                    todo.append((path.parent / match.group(1)).resolve())
        return out


@dataclass
class Outcome:
    name: str
    python: str
    versions: dict = field(default_factory=dict)
    install: str = "-"
    downgrades: list = field(default_factory=list)
    quickstart: list | None = None
    roads: list | None = None
    kept: dict = field(default_factory=dict)
    tests: str = "-"
    problems: list = field(default_factory=list)  # (where, first error line)
    seconds: float = 0.0


def all_sets():
    names = sorted(p.stem for p in SETS.glob("*.txt"))
    first = [n for n in ("floor",) if n in names]
    last = [n for n in ("newest",) if n in names]
    return [ReleaseSet.read(SETS / f"{n}.txt") for n in first + [n for n in names if n not in first + last] + last]


def find_python(want):
    """CPython X.Y as installed here: pyenv's interpreters first, then the PATH (as .ci/run)."""
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    found = sorted(glob.glob(f"{root}/versions/{want}.*/bin/python{want}"),
                   key=lambda p: release(p.split("/versions/")[1]), reverse=True)
    check = f"import sys; sys.exit(sys.version_info[:2] != {tuple(map(int, want.split('.')))})"
    for path in found + [shutil.which(f"python{want}") or ""]:
        if path and subprocess.run([path, "-c", check], capture_output=True).returncode == 0:
            return path
    return None


def user_requirements():
    """USER_LIBRARIES with the package's own range where it states one."""
    deps = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["dependencies"]
    ranges = {canonical(re.match(r"[A-Za-z0-9_.-]+", d).group()): d for d in deps if ";" not in d}
    return [ranges.get(canonical(n), n) for n in USER_LIBRARIES]


def stamp(s, python):
    h = hashlib.sha256()
    for path in s.files():
        h.update(path.read_bytes())
    h.update(json.dumps([python, user_requirements()]).encode())
    return h.hexdigest()


class Runner:
    def __init__(self, s, args, out):
        self.s, self.args, self.out = s, args, out
        self.venv = args.venvs / s.name
        self.dir = self.venv / "matrix"
        self.python = self.venv / "bin" / "python"
        self.env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VIRTUAL_ENV", "PYTHONHOME")}
        self.env.update(PATH=f"{self.venv / 'bin'}{os.pathsep}{os.environ.get('PATH', '')}",
                        VIRTUAL_ENV=str(self.venv), PIP_DISABLE_PIP_VERSION_CHECK="1",
                        CMAKE_BUILD_PARALLEL_LEVEL=str(args.build_jobs))

    def run(self, cmd, log, **kw):
        """Runs cmd in the venv from the checkout, its output added to log."""
        started = time.monotonic()
        done = subprocess.run([str(c) for c in cmd], cwd=ROOT, env=kw.pop("env", self.env), text=True,
                              stdout=subprocess.PIPE, stderr=kw.pop("stderr", subprocess.STDOUT), **kw)
        with open(self.dir / log, "a") as f:
            f.write(f"$ {' '.join(map(str, cmd))}\n{done.stdout}{done.stderr or ''}"
                    f"# exit {done.returncode}, {time.monotonic() - started:.0f} s\n")
        return done

    def pip_list(self):
        done = self.run([self.python, "-m", "pip", "list", "--format=json"], "install.log", stderr=subprocess.PIPE)
        return {canonical(p["name"]): p["version"] for p in json.loads(done.stdout)}

    def problem(self, where, text):
        lines = [line.strip() for line in text.splitlines() if line.strip()]
        errors = [line for line in lines if line.startswith("ERROR")] or lines[-1:] or ["(no output)"]
        self.out.problems.append((where, errors[0]))

    def make_venv(self, python):
        key = stamp(self.s, python)
        stamp_file = self.venv / "matrix-stamp"
        if not self.args.fresh and stamp_file.exists() and stamp_file.read_text() == key:
            return True
        shutil.rmtree(self.venv, ignore_errors=True)
        subprocess.run([python, "-m", "venv", self.venv], check=True)
        self.dir.mkdir()
        self.run([self.python, "-m", "pip", "install", "-U", "pip"], "install.log")
        done = self.run([self.python, "-m", "pip", "install", "-c", self.s.path, *user_requirements()], "install.log")
        if done.returncode:
            self.problem("install of the user's libraries", done.stdout)
            return False
        (self.dir / "user.json").write_text(json.dumps(self.pip_list(), indent=1))
        stamp_file.write_text(key)  # last: a venv made halfway is made again
        return True

    def install(self):
        """The package with its test extras; one build at a time per Python (they share build/<wheel tag>)."""
        lock = self.args.venvs / f".build-{self.s.python}.lock"
        with open(lock, "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            done = self.run([self.python, "-m", "pip", "install", "-c", self.s.path, ".[test]"], "install.log")
        if done.returncode:
            self.problem("install of the package", done.stdout)
            return False
        check = self.run([self.python, "-m", "pip", "check"], "install.log")
        self.out.install = "ok" if check.returncode == 0 else "conflicts"
        if check.returncode:
            self.problem("pip check", check.stdout)
        before = json.loads((self.dir / "user.json").read_text())
        after = self.out.versions = self.pip_list()
        for name, version in before.items():
            if name in after and release(after[name]) < release(version):
                self.out.downgrades.append(f"{name} {version}->{after[name]}")
            elif name not in after:
                self.out.downgrades.append(f"{name} {version}->removed")
        return True

    def quickstart(self):
        done = self.run([self.python, "examples/quickstart.py"], "quickstart.log", stderr=subprocess.PIPE)
        (self.dir / "quickstart.txt").write_text(done.stdout)
        if done.returncode:
            self.problem("quickstart", done.stderr)
        else:
            self.out.quickstart = done.stdout.splitlines()
            if done.stderr.strip():
                self.problem("quickstart's stderr", done.stderr.strip().splitlines()[0])
        roads = self.run([self.python, "-c", ROADS, "tools/roads_taken.py"], "roads.log", stderr=subprocess.PIPE)
        (self.dir / "roads.txt").write_text(roads.stdout)
        if roads.returncode:
            self.problem("roads", roads.stderr)
            return
        self.out.roads = []
        for line in roads.stdout.splitlines():
            if line.startswith("kept "):
                where, *kept = line[len("kept "):].split("\t")
                self.out.kept[where.rstrip(":")] = set(kept)
            else:
                self.out.roads.append(line)

    def tests(self):
        chosen = ["tests"] if self.args.whole else list(RELEASE_TESTS)
        # Wide lines: the summary keeps each failure's message only where it fits.
        done = self.run([self.python, "-m", "pytest", *chosen, "-q", "-rfE", "-n", self.args.workers], "tests.log",
                        env={**self.env, "COLUMNS": "1000"})
        summary = done.stdout.strip().splitlines()[-1:] or [""]
        counts = dict((k, int(n)) for n, k in re.findall(r"(\d+) (passed|failed|errors?)", summary[0]))
        failed = counts.get("failed", 0) + counts.get("error", 0) + counts.get("errors", 0)
        self.out.tests = f"{counts.get('passed', 0)}/{failed}"
        for line in done.stdout.splitlines():
            if line.startswith(("FAILED ", "ERROR ")):
                kind, _, text = line.partition(" ")
                self.out.problems.append((f"test {kind.lower()}", text))
        if done.returncode not in (0, 1) and not failed:
            self.problem("tests", done.stdout)
            self.out.tests = "error"

    def __call__(self, with_tests):
        started = time.monotonic()
        try:
            python = find_python(self.s.python)
            if python is None:
                self.out.problems.append(("python", f"no CPython {self.s.python} on this machine"))
                return self.out
            self.args.venvs.mkdir(parents=True, exist_ok=True)
            self.out.install = "fail"
            if self.make_venv(python):
                # This run's logs only; install.log keeps the making of the venv.
                for log in ("quickstart.log", "roads.log", "tests.log"):
                    (self.dir / log).unlink(missing_ok=True)
                if self.install():
                    self.quickstart()
                    if with_tests:
                        self.tests()
        finally:
            self.out.seconds = time.monotonic() - started
            print(f"release_matrix: {self.s.name} done in {self.out.seconds:.0f} s", file=sys.stderr, flush=True)
        return self.out


def compare(out, floor):
    """Fills in the quickstart's and roads' differences from the floor."""
    lines, roads = "-", "-"
    if out.quickstart is not None and floor.quickstart is not None:
        ops = difflib.SequenceMatcher(a=floor.quickstart, b=out.quickstart, autojunk=False).get_opcodes()
        differ = sum(max(i2 - i1, j2 - j1) for tag, i1, i2, j1, j2 in ops if tag != "equal")
        lines = "same" if not differ else f"{differ} diff"
        if out is not floor:
            for tag, i1, i2, j1, j2 in ops:
                if tag != "equal":
                    shown = [f"floor: {line}" for line in floor.quickstart[i1:i2]]
                    shown += [f"here: {line}" for line in out.quickstart[j1:j2]]
                    out.problems.append(("quickstart line", " | ".join(shown)))
    elif out.quickstart is None:
        lines = "fail"
    missing, off = [], []
    if out.roads is not None and floor.roads is not None:
        for road in sorted(set(floor.roads) - set(out.roads)):
            module, name = road.split(": ", 1)
            # Off where the module kept it on the floor and not here: the anatomy it reads differs.
            gated = [k for k, kept in floor.kept.items() if k.startswith(module + " ") and name in kept]
            if gated and all(name not in out.kept.get(k, ()) for k in gated):
                off.append(road)
            else:
                missing.append(road)
        roads = f"{len(set(floor.roads) - set(missing) - set(off))}/{len(missing)}"
        roads += f" off {len(off)}" if off else ""
        out.problems += [("road missing", r) for r in missing]
    return lines, roads


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    names = [s.name for s in all_sets()]
    parser.add_argument("sets", nargs="*", metavar="SET", help=f"of {', '.join(names)} (default: all)")
    parser.add_argument("--venvs", type=Path, default=ROOT / "build" / "release-matrix",
                        help="where the venvs are kept (default: build/release-matrix)")
    parser.add_argument("--jobs", type=int, default=1, help="sets run at once (default 1)")
    parser.add_argument("--build-jobs", type=int, default=4, help="compile jobs of each build (default 4)")
    parser.add_argument("--workers", type=int, default=4, help="pytest-xdist workers of each set's tests (default 4)")
    parser.add_argument("--whole", action="store_true", help="run the whole suite, not the release-sensitive tests")
    parser.add_argument("--fresh", action="store_true", help="make every venv anew")
    args = parser.parse_args()
    args.venvs = args.venvs.resolve()
    unknown = set(args.sets) - set(names)
    if unknown:
        parser.error(f"no set {', '.join(sorted(unknown))} in {SETS}")
    chosen = [s for s in all_sets() if not args.sets or s.name in args.sets]
    if "floor" not in names:
        sys.exit("release_matrix: no floor set, the reference")
    todo = chosen if any(s.name == "floor" for s in chosen) else [ReleaseSet.read(SETS / "floor.txt")] + chosen

    # The first set of each Python first: their builds run side by side, the
    # later sets of a Python wait for its build (one build directory a Python).
    turns = {s.name: sum(t.python == s.python for t in todo[:i]) for i, s in enumerate(todo)}
    todo.sort(key=lambda s: turns[s.name])
    outcomes = {}
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = {pool.submit(Runner(s, args, Outcome(s.name, s.python)), s in chosen): s for s in todo}
        for future in concurrent.futures.as_completed(futures):
            outcomes[futures[future].name] = future.result()

    floor = outcomes["floor"]
    rows, failed = [], False
    header = ["set", "python", *[short for _, short in SHOWN], "install", "downgrades", "quickstart", "tests ok/failed",
              "roads taken/missing", "time"]
    for s in chosen:
        out = outcomes[s.name]
        lines, roads = compare(out, floor)
        versions = [out.versions.get(name, "-") for name, _ in SHOWN]
        rows.append([s.name, s.python, *versions, out.install, ", ".join(out.downgrades) or "none", lines, out.tests,
                     roads, f"{out.seconds:.0f} s"])
        failed |= bool(out.problems or out.downgrades or out.install != "ok")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    for row in [header] + rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(row, widths)).rstrip())
    for s in chosen:
        for where, text in outcomes[s.name].problems:
            print(f"{s.name}: {where}: {text}")
    print(f"outputs and logs: {args.venvs}/<set>/matrix/")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
