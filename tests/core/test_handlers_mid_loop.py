"""A signal handler that returns runs Python code in the middle of a native
loop, at its poll for Ctrl-C: it may rewrite the cells the loop reads or
resize the array under it. Whatever it does, the call must not crash, and
its answer is the one for X before the change, the one for X after it, or a
ValueError (X moved).

Each act runs in a child process (a crash there fails one case, not the
run) with KX_POLL_SIGNAL set: every poll of the child looks at once and
raises SIGUSR1 first, so the handler runs inside the call on any machine
and release, and the test asserts it did."""
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import textwrap

import pytest

import kestrix_libs

# The package this run imports (an in-place build, or the sanitizer run's copy).
ROOT = pathlib.Path(kestrix_libs.__file__).resolve().parents[1]
N = 60_000  # past the rows of a first look

PRELUDE = textwrap.dedent(f"""
    import json, math, signal, sys
    import numpy as np
    import pandas as pd
    # imports
    N = {N}

    def texts(n, width=1, distinct=97):
        # each cell its own object, held by the array alone
        cells = np.array([f"k{{i % distinct}}" for i in range(n * width)], dtype=object)
        return cells.reshape(n, width).copy() if width > 1 or WIDE else cells  # X owns its buffer

    def plain(v):
        if isinstance(v, pd.Series):
            return ["series", plain(v.index), plain(v.to_numpy())]
        if isinstance(v, pd.Index):
            return plain(v.to_numpy())
        if isinstance(v, np.ndarray):
            return ["array", str(v.dtype), list(v.shape), plain(v.tolist())]
        if isinstance(v, dict):
            return ["dict", sorted((repr(k), plain(x)) for k, x in v.items())]
        if isinstance(v, (list, tuple)):
            return [plain(x) for x in v]
        if isinstance(v, float) and math.isnan(v):
            return "nan"
        if isinstance(v, (np.generic, float)):
            return repr(float(v))
        return repr(v)

    def outcome(call, X):
        try:
            return plain(call(X))
        except Exception as e:
            return ["raised", type(e).__name__]

    ACT = None
    ran = []

    def handler(signum, frame):
        global ACT
        if ACT is not None:
            act, ACT = ACT, None
            act()
            ran.append(True)

    signal.signal(signal.SIGUSR1, handler)
""")

# family: (X, call). WIDE: a text X is (N, 1).
FAMILIES = {
    "quanteth fit texts": ("WIDE = True; X = texts(N)",
                           "lambda X: q.Frequency().fit(X).transform(texts(97))"),
    "quanteth transform texts": ("WIDE = True; X = texts(N); FIT = q.Frequency().fit(texts(N))",
                                 "lambda X: FIT.transform(X)"),
    "quanteth fit numbers": ("WIDE = False; X = (np.arange(2 * N) % 89.0).reshape(N, 2).copy()",
                             "lambda X: q.Frequency().fit(X).transform(np.arange(89.0)[:, None])"),
    "quanteth transform numbers": ("WIDE = False; X = (np.arange(N) % 89.0)[:, None].copy();"
                                   " FIT = q.Frequency().fit(X.copy())",
                                   "lambda X: FIT.transform(X)"),
    "drimosa unique": ("WIDE = False; X = texts(N)",
                       "lambda X: drimosa.get_unique_values(X, return_counts=True, return_inverse=True)"),
    "drimosa unique excluded": ("WIDE = False; X = texts(N)",
                                "lambda X: drimosa.get_unique_values(X, ['k3'], return_counts=True)"),
    "drimosa whatis texts": ("WIDE = False; X = texts(N)", "lambda X: drimosa.numpy_whatis(X, [])"),
    "drimosa whatis marked texts": ("WIDE = False; X = texts(N)", "lambda X: drimosa.numpy_whatis(X, ['k3'])"),
    "drimosa whatis numbers": ("WIDE = False; X = (np.arange(N) % 89) * 0.37",
                               "lambda X: drimosa.numpy_whatis(X, [], return_stats_flag=True)"),
    "drimosa classes texts": ("WIDE = False; X = texts(N)", "lambda X: drimosa.FCplus.getClasses(X)"),
    "drimosa classes numbers": ("WIDE = False; X = np.arange(N) % 89.0", "lambda X: drimosa.FCplus.getClasses(X)"),
    "labeler label map": ("WIDE = False; X = texts(N)", "lambda X: StringLabeler.get_label_map(X)"),
    "mirvanth unknown": ("WIDE = False; X = texts(N); KNOWN = texts(50)",
                         "lambda X: mv._original_encode_check_unknown(X, KNOWN, return_mask=True)"),
    "mirvanth encode": ("WIDE = False; X = texts(N); U = np.array(sorted(set(texts(97))), dtype=object)",
                        "lambda X: mv._fast_encode(X, U, encode=True)"),
    "core distinct count": ("WIDE = False; X = np.arange(4 * N) * 1.5",
                            "lambda X: drimosa.FCplus.is_num_column_categorical(X, 10**9, 0.9)"),
}

ACTS = {
    # cells rewritten: to None (no longer str), to other texts (the old
    # objects freed, their memory free for the new ones)
    "none": "X[...] = None",
    "texts": "X[...] = np.array([f'z{i % 13}' for i in range(X.size)], dtype=object).reshape(X.shape)",
    # the owning array resized: its buffer freed under every view
    "move": "X.resize(8 * X.size, refcheck=False)",
}

CASES = [(f, a) for f in FAMILIES for a in ACTS
         if a == "move" or "number" not in f and "distinct" not in f]

# The child imports only the modules its family names: sklearn and scipy,
# which quanteth and mirvanth import, take seconds a child.
IMPORTS = {
    "drimosa": "from kestrix_libs.utils import drimosa",
    "q": "from kestrix_libs.ormisk.transforms import quanteth as q",
    "StringLabeler": "from kestrix_libs.ormisk.transforms.quanteth import StringLabeler",
    "mv": "from kestrix_libs.sklearn import mirvanth as mv",
}


def child(family, act):
    setup, call = FAMILIES[family]
    imports = [line for name, line in IMPORTS.items() if re.search(rf"\b{name}\.", setup + call)]
    assert imports, family
    return PRELUDE.replace("# imports", "\n".join(imports)) + textwrap.dedent(f"""
        {setup}
        call = {call}
        before = outcome(call, X.copy())
        def act():
            {ACTS[act]}
        ACT = act
        got = outcome(call, X)
        after = outcome(call, X)
        print(json.dumps({{"ran": bool(ran), "got": got, "before": before, "after": after}}))
    """)


@pytest.mark.parametrize("family, act", CASES)
def test_a_handler_mid_loop(family, act):
    env = dict(os.environ, KX_POLL_SIGNAL=str(int(signal.SIGUSR1)))
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT), env.get("PYTHONPATH", "")])
    done = subprocess.run([sys.executable, "-c", child(family, act)], env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    r = json.loads(done.stdout.strip().splitlines()[-1])
    assert r["ran"], "the handler did not run inside the call"
    assert r["before"][0] != "raised"
    assert r["got"] in (r["before"], r["after"], ["raised", "ValueError"])
