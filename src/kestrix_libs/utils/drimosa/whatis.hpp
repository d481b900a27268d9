// Helpers shared by type inference, the check class and the category lists.
#pragma once

#include <string_view>

#include "drimosa.hpp"

namespace kx::drimosa::whatis {

// The kernels that type inference leans on, as the module bound them at
// import. When a global still is the module's own function, its work can be
// done inline (same result, no per-value calls); a replaced global is called.
struct Kernels {
    PyObject *isint = nullptr;
    PyObject *isfloat = nullptr;
    PyObject *numpy_compute_missing_indicator = nullptr;
    PyObject *get_unique_values = nullptr;
};
Kernels &kernels();
void capture_kernels(py::module_ &m);
// True while module global `name` is still `original`.
bool is_original(const char *name, PyObject *original);

// UTF-8 text of a str object, or false when it has none (lone surrogates).
bool utf8_of(PyObject *s, std::string_view &out);

// isint()/isfloat() of drimosa for any value: int()/float() accept it.
// Exact str values take a native parser of the interpreter's grammar and fall
// back to the interpreter for what it can't decide (non-ASCII digits, huge
// numbers).
bool value_isint(PyObject *v);
bool value_isfloat(PyObject *v);

// pandas' isnull of one value, answered natively for the common types.
bool is_null_scalar(PyObject *v);
// Whether a marker sequence holds a null marker.
bool has_null_marker(py::handle markers);

// `x in markers` of the interpreter, with null elements matching when the
// markers hold a null (NaN is never equal to a NaN marker otherwise).
bool in_markers(PyObject *x, py::handle markers, bool null_marker);

}  // namespace kx::drimosa::whatis
