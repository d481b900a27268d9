// Small object-protocol helpers that classes built in C++ keep needing:
// the base class's __init__, attributes that may be missing, type names.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "kx/core.hpp"

namespace kx {

// super(cls, self).__init__()
void super_init(py::handle cls, py::handle self);

// getattr(o, name) with hasattr's tolerance: a null object when the lookup
// raises AttributeError; any other error goes on.
py::object optional_attr(py::handle o, const char *name);

// self.<name> = value for each name, value pair, in order: a constructor
// storing its arguments as it received them.
inline void set_attrs(py::handle) {}
template <class Value, class... Rest>
void set_attrs(py::handle self, const char *name, const Value &value, const Rest &...rest) {
    if (PyObject_SetAttrString(self.ptr(), name, py::handle(value).ptr()) < 0) throw py::error_already_set();
    set_attrs(self, rest...);
}

// type(o).__name__, the exact class name some dispatches read.
std::string type_name(py::handle o);

// Attributes a native fast path relies on, as they were when it was set up:
// while all are still the same objects the path may run, else the Python road.
struct AttrSnapshot {
    std::vector<std::tuple<py::object, std::string, py::object>> entries;

    void keep(py::handle owner, const char *name) {
        entries.emplace_back(py::reinterpret_borrow<py::object>(owner), name, py::getattr(owner, name));
    }
    bool intact() const {
        for (const auto &[owner, name, value] : entries) {
            PyObject *now = PyObject_GetAttrString(owner.ptr(), name.c_str());
            if (!now) {
                PyErr_Clear();
                return false;
            }
            const bool same = now == value.ptr();
            Py_DECREF(now);
            if (!same) return false;
        }
        return true;
    }
};

}  // namespace kx
