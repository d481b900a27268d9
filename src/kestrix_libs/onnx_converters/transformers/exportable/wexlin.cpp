// ONNX converter of the column selector Wexlin: each input variable is one
// column, so the step is one Identity node per kept column.
#include "../columns.hpp"

namespace kx::wexlin_converter {

using namespace converter::column_helpers;

// The module globals the functions below look up, bound at load.
void module_imports(py::module_ &m) {
    kx::imports(m,
                "from onnxconverter_common import apply_identity",
                "from skl2onnx import get_model_alias, update_registered_converter",
                "from skl2onnx.common._container import ModelComponentContainer",
                "from skl2onnx.common._topology import Operator, Scope, Variable",
                "from kestrix_libs.transformers.exportable import Wexlin");
}

py::object prefixed(py::handle variable) {
    return add(module_global("PREFIX"_id), variable.attr("raw_name"_id));
}

// A new variable named after `inpt`, of the same type class and shape.
void declare_copy(py::handle scope, py::handle op, py::handle inpt) {
    py::object in_type = inpt.attr("type"_id);
    py::object type = py::type::of(in_type)(py::arg("shape") = in_type.attr("shape"_id));
    py::object var = scope.attr("declare_local_variable"_id)(prefixed(inpt), py::arg("type") = type);
    op.attr("outputs"_id).attr("append"_id)(var);
}

py::object parse(py::handle scope, py::handle model, py::handle inputs) {
    py::object op = local_operator(scope, model, inputs);
    py::object raw = op.attr("raw_operator"_id);
    if (truthy(raw.attr("columns"_id))) {
        py::object op_inputs = op.attr("inputs"_id);
        require_one_column_inputs("Wexlin", op);
        for (py::handle i : raw.attr("columns"_id)) declare_copy(scope, op, op_inputs[i]);
    } else {
        for (py::handle inpt : op.attr("inputs"_id)) declare_copy(scope, op, inpt);
    }
    // The kept inputs in order, one column each when kept by position.
    one_column_or_copied_widths(op, truthy(raw.attr("columns"_id)));
    return outputs_copy(op);
}

void convert(py::handle scope, py::handle op, py::handle container) {
    // Widths unknown at parse time are known now.
    if (truthy(op.attr("raw_operator"_id).attr("columns"_id))) require_one_column_inputs("Wexlin", op);
    py::dict by_name;  // a later input of the same name wins
    for (py::handle inpt : op.attr("inputs"_id)) by_name[prefixed(inpt)] = inpt;
    py::object apply_identity = module_global("apply_identity"_id);
    for (py::handle output : op.attr("outputs"_id)) {
        py::object key = output.attr("raw_name"_id);
        if (!by_name.contains(key)) continue;
        py::object inpt = by_name[key];
        apply_identity(scope, lst(inpt.attr("full_name"_id)), lst(output.attr("full_name"_id)), container);
    }
}

// Bound after the imports, before the functions are declared.
void constants(py::module_ &m) {
    m.attr("PREFIX"_id) = py::str("NUM_SELECTED_");
}

}  // namespace kx::wexlin_converter

KX_CONVERTER_MODULE(wexlin, kx::wexlin_converter,
                    {.model = "Wexlin",
                     .shape = {"wexlin_transformer_shape_calculator"},
                     .convert = {"wexlin_transformer_converter", convert},
                     .parser = {"wexlin_transformer_parser", parse}},
                    constants)
