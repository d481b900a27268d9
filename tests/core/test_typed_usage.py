"""A typed user script of the package's everyday use (tests/core/typed/usage.py) passes
mypy --strict and pyright against the shipped stubs: parameters, results and the fitted
attributes it reads are typed, and no call is to an untyped function."""
import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
USAGE = HERE / "typed" / "usage.py"

# The user's script under --strict. The stubs are checked too (mypy would not report an
# installed package's own lines): every error but those of what they leave untyped, which
# is there to see, and their bases that come from libraries without type information.
MYPY_CONFIG = """\
[mypy]
strict = True
cache_dir = {cache}

[mypy-sklearn.*,pandas.*,scipy.*,six.*,xgboost.*,skl2onnx.*,onnx.*,onnxruntime.*,gensim.*,joblib.*]
ignore_missing_imports = True

[mypy-kestrix_libs.*]
disallow_untyped_defs = False
disallow_incomplete_defs = False
disallow_subclassing_any = False
disallow_any_generics = False
"""


def _package_parent() -> Path:
    spec = importlib.util.find_spec("kestrix_libs")
    assert spec is not None and spec.origin is not None
    return Path(spec.origin).resolve().parent.parent


def _needs(module: str) -> None:
    if importlib.util.find_spec(module) is None:
        pytest.skip(f"{module} is not installed (it is in the test extras)")


def test_mypy_strict(tmp_path):
    _needs("mypy")
    config = tmp_path / "mypy.ini"
    config.write_text(MYPY_CONFIG.format(cache=tmp_path / "cache"))
    env = dict(os.environ)
    parent = _package_parent()
    if "site-packages" not in parent.parts:
        # The in-place build: the stubs are found on the path as an installed package's are.
        env["MYPYPATH"] = str(parent)
    run = subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(config), str(USAGE)],
                         capture_output=True, text=True, timeout=600, env=env, cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


def test_pyright(tmp_path):
    _needs("pyright")
    # The wheel carries pyright's own JavaScript; it needs a node on the PATH.
    probe = subprocess.run([sys.executable, "-m", "pyright", "--version"], capture_output=True, text=True,
                           timeout=300, cwd=tmp_path)
    if probe.returncode != 0:
        pytest.skip("pyright cannot start here: " + (probe.stderr or probe.stdout)[-300:])
    (tmp_path / "pyrightconfig.json").write_text(
        '{"pythonVersion": "3.11", "extraPaths": ["%s"]}' % str(_package_parent()).replace("\\", "/"))
    run = subprocess.run([sys.executable, "-m", "pyright", "--project", str(tmp_path), str(USAGE)],
                         capture_output=True, text=True, timeout=600, cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
