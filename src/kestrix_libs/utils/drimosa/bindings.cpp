// Module drimosa: array kernels, column type inference and column checks.
// Names are bound in the module's public order; each topic file defines its own.
#include "drimosa.hpp"
#include "fused.hpp"

namespace kx::drimosa {

void init(py::module_ &m) {
    def_frame(m);
    def_numpy_select_columns(m);
    def_numpy_flatten_column(m);
    def_numpy_replace_values(m);
    def_swenthal(m);
    def_numpy_trumvel(m);
    def_setValueOrDefault(m);
    def_numpy_thornel(m);
    def_compress_string(m);
    def_compress_str_column(m);
    def_convert_float32(m);
    def_numpy_whatis(m);
    def_numpy_get_categories(m);
    def_numpy_remove_second_dim(m);
    def_isint(m);
    def_numpy_is_column_monotonic_increasing(m);
    def_numpy_is_column_monotonic_decreasing(m);
    def_numpy_isintstr(m);
    def_numpy_compute_missing_indicator(m);
    def_numpy_isin(m);
    def_indicator_mask(m);
    def_get_unique_values(m);
    def_isfloat(m);
    def_numpy_column_float2str(m);
    def_VRX_raise_exception(m);
    def_FCplus(m);
    def_numpy_is_column_datetime(m);
    def_DatasetS(m);
    def_get_constant_column_indices_missingvalues(m);
    def_transform_row(m);
    remember_own_functions(m);
}

}  // namespace kx::drimosa

KX_MODULE(drimosa, m) {
    kx::drimosa::init(m);
}
