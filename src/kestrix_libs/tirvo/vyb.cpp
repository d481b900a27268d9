// Operator VYB: the importance-based feature selector of velkari.
#include "wrapper.hpp"

namespace kx::tirvo::vyb {

namespace {

void def_impl(py::module_ &m) {
    def_keyword_impl(m, "_VYBImpl", "kestrix_libs.ormisk.transforms.velkari.VYB", FitKeywords::refused, true);
}

void def_schemas(py::module_ &m) {
    py::dict eval_algo = dict({{"description", "A supervised model where fit() sets `feature_importances_`."},
                               {"tirvoType", "Any"},
                               {"transient", "alwaysPrint"},
                               {"default", py::none()}});
    bind_schema(m, "_hyperparams_schema", selector_hyperparams(m, eval_algo));
    bind_data_schemas(m, matrix, output_matrix, true);
    bind_schema(m, "_combined_schemas",
                combined_schemas(m, "Feature selection, type 2.", 2, "vyb", "kestrix_libs.ormisk.transforms.velkari"));
}

}  // namespace

}  // namespace kx::tirvo::vyb

KX_MODULE(vyb, m) {
    using namespace kx::tirvo;
    define_operator(m, "VYB", "kestrix_libs.ormisk.transforms.velkari", kSelectorPieces, vyb::def_impl,
                    vyb::def_schemas);
}
