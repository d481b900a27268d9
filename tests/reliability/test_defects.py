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
