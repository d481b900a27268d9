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

bool AttrSnapshot::intact(size_t i) const {
    const Entry &e = entries[i];
    PyObject *now = PyObject_GetAttr(e.owner.ptr(), e.name.ptr());
    if (!now) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(now);  // compared by identity only; the owner holds it
    return now == e.value.ptr();
}

bool AttrSnapshot::intact() const {
    for (size_t i = 0; i < entries.size(); ++i)
        if (!intact(i)) return false;
    return true;
}

bool AttrSnapshot::own_method(py::handle self, const char *name) {
    py::object bound = steal(PyObject_GetAttrString(self.ptr(), name));
    if (!PyMethod_Check(bound.ptr()) || PyMethod_GET_SELF(bound.ptr()) != self.ptr()) return false;
    py::object meant = steal(PyObject_GetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())), name));
    return PyMethod_GET_FUNCTION(bound.ptr()) == meant.ptr();
}

std::string type_name(py::handle o) {
    return str(py::type::handle_of(o).attr("__name__"));
}

}  // namespace kx
