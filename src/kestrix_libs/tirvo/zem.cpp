// Operator ZEM: the univariate feature selector of velkari.
#include "wrapper.hpp"

namespace kx::tirvo::zem {

namespace {

void def_impl(py::module_ &m) {
    ClassBuilder c(m, "_ZEMImpl");
    c.method("__init__", {"self", "**hyperparams"}, [](py::handle self, py::dict hyperparams) {
        py::object cls = wrapped_class({"ormisk", "transforms", "velkari", "ZEM"});
        self.attr("_wrapped_model") = call_with_keywords(cls, hyperparams);
    });
    // Further fit keywords are accepted and not passed on.
    c.method("fit", {"self", "X", "y"_p = py::none(), "**fit_params"},
             [](py::handle self, py::handle X, py::handle y, py::dict) { return forward_fit(self, X, y); });
    c.method("transform", {"self", "X"}, [](py::handle self, py::handle X) { return meta::transform(self, X); });
    meta::define(c);
    c.finish();
}

void def_schemas(py::module_ &m) {
    bind_schema(
        m, "_hyperparams_schema",
        hyperparams_schema(py::str(kConstructorArguments),
                           strings({"cols_ids_must_keep", "additional_col_count_to_keep", "ptype"}), py::list(),
                           dict({{"cols_ids_must_keep", m.attr("_hparam_fs_cols_ids_must_keep")},
                                 {"additional_col_count_to_keep", m.attr("_hparams_fs_additional_col_count_to_keep")},
                                 {"ptype", m.attr("_hparams_fs_ptype")}})));
    bind_schema(
        m, "_input_fit_schema",
        input_schema(
            strings({"X", "y"}),
            dict({{"X", matrix()},
                  {"y", dict({{"type", "array"}, {"items", anything()}, {"description", "Target values."}})}})));
    bind_schema(m, "_input_transform_schema", input_schema(strings({"X"}), dict({{"X", matrix()}})));
    bind_schema(m, "_output_transform_schema", output_matrix());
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
    import_tirvo(m);
    import_wrapped_module(m, "kestrix_libs.ormisk.transforms.velkari");
    import_pieces(m,
                  {"_hparam_fs_cols_ids_must_keep", "_hparams_fs_additional_col_count_to_keep", "_hparams_fs_ptype"});
    zem::def_impl(m);
    zem::def_schemas(m);
    publish(m, "ZEM", m.attr("_ZEMImpl"));
}
