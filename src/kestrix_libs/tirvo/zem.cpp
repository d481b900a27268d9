// Operator ZEM: the univariate feature selector of velkari.
#include "wrapper.hpp"

namespace kx::tirvo::zem {

namespace {

void def_impl(py::module_ &m) {
    // Further fit keywords are accepted and not passed on.
    def_keyword_impl(m, "_ZEMImpl", "kestrix_libs.ormisk.transforms.velkari.ZEM", FitKeywords::dropped, true);
}

void def_schemas(py::module_ &m) {
    bind_schema(m, "_hyperparams_schema", selector_hyperparams(m));
    bind_data_schemas(m, matrix, output_matrix, true);
    bind_schema(m, "_combined_schemas",
                combined_schemas(m,
                                 "Feature selection, type 1 (using pairwise correlation between each feature and "
                                 "target.)",
                                 2, "zem", "kestrix_libs.ormisk.transforms.velkari"));
}

}  // namespace

}  // namespace kx::tirvo::zem

KX_MODULE(zem, m) {
    using namespace kx::tirvo;
    define_operator(m, "ZEM", "kestrix_libs.ormisk.transforms.velkari", kSelectorPieces, zem::def_impl,
                    zem::def_schemas);
}
