// Operator pindrel: float32 conversion, with the output schema attached to
// every array or frame that transform returns.
#include "kx/imports.hpp"
#include "wrapper.hpp"

namespace kx::tirvo::pindrel {

// A two-dimensional array of numbers; new on every call.
py::dict active_output_schema() {
    return dict({{"type", "array"}, {"items", dict({{"type", "array"}, {"items", dict({{"type", "number"}})}})}});
}

void def_impl(py::module_ &m) {
    ClassBuilder c(m, "_pindrelImpl");
    c.without_metadata_routing();  // an operator implementation: its methods are the operator's
    def_keyword_init(c, "kestrix_libs.transformers.exportable.pindrel", {}, true);
    def_fit(c);
    c.method("transform", {"self", "X"}, [](py::handle self, py::handle X) -> py::object {
        py::object raw = forward_transform(self, X);
        if (!isinstance_of(raw, module_global("np"_id).attr("ndarray"_id)) &&
            !isinstance_of(raw, module_global("pd"_id).attr("DataFrame"_id)))
            return raw;
        py::object data_schemas = module_global("tirvo"_id).attr("datasets"_id).attr("data_schemas"_id);
        py::object s_X = data_schemas.attr("to_schema"_id)(X);
        py::object s_result = self.attr("transform_schema"_id)(s_X);
        return data_schemas.attr("add_schema"_id)(raw, s_result, py::arg("recalc") = true);
    });
    c.method("transform_schema", {"self", "s_X"}, [](py::handle self, py::handle s_X) -> py::object {
        py::object flag = self.attr("_hyperparams"_id)[py::str("activate_flag")];
        if (truthy(flag)) return active_output_schema();
        return py::reinterpret_borrow<py::object>(s_X);
    });
    c.finish();
}

py::dict hyperparams(py::module_ &m) {
    return hyperparams_schema(py::str(kConstructorArguments), strings({"activate_flag"}), py::list(),
                              dict({{"activate_flag", m.attr("_hparam_activate_flag_unmodified"_id)}}));
}

// tirvo with its data schemas, numpy and pandas, and the wrapped module.
void imports(py::module_ &m) {
    import_tirvo(m, true);
    kx::imports(m, "import numpy as np", "import pandas as pd");
    import_wrapped_module(m, "kestrix_libs.transformers.exportable");
}

}  // namespace kx::tirvo::pindrel

KX_TIRVO_OPERATOR(pindrel,
                  Operator("pindrel", "kestrix_libs.transformers.exportable", {"_hparam_activate_flag_unmodified"},
                           Data::vector_or_matrix_to_matrix, "Transforms a numpy array to float32.")
                      .imported_by(pindrel::imports))
