// Operator QIR: a two-argument function applied to column pairs. fit hands
// its further keywords (column names, dtypes, lineage) on to the applier.
#include "wrapper.hpp"

namespace kx::tirvo::qir {

namespace {

void def_impl(py::module_ &m) {
    ClassBuilder c(m, "_QIRImpl");
    c.method("__init__", {"self", "**hyperparams"}, [](py::handle self, py::dict hyperparams) {
        py::object cls = wrapped_class({"ormisk", "transforms", "velkari", "QIR"});
        self.attr("_wrapped_model") = call_with_keywords(cls, hyperparams);
    });
    c.method("fit", {"self", "X", "y"_p = py::none(), "**fit_params"},
             [](py::handle self, py::handle X, py::handle y, py::dict fit_params) {
                 py::object fit = self.attr("_wrapped_model").attr("fit");
                 steal(PyObject_Call(fit.ptr(), py::make_tuple(X, y).ptr(), fit_params.ptr()));
                 return py::reinterpret_borrow<py::object>(self);
             });
    c.method("transform", {"self", "X"}, [](py::handle self, py::handle X) { return forward_transform(self, X); });
    c.finish();
}

void def_schemas(py::module_ &m) {
    py::object datatypes = m.attr("_hparams_datatypes"), constraints = m.attr("_hparams_feat_constraints");
    py::dict properties;
    properties["fun"] = m.attr("_hparams_fun_pointer")(py::arg("description") = "The function pointer.");
    properties["name"] = m.attr("_hparams_transformer_name");
    properties["datatypes1"] = datatypes(py::arg("description") =
                                             "List of datatypes that are valid input to the first argument of the "
                                             "transformer function (`numeric`, `float`, `int`, `integer`).");
    properties["feat_constraints1"] =
        constraints(py::arg("description") =
                        "All constraints that must be satisfied by a column to be considered a "
                        "valid first argument to this transform.");
    properties["datatypes2"] = datatypes(py::arg("description") =
                                             "List of datatypes that are valid input to the second argument of the "
                                             "transformer function (numeric, float, int, etc.).");
    properties["feat_constraints2"] =
        constraints(py::arg("description") =
                        "All constraints that must be satisfied by a column to be considered a "
                        "valid second argument to this transform.");
    properties["tgraph"] = m.attr("_hparams_tgraph");
    properties["apply_all"] = m.attr("_hparams_apply_all");
    properties["col_names"] = m.attr("_hparams_col_names");
    properties["col_dtypes"] = m.attr("_hparam_col_dtypes");
    properties["col_as_json_objects"] = m.attr("_hparams_col_as_json_objects");
    bind_schema(
        m, "_hyperparams_schema",
        hyperparams_schema(py::str(kConstructorArguments),
                           strings({"fun", "name", "datatypes1", "feat_constraints1", "datatypes2", "feat_constraints2",
                                    "tgraph", "apply_all", "col_names", "col_dtypes", "col_as_json_objects"}),
                           py::list(), properties));
    bind_schema(m, "_input_fit_schema", input_schema(strings({"X"}), dict({{"X", matrix()}, {"y", anything()}})));
    bind_schema(m, "_input_transform_schema", input_schema(strings({"X"}), dict({{"X", matrix()}})));
    bind_schema(m, "_output_transform_schema", output_matrix());
    bind_schema(m, "_combined_schemas",
                combined_schemas(m, "Feature transformation for binary stateless functions, such as sum or product.", 2,
                                 "qir", "kestrix_libs.ormisk.transforms.velkari"));
}

}  // namespace

}  // namespace kx::tirvo::qir

KX_MODULE(qir, m) {
    using namespace kx::tirvo;
    import_tirvo(m);
    import_wrapped_module(m, "kestrix_libs.ormisk.transforms.velkari");
    import_pieces(m, {"_hparam_col_dtypes", "_hparams_apply_all", "_hparams_col_as_json_objects", "_hparams_col_names",
                      "_hparams_datatypes", "_hparams_feat_constraints", "_hparams_fun_pointer", "_hparams_tgraph",
                      "_hparams_transformer_name"});
    qir::def_impl(m);
    qir::def_schemas(m);
    publish(m, "QIR", m.attr("_QIRImpl"));
}
