"""Helpers the tests and the benchmarks share: an array in other memory
layouts, strict comparisons of results, the result or the error of a call,
the test that an error raised on odd input is an ordinary one, an element
that refuses everything, the native road a call took, the package's modules
where skl2onnx cannot be imported, and small data sets and sessions many
tests use."""
import contextlib
import functools
import gc
import importlib
import math
import pathlib
import re
import sys
import threading

import numpy as np


def unaligned(a, packed=False):
    """A copy of `a` whose items start one byte past their alignment.

    Contiguous by default; `packed=True` puts a pad byte before every item
    (strided), which is also the only way for object arrays."""
    a = np.asarray(a)
    if packed or a.dtype == object:
        out = np.zeros(a.shape, dtype=[("pad", "u1"), ("v", a.dtype)])["v"]
    else:
        out = np.zeros(a.nbytes + 1, np.uint8)[1:].view(a.dtype).reshape(a.shape)
    out[...] = a
    assert a.size == 0 or a.dtype.alignment == 1 or not out.flags.aligned
    return out


class Tagged(np.ndarray):
    """A subclass that adds nothing."""


def _every_axis(step):
    return lambda a: a[(slice(None, None, step),) * a.ndim]


def layout(a, how):
    """`a` in another memory layout. The same values, laid out otherwise:
    "plain" (or "c", "C"): as it is; "fortran" (or "F"); "strided": every
    other row of a copy holding each row twice; "strided all": the same along
    every axis; "backwards": read through negative strides on every axis;
    "unaligned"; "big-endian"; "read-only" (a copy); "subclass" (a view as
    Tagged). Other values: "reversed" reverses them along every axis."""
    if how in ("plain", "c", "C"):
        return a
    if how in ("fortran", "F"):
        return np.asfortranarray(a)
    if how == "strided":
        return np.repeat(a, 2, axis=0)[::2]
    if how == "strided all":
        for axis in range(a.ndim):
            a = np.repeat(a, 2, axis=axis)
        return _every_axis(2)(a)
    if how == "backwards":
        return _every_axis(-1)(_every_axis(-1)(a).copy())
    if how == "reversed":
        return _every_axis(-1)(a)
    if how == "unaligned":
        return unaligned(a)
    if how == "big-endian":
        return a.astype(a.dtype.newbyteorder(">"))
    if how == "read-only":
        out = a.copy()
        out.flags.writeable = False
        return out
    if how == "subclass":
        return a.copy().view(Tagged)
    raise ValueError(f"no layout {how!r}")


# Every layout a kernel may meet for the same values.
LAYOUTS = ["plain", "fortran", "strided", "backwards", "big-endian", "unaligned", "read-only", "subclass"]
# The layouts of the column-selecting kernels' tables: 2-D inputs whose rows
# and columns are both read out of order (values reversed, not only strides).
MATRIX_LAYOUTS = ["plain", "fortran", "strided all", "reversed", "unaligned"]


def same(a, b, rtol=0.0, exact=False):
    """Equal results: sequences and dicts item by item (of one type, keys in
    the same order), arrays by shape, dtype (byte order aside) and values,
    NaN equal to NaN. Floats of arrays within `rtol` when it is given;
    `exact` also wants one byte order and every item of one type and one
    text (0.0 is not -0.0)."""
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        if not (isinstance(a, np.ndarray) and isinstance(b, np.ndarray)) or a.shape != b.shape:
            return False
        if not exact:
            a, b = (x.astype(x.dtype.newbyteorder("=")) if x.dtype.byteorder not in "=|" else x for x in (a, b))
        if a.dtype != b.dtype:
            return False
        if exact or a.dtype == object:
            items = (lambda x: x.ravel()) if a.dtype == object else (lambda x: x.ravel().tolist())
            return all(same(x, y, rtol, exact) for x, y in zip(items(a), items(b)))
        if a.dtype.kind in "fc":
            if rtol:
                return np.allclose(a, b, rtol=rtol, atol=0, equal_nan=True)
            return np.array_equal(a, b, equal_nan=True)
        return np.array_equal(a, b)
    if isinstance(a, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y, rtol, exact) for x, y in zip(a, b))
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(same(a[k], b[k], rtol, exact) for k in a)
    if isinstance(a, type):
        return a is b
    if exact and type(a) is not type(b):
        return False
    try:
        if a != a and b != b:  # NaN, of any float type
            return True
        return a is b or (bool(a == b) and (not exact or str(a) == str(b)))
    except Exception:  # noqa: BLE001 - objects that refuse comparison
        return a is b


def same_value(a, b):
    """One value of one type, NaN equal to NaN."""
    if isinstance(a, (float, np.floating)) and isinstance(b, (float, np.floating)) and math.isnan(a) and math.isnan(b):
        return type(a) is type(b)
    return type(a) is type(b) and a == b


def check_ordinary_error(e, own=()):
    """Fail on an error no caller should ever see.

    SystemError means a C function returned a result with an exception set (or
    none without one); a C++ exception that escaped its binding reaches Python
    as a plain RuntimeError. `own` holds the texts of the RuntimeErrors the
    test's own objects raise on purpose."""
    assert not isinstance(e, SystemError), repr(e)
    # a library's own RuntimeError (scipy's ArpackError) named by the package
    # in its built-in type is none of them
    cause = e.__cause__
    explained = isinstance(cause, RuntimeError) and type(cause).__module__ != "builtins"
    assert type(e) is not RuntimeError or str(e) in own or explained, repr(e)


TESTS = pathlib.Path(__file__).resolve().parents[1]


def leaked(e):
    """SystemError, or a bare RuntimeError raised by native code itself: a C++
    exception that got out of a kernel. A RuntimeError that a library's own
    Python code raises has that code as its last frame; one from native code
    ends in the test's own frame."""
    if isinstance(e, SystemError):
        return True
    if type(e) is not RuntimeError:
        return False
    tb = e.__traceback__
    while tb is not None and tb.tb_next is not None:
        tb = tb.tb_next
    if tb is None:
        return True
    where = pathlib.Path(tb.tb_frame.f_code.co_filename).resolve()
    return TESTS in where.parents and TESTS / "stand_ins" not in where.parents


def outcome(fn, *args, **kw):
    """(result, None), or (None, (type, text)) of the ordinary exception
    fn(*args, **kw) raised; an exception that leaked (see leaked) goes on."""
    try:
        return fn(*args, **kw), None
    except Exception as e:  # noqa: BLE001 - the error is the outcome compared
        if leaked(e):
            raise
        return None, (type(e), str(e))


def answer(fn, *args, **kw):
    """The result of fn(*args, **kw), or the type of the ordinary exception
    it raised (for comparing two roads that must fail alike)."""
    result, error = outcome(fn, *args, **kw)
    return result if error is None else error[0]


def run_in_threads(calls, interval=1e-5):
    """Runs each call on a thread of its own, all at once, the interpreter
    switching between them every `interval` seconds (finely interleaved)."""
    threads = [threading.Thread(target=call) for call in calls]
    before = sys.getswitchinterval()
    sys.setswitchinterval(interval)
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(before)


@contextlib.contextmanager
def road_taken(module, name, taken=True):
    """Asserts that the calls of the block took `module`'s native road `name`
    (at least once), or with taken=False that none of them did. Each guarded
    fast road counts the calls it admits; `module._roads()` reads the counts."""
    before = module._roads()
    assert name in before, f"{module.__name__} has no road {name!r}: {sorted(before)}"
    yield
    grew = module._roads()[name] > before[name]
    assert grew is taken, f"{module.__name__}: road {name!r} {'not ' * taken}taken"


class Refused(Exception):
    """What Awkward raises: an ordinary error of the caller's own."""


class Awkward:
    """An element whose comparisons, hash and conversions all fail."""

    def __eq__(self, other):
        raise Refused("no comparison")

    def __lt__(self, other):
        raise Refused("no order")

    def __hash__(self):
        raise Refused("no hash")

    def __float__(self):
        raise Refused("no float")

    def __str__(self):
        raise Refused("no text")


def objects(*values):
    """A one-dimensional object array of exactly these values."""
    a = np.empty(len(values), dtype=object)
    a[:] = list(values)
    return a


def wine_texts():
    """The wine data with one text column made of its own measurements:
    each row described by words such as 'alcohol_high' or 'hue_low'."""
    from sklearn.datasets import load_wine

    wine = load_wine()
    data, names = wine.data, [n.replace("/", "_") for n in wine.feature_names]
    levels = np.array(["low", "mid", "high"])
    cuts = np.quantile(data, [1 / 3, 2 / 3], axis=0)
    bins = (data > cuts[0]).astype(int) + (data > cuts[1])
    X = np.empty((len(data), 3), dtype=object)
    X[:, 0] = data[:, 0]
    X[:, 1] = [" ".join(f"{n}_{levels[b]}" for n, b in zip(names, row)) for row in bins]
    X[:, 2] = data[:, 9]
    return X


@functools.cache
def releases():
    """The package's answers to numpy's and pandas' release questions
    (kx/releases.hpp), the same in every module: what a test expects of the
    installed releases, asked instead of spelt."""
    from kestrix_libs import exceptions

    return exceptions._releases()


def requirement(name):
    """The package's requirement of the library `name`, as pyproject.toml writes it."""
    import tomllib

    deps = tomllib.loads((TESTS.parent / "pyproject.toml").read_text())["project"]["dependencies"]
    (found,) = [d for d in deps if re.match(re.escape(name) + r"\b(?!-)", d)]
    return found


@functools.cache
def skl2onnx_missing():
    """Why skl2onnx cannot be imported here, or None where it can. skl2onnx
    1.20 fails beside scikit-learn 1.10 (it imports a class 1.10 removed), and
    the package's ONNX converter modules with it."""
    try:
        import skl2onnx  # noqa: F401
    except ImportError as e:
        import sklearn

        return f"skl2onnx cannot be imported beside scikit-learn {sklearn.__version__}: {e}"
    return None


def package_module(name):
    """The package's module `name`, or None for an ONNX converter module where
    skl2onnx cannot be imported (skl2onnx_missing() says why): its import
    fails with the ImportError that names skl2onnx. Any other failure raises."""
    try:
        return importlib.import_module(name)
    except ImportError as e:
        if skl2onnx_missing() is None or "converts with skl2onnx, which cannot be imported" not in str(e):
            raise
        return None


def onnx_model(graph, *opsets):
    """An ONNX model of `graph` importing `opsets`, (domain, version) pairs, at
    the IR version of its opsets, as skl2onnx writes the package's graphs:
    onnx's default is the newest IR it knows, which an older onnxruntime
    refuses (onnx 1.18 writes 11, onnxruntime 1.22 reads up to 10)."""
    from onnx import helper

    imports = [helper.make_opsetid(domain, version) for domain, version in opsets]
    ir = helper.find_min_ir_version_for(imports, ignore_unknown=True)
    return helper.make_model(graph, opset_imports=imports, ir_version=ir)


def session(model):
    """An onnxruntime session of the ONNX `model` with the custom operators of
    onnxruntime-extensions (import kestrix_libs.onnx_converters.splenvar first)."""
    import onnxruntime as ort
    from onnxruntime_extensions import get_library_path

    so = ort.SessionOptions()
    so.register_custom_ops_library(get_library_path())
    return ort.InferenceSession(model.SerializeToString(), so, providers=["CPUExecutionProvider"])


def checked_session(model):
    """session(model) after onnx's checker: one session for every batch a
    test runs through the graph (a new one each costs up to a second)."""
    import onnx

    onnx.checker.check_model(model)
    return session(model)


def swapped_at_each_collection(call, before, where, new, samples=60, fresh=None):
    """Calls call(X) on a copy of `before` whose cell `where` becomes `new` at
    one collection of the call, for the collections a plain call makes (at
    most `samples` of them, evenly spread): [(collection, outcome), ...].
    fresh(before), when given, makes each X instead (cells only X holds)."""
    state = {"points": 0, "at": None, "X": None}

    def swap_at(phase, info):
        if phase != "start":
            return
        state["points"] += 1
        if state["points"] == state["at"]:
            state["X"][where] = new

    threshold = gc.get_threshold()
    gc.callbacks.append(swap_at)
    gc.set_threshold(1, 10**6, 10**6)  # a collection at every allocation of a tracked object
    try:
        state["X"] = fresh(before) if fresh else before.copy()
        call(state["X"])
        points = state["points"]
        got = []
        for at in range(1, points + 1, max(1, points // samples)):
            state.update(points=0, at=at, X=fresh(before) if fresh else before.copy())
            got.append((at, outcome(call, state["X"])))
    finally:
        gc.callbacks.remove(swap_at)
        gc.set_threshold(*threshold)
    assert points > 0, "the call made no collection: nothing was swapped"
    return got
