"""Hostile inputs for the native kernels, one family per run:

    python fuzz_families.py <family> <examples>

lying    ndarray subclasses whose shape or len() disagree with their buffer
globals  module globals (np, pd and the module functions a kernel calls)
         replaced by stand-ins whose arrays are short, long, of another dtype,
         non-contiguous, read-only, unaligned, subclassed, or no arrays at all
layouts  drawn values in every memory layout, compared bit for bit with the
         result for the same values C-contiguous

Run as a script so that a crash ends this process only. Every call must
return or raise an ordinary exception; SystemError and a bare RuntimeError
(a C++ exception that leaked) fail the run. The call being tried is printed
first, so a crash names it; the last line counts the calls."""
import functools
import sys
import types
import warnings

import numpy as np
import pandas as pd
from hypothesis import HealthCheck, given, settings, strategies as st
from checks import LAYOUTS, answer, layout, leaked, objects
from strategies import c_contiguous
from test_odd_inputs import BY_FLOAT32_NAME, same

from kestrix_libs.onnx_converters import splenvar
from kestrix_libs.ormisk.transforms import plavik
from kestrix_libs.transformers import lunvek
from kestrix_libs.utils import dosquine, drimosa

CALLS = 0


class Leaked(AssertionError):
    """A kernel raised what no Python-level input may cause."""


def attempt(name, f, *args):
    global CALLS
    CALLS += 1
    print(name, flush=True)
    try:
        return f(*args)
    except Exception as e:  # noqa: BLE001 - an ordinary exception is an answer
        if leaked(e):
            raise Leaked(f"{name}: {type(e).__name__}: {e}") from e
    return None


MARKERS = np.array(["?"], dtype=object)
TEXTS = objects(*["a b", "?", "1.5", " 2 ", "x", "", "1e3", "red green", "nan", "\u00e9 t"] * 3)
FLOATS = np.array([0.1, 1 / 3, -2.7, np.nan, 0.0, -0.0, 7.5, 1e300, -np.inf, 88.7] * 3)
BASES = {
    "texts": TEXTS,
    "text block": TEXTS.reshape(-1, 2),
    "floats": FLOATS,
    "float block": FLOATS.reshape(-1, 3),
    "ints": np.arange(-14, 16, dtype=np.int64) ** 3,
}


def hulvesh():
    X = np.empty((40, 3), dtype=object)
    X[:, 0] = np.arange(40)
    X[:, 1] = ["red green blue", "amber olive red", "blue blue teal"] * 13 + ["red"]
    X[:, 2] = 0.5
    return lunvek.Hulvesh(output_dim=2, column_headers_list=["a", "b", "c"], text_columns=[1]).fit(X)


# (name, module the kernel belongs to, call, base)
def kernels(h=None):
    out = [
        ("splenvar.op_trumvel", splenvar, lambda X: splenvar.op_trumvel(X, MARKERS), "text block"),
        ("splenvar.op_compress_to_hash", splenvar, lambda X: splenvar.op_compress_to_hash(X, MARKERS), "text block"),
        ("splenvar.op_remove_whitespaces", splenvar, lambda X: splenvar.op_remove_whitespaces(X, MARKERS),
         "text block"),
        ("splenvar.op_replace_missing_values_num", splenvar,
         lambda X: splenvar.op_replace_missing_values_num(X, np.array([np.nan, 0.1])), "float block"),
        ("drimosa.compress_str_column", drimosa, lambda X: drimosa.compress_str_column(X, ["?"]), "texts"),
        ("drimosa.compress_str_column hash", drimosa, lambda X: drimosa.compress_str_column(X, ["?"], "hash"),
         "texts"),
        ("drimosa.get_unique_values", drimosa,
         lambda X: drimosa.get_unique_values(X, [np.nan], return_counts=True, return_inverse=True), "texts"),
        ("drimosa.get_unique_values floats", drimosa,
         lambda X: drimosa.get_unique_values(X, [np.nan], return_counts=True), "floats"),
        ("drimosa.numpy_whatis", drimosa, lambda X: drimosa.numpy_whatis(X, ["?", np.nan], return_stats_flag=True),
         "texts"),
        ("drimosa.numpy_whatis floats", drimosa, lambda X: drimosa.numpy_whatis(X, None, return_stats_flag=True),
         "floats"),
        ("drimosa.numpy_replace_values", drimosa, lambda X: drimosa.numpy_replace_values(X, 0, ["?", np.nan]),
         "text block"),
        ("drimosa.numpy_replace_values floats", drimosa, lambda X: drimosa.numpy_replace_values(X, 0.5, [np.nan]),
         "float block"),
        ("drimosa.numpy_trumvel", drimosa, lambda X: drimosa.numpy_trumvel(X, ["?"]), "texts"),
        ("drimosa.numpy_isin", drimosa, lambda X: drimosa.numpy_isin(X, ["?", np.nan]), "texts"),
        ("drimosa.numpy_compute_missing_indicator", drimosa,
         lambda X: drimosa.numpy_compute_missing_indicator(X, ["?", np.nan]), "texts"),
        ("lunvek.replace_special_chars", lunvek, lambda X: lunvek.Sarneth.replace_special_chars(None, X),
         "text block"),
        ("lunvek.custom_unique", lunvek, lambda X: lunvek.custom_unique(X.copy()), "texts"),
        ("lunvek.replace_nan", lunvek, lunvek.replace_nan, "texts"),
        ("lunvek.SmallDataTextDetector._is_text", lunvek,
         lambda X: lunvek.SmallDataTextDetector()._is_text(X, True), "texts"),
        ("plavik.cube", plavik, plavik.cube, "floats"),
        ("plavik.cube ints", plavik, plavik.cube, "ints"),
        ("plavik.sigmoid", plavik, plavik.sigmoid, "float block"),
        ("dosquine.calculate_IQR", dosquine, lambda X: dosquine.calculate_IQR(pd.Series(X), 0.1, 0.7), "floats"),
        ("dosquine.calculate_IQR frame", dosquine, lambda X: dosquine.calculate_IQR(pd.DataFrame(X)),
         "float block"),
        ("dosquine.calculate_boundaries", dosquine,
         lambda X: dosquine.calculate_boundaries(pd.Series(X), 0.2, 0.9, True), "ints"),
    ]
    if h is not None:
        out.append(("lunvek.Hulvesh.generate_feature", lunvek, lambda X: h.generate_feature(0, X), "texts"))
    return out


# --- subclasses that lie -----------------------------------------------------

def real_shape(a):
    return np.ndarray.shape.__get__(a)


class LongLen(np.ndarray):
    def __len__(self):
        return 10 * np.ndarray.__len__(self) + 7


class ShortLen(np.ndarray):
    def __len__(self):
        return np.ndarray.__len__(self) // 2


class BigShape(np.ndarray):
    @property
    def shape(self):
        return tuple(10 * s + 3 for s in real_shape(self))


class SmallShape(np.ndarray):
    @property
    def shape(self):
        return tuple(s // 2 for s in real_shape(self))


class OtherRank(np.ndarray):
    @property
    def shape(self):
        s = real_shape(self)
        return (int(np.prod(s)),) if len(s) > 1 else (s[0] if s else 1, 2)


class BigShapeLongLen(BigShape, LongLen):
    pass


LIARS = [LongLen, ShortLen, BigShape, SmallShape, OtherRank, BigShapeLongLen]

# pandas' isnull sizes its result by the shape attribute and fills it from the
# buffer: pd.isnull(TEXTS.view(SmallShape)) alone corrupts the heap. These
# kernels hand the column to it as written, so that liar is not theirs to survive.
PANDAS_OWN = {(name, SmallShape) for name in ["drimosa.get_unique_values", "drimosa.numpy_isin",
                                              "drimosa.numpy_compute_missing_indicator", "drimosa.numpy_whatis",
                                              # a subclass sample takes pandas' road to blank missing cells
                                              "lunvek.SmallDataTextDetector._is_text"]}


def lying():
    for name, _, f, base in kernels(hulvesh()):
        for liar in LIARS:
            if (name, liar) not in PANDAS_OWN:
                attempt(f"{name} [{liar.__name__}]", f, BASES[base].copy().view(liar))


# --- module globals replaced -------------------------------------------------

OTHER_DTYPE = {"f": {4: "f8", 8: "f4"}, "i": "f8", "u": "f8", "b": "i1", "O": "U8", "U": "O", "S": "O"}


def other_dtype(r):
    t = OTHER_DTYPE.get(r.dtype.kind, "f8")
    return r.astype(t[r.dtype.itemsize] if isinstance(t, dict) else t)


def wrong(r, how):
    if how == "short":
        return r[:-1] if r.ndim and len(r) else r
    if how == "long":
        return np.concatenate([r, r[:1]]) if r.ndim and len(r) else r.reshape(1)
    if how == "flat":
        return r.ravel()
    if how == "0-d":
        return np.asarray(r.ravel()[0] if r.size else 0)
    if how == "dtype":
        return other_dtype(r)
    if how == "list":
        return r.tolist()
    if how == "none":
        return None
    if how == "scalar":
        return 3
    return layout(r, how)


WRONG = ["short", "long", "flat", "0-d", "dtype", "list", "none", "scalar", "strided", "fortran", "reversed",
         "big-endian", "unaligned", "read-only", "subclass"]


def distort(value, how):
    if isinstance(value, np.ndarray):
        return wrong(value, how)
    if isinstance(value, tuple):
        return tuple(distort(v, how) for v in value)
    return value


class Rigged(types.ModuleType):
    """numpy or pandas, whose every function's arrays come back distorted."""

    def __init__(self, real, how):
        super().__init__(real.__name__)
        self._real, self._how = real, how

    def __getattr__(self, name):
        value = getattr(self._real, name)
        if not callable(value) or isinstance(value, type):
            return value

        @functools.wraps(value)
        def rigged(*args, **kw):
            return distort(value(*args, **kw), self._how)
        return rigged


def rigged_function(f, how):
    @functools.wraps(f)
    def rigged(*args, **kw):
        return distort(f(*args, **kw), how)
    return rigged


def replaceable(module):
    """The names of the module's globals the kernels read: numpy, pandas and functions."""
    out = []
    for name, value in vars(module).items():
        if name.startswith("__"):
            continue
        if value is np or value is pd or (callable(value) and not isinstance(value, type)
                                          and not isinstance(value, types.ModuleType)):
            out.append(name)
    return out


def used_globals(module, table):
    """Names among them that the module's kernels call (found by watching a plain run)."""
    used = set()
    names = replaceable(module)
    saved = {n: getattr(module, n) for n in names}

    def watch(name, value):
        if isinstance(value, types.ModuleType):
            class Watched(types.ModuleType):
                def __getattr__(self, attr):
                    used.add(name)
                    return getattr(value, attr)
            return Watched(value.__name__)

        @functools.wraps(value)
        def watched(*args, **kw):
            used.add(name)
            return value(*args, **kw)
        return watched

    try:
        for n in names:
            setattr(module, n, watch(n, saved[n]))
        for _, _, f, base in table:
            try:
                f(BASES[base].copy())
            except Exception:  # noqa: BLE001
                pass
    finally:
        for n, v in saved.items():
            setattr(module, n, v)
    return sorted(used)


def globals_replaced():
    h = hulvesh()
    table = kernels(h)
    for module in {m for _, m, _, _ in table}:
        mine = [k for k in table if k[1] is module]
        for name in used_globals(module, mine):
            real = getattr(module, name)
            for how in WRONG:
                stand_in = Rigged(real, how) if isinstance(real, types.ModuleType) else rigged_function(real, how)
                setattr(module, name, stand_in)
                try:
                    for kname, _, f, base in mine:
                        attempt(f"{kname} [{module.__name__}.{name} {how}]", f, BASES[base].copy())
                finally:
                    setattr(module, name, real)


# --- layouts -----------------------------------------------------------------

texts = st.lists(st.sampled_from(["a b", "?", "1.5", " 2 ", "x", "", "1e3", "nan", "\u00e9", "-0", "a\tb"]),
                 min_size=2, max_size=12)
floats = st.lists(st.one_of(st.sampled_from([0.0, -0.0, np.nan, np.inf, 1 / 3, 0.1]), st.floats()), min_size=2,
                  max_size=12)


def drawn(data, base):
    if base in ("texts", "text block"):
        a = objects(*data.draw(texts))
    elif base == "ints":
        a = np.array(data.draw(st.lists(st.integers(-2**62, 2**62), min_size=2, max_size=12)), dtype=np.int64)
    else:
        a = np.array(data.draw(floats)).astype(data.draw(st.sampled_from(["f8", "f4"])))
    if base.endswith("block"):
        a = a[: len(a) // 2 * 2].reshape(-1, 2)
    return a


def exempt(name, a, how):
    # The original reads float32 by the dtype's name, which a big-endian one does not have.
    short = name.replace("drimosa.numpy_", "").replace(" floats", "")
    return how == "big-endian" and a.dtype == np.float32 and short in BY_FLOAT32_NAME


def layouts(examples):
    for name, _, f, base in kernels():
        print(name, flush=True)

        @settings(max_examples=examples, deadline=None, database=None, derandomize=True,
                  suppress_health_check=list(HealthCheck))
        @given(st.data(), st.sampled_from([how for how in LAYOUTS if how != "plain"]))
        def run(data, how):
            a = drawn(data, base)
            laid = layout(a, how)
            want = attempt(f"{name} [C-contiguous]", lambda: answer(f, c_contiguous(laid)))
            got = attempt(f"{name} [{how}]", lambda: answer(f, laid))
            if not same(got, want) and not exempt(name, a, how):
                raise AssertionError(f"{name}: {how} gives {got!r}, C-contiguous {want!r}")

        run()


def main():
    family, examples = sys.argv[1], int(sys.argv[2])
    warnings.simplefilter("ignore")
    np.seterr(all="ignore")
    {"lying": lying, "globals": globals_replaced, "layouts": functools.partial(layouts, examples)}[family]()
    print(f"done {CALLS} calls", flush=True)


if __name__ == "__main__":
    main()
