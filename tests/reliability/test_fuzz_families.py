"""The hostile-input families of fuzz_families.py (lying subclasses, replaced
module globals, layouts bit for bit), each in its own interpreter so that a
crash fails its test, not the run."""
import os
import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).with_name("fuzz_families.py")
EXAMPLES = int(os.environ.get("KX_EXAMPLES", 30))


@pytest.mark.parametrize("family", ["lying", "globals", "layouts"])
def test_family_survives(family, tmp_path, hypothesis_storage):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), "HYPOTHESIS_STORAGE_DIRECTORY": hypothesis_storage}
    out = subprocess.run([sys.executable, str(SCRIPT), family, str(EXAMPLES)], capture_output=True, text=True,
                         env=env, cwd=tmp_path)
    last = out.stdout.strip().splitlines()[-1:] or ["<import>"]
    assert out.returncode == 0 and last[0].startswith("done"), f"failed in {last[0]}:\n{out.stderr[-3000:]}"
