// Native membership tests shared by the mask, replacement and unique-value kernels.
#pragma once

#include "drimosa.hpp"

namespace kx::drimosa {

// `value in container` for every element of `values`, each element handed
// over as the interpreter object numpy's vectorize would make of it.
// The result is a boolean array of the shape of np.asanyarray(values).
py::object contains_each(py::handle container, py::handle values);

// Python's `in` test, raising on error.
bool contains(PyObject *container, PyObject *value);

// Python's `a == b` / `a != b` followed by the truth test, no identity shortcut
// (numpy's element-wise comparison of object arrays).
bool rich_truth(PyObject *a, PyObject *b, int op);

}  // namespace kx::drimosa
