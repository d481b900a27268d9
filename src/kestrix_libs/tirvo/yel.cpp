// Operator YEL: one fitted estimator per column pair.
#include "wrapper.hpp"

namespace kx::tirvo::yel {

// def_impl builds the class _YELImpl. Its __init__ packs every constructor argument into one dict,
// and fit and transform are added to the class before finish is called.
void def_impl(py::module_ &m) {
    ClassBuilder c(m, "_YELImpl");
    c.without_metadata_routing();  // an operator implementation: its methods are the operator's
    c.method(
        "__init__",
        {"self", "tans_class", "name", "datatypes1", "feat_constraints1", "datatypes2", "feat_constraints2",
         "tgraph"_p = py::none(), "apply_all"_p = true},
        [](py::handle self, py::handle tans_class, py::handle name, py::handle datatypes1, py::handle feat_constraints1,
           py::handle datatypes2, py::handle feat_constraints2, py::handle tgraph, py::handle apply_all) {
            // The keys are the wrapped class's keyword names, because this same dict is later
            // passed to it as keywords.
            py::dict hyperparams;
            hyperparams["tans_class"] = tans_class;
            hyperparams["name"] = name;
            hyperparams["datatypes1"] = datatypes1;
            hyperparams["feat_constraints1"] = feat_constraints1;
            hyperparams["datatypes2"] = datatypes2;
            hyperparams["feat_constraints2"] = feat_constraints2;
            hyperparams["tgraph"] = tgraph;
            hyperparams["apply_all"] = apply_all;
            // The dict is stored before the model is built, and the model is then built from the
            // stored attribute, so the wrapped object gets exactly the values in
            // self._hyperparams.
            self.attr("_hyperparams"_id) = hyperparams;
            py::object cls = wrapped_class("kestrix_libs.ormisk.transforms.velkari.YEL");
            self.attr("_wrapped_model"_id) = call_with_keywords(cls, self.attr("_hyperparams"_id));
        });
    def_fit(c);
    def_transform(c);
    c.finish();
}

// The hyperparameter schema. tans_class takes the module's shared property, and the four
// descriptions go to two_argument_properties in this order: datatypes and constraints of the first
// argument, then the same two for the second.
py::dict hyperparams(py::module_ &m) {
    py::dict properties;
    properties["tans_class"] = m.attr("_hparams_tans_class"_id);
    two_argument_properties(
        m, properties,
        {"List of datatypes that are valid input (first argument) to the transformer function (numeric, "
         "float, int, etc.).",
         "All constraints that must be satisfied by a column to be considered a valid input (first "
         "argument) to this transform.",
         "List of datatypes that are valid input (second argument) to the transformer function "
         "(numeric, float, int, etc.).",
         "All constraints that must be satisfied by a column to be considered a valid input (second "
         "argument) to this transform."});
    // These names are the __init__ keywords in the same order, without self.
    return hyperparams_schema(py::str(kConstructorArguments),
                              strings({"tans_class", "name", "datatypes1", "feat_constraints1", "datatypes2",
                                       "feat_constraints2", "tgraph", "apply_all"}),
                              py::list(), properties);
}

}  // namespace kx::tirvo::yel

// YEL is declared with Data::matrix as its input kind, whereas ZEM is declared with
// Data::matrix_and_target.
KX_TIRVO_OPERATOR(yel,
                  Operator("YEL", "kestrix_libs.ormisk.transforms.velkari",
                           {"_hparams_apply_all", "_hparams_datatypes", "_hparams_feat_constraints",
                            "_hparams_tans_class", "_hparams_tgraph", "_hparams_transformer_name"},
                           Data::matrix,
                           "Feature transformation for binary state-based transformations (with fit/transform), such "
                           "as group-by."))
