// Small object-protocol helpers that classes built in C++ keep needing:
// the base class's __init__, attributes that may be missing, type names.
#pragma once

#include <string>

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

}  // namespace kx
