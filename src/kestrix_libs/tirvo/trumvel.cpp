// Operator Trumvel: float-string columns to floats.
#include "wrapper.hpp"

namespace kx::tirvo::trumvel {

namespace {

void def_impl(py::module_ &m) {
    ClassBuilder c(m, "_TrumvelImpl");
    c.method("__init__", {"self", "**hyperparams"}, [](py::handle self, py::dict hyperparams) {
        py::object cls = wrapped_class({"transformers", "exportable", "Trumvel"});
        self.attr("_wrapped_model") = call_with_keywords(cls, hyperparams);
    });
    c.method("fit", {"self", "X", "y"_p = py::none()},
             [](py::handle self, py::handle X, py::handle y) { return forward_fit(self, X, y); });
    c.method("transform", {"self", "X"}, [](py::handle self, py::handle X) { return forward_transform(self, X); });
    c.finish();
}

void def_schemas(py::module_ &m) {
    py::dict markers =
        dict({{"anyOf", list({dict({{"description", "Reference list of missing values in the input numpy array X."},
                                    {"type", "array"},
                                    {"items", anything()}}),
                              dict({{"description", "If None, default to ``['?', '', '-', np.nan]``."},
                                    {"enum", list({py::none()})}})})},
              {"default", py::none()}});
    bind_schema(
        m, "_hyperparams_schema",
        hyperparams_schema(py::str(kConstructorArguments),
                           strings({"dtypes_list", "missing_values_reference_list", "activate_flag"}), py::list(),
                           dict({{"dtypes_list", m.attr("_hparam_dtypes_list")},
                                 {"missing_values_reference_list", markers},
                                 {"activate_flag", m.attr("_hparam_activate_flag_unmodified")}})));
    bind_schema(m, "_input_fit_schema",
                input_schema(strings({"X"}), dict({{"X", vector_or_matrix()}, {"y", anything()}})));
    bind_schema(m, "_input_transform_schema", input_schema(strings({"X"}), dict({{"X", vector_or_matrix()}})));
    bind_schema(m, "_output_transform_schema", output_vector_or_matrix());
    bind_schema(m, "_combined_schemas",
                combined_schemas(m,
                                 "Replaces columns of strings that represent floats (type ``float_str`` in "
                                 "dtypes_list) to columns of floats and replaces their missing values with np.nan.",
                                 2, "trumvel", "kestrix_libs.transformers.exportable"));
}

}  // namespace

}  // namespace kx::tirvo::trumvel

KX_MODULE(trumvel, m) {
    using namespace kx::tirvo;
    import_tirvo(m);
    import_wrapped_module(m, "kestrix_libs.transformers.exportable");
    import_pieces(m, {"_hparam_activate_flag_unmodified", "_hparam_dtypes_list"});
    trumvel::def_impl(m);
    trumvel::def_schemas(m);
    publish(m, "Trumvel", m.attr("_TrumvelImpl"));
}
