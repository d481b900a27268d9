"""The interpreter's internals are read in kx/cpython.hpp only, behind its
check of the CPython version: a port to another version changes that one
file, and the build stops there first."""
import re
from pathlib import Path

SRC = Path(__file__).resolve().parents[2] / "src"
HOME = SRC / "core" / "include" / "kx" / "cpython.hpp"

# Private functions, types and macros (_PyType_Lookup, _PyObject_GetDictPtr,
# _PyLong_FromByteArray, ...), the interpreter's own headers, the layouts of
# its object structs and the fields read off them, and the type flag that
# says a version tag is valid. The public type slots (tp_name, tp_flags,
# tp_getattro, ...) and the documented macros (PyList_GET_ITEM, ...) are not
# internals.
INTERNAL = re.compile(
    r"(?<![A-Za-z0-9_])(?:"
    r"_Py[A-Za-z]\w*"
    r"|pycore_\w+"
    r"|Py(?:List|Tuple|Dict|Set|Long|Float|Bytes|ASCII|CompactUnicode|Unicode|Frame|Code|Function|Method"
    r"|CFunction|Cell|Gen)Object"
    r"|ma_(?:version_tag|keys|values|used)|tp_version_tag|tp_subclasses|tp_cache"
    r"|ob_(?:item|digit|sval|fval|shash)"
    r"|Py_TPFLAGS_VALID_VERSION_TAG"
    r")(?![A-Za-z0-9_])"
)


def _sources():
    return sorted(p for p in SRC.rglob("*") if p.suffix in {".cpp", ".hpp", ".h", ".c", ".cc"})


def test_no_interpreter_internal_outside_its_header():
    found = [
        f"{path.relative_to(SRC)}:{number}: {m.group(0)}"
        for path in _sources()
        if path != HOME
        for number, line in enumerate(path.read_text().splitlines(), 1)
        for m in INTERNAL.finditer(line)
    ]
    assert not found, "interpreter internals outside kx/cpython.hpp:\n" + "\n".join(found)


def test_the_scan_sees_the_header_and_what_it_holds():
    # The pattern finds what the header reads, so an empty scan above means no
    # use elsewhere, not a pattern that finds nothing; the header keeps the
    # version check that stops the build on another CPython.
    text = HOME.read_text()
    held = {m.group(0) for m in INTERNAL.finditer(text)}
    assert {"_PyType_Lookup", "_PyObject_GetDictPtr", "ma_version_tag", "tp_version_tag", "ob_item"} <= held
    assert re.search(r"#if PY_VERSION_HEX < 0x030B0000 \|\| PY_VERSION_HEX >= 0x030E0000\n#error", text)
    assert len(_sources()) > 100
