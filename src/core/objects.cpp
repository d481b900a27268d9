#include "kx/objects.hpp"

namespace kx {

void super_init(py::handle cls, py::handle self) {
    builtin("super")(cls, self).attr("__init__")();
}

py::object optional_attr(py::handle o, const char *name) {
    PyObject *r = PyObject_GetAttrString(o.ptr(), name);
    if (r) return py::reinterpret_steal<py::object>(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

size_t AttrSnapshot::keep(py::handle owner, const char *name) {
    py::object key = steal(PyUnicode_InternFromString(name));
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

bool AttrSnapshot::intact(size_t i) const {
    const Entry &e = entries[i];
    return still_is(e.owner, e.name, e.value);
}

bool AttrSnapshot::intact() const {
    for (size_t i = 0; i < entries.size(); ++i)
        if (!intact(i)) return false;
    return true;
}

bool bound_method_is(py::handle self, const char *name, py::handle function) {
    py::object bound = steal(PyObject_GetAttrString(self.ptr(), name));
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_SELF(bound.ptr()) == self.ptr() &&
           PyMethod_GET_FUNCTION(bound.ptr()) == function.ptr();
}

std::string type_name(py::handle o) {
    return str(py::type::handle_of(o).attr("__name__"));
}

}  // namespace kx
