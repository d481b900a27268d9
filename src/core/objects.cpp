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

std::string type_name(py::handle o) {
    return str(py::type::handle_of(o).attr("__name__"));
}

}  // namespace kx
