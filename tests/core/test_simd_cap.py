"""A KX_SIMD value that names no level caps nothing, and says so: one
RuntimeWarning per process, naming the values taken, however many modules
are made; a level's own name, or none, says nothing."""
import os
import subprocess
import sys

import pytest

# crispel imports several other modules of the package as it is made.
CHILD = """
import warnings
warnings.simplefilter("default")
from kestrix_libs.transformers.date_time import crispel
from kestrix_libs.utils import drimosa, gadrim
print(drimosa._simd_level(), crispel._simd_level())
"""


def run_with(value):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    env.pop("KX_SIMD", None)
    if value is not None:
        env["KX_SIMD"] = value
    done = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout.split(), [line for line in done.stderr.splitlines() if "Warning" in line]


@pytest.fixture(scope="module")
def best():
    return run_with(None)[0]


@pytest.mark.parametrize("value", ["none", "sse2", "avx 2", "\u00e9"])
def test_an_unknown_value_warns_once_and_caps_nothing(value, best):
    levels, warned = run_with(value)
    assert levels == best
    assert len(warned) == 1, warned
    # the line is the user's import (the -c script is "<string>"), not the import system's
    assert warned[0].startswith("<string>:4: RuntimeWarning: KX_SIMD=" + repr(value) + " names no vector level: it "
                                "takes 'avx512', 'avx2' or 'scalar'"), warned[0]


@pytest.mark.parametrize("value", ["", "avx512", "avx2", "scalar", "AVX2", "Scalar", "AVX512"])
def test_a_known_value_is_quiet(value):
    assert run_with(value)[1] == []


def test_a_level_in_capitals_caps_as_in_lower_case():
    assert run_with("SCALAR")[0] == run_with("scalar")[0]
