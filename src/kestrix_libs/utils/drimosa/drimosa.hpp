// Internal declarations shared by the topic files of module drimosa.
#pragma once

#include "kx/core.hpp"
#include "kx/shared_classes.hpp"

namespace kx::drimosa {

// Module globals (np, pd, FC, logger, ...) are read with module_global at
// each call, as the module's own functions would read them.

// Module body (imports and constants): frame.cpp
void def_frame(py::module_ &m);
void def_VRX_raise_exception(py::module_ &m);

// Column selection and reshaping: selection.cpp
void def_numpy_select_columns(py::module_ &m);
void def_numpy_flatten_column(py::module_ &m);
void def_swenthal(py::module_ &m);
void def_numpy_remove_second_dim(py::module_ &m);
void def_transform_row(py::module_ &m);

// Column type inference: whatis.cpp
void def_numpy_whatis(py::module_ &m);
void def_numpy_isintstr(py::module_ &m);

// Category lists: categories.cpp
void def_numpy_get_categories(py::module_ &m);

// FCplus and the date-time column functions: fcplus.cpp, with the class's
// method groups in type_checks.cpp, semantic_checks.cpp, target_classes.cpp
// and numeric_exclusion.cpp (shared declarations in fcplus.hpp)
void def_numpy_is_column_monotonic_increasing(py::module_ &m);
void def_numpy_is_column_monotonic_decreasing(py::module_ &m);
void def_FCplus(py::module_ &m);
void def_numpy_is_column_datetime(py::module_ &m);
// Scalar tests and column conversions: conversions.cpp
void def_numpy_trumvel(py::module_ &m);
void def_setValueOrDefault(py::module_ &m);
void def_numpy_thornel(py::module_ &m);
void def_convert_float32(py::module_ &m);
void def_isint(py::module_ &m);
void def_isfloat(py::module_ &m);
void def_numpy_column_float2str(py::module_ &m);

// String compression: compress.cpp
void def_compress_string(py::module_ &m);
void def_compress_str_column(py::module_ &m);

// Membership masks and missing-value indicators: masks.cpp
void def_numpy_compute_missing_indicator(py::module_ &m);
void def_numpy_isin(py::module_ &m);
void def_indicator_mask(py::module_ &m);

// Value replacement: replace.cpp
void def_numpy_replace_values(py::module_ &m);

// Unique values and constant columns: unique.cpp
void def_get_unique_values(py::module_ &m);
void def_get_constant_column_indices_missingvalues(py::module_ &m);

// DatasetS: the core's (kx/shared_classes.hpp)

}  // namespace kx::drimosa
