"""The stubs as type checkers read them: a typed user script of the package's everyday
use (tests/core/typed/usage.py) and the README's quickstart (examples/quickstart.py) pass
mypy --strict and pyright, with parameters, results and the fitted attributes they read
typed and no call to an untyped function; and every stub of the package passes mypy."""
import functools
import importlib.util
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
USAGE = HERE / "typed" / "usage.py"
QUICKSTART = HERE.parent.parent / "examples" / "quickstart.py"
OPTIONS = HERE / "typed" / "options.py"
# pyright reads the sources of libraries without type information (scikit-learn, skl2onnx)
# and infers types the libraries do not promise: the quickstart is checked on the package's
# API and numpy's, with those libraries' own typing set aside (mypy ignores them already).
SCRIPTS = pytest.mark.parametrize("script, library_code", [(USAGE, True), (QUICKSTART, False)],
                                  ids=["usage", "quickstart"])

# The user's script under --strict. The stubs are checked as well (mypy would not report
# an installed package's own lines): every error but those of what they leave untyped,
# which is there to see, and of bases from libraries without type information.
MYPY_CONFIG = """\
[mypy]
strict = True
cache_dir = {cache}

[mypy-sklearn.*,pandas.*,scipy.*,six.*,xgboost.*,skl2onnx.*,onnx.*,onnxruntime.*,onnxruntime_extensions.*,\
onnxconverter_common.*,onnxmltools.*,gensim.*,joblib.*,lightgbm.*,jsonschema.*,tirvo.*,quobel.*]
ignore_missing_imports = True

[mypy-kestrix_libs.*]
disallow_untyped_defs = False
disallow_incomplete_defs = False
disallow_subclassing_any = False
disallow_any_generics = False
"""


def _needs(module: str) -> None:
    if importlib.util.find_spec(module) is None:
        pytest.skip(f"{module} is not installed (it is in the test extras)")


@pytest.fixture(scope="session")
def stubs(tmp_path_factory) -> Path:
    """The package's stubs alone, in a folder of their own (an in-place build or an installed package)."""
    spec = importlib.util.find_spec("kestrix_libs")
    assert spec is not None and spec.origin is not None
    package = Path(spec.origin).resolve().parent
    root = tmp_path_factory.mktemp("typed") / "stubs"
    for path in package.rglob("*"):
        if path.suffix in (".pyi", ".typed") or path.name == "__init__.py":
            target = root / "kestrix_libs" / path.relative_to(package)
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(path, target)
    return root


def _checker_env(**extra) -> dict:
    # The checkers read the stubs, never the modules: no path to the build, and no
    # sanitizer runtime preloaded into them (the sanitizer pass of CI sets one).
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_PRELOAD", "PYTHONMALLOC")}
    return {**env, **extra}


@pytest.fixture(scope="session")
def mypy_cache(tmp_path_factory) -> Path:
    # One cache for the runs of a process (each worker has its own): a run
    # reads the libraries' stubs from it instead of analysing them again, and
    # mypy reports a cached module's errors as a fresh run does.
    return tmp_path_factory.mktemp("mypy-cache")


def _mypy(tmp_path, stubs, cache, *targets):
    config = tmp_path / "mypy.ini"
    config.write_text(MYPY_CONFIG.format(cache=cache))
    env = _checker_env(MYPYPATH=str(stubs))
    return subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(config), *targets],
                          capture_output=True, text=True, timeout=600, cwd=tmp_path, env=env)


@SCRIPTS
def test_mypy_strict_on_a_typed_user_script(tmp_path, stubs, mypy_cache, script, library_code):
    _needs("mypy")
    run = _mypy(tmp_path, stubs, mypy_cache, str(script))
    assert run.returncode == 0, run.stdout + run.stderr


def _refused_lines() -> set[int]:
    lines = OPTIONS.read_text().splitlines()
    return {i for i, line in enumerate(lines, 1) if line.endswith("# refused")}


def _error_lines(output: str) -> set[int]:
    # mypy: "options.py:12: error: ...", pyright: "options.py:12:5 - error: ..."
    found = re.findall(re.escape(OPTIONS.name) + r":(\d+):(?:\d+ -)? error", output)
    return {int(n) for n in found}


def test_mypy_refuses_misspelt_options(tmp_path, stubs, mypy_cache):
    _needs("mypy")
    run = _mypy(tmp_path, stubs, mypy_cache, str(OPTIONS))
    assert _error_lines(run.stdout) == _refused_lines(), run.stdout + run.stderr


def test_mypy_on_every_stub(tmp_path, stubs, mypy_cache):
    _needs("mypy")
    run = _mypy(tmp_path, stubs, mypy_cache, "-p", "kestrix_libs")
    assert run.returncode == 0, run.stdout + run.stderr


@functools.cache
def _pyright_refusal(cwd) -> str | None:
    """Why pyright cannot start, asked once a process: the wheel carries
    pyright's own JavaScript, and it needs a node on the PATH."""
    probe = subprocess.run([sys.executable, "-m", "pyright", "--version"], capture_output=True, text=True,
                           timeout=300, cwd=cwd, env=_checker_env())
    return None if probe.returncode == 0 else (probe.stderr or probe.stdout)[-300:]


def _pyright(tmp_path, stubs, script, library_code=True):
    _needs("pyright")
    refusal = _pyright_refusal(stubs.parent)
    if refusal is not None:
        pytest.skip("pyright cannot start here: " + refusal)
    (tmp_path / "pyrightconfig.json").write_text('{"pythonVersion": "3.11", "extraPaths": ["%s"], '
                                                 '"useLibraryCodeForTypes": %s}'
                                                 % (stubs.as_posix(), str(library_code).lower()))
    # The libraries are those of this interpreter, not of whichever python the PATH finds first.
    return subprocess.run([sys.executable, "-m", "pyright", "--pythonpath", sys.executable, "--project", str(tmp_path),
                           str(script)],
                          capture_output=True, text=True, timeout=600, cwd=tmp_path, env=_checker_env())


@SCRIPTS
def test_pyright_on_a_typed_user_script(tmp_path, stubs, script, library_code):
    run = _pyright(tmp_path, stubs, script, library_code)
    assert run.returncode == 0, run.stdout + run.stderr


def test_pyright_refuses_misspelt_options(tmp_path, stubs):
    run = _pyright(tmp_path, stubs, OPTIONS)
    assert _error_lines(run.stdout) == _refused_lines(), run.stdout + run.stderr
