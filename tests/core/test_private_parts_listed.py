"""Every private name of another library the C++ reads is named in
DEVELOPING's "Other libraries' private parts": an underscore name spelled as
a literal (however it is read: "_x"_id, .attr("_x"), kept<"mod", "_x">, a
snapshot's row, optional_attr), a private module path (pandas._libs...,
sklearn.utils._x, numpy.core._x, ...), an underscore name a module's import
list takes from another library, and pybind11's numpy internals. The
package's own underscore names (defined by its modules and classes, set on
its own objects) are not another library's."""
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SRC = ROOT / "src"

LIBS = r"(?:pandas|numpy|sklearn|skl2onnx|onnxruntime_extensions|onnxruntime|onnx|xgboost|pytz|scipy|lightgbm|gensim)"
# What the code reads.
UNDERSCORE_LITERAL = re.compile(r'"(_[A-Za-z]\w*)"')
PRIVATE_PATH = re.compile(r"\b(" + LIBS + r"(?:\.[A-Za-z]\w*)*\._[A-Za-z]\w*(?:\.\w+)*)")
IMPORT_LINE = re.compile(r"^\s*from\s+" + LIBS + r"[\w.]*\s+import\s+([\w ,]+)$")
PYBIND_NUMPY = re.compile(r"\bpy::detail::(npy_api|array_proxy)\b")
# Where the package defines an underscore name of its own.
DEFINES = [
    re.compile(r'\b(?:def|method|classmethod|staticmethod|property|bind_schema)\(\s*(?:m\s*,\s*)?"(_[A-Za-z]\w*)"'),
    re.compile(r'\b(?:self|m)\.attr\(\s*"(_[A-Za-z]\w*)"_id\s*\)\s*=(?!=)'),  # set on its own object or module
    re.compile(r'\bstate\[\s*"(_[A-Za-z]\w*)"\s*\]\s*=(?!=)'),  # set in its own instance dict
    re.compile(r'\{\s*"(_[A-Za-z]\w*)"\s*,\s*\w+\s*,\s*METH_'),  # a row of a module's method table
    re.compile(r'"(_kx_\w+)"'),  # the package's marks on objects it hands on
]
STUB_DEFINES = re.compile(r"^\s*(?:def\s+(_[A-Za-z]\w*)|class\s+(_[A-Za-z]\w*)|(_[A-Za-z]\w*)\s*[:=])", re.M)

# Names the scan cannot place, each with why it needs no entry.
NOT_LISTED = {
    "_getframe": "sys._getframe: the interpreter's own, outside the list by its rule (frames of the caller's line)",
    "_make": "a namedtuple class's documented constructor from an iterable (the underscore keeps it off field names)",
    "_pending_lineage": "velkari's own key in its objects' dicts, handed out by pending_key()",
    "_imputer_options": "fennow's own attribute, named by a constant (options_attr)",
    "_datatypes_converted": "the end of a name qir makes for its own function objects",
    "_given_": "the start of the tirvo wrappers' own attribute names (given_attr)",
    "_narrowed_": "the start of the tirvo wrappers' own attribute names (narrowed_attr)",
    "_ZGVZ17RegisterCustomOpsE11c_factories": "an ELF symbol, the guard the onnxruntime-extensions entry describes in words",
}


def _sources():
    return sorted(p for p in SRC.rglob("*") if p.suffix in {".cpp", ".hpp"})


def _code_lines(path):
    for number, line in enumerate(path.read_text().splitlines(), 1):
        yield number, line.split("//")[0]


def read_names(line):
    """The other libraries' private names a line of C++ may read."""
    names = UNDERSCORE_LITERAL.findall(line) + PRIVATE_PATH.findall(line)
    for text in re.findall(r'"([^"]*)"', line):
        m = IMPORT_LINE.match(text)
        if m:
            names += [n.strip() for n in m.group(1).split(",") if n.strip().startswith("_")]
    names += ["py::detail::" + n for n in PYBIND_NUMPY.findall(line)]
    return [n for n in names if not (n.startswith("__") and n.endswith("__"))]


def own_names():
    own = set()
    for path in _sources():
        for _, line in _code_lines(path):
            for pattern in DEFINES:
                own.update(pattern.findall(line))
    for stub in SRC.rglob("*.pyi"):
        own.update(n for groups in STUB_DEFINES.findall(stub.read_text()) for n in groups if n)
    return own


def listed_section():
    text = (ROOT / "DEVELOPING.md").read_text()
    return text[text.index("## Other libraries' private parts"):text.index("## Module map")]


def test_each_private_name_read_is_listed():
    own, section = own_names(), listed_section()
    where = {}
    for path in _sources():
        for number, line in _code_lines(path):
            for name in read_names(line):
                where.setdefault(name, f"{path.relative_to(SRC)}:{number}")
    unlisted = [
        f"{name} (first read at {at})"
        for name, at in sorted(where.items())
        if name not in own and name not in NOT_LISTED
        and not re.search(r"(?<!\w)" + re.escape(name) + r"(?!\w)", section)
    ]
    assert not unlisted, "private names read but not in DEVELOPING's list:\n" + "\n".join(unlisted)
    assert set(NOT_LISTED) <= set(where), "an exception no source reads any more"


def test_the_scan_finds_each_form():
    caught = {
        'PyObject *raw = PyObject_GetAttr(dfc.ptr(), "_values"_id.ptr());': "_values",
        'return cls->attr("_get_repr")(self);': "_get_repr",
        '{Sk::wrap_data, wrapper, "_wrap_data_with_container"},': "_wrap_data_with_container",
        'optional_attr(kept<"sklearn.base", "BaseEstimator">(), "_check_n_features");': "_check_n_features",
        'py::object config = import_module("numpy.core._ufunc_config");': "numpy.core._ufunc_config",
        'cache = kept<"sklearn._config", "_threadlocal">();': "_threadlocal",
        'import_kept("pandas._libs.tslibs.timezones").attr("dst_cache"_id)': "pandas._libs.tslibs.timezones",
        '"from sklearn.utils._set_output import _wrap_data_with_container",': "_wrap_data_with_container",
        'numpy.attr("core"_id).attr("_ufunc_config"_id)': "_ufunc_config",
        'auto &api = py::detail::npy_api::get();': "py::detail::npy_api",
        'const auto *f = py::detail::array_proxy(a_);': "py::detail::array_proxy",
    }
    for line, name in caught.items():
        assert name in read_names(line), line
    assert read_names('kept<"numpy", "ndarray">(); self.attr("__dict__"_id); "from numpy import ndarray"') == []
    own = own_names()
    assert {"_hyperparams", "_get_node_id", "_le_transformer", "_fused_ops"} <= own
    assert not {"_values", "_check_X", "_simple_new", "_global_config"} & own
    assert len(_sources()) > 100
