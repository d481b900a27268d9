"""Odd but legal uses that once read past buffers, crashed or answered wrong."""
import os
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

from kestrix_libs.ormisk.transforms.velkari import CandidatesSpaceDescriptor, TNoOp
from kestrix_libs.sklearn.mirvanth import Mirvanth
from kestrix_libs.utils import drimosa, gadrim


def run_python(code):
    """Run code in a fresh interpreter (a crash fails the test, not the run)."""
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env)


# --- type inference: counts shorter than the distinct values -----------------

def test_short_counts_raise_index_error_instead_of_reading_past_them(monkeypatch):
    with pytest.raises(IndexError):
        drimosa.numpy_whatis(np.matrix([[1.0], [3.0]]), [1, 3], return_stats_flag=True)
    original = drimosa.get_unique_values

    def short_counts(*args, **kw):
        values, counts = original(*args, **kw)
        return values, counts[:1]

    monkeypatch.setattr(drimosa, "get_unique_values", short_counts)
    with pytest.raises(IndexError, match="out of bounds"):
        drimosa.numpy_whatis(np.array([1.0, 2.0, 3.0]), return_stats_flag=True)


# --- object slots rebound by element methods ----------------------------------

EVIL = """
import gc
import numpy as np
from kestrix_libs.utils import drimosa

class Evil:
    # Hashing rebinds every slot of the array it sits in, freeing itself.
    def __hash__(self):
        arr[:] = 0
        gc.collect()
        return 1
    def __eq__(self, other):
        arr[:] = 0
        return False

def fresh():
    global arr
    arr = np.empty(3, dtype=object)
    arr[:] = [Evil(), Evil(), Evil()]
    return arr

for call in [
    lambda: drimosa.numpy_whatis(fresh(), ["x", None]),
    lambda: drimosa.numpy_whatis(fresh()),
    lambda: drimosa.indicator_mask({"x", 1.5}, fresh()),
    lambda: drimosa.numpy_isin(fresh(), ["x"]),
]:
    try:
        call()
    except Exception:
        pass
print("survived")
"""


def test_element_methods_that_rebind_their_slot_do_not_crash():
    out = run_python(EVIL)
    assert out.returncode == 0 and "survived" in out.stdout, out.stderr[-2000:]


# --- module dropped from sys.modules and imported again --------------------------

def test_reimported_modules_keep_working():
    out = run_python("""
        import gc, sys
        import numpy as np
        import kestrix_libs.utils.drimosa as d
        import kestrix_libs.transformers.exportable.thornel as t
        old_t = t.thornel
        del sys.modules[d.__name__], d, sys.modules[t.__name__], t
        gc.collect()
        import kestrix_libs.utils.drimosa as d
        import kestrix_libs.transformers.exportable.thornel as t
        gc.collect()
        print(d.numpy_whatis(np.array(["a", "b"], dtype=object))[1])
        X = np.array([[True, False]])
        for cls in (old_t, t.thornel):
            print(cls().fit(X).transform(X).tolist())
    """)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split("\n")[0] == "char_str"


# --- small gaps ----------------------------------------------------------------

@pytest.mark.parametrize("uni_max", [1e20, 2.0**64, float("inf"), float("nan")])
def test_huge_category_limit_counts_every_value(uni_max):
    # 100 distinct values in 100 rows: categorical by no rule.
    assert not drimosa.FCplus.is_num_column_categorical(np.arange(100.0), uni_max=uni_max)


def test_masked_and_matrix_columns_counted_as_numpy_counts_them():
    masked = np.ma.array([1.0, 1.0, 1.0], mask=[0, 0, 1])
    assert len(np.unique(masked)) == 2
    assert gadrim.is_constant(masked) is False
    assert gadrim.is_constant(np.ma.array([1.0, 1.0])) is True


@pytest.mark.parametrize("node", [[], "", 5, None])
def test_candidate_tree_nodes_that_are_no_tuple_raise_as_python_would(node):
    s = CandidatesSpaceDescriptor()
    s.add_dimension_spec([0, 1, 2])
    cumul = s.compute_cumul_left_tree_size(s.get_tree_desc())
    with pytest.raises(TypeError):
        s._get_node_id(cumul, node, 0)
    with pytest.raises(TypeError):
        s._compute_cumul_left_tree_size(s.get_tree_desc(), node, {}, 0)


def test_transform_names_with_lone_surrogates():
    t = TNoOp(np.log, "x\ud800", ["numeric"], None)
    assert t.uid.startswith("TNoOp-x\ud800_")


# --- Mirvanth and missing values ------------------------------------------------

@pytest.mark.parametrize("X", [
    np.array([["a"], ["b"], [np.nan]], dtype=object),
    np.array([[1.0], [2.0], [np.nan]]),
])
def test_mirvanth_fits_missing_values_as_the_parent_does(X):
    from sklearn.preprocessing import OrdinalEncoder

    ours, theirs = Mirvanth().fit(X), OrdinalEncoder().fit(X)
    assert str(ours.categories_[0].tolist()) == str(theirs.categories_[0].tolist())
    assert ours._missing_indices == theirs._missing_indices == {0: 2}
    assert sorted(ours.get_params()) == ["categories", "dtype", "handle_unknown"]


def test_mirvanth_use_encoded_value_gets_the_parents_error():
    with pytest.raises(TypeError, match="unknown_value"):
        Mirvanth(handle_unknown="use_encoded_value").fit(np.array([["a"], ["b"]], dtype=object))


# --- the package's function type, made from Python ----------------------------------

def test_function_type_refuses_construction_from_python():
    out = run_python("""
        import copy, inspect, pickle
        from kestrix_libs.utils import drimosa
        f = drimosa.numpy_whatis
        T = type(f)
        for make in (lambda: T(), lambda: T.__new__(T), lambda: object.__new__(T),
                     lambda: type("Sub", (T,), {})):
            try:
                make()
                print("made")
            except TypeError as e:
                print(e)
        assert pickle.loads(pickle.dumps(f)) is f and copy.copy(f) is f
        print(f.__name__, f.__qualname__, repr(f).split(" at ")[0], list(inspect.signature(f).parameters)[0])
    """)
    assert out.returncode == 0, out.stderr[-2000:]
    lines = out.stdout.splitlines()
    assert lines[0] == "cannot create 'kestrix_libs.function' instances"
    assert "made" not in lines[:4] and len(lines) == 5
    assert lines[4] == "numpy_whatis numpy_whatis <function numpy_whatis X"


# --- native writes into arrays from a rebound numpy or a lying subclass -------------

REBOUND = """
import logging
import types
import numpy as np
from kestrix_libs.onnx_converters import splenvar
from kestrix_libs.transformers import lunvek
from kestrix_libs.utils import drimosa

logging.basicConfig()  # the application's handler: the package's own is a NullHandler

def rigged(**over):
    m = types.ModuleType("numpy")
    m.__getattr__ = lambda name: getattr(np, name)
    for k, v in over.items():
        setattr(m, k, v)
    return m

class BigShape(np.ndarray):
    @property
    def shape(self):
        return tuple(10 * s for s in np.ndarray.shape.__get__(self))

class LongLen(np.ndarray):
    def __len__(self):
        return 10 * np.ndarray.__len__(self)

texts = np.array(["a b", "1.5", "?", "c d"] * 25, dtype=object)
block = texts.reshape(-1, 2)
X = np.empty((40, 3), dtype=object)
X[:, 0], X[:, 1], X[:, 2] = np.arange(40), ["red green blue", "amber olive"] * 20, 0.5
h = lunvek.Hulvesh(output_dim=2, column_headers_list=["a", "b", "c"], text_columns=[1]).fit(X)
cases = {
    "op_trumvel": (splenvar, "empty", lambda: splenvar.op_trumvel(block, np.array(["?"], dtype=object))),
    "compress_str_column": (drimosa, "copy", lambda: drimosa.compress_str_column(texts, ["?"])),
    "compress_str_column hash": (drimosa, "empty", lambda: drimosa.compress_str_column(
        np.array(["x" * 40 + str(i) for i in range(50)], dtype=object), ["?"], "hash")),
    "get_unique_values": (drimosa, "empty", lambda: drimosa.get_unique_values(texts)),
    "numpy_replace_values": (drimosa, "empty", lambda: drimosa.numpy_replace_values(block, 0, ["?"])),
    "replace_special_chars": (lunvek, "empty", lambda: lunvek.Sarneth.replace_special_chars(None, block)),
    "generate_feature": (lunvek, "zeros", lambda: h.generate_feature(0, X[:, 1].copy())),
    "SmallDataTextDetector": (lunvek, "empty", lambda: lunvek.SmallDataTextDetector()._is_text(texts)),
}
def fresh(fn, args, kw):
    return np.copy(*args) if fn == "copy" else getattr(np, fn)(*args, **kw)

WRONG = {
    "short": lambda a: a.reshape(-1)[:-1],
    "dtype": lambda a: a.astype("f4" if a.dtype != np.float32 else "f8"),
    "strided": lambda a: np.repeat(a, 2, axis=0)[::2],
}
for name, (module, fn, call) in cases.items():
    for how, wrong in WRONG.items():
        module.np = rigged(**{fn: lambda *a, _w=wrong, **k: _w(fresh(fn, a, k))})
        try:
            call()
            print(name, how, "answered", sep="|")
        except (TypeError, ValueError) as e:
            print(name, how, f"{type(e).__name__} {str(e).split(': ')[0]}", sep="|")
        finally:
            module.np = np
for name, call in [("op_trumvel", lambda: splenvar.op_trumvel(block.view(BigShape), np.array(["?"], dtype=object))),
                   ("generate_feature", lambda: h.generate_feature(0, X[:, 1].copy().view(LongLen)))]:
    try:
        print(name, "lying", call().shape)
    except ValueError as e:
        print(name, "lying ValueError")
"""


def test_buffers_from_rebound_numpy_are_checked_before_native_writes():
    out = run_python(REBOUND)
    assert out.returncode == 0, out.stderr[-3000:]
    lines = out.stdout.splitlines()
    for name, how, outcome in (line.split("|") for line in lines[:-2]):
        label = "Hulvesh.generate_feature" if name == "generate_feature" else name.split()[0]
        if name == "op_trumvel":
            # The runtime ends the process on an exception: the kernel logs the
            # mismatch and answers NaN.
            assert outcome == "answered"
        elif (name, how) == ("compress_str_column", "dtype"):
            assert outcome.startswith("ValueError could not convert")  # the stand-in itself fails
        else:
            assert outcome == f"{'TypeError' if how == 'dtype' else 'ValueError'} {label}", (name, how, outcome)
    assert out.stderr.count("op_trumvel: the buffer to write into") == 3 * 2  # logged with its traceback
    assert lines[-2:] == ["op_trumvel lying (500, 20)", "generate_feature lying ValueError"]
