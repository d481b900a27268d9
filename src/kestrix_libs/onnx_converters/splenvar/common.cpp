// Helpers the kernels share: shapes, columns, attributes and failure records.
#include "splenvar.hpp"

namespace kx::splenvar {

py::object as_array(py::handle x) {
    return module_global("np"_id).attr("asarray"_id)(x);
}

void log_failure(const char *kernel, py::error_already_set &e) {
    Logger log;
    log.error(py::str("{}: kernel failed, returning a neutral result: {!r}").format(py::str(kernel), e.value()),
              e.value());
}

void log_failure(const char *kernel, const char *what) {
    Logger log;
    log.error(std::string(kernel) + ": kernel failed, returning a neutral result: " + what);
}


// The shape of x as a tuple, () when it has none.
py::tuple shape_of(py::handle x) {
    if (py::hasattr(x, "shape"_id)) return py::tuple(x.attr("shape"_id));
    return py::tuple(as_array(x).attr("shape"_id));
}

py::object nan_array(py::object shape, py::object dtype) {
    return module_global("np"_id).attr("full"_id)(shape, module_global("np"_id).attr("nan"_id), py::arg("dtype") = dtype);
}

py::ssize_t columns_of(py::handle X) {
    py::tuple s = shape_of(X);
    if (s.size() < 2) raise(PyExc_IndexError, "tuple index out of range");
    return py::cast<py::ssize_t>(s[1]);
}

// X[:, j]
py::object column(py::handle X, py::ssize_t j) {
    return X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j))];
}

void set_column(py::handle Y, py::ssize_t j, py::handle values) {
    Y[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j))] = values;
}


// list(x): the items of a tensor, as the interpreter's list() gives them.
py::list as_list(py::handle x) {
    return py::reinterpret_steal<py::list>(steal(PySequence_List(x.ptr())).release());
}

// Boolean attribute: any non-empty text is true; absent means `absent`.
bool flag_attribute(const py::dict &kw, const char *name, bool absent) {
    if (!kw.contains(name)) return absent;
    return truthy(kw[name]);
}

}  // namespace kx::splenvar
