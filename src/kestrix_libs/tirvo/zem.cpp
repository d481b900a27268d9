// Operator ZEM: the univariate feature selector of velkari.
#include "wrapper.hpp"

namespace kx::tirvo::zem {

void def_impl(py::module_ &m) {
    // Further fit keywords are accepted and not passed on.
    def_keyword_impl(m, "_ZEMImpl", "kestrix_libs.ormisk.transforms.velkari.ZEM", FitKeywords::dropped, true);
}

py::dict hyperparams(py::module_ &m) {
    return selector_hyperparams(m);
}

}  // namespace kx::tirvo::zem

KX_TIRVO_OPERATOR(zem,
                  Operator("ZEM", "kestrix_libs.ormisk.transforms.velkari", kSelectorPieces, Data::matrix_and_target,
                           "Feature selection, type 1 (using pairwise correlation between each feature and target.)"))
