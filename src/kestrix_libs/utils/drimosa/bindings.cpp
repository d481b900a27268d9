// Module drimosa: array kernels, column type inference and column checks.
// Names are bound in the module's public order; each topic file defines its own.
#include "drimosa.hpp"
#include "fused.hpp"
#include "kx/imports.hpp"

namespace kx::drimosa {

void init(py::module_ &m) {
    kx::define(m, def_frame, def_numpy_select_columns, def_numpy_flatten_column, def_numpy_replace_values, def_swenthal,
               def_numpy_trumvel, def_setValueOrDefault, def_numpy_thornel, def_compress_string,
               def_compress_str_column, def_convert_float32, def_numpy_whatis, def_numpy_get_categories,
               def_numpy_remove_second_dim, def_isint, def_numpy_is_column_monotonic_increasing,
               def_numpy_is_column_monotonic_decreasing, def_numpy_isintstr, def_numpy_compute_missing_indicator,
               def_numpy_isin, def_indicator_mask, def_get_unique_values, def_isfloat, def_numpy_column_float2str,
               def_VRX_raise_exception, def_FCplus, def_numpy_is_column_datetime, def_DatasetS,
               def_get_constant_column_indices_missingvalues, def_transform_row, remember_own_functions);
}

}  // namespace kx::drimosa

KX_MODULE(drimosa, m) {
    kx::drimosa::init(m);
}
