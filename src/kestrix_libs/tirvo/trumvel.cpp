// Operator Trumvel: float-string columns to floats.
#include "wrapper.hpp"

namespace kx::tirvo::trumvel {

// The shared defaults: fit takes X and an optional y with no further keywords, and transform
// forwards to the wrapped model without narrowing.
void def_impl(py::module_ &m) {
    def_keyword_impl(m, "_TrumvelImpl", "kestrix_libs.transformers.exportable.Trumvel");
}

// `markers` accepts either an array of any items or None, with None as its default. The None
// branch only describes the wrapped class's fallback list. `dtypes_list` and `activate_flag` are
// pieces imported from `_zundral`.
py::dict hyperparams(py::module_ &m) {
    py::dict markers =
        dict({{"anyOf", list({dict({{"description", "Reference list of missing values in the input numpy array X."},
                                    {"type", "array"},
                                    {"items", anything()}}),
                              dict({{"description", "If None, default to ``['?', '', '-', np.nan]``."},
                                    {"enum", list({py::none()})}})})},
              {"default", py::none()}});
    return hyperparams_schema(py::str(kConstructorArguments),
                              strings({"dtypes_list", "missing_values_reference_list", "activate_flag"}), py::list(),
                              dict({{"dtypes_list", m.attr("_hparam_dtypes_list"_id)},
                                    {"missing_values_reference_list", markers},
                                    {"activate_flag", m.attr("_hparam_activate_flag_unmodified"_id)}}));
}

}  // namespace kx::tirvo::trumvel

// `Data::vector_or_matrix`: X may be one- or two-dimensional, and the output schema takes the same
// either form.
KX_TIRVO_OPERATOR(trumvel,
                  Operator("Trumvel", "kestrix_libs.transformers.exportable",
                           {"_hparam_activate_flag_unmodified", "_hparam_dtypes_list"}, Data::vector_or_matrix,
                           "Replaces columns of strings that represent floats (type ``float_str`` in dtypes_list) to "
                           "columns of floats and replaces their missing values with np.nan."))
