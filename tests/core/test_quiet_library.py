"""The package prints nothing of its own: its log records go only to the handlers the
application configures, and its own probing date parses keep pandas' format-inference
warning to themselves (a parse the caller asks for keeps it)."""
import contextlib
import logging
import os
import re
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from checks import skl2onnx_missing

ROOT = Path(__file__).resolve().parents[2]
# Texts of no date format: pandas warns that it parses them one by one (then fails).
WORDS = np.array(["tea", "coffee", "cake"], dtype=object)


def _run(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PYTHONWARNINGS": "default"})


def test_records_reach_no_last_resort_handler():
    # A fresh interpreter: no handler configured anywhere, as in a user's script.
    run = _run("import logging\n"
               "from kestrix_libs.utils.drimosa import numpy_whatis\n"
               "log = logging.getLogger('kestrix_libs')\n"
               "print([type(h).__name__ for h in log.handlers])\n"
               "log.error('seen by nobody')\n"
               "logging.getLogger('kestrix_libs.transformers.exportable').warning('nor this')\n")
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "['NullHandler']"
    assert run.stderr == ""


def test_null_handler_is_added_once_by_every_module():
    import kestrix_libs.transformers.exportable.trelland  # noqa: F401
    import kestrix_libs.utils.gadrim  # noqa: F401
    import kestrix_libs.ormisk.transforms.velkari  # noqa: F401
    handlers = logging.getLogger("kestrix_libs").handlers
    assert sum(isinstance(h, logging.NullHandler) for h in handlers) == 1


def test_records_still_reach_the_application(caplog):
    from kestrix_libs.utils import vortane  # noqa: F401
    with caplog.at_level(logging.WARNING, logger="kestrix_libs"):
        logging.getLogger("kestrix_libs").warning("for the application")
    assert [r.getMessage() for r in caplog.records] == ["for the application"]


def _format_warnings(record):
    return [w for w in record if "Could not infer format" in str(w.message)]


def _parse(X):
    with contextlib.suppress(ValueError):
        pd.to_datetime(X)


def test_pandas_warns_on_the_fixture():
    # What the probes must keep quiet about.
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        _parse(WORDS)
    assert len(_format_warnings(record)) == 1


@pytest.mark.parametrize("probe", [
    lambda: __import__("kestrix_libs.utils.gadrim", fromlist=["x"]).is_string_in_datetime_format(WORDS),
    lambda: __import__("kestrix_libs.utils.drimosa", fromlist=["x"]).numpy_whatis(WORDS, []),
    lambda: __import__("kestrix_libs.detectors.date_time.yalmoth", fromlist=["x"]).DateDatasetDetector(
        np.column_stack([WORDS, [1.0, 2.0, 3.0]]), column_headers_list=["what", "price"]).detect(),
    lambda: __import__("kestrix_libs.transformers.lunvek", fromlist=["x"]).SmallDataTextDetector()
    .detect_sentence_type(np.column_stack([WORDS, ["one two three", "four five six", "seven eight nine"]]), 3),
], ids=["is_string_in_datetime_format", "numpy_whatis", "date detector", "text detector"])
def test_probes_keep_the_format_warning_to_themselves(probe):
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        probe()
        # The caller's own filters are back as they were: its parse still warns.
        _parse(WORDS)
    assert len(_format_warnings(record)) == 1


def test_a_parse_the_caller_asks_for_keeps_the_warning():
    from kestrix_libs.transformers.date_time.crispel import apply_date_aggregations
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        with contextlib.suppress(ValueError):
            apply_date_aggregations(WORDS[:, None], [0], ["Year"])
    assert _format_warnings(record)


# The quickstart as written, with scikit-learn's global pandas output or metadata routing set at its top, and with
# every warning an error.
QUICKSTART_RUNS = {
    "as written": ["examples/quickstart.py"],
    **{how: ["-c", "import runpy, sklearn\n"
                   f"sklearn.set_config({setting})\n"
                   "runpy.run_path('examples/quickstart.py', run_name='__main__')"]
       for how, setting in [("pandas output", "transform_output='pandas'"),
                            ("metadata routing", "enable_metadata_routing=True")]},
    "warnings as errors": ["-W", "error", "examples/quickstart.py"],
}
ONNX_STEP = "\nexport_generated_features(frame, y)\n"


def without_onnx_step(command):
    """The command running the quickstart without its ONNX step (for where skl2onnx cannot be imported)."""
    source = (ROOT / "examples/quickstart.py").read_text()
    assert source.count(ONNX_STEP) == 1
    run = (f"exec(compile({source.replace(ONNX_STEP, chr(10))!r}, 'examples/quickstart.py', 'exec'), "
           "{'__name__': '__main__'})")
    if command[0] == "-c":
        return ["-c", command[1].replace("runpy.run_path('examples/quickstart.py', run_name='__main__')", run)]
    return [*command[:-1], "-c", run]


@pytest.mark.parametrize("how", QUICKSTART_RUNS)
def test_quickstart_runs_to_its_end_writing_nothing_on_stderr(how):
    env = dict(os.environ)
    env.pop("PYTHONWARNINGS", None)
    command = QUICKSTART_RUNS[how]
    if skl2onnx_missing():  # the rest of the quickstart runs all the same
        command = without_onnx_step(command)
    run = subprocess.run([sys.executable, *command], cwd=ROOT, capture_output=True, text=True, timeout=600, env=env)
    assert run.returncode == 0, run.stderr
    stderr = run.stderr
    if "libasan" in env.get("LD_PRELOAD", ""):
        # onnxruntime cannot load its provider bridge beside a preloaded sanitizer runtime, and says so.
        stderr = "".join(line for line in stderr.splitlines(True) if "Init provider bridge failed" not in line)
    assert stderr == ""
    assert "feature search:" in run.stdout and "with word-embedding features:" in run.stdout
    assert ("\nONNX: " in run.stdout) == (skl2onnx_missing() is None)
    # the search applied to new rows gives the columns it gave at fit, to the last bits of a matrix product
    assert re.search(r"the search applied to 5 rows: \d+ columns, as at fit: True \(largest difference "
                     r"below 1e-12: True\)", run.stdout), run.stdout
