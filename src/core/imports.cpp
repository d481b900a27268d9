// Import statements read from text, run in order.
#include "kx/imports.hpp"

#include "kx/core.hpp"
#include "kx/sklearn_release.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace kx {

namespace {

std::string_view trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

[[noreturn]] void malformed(std::string_view statement) {
    throw std::invalid_argument("malformed import statement: " + std::string(statement));
}

bool is_name(std::string_view s, bool dotted) {
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool letter = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9' && i > 0 && s[i - 1] != '.';
        bool dot = dotted && c == '.' && s[i - 1] != '.';
        if (!letter && !digit && !dot) return false;
    }
    return true;
}

// Splits off the first word of s; the rest is trimmed.
std::string_view word(std::string_view &s) {
    size_t sp = s.find_first_of(" \t");
    std::string_view w = s.substr(0, sp);
    s = sp == std::string_view::npos ? std::string_view() : trim(s.substr(sp));
    return w;
}

struct Alias {
    std::string name, as;  // as: empty when the statement gives none
};

// "name [as alias], ..." with each name dotted or plain.
std::vector<Alias> aliases(std::string_view list, bool dotted, std::string_view statement) {
    std::vector<Alias> out;
    while (true) {
        size_t comma = list.find(',');
        std::string_view item = trim(list.substr(0, comma));
        std::string_view name = word(item);
        std::string_view as;
        if (!item.empty()) {
            if (word(item) != "as") malformed(statement);
            as = word(item);
            if (!item.empty() || !is_name(as, false)) malformed(statement);
        }
        if (!is_name(name, dotted)) malformed(statement);
        out.push_back({std::string(name), std::string(as)});
        if (comma == std::string_view::npos) return out;
        list = list.substr(comma + 1);
    }
}

// The package a relative `from .x import y` in m starts from.
std::string package_of(py::module_ &m) {
    std::string name = py::str(m.attr("__name__"_id));
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(0, dot);
}

// `from module import name`: the attribute, else the submodule of that name,
// else ImportError with the interpreter's wording.
py::object from_import(py::handle mod, const std::string &module, const std::string &name) {
    if (PyObject *v = PyObject_GetAttrString(mod.ptr(), name.c_str())) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    std::string full = module + "." + name;
    if (PyObject *sub = PyImport_ImportModule(full.c_str())) return py::reinterpret_steal<py::object>(sub);
    // Only the submodule itself missing means the name is missing; a
    // submodule that fails on its own imports keeps its error.
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) throw py::error_already_set();
    py::error_already_set e;
    py::object missing = py::getattr(e.value(), "name"_id, py::none());
    if (missing.is_none() || str(missing) != full) throw e;
    missing_name(name.c_str(), module.c_str());
}

// The module a statement names, imported for m; skl2onnx failing beside the
// installed scikit-learn is explained (see kx/sklearn_release.hpp).
py::object statement_module(py::module_ &m, const std::string &name) {
    try {
        return import_module(name.c_str());
    } catch (py::error_already_set &e) {
        sklearn_release::explain_skl2onnx_import(m, name, e);
        throw;
    }
}

void run(py::module_ &m, std::string_view statement) {
    std::string_view rest = trim(statement);
    std::string_view keyword = word(rest);
    if (keyword == "import") {
        for (const Alias &a : aliases(rest, true, statement)) {
            py::object mod = statement_module(m, a.name);
            if (!a.as.empty()) {
                m.attr(a.as.c_str()) = mod;
            } else {
                // `import a.b` binds the package a, as the interpreter does.
                std::string top = a.name.substr(0, a.name.find('.'));
                m.attr(top.c_str()) = top == a.name ? mod : import_module(top.c_str());
            }
        }
        return;
    }
    if (keyword != "from") malformed(statement);
    std::string module(word(rest));
    if (module.size() > 1 && module[0] == '.' && module[1] != '.') {
        // One leading dot: beside m, in m's package.
        std::string package = package_of(m);
        if (package.empty()) malformed(statement);
        module = package + module;
    }
    if (!is_name(module, true) || word(rest) != "import") malformed(statement);
    std::vector<Alias> names = aliases(rest, false, statement);
    py::object mod = statement_module(m, module);
    for (const Alias &a : names) m.attr((a.as.empty() ? a.name : a.as).c_str()) = from_import(mod, module, a.name);
}

}  // namespace

py::object import_module(const char *name) {
    return steal(PyImport_ImportModule(name));
}

py::object import_from(const char *module, const char *name) {
    return from_import(import_module(module), module, name);
}

py::object import_module(py::handle name) {
    return steal(PyImport_Import(name.ptr()));
}

py::object import_from(py::handle mod, py::handle name) {
    if (PyObject *v = PyObject_GetAttr(mod.ptr(), name.ptr())) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return from_import(mod, str(mod.attr("__name__"_id)), str(name));
}

void missing_name(const char *name, const char *module) {
    PyObject *text = PyUnicode_FromFormat("cannot import name '%s' from '%s'", name, module);
    if (!text) throw py::error_already_set();
    PyObject *exc = PyObject_CallOneArg(PyExc_ImportError, text);
    Py_DECREF(text);
    if (exc) {
        // The interpreter's own ImportError carries the names too.
        PyObject_SetAttr(exc, "name"_id.ptr(), py::str(module).ptr());
        PyErr_SetObject(PyExc_ImportError, exc);
        Py_DECREF(exc);
    }
    throw py::error_already_set();
}

void bind_logger(py::module_ &m, const char *name) {
    m.attr("logger"_id) = Logger(name).object();
}

void import_statements(py::module_ &m, std::initializer_list<std::string_view> statements) {
    for (std::string_view statement : statements) run(m, statement);
}

}  // namespace kx
