// Imports, logging, raising and small interpreter helpers.
#include <cstdio>
#include <cstdlib>
#include "kx/core.hpp"
#include "kx/cpython.hpp"
#include "kx/numpy.hpp"
#include "kx/objects.hpp"
#include "kx/releases.hpp"

#include <array>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace kx {

namespace {
PyObject *g_this_module = nullptr;
}  // namespace

namespace detail {

void adopt_module(PyObject *module) {
    // An earlier instance (before a re-import) is kept alive on purpose:
    // functions created by it may still run.
    Py_INCREF(module);
    g_this_module = module;
    bind_road_record(module);
}

void arity_mismatch(const char *name, size_t declared, size_t taken) {
    throw std::logic_error(std::string(name) + ": " + std::to_string(declared) + " declared parameters, body takes " +
                           std::to_string(taken));
}

size_t slot_count(const std::vector<Param> &params) {
    size_t n = 0;
    for (const Param &p : params)
        if (p.kind != Kind::marker) ++n;
    return n;
}

}  // namespace detail

py::handle interned(const char *name) {
    static auto *by_address = new std::unordered_map<const char *, PyObject *>;
    auto at = by_address->find(name);
    if (at != by_address->end() && std::strcmp(PyUnicode_AsUTF8(at->second), name) == 0) return at->second;
    static auto *by_text = new std::unordered_map<std::string_view, PyObject *>;
    auto it = by_text->find(name);
    if (it == by_text->end()) {
        PyObject *key = PyUnicode_InternFromString(name);
        if (!key) throw py::error_already_set();
        it = by_text->emplace(PyUnicode_AsUTF8(key), key).first;  // kept for the life of the process
    }
    (*by_address)[name] = it->second;
    return it->second;
}

namespace detail {

PyObject *intern_literal(PyObject *&slot, const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) throw py::error_already_set();
    slot = s;  // kept for the life of the process
    return s;
}

}  // namespace detail

py::handle this_module() {
    if (!g_this_module) throw std::logic_error("module not initialised");
    return g_this_module;
}

namespace {

// The globals the module's calls read, as its dict held them at one version:
// while the dict keeps that version each answer stands. The names are held,
// so no other text can take the address of one.
struct GlobalsSeen {
    PyObject *dict = nullptr;
    uint64_t version = 0;
    std::array<std::pair<PyObject *, PyObject *>, 24> found{};  // (name, value borrowed from the dict)
    size_t size = 0;

    void start(PyObject *d) {
        dict = d;
        version = cpython::dict_version(d);
        size = 0;  // the names stay held: each is found again soon
    }
    PyObject *lookup(PyObject *name) const {
        for (size_t i = 0; i < size; ++i)
            if (found[i].first == name) return found[i].second;
        return nullptr;
    }
    void add(PyObject *name, PyObject *value) {
        if (size == found.size()) return;
        if (found[size].first != name) {
            Py_INCREF(name);
            Py_XDECREF(found[size].first);
        }
        found[size++] = {name, value};
    }
};
GlobalsSeen g_globals;

}  // namespace

py::object module_global(py::handle name) {
    PyObject *m = this_module().ptr();
    // A plain module's global is its dict's entry (no descriptor of the module
    // type has a name without a leading underscore): read there, else as an
    // attribute, which also runs a module __getattr__.
    if (PyModule_CheckExact(m) && PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0 &&
        PyUnicode_READ_CHAR(name.ptr(), 0) != '_') {
        PyObject *dict = PyModule_GetDict(m);
        const bool remembered = PyDict_CheckExact(dict) && PyUnicode_CheckExact(name.ptr());
        if (remembered) {
            if (dict != g_globals.dict || cpython::dict_version(dict) != g_globals.version)
                g_globals.start(dict);
            else if (PyObject *v = g_globals.lookup(name.ptr()))
                return py::reinterpret_borrow<py::object>(v);
        }
        PyObject *v = PyDict_GetItemWithError(dict, name.ptr());
        if (v) {
            // Kept only if the lookup itself changed nothing.
            if (remembered && cpython::dict_version(dict) == g_globals.version)
                g_globals.add(name.ptr(), v);
            return py::reinterpret_borrow<py::object>(v);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    PyObject *r = PyObject_GetAttr(m, name.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object module_global(const char *name) {
    return module_global(interned(name));
}

py::handle import_kept(const char *name) {
    // One extra reference per module, never dropped, keeps the handle valid
    // at shutdown too. The GIL guards the table; an import may release it, so
    // a racing import of the same name keeps the first entry.
    static auto *kept = new std::unordered_map<std::string, PyObject *>();
    auto it = kept->find(name);
    if (it != kept->end()) return it->second;
    py::object mod = import_module(name);
    auto [slot, added] = kept->emplace(name, mod.ptr());
    if (added) mod.release();
    return slot->second;
}

namespace {

py::object get_logger(const char *name) {
    py::handle logging = import_kept("logging");
    // A library's records go to the handlers the application configures;
    // without a handler of its own, logging's last resort would print them.
    static bool quiet = false;
    if (!quiet) {
        py::object package = logging.attr("getLogger"_id)("kestrix_libs");
        py::object null_handler = logging.attr("NullHandler"_id);
        bool found = false;
        for (py::handle h : package.attr("handlers"_id))
            if (py::isinstance(h, null_handler)) found = true;
        if (!found) package.attr("addHandler"_id)(null_handler());
        quiet = true;
    }
    return logging.attr("getLogger"_id)(name);
}

}  // namespace

Logger::Logger(const char *name) : obj_(get_logger(name)) {}

bool Logger::enabled(int level) const {
    PyObject *r = PyObject_CallMethod(obj_.ptr(), "isEnabledFor", "i", level);
    if (!r) throw py::error_already_set();
    bool on = r == Py_True;
    Py_DECREF(r);
    return on;
}

void Logger::log(int level, py::handle msg, py::handle exc_info) const {
    if (!enabled(level)) return;
    if (exc_info)
        obj_.attr("log"_id)(level, msg, py::arg("exc_info") = exc_info);
    else
        obj_.attr("log"_id)(level, msg);
}

void Logger::debug(const std::string &msg) const {
    if (enabled(10)) log(10, py::str(msg));
}

void Logger::warning(const std::string &msg) const {
    if (enabled(30)) log(30, py::str(msg));
}

void Logger::error(const std::string &msg, py::handle exc_info) const {
    if (enabled(40)) log(40, py::str(msg), exc_info);
}

void raise(py::handle type, py::handle arg) {
    // Build the instance ourselves: PyErr_SetObject would unpack a tuple
    // argument into several constructor arguments.
    PyObject *exc = PyObject_CallOneArg(type.ptr(), arg.ptr());
    if (exc) {
        PyErr_SetObject(type.ptr(), exc);
        Py_DECREF(exc);
    }
    throw py::error_already_set();
}

void raise(py::handle type, const std::string &msg) {
    raise(type, py::str(msg));
}

void raise_type_error(const std::string &msg) {
    raise(PyExc_TypeError, msg);
}

py::object quiet_call(py::handle fn, py::handle arg) {
    py::object warnings = import_module("warnings");
    py::object guard = warnings.attr("catch_warnings"_id)(py::arg("record") = true);
    py::list log = guard.attr("__enter__"_id)();
    py::object result;
    try {
        warnings.attr("simplefilter"_id)("always");
        result = fn(arg);
    } catch (py::error_already_set &e) {
        guard.attr("__exit__"_id)(py::none(), py::none(), py::none());
        if (!e.matches(PyExc_Exception)) throw;
        return py::object();
    }
    guard.attr("__exit__"_id)(py::none(), py::none(), py::none());
    return py::len(log) ? py::object() : result;
}

void no_memory(const char *call, const std::string &what, double bytes) {
    static const char *const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    size_t u = 0;
    while (bytes >= 1024 && u < 6) {
        bytes /= 1024;
        ++u;
    }
    char size[48];
    std::snprintf(size, sizeof size, u ? "%.2f %s" : "%.0f %s", bytes, units[u]);
    raise(PyExc_MemoryError, std::string(call) + ": could not allocate " + what + " (" + size + ")");
}

void raise_value_error(const std::string &msg) {
    raise(PyExc_ValueError, msg);
}

bool asserts_enabled() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<bool> enabled;
    return enabled
        .call_once_and_store_result(
            [] { return import_kept("sys").attr("flags"_id).attr("optimize"_id).cast<int>() == 0; })
        .get_stored();
}

void assertion_failed() {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

void py_assert(bool condition, const std::string &msg) {
    if (!condition && asserts_enabled()) raise(PyExc_AssertionError, msg);
}

std::string str(py::handle o) {
    return py::str(o).cast<std::string>();
}

std::string repr(py::handle o) {
    return py::repr(o).cast<std::string>();
}

namespace {

// f() under numpy's own printoptions(legacy="1.25") where numpy 2 is imported
// (numpy 2 writes its scalars as np.int64(7); without numpy there is no numpy
// scalar to show).
template <class F>
py::str as_numpy1_prints(F f) {
    py::object numpy = py::reinterpret_steal<py::object>(PyImport_GetModule("numpy"_id.ptr()));
    if (!numpy && PyErr_Occurred()) throw py::error_already_set();
    if (!numpy || !releases::numpy_2()) return f();
    py::object context = numpy.attr("printoptions"_id)(py::arg("legacy") = "1.25");
    context.attr("__enter__"_id)();
    py::str out;
    try {
        out = f();
    } catch (...) {
        context.attr("__exit__"_id)(py::none(), py::none(), py::none());
        throw;
    }
    context.attr("__exit__"_id)(py::none(), py::none(), py::none());
    return out;
}

}  // namespace

py::str plain_str(py::handle o) {
    return as_numpy1_prints([&] { return py::str(o); });
}

std::string plain_repr(py::handle o) {
    return as_numpy1_prints([&] { return py::repr(o); }).cast<std::string>();
}

bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_none(py::handle o) {
    return o.is_none();
}

bool isinstance_of(py::handle o, py::handle type) {
    int r = PyObject_IsInstance(o.ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object rich_compare(py::handle a, py::handle b, int op) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

bool equals(py::handle a, const char *text) {
    return compare(a, py::str(text), Py_EQ);
}

py::object builtin(const char *name) {
    PyObject *names = PyEval_GetBuiltins();  // borrowed: the frame's, else the interpreter's
    PyObject *v = names ? PyDict_GetItemString(names, name) : nullptr;
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

std::vector<py::object> unpack(py::handle value, size_t n) {
    std::vector<py::object> items;
    py::iterator it = py::iter(value);
    for (; it != py::iterator::sentinel(); ++it) {
        if (items.size() == n) raise_value_error("too many values to unpack (expected " + std::to_string(n) + ")");
        items.push_back(py::reinterpret_borrow<py::object>(*it));
    }
    if (items.size() < n)
        raise_value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                          std::to_string(items.size()) + ")");
    return items;
}

py::object add(py::handle a, py::handle b) {
    PyObject *r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace kx
