// A module's import list and definition steps, each written once per module.
//
//   kx::imports(m, "import numpy as np", "from sklearn.base import BaseEstimator, TransformerMixin");
//   kx::define(m, def_frame, def_numpy_isin, def_FCplus);
//
// Each import argument is the Python import statement the module body stands
// for; names are bound on m in the order written, so the module's attribute
// order follows the list.
#pragma once

#include <pybind11/pybind11.h>

#include <concepts>
#include <initializer_list>
#include <string_view>

namespace kx {

namespace py = pybind11;

// Runs each statement in order:
//   import a.b            binds a (the top-level package), as Python does
//   import a.b as c       binds the module a.b as c
//   from a.b import x, y as z
// `from` reads an attribute of the imported module (or imports the
// submodule of that name), and a name it lacks raises ImportError ("cannot
// import name ..."), as the interpreter does. A malformed statement fails the import with
// the statement in the message.
void import_statements(py::module_ &m, std::initializer_list<std::string_view> statements);

template <std::convertible_to<std::string_view>... S>
void imports(py::module_ &m, const S &...statements) {
    import_statements(m, {std::string_view(statements)...});
}

// A step that defines part of a module (functions, classes, constants).
using Step = void (*)(py::module_ &);

// Runs the steps in order.
template <std::convertible_to<Step>... S>
void define(py::module_ &m, S... steps) {
    (static_cast<Step>(steps)(m), ...);
}

}  // namespace kx
