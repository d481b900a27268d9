"""Attribute names the C++ spells as literals go through "name"_id, which
interns each once; a bare literal builds and hashes a new str at every call
and misses the interpreter's attribute caches."""
import re
from pathlib import Path

SRC = Path(__file__).resolve().parents[2] / "src"
RUNTIME = SRC / "core" / "runtime.cpp"  # where "name"_id makes its strs

# obj.attr("x"), py::getattr/hasattr/setattr/delattr(obj, "x"...), the C API's
# *AttrString and PyDict_*ItemString calls on a literal (a name looked up in
# a namespace or options dict), and a str interned by hand from a literal.
# A name known only at run time (a table's entry) may take the C string forms.
BARE = re.compile(
    r'\.attr\(\s*"[^"]*"\s*\)'
    r'|\b(?:getattr|hasattr|setattr|delattr)\(\s*[^,()]+(?:\([^()]*\))?\s*,\s*"[^"]*"(?!_id)'
    r'|\bPyObject_(?:Get|Set|Has|Del)AttrString\([^,]+,\s*"'
    r'|\bPyDict_(?:Get|Set|Del)ItemString\([^,]+,\s*"'
    r'|\bPyUnicode_InternFromString\(\s*"'
)


def _sources():
    return sorted(p for p in SRC.rglob("*") if p.suffix in {".cpp", ".hpp"})


def test_literal_attribute_names_are_interned():
    found = [
        f"{path.relative_to(SRC)}:{number}: {line.strip()}"
        for path in _sources()
        if path != RUNTIME
        for number, line in enumerate(path.read_text().splitlines(), 1)
        if BARE.search(line.split("//")[0])
    ]
    assert not found, 'attribute names spelled as bare literals (write "name"_id):\n' + "\n".join(found)


def test_the_scan_finds_each_form():
    caught = [
        'n = ufunc.attr("nin").cast<int>();',
        'resolved = f.attr("resolve_dtypes")(t);',
        'py::object s = py::getattr(type, "shape", py::none());',
        'if (py::hasattr(x, "dtype")) {',
        'PyObject *k = PyUnicode_InternFromString("_name");',
        'PyObject_GetAttrString(o, "fit");',
        'PyObject *infer = PyDict_GetItemString(g_direct->future.ptr(), "infer_string");',
        'if (state.contains("x"_id)) PyDict_DelItemString(state.ptr(), "_le_transformer");',
    ]
    passed = [
        'n = ufunc.attr("nin"_id).cast<int>();',
        'py::object s = py::getattr(type, "shape"_id, py::none());',
        'c.attr("score_percentile_threshold", py::int_(10));',  # a class attribute set at building
        'PyObject *v = PyDict_GetItemString(kw.ptr(), key);',  # a name a table holds
        'PyObject *infer = PyDict_GetItem(g_direct->future.ptr(), "infer_string"_id.ptr());',
    ]
    assert all(BARE.search(line) for line in caught)
    assert not any(BARE.search(line) for line in passed)
    assert len(_sources()) > 100
