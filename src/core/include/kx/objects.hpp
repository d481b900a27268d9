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

// The one guard of the native fast paths against rebinding. A path that
// stands in for Python code (a module's own function, a class's method, a
// module it calls into) keeps the attributes it relies on as they were when
// it was set up; while each still resolves to the same object the path may
// run, otherwise it takes the Python road, so a rebinding always takes effect.
// Kept for the life of the process: create it with new at import.
struct AttrSnapshot {
    struct Entry {
        py::object owner, name, value;  // name interned
    };
    std::vector<Entry> entries;

    // Keeps owner.<name> as it is now; returns the entry's index.
    size_t keep(py::handle owner, const char *name);
    // Every entry, or entry i, still the same object.
    bool intact() const;
    bool intact(size_t i) const;
    // The object entry i kept.
    py::handle kept(size_t i) const { return entries[i].value; }

};

// The comparisons the guard makes, for a path that keeps its originals itself.
// owner.<name> (name a str) is still `original`; a failed lookup answers false.
bool still_is(py::handle owner, py::handle name, py::handle original);
// self.<name> is `function` bound to self: no instance attribute, subclass
// method or rebinding in its place.
bool bound_method_is(py::handle self, const char *name, py::handle function);

}  // namespace kx
