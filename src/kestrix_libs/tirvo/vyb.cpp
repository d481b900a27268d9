// Operator VYB: the importance-based feature selector of velkari.
#include "wrapper.hpp"

namespace kx::tirvo::vyb {

// Narrowing is on, so after each transform the stored column names and dtypes are cut down to the
// wrapped model's `cols_to_keep_final_`. The class also gains `set_meta_data` and
// `get_transform_meta_output`.
void def_impl(py::module_ &m) {
    def_keyword_impl(m, "_VYBImpl", "kestrix_libs.ormisk.transforms.velkari.VYB", FitKeywords::refused, true);
}

// Because `eval_algo` is given, `selector_hyperparams` appends it as a fourth required name after
// the three selector pieces.
py::dict hyperparams(py::module_ &m) {
    py::dict eval_algo = dict({{"description", "A supervised model where fit() sets `feature_importances_`."},
                               {"tirvoType", "Any"},
                               {"transient", "alwaysPrint"},
                               {"default", py::none()}});
    return selector_hyperparams(m, eval_algo);
}

}  // namespace kx::tirvo::vyb

// `Data::matrix_and_target`: fit requires both X and y, with y as an array.
KX_TIRVO_OPERATOR(vyb, Operator("VYB", "kestrix_libs.ormisk.transforms.velkari", kSelectorPieces,
                                Data::matrix_and_target, "Feature selection, type 2."))
