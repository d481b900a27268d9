// Operator QIR: a two-argument function applied to column pairs. fit hands
// its further keywords (column names, dtypes, lineage) on to the applier.
#include "wrapper.hpp"

namespace kx::tirvo::qir {

// `FitKeywords::forwarded` gives fit a `**fit_params` that is passed on to the wrapped fit
// together with X and y. Narrowing is off, so transform only forwards.
void def_impl(py::module_ &m) {
    def_keyword_impl(m, "_QIRImpl", "kestrix_libs.ormisk.transforms.velkari.QIR", FitKeywords::forwarded);
}

// The `_hparams_*` and `_hparam_*` attributes are the pieces that `define_operator` imports from
// `_zundral` before it calls this function. Each piece must therefore appear in this operator's
// piece list, or the attribute lookup fails.
py::dict hyperparams(py::module_ &m) {
    py::dict properties;
    properties["fun"] = m.attr("_hparams_fun_pointer"_id)(py::arg("description") = "The function pointer.");
    // The texts go in `ArgumentTexts` field order: datatypes1, constraints1, datatypes2,
    // constraints2. Each piece call receives its own description.
    two_argument_properties(
        m, properties,
        {"List of datatypes that are valid input to the first argument of the transformer function "
         "(`numeric`, `float`, `int`, `integer`).",
         "All constraints that must be satisfied by a column to be considered a valid first argument to "
         "this transform.",
         "List of datatypes that are valid input to the second argument of the transformer function "
         "(numeric, float, int, etc.).",
         "All constraints that must be satisfied by a column to be considered a valid second argument to "
         "this transform."});
    properties["col_names"] = m.attr("_hparams_col_names"_id);
    properties["col_dtypes"] = m.attr("_hparam_col_dtypes"_id);
    properties["col_as_json_objects"] = m.attr("_hparams_col_as_json_objects"_id);
    // The eleven required names match the eleven properties filled above one for one. A name added
    // to only one of the two lists makes them disagree.
    return hyperparams_schema(
        py::str(kConstructorArguments),
        strings({"fun", "name", "datatypes1", "feat_constraints1", "datatypes2", "feat_constraints2", "tgraph",
                 "apply_all", "col_names", "col_dtypes", "col_as_json_objects"}),
        py::list(), properties);
}

}  // namespace kx::tirvo::qir

// `Data::matrix`: X must be a matrix in both fit and transform, y is unconstrained and not
// required, and the output is a matrix.
KX_TIRVO_OPERATOR(qir, Operator("QIR", "kestrix_libs.ormisk.transforms.velkari",
                                {"_hparam_col_dtypes", "_hparams_apply_all", "_hparams_col_as_json_objects",
                                 "_hparams_col_names", "_hparams_datatypes", "_hparams_feat_constraints",
                                 "_hparams_fun_pointer", "_hparams_tgraph", "_hparams_transformer_name"},
                                Data::matrix,
                                "Feature transformation for binary stateless functions, such as sum or product."))
