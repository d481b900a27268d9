#include "kx/objects.hpp"

#include "kx/cpu.hpp"
#include "kx/cpython.hpp"
#include "kx/hash.hpp"
#include "kx/module.hpp"
#include "kx/releases.hpp"

#include <cstring>
#include <string_view>

namespace kx {

void super_init(py::handle cls, py::handle self) {
    builtin("super")(cls, self).attr("__init__"_id)();
}

py::object optional_attr(py::handle o, const char *name) {
    return optional_attr(o, interned(name));
}

py::object optional_attr(py::handle o, py::handle name) {
    PyObject *r = PyObject_GetAttr(o.ptr(), name.ptr());
    if (r) return py::reinterpret_steal<py::object>(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

size_t AttrSnapshot::keep(py::handle owner, const char *name) {
    return keep(owner, interned(name));
}

size_t AttrSnapshot::keep(py::handle owner, py::handle name) {
    py::object key = py::reinterpret_borrow<py::object>(name);
    py::object value = steal(PyObject_GetAttr(owner.ptr(), key.ptr()));
    entries.push_back({py::reinterpret_borrow<py::object>(owner), std::move(key), std::move(value)});
    return entries.size() - 1;
}

bool still_is(py::handle owner, py::handle name, py::handle original) {
    if (!original) return false;
    PyObject *now = PyObject_GetAttr(owner.ptr(), name.ptr());
    if (!now) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(now);  // compared by identity only; the owner holds it
    return now == original.ptr();
}

namespace {

// A version that changes whenever the lookup of `name` on `owner` could
// answer otherwise than `value`, for owners whose lookup of it reads nothing
// else; 0 for any other. A plain module whose dict holds the value: the
// dict's version (the module type's own attributes are fixed, and a module
// given another class is no longer plain). A class whose metaclass is type
// and whose MRO holds the value itself: the class's version tag, which any
// change to it or to a class of its MRO withdraws.
// The owner's version as it stands, where it has one (see lookup_version).
uint64_t current_version(PyObject *owner) {
    if (PyModule_CheckExact(owner)) {
        PyObject *dict = PyModule_GetDict(owner);
        return dict && PyDict_CheckExact(dict) ? cpython::dict_version(dict) : 0;
    }
    if (Py_IS_TYPE(owner, &PyType_Type)) {
        const unsigned int tag = cpython::type_version(reinterpret_cast<PyTypeObject *>(owner));
        return tag ? uint64_t{1} << 63 | tag : 0;  // apart from any dict's
    }
    return 0;
}

uint64_t lookup_version(PyObject *owner, PyObject *name, PyObject *value) {
    if (PyModule_CheckExact(owner)) {
        PyObject *dict = PyModule_GetDict(owner);
        if (!dict || !PyDict_CheckExact(dict)) return 0;
        PyObject *held = PyDict_GetItemWithError(dict, name);
        if (!held && PyErr_Occurred()) throw py::error_already_set();
        if (held != value) return 0;
    } else if (Py_IS_TYPE(owner, &PyType_Type)) {
        if (cpython::class_lookup(&PyType_Type, name) ||
            cpython::class_lookup(reinterpret_cast<PyTypeObject *>(owner), name) != value)
            return 0;
    }
    return current_version(owner);
}

}  // namespace

bool AttrSnapshot::intact(size_t i) const {
    const Entry &e = entries[i];
    if (e.seen != 0 && current_version(e.owner.ptr()) == e.seen) return true;
    if (!still_is(e.owner, e.name, e.value)) return false;
    // Read after the lookup, which may have given the class its tag.
    e.seen = lookup_version(e.owner.ptr(), e.name.ptr(), e.value.ptr());
    return true;
}

bool AttrSnapshot::intact() const {
    for (size_t i = 0; i < entries.size(); ++i)
        if (!intact(i)) return false;
    return true;
}

namespace {

std::vector<const Road *> &road_record() {
    static auto *roads = new std::vector<const Road *>;  // made before any Road at namespace scope
    return *roads;
}

PyObject *read_roads(PyObject *, PyObject *) {
    PyObject *out = PyDict_New();
    for (const Road *r : road_record()) {
        PyObject *before = out ? PyDict_GetItemString(out, r->name()) : nullptr;  // a name made twice adds up
        PyObject *n = PyLong_FromUnsignedLongLong(r->count() + (before ? PyLong_AsUnsignedLongLong(before) : 0));
        if (!out || !n || PyDict_SetItemString(out, r->name(), n) < 0) {
            Py_XDECREF(n);
            Py_XDECREF(out);
            return nullptr;
        }
        Py_DECREF(n);
    }
    return out;
}

// The level is this module's own (each module links its own core), so a
// test that asserts a road only one level takes asks the module it tests.
PyObject *read_simd_level(PyObject *, PyObject *) {
    return PyUnicode_FromString(cpu::level_name());
}

// The core's answers to numpy's and pandas' release questions (the same in
// every module), for the tests to expect what the code does.
PyObject *read_releases(PyObject *, PyObject *) {
    try {
        return releases::answers().release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

PyMethodDef g_read_roads[] = {
    {"_roads", read_roads, METH_NOARGS, "Calls admitted to each native road of this module: {name: count}."},
    {"_simd_level", read_simd_level, METH_NOARGS,
     "The vector level this module's kernels run at: 'avx512', 'avx2' or 'scalar' (the machine's best under "
     "KX_SIMD)."},
    {"_releases", read_releases, METH_NOARGS,
     "The answers the package gives by numpy's and pandas' releases: {question: answer} (kx/releases.hpp)."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

Road::Road(const char *name) : name_(name) {
    road_record().push_back(this);
}

void detail::bind_road_record(PyObject *module) {
    if (PyModule_AddFunctions(module, g_read_roads) < 0) throw py::error_already_set();
}

namespace {

// A module of the package other than `module` was made already (it has its
// `_simd_level`): each module links its own core and reads KX_SIMD itself,
// so the modules in sys.modules are what the process has been told.
bool other_module_made(PyObject *module) {
    const char *name = PyModule_GetName(module);
    if (!name) throw py::error_already_set();
    const std::string_view package(name, std::strcspn(name, "."));
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(PyImport_GetModuleDict(), &pos, &key, &value)) {
        Py_ssize_t size;
        const char *text = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
        if (!text) {
            PyErr_Clear();
            continue;
        }
        const std::string_view other(text, static_cast<size_t>(size));
        if (value == module || !PyModule_Check(value) || other.size() <= package.size() ||
            other.substr(0, package.size()) != package || other[package.size()] != '.')
            continue;
        if (PyDict_GetItemWithError(PyModule_GetDict(value), "_simd_level"_id.ptr())) return true;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return false;
}

// The stack level of the line that imported the package: past the import
// system's frames and the package's own (an __init__ importing a module).
int import_caller_level() {
    int level = 1;
    py::object frame = import_kept("sys").attr("_getframe"_id)(0);
    while (!frame.is_none()) {
        py::object code = frame.attr("f_code"_id);
        const std::string file = str(code.attr("co_filename"_id));
        py::object name = py::object(frame.attr("f_globals"_id)).attr("get"_id)("__name__", "");
        const std::string module = PyUnicode_Check(name.ptr()) ? str(name) : std::string();
        const bool importing = file.starts_with("<frozen importlib");
        const bool ours = module == "kestrix_libs" || module.starts_with("kestrix_libs.");
        if (!importing && !ours) break;
        ++level;
        frame = frame.attr("f_back"_id);
    }
    return level;
}

}  // namespace

void detail::warn_unread_settings(PyObject *module) {
    const std::string &value = cpu::unknown_cap();
    const char *seed = hash::unreadable_seed();
    if ((value.empty() && !seed) || other_module_made(module)) return;
    auto warn = [&](const std::string &message) {
        if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), import_caller_level()) < 0)
            throw py::error_already_set();
    };
    auto shown = [](const char *text, size_t size) {
        return str(py::repr(steal(PyUnicode_DecodeFSDefaultAndSize(text, static_cast<Py_ssize_t>(size)))));
    };
    if (!value.empty())
        warn("KX_SIMD=" + shown(value.data(), value.size()) +
             " names no vector level: it takes 'avx512', 'avx2' or 'scalar'; the kernels run at the machine's best, '" +
             cpu::level_name() + "'");
    if (seed)
        warn("KX_HASH_SEED=" + shown(seed, std::strlen(seed)) +
             " is no decimal integer: the hash tables take a random draw, as without it");
}

bool bound_method_is(py::handle self, const char *name, py::handle function) {
    return bound_method_is(self, interned(name), function);
}

bool bound_method_is(py::handle self, py::handle name, py::handle function) {
    py::object bound = steal(PyObject_GetAttr(self.ptr(), name.ptr()));
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_SELF(bound.ptr()) == self.ptr() &&
           PyMethod_GET_FUNCTION(bound.ptr()) == function.ptr();
}

std::string type_name(py::handle o) {
    return str(py::type::handle_of(o).attr("__name__"_id));
}

}  // namespace kx
