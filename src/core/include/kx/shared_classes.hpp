// Pieces that two modules each expose as their own class: one implementation
// here, a class per module (each module links its own copy of the core).
#pragma once

#include "kx/core.hpp"

namespace kx {

// The dtype names the Vortane classes list: integer kinds, then float kinds.
py::list numeric_dtype_names();
py::list int_dtype_names();
py::list float_dtype_names();

// The Vortane methods both classes share, first in the class: the three
// lists as static methods, and get_basic_types(cat) over them.
void def_dtype_lists(ClassBuilder &c);

// DatasetS on m: a holder of one frame that appends derived columns. Its
// GetTargetType reads the module global FC at each call.
void def_DatasetS(py::module_ &m);

}  // namespace kx
