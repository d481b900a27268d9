"""Hypothesis fuzz over the public callables of every built module, each
module in its own interpreter so that a crash fails its test, not the run."""
import importlib.machinery
import os
import pathlib
import subprocess
import sys

import pytest

import kestrix_libs

SCRIPT = pathlib.Path(__file__).with_name("fuzz_public.py")
EXAMPLES = 15


def built_modules():
    """Extension modules under the package, grouped by top-level subpackage."""
    root = pathlib.Path(kestrix_libs.__file__).parent
    groups = {}
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        for path in root.rglob("*" + suffix):
            parts = path.relative_to(root.parent).with_name(path.name.split(".")[0]).parts
            groups.setdefault(parts[1], set()).add(".".join(parts))
    return {group: sorted(names) for group, names in sorted(groups.items())}


GROUPS = built_modules()


@pytest.mark.parametrize("group", list(GROUPS))
def test_public_callables_survive_odd_arguments(group, tmp_path, hypothesis_storage):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), "HYPOTHESIS_STORAGE_DIRECTORY": hypothesis_storage}
    out = subprocess.run([sys.executable, str(SCRIPT), str(EXAMPLES), *GROUPS[group]], capture_output=True,
                         text=True, env=env, cwd=tmp_path)
    last = out.stdout.strip().splitlines()[-1:] or ["<import>"]
    assert out.returncode == 0 and last == ["done"], f"crashed in {last[0]}:\n{out.stderr[-3000:]}"
