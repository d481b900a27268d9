import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def test_shipped_stubs_match_the_runtime():
    # A fresh interpreter: other tests rebind module attributes in this one.
    run = subprocess.run([sys.executable, "tools/stubgen.py", "--check"], cwd=ROOT,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, (
        "the .pyi stubs differ from the runtime; refresh them with `PYTHONPATH=src python tools/stubgen.py` "
        "(after building the modules)\n" + run.stdout + run.stderr)
    assert (ROOT / "src" / "kestrix_libs" / "py.typed").is_file()
