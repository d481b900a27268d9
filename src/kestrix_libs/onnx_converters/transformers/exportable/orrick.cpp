// ONNX converter of pindrel: joins the step's inputs and casts the joined
// tensor to float32 when the step is active and an input is double.
//
// The inputs are joined by casting each to one element type and a Concat on
// axis 1: skl2onnx's vectorizer join goes through float32 and loses the
// precision of double inputs.
#include "../../converter.hpp"

namespace kx::orrick {

// The module globals the functions below look up, bound at load.
void module_imports(py::module_ &m) {
    kx::imports(m,
                "import onnx",
                "from onnxconverter_common import apply_cast, apply_concat, apply_identity",
                "from skl2onnx import update_registered_converter",
                "from skl2onnx.common._container import ModelComponentContainer",
                "from skl2onnx.common._topology import Operator, Scope",
                "from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType, StringTensorType",
                "from skl2onnx.operator_converters.common import concatenate_variables",
                "from kestrix_libs.transformers.exportable import pindrel");
}

bool is_type(py::handle variable, py::handle cls) {
    return isinstance_of(variable.attr("type"_id), module_global(cls));
}

bool cast_to_float(py::handle op) {
    if (!truthy(op.attr("raw_operator"_id).attr("activate_flag"_id))) return false;
    for (py::handle inpt : op.attr("inputs"_id))
        if (is_type(inpt, "DoubleTensorType"_id)) return true;
    return false;
}

// Type class of the joined tensor when nothing is cast to float32: the first
// input's, unless numeric inputs of several types meet, which join as double.
py::object passthrough_class(py::handle op) {
    py::list inputs(op.attr("inputs"_id));
    py::object first = py::type::of(inputs[0].attr("type"_id));
    bool mixed = false;
    for (py::handle inpt : inputs) {
        if (is_type(inpt, "StringTensorType"_id)) return first;
        if (!py::type::of(inpt.attr("type"_id)).is(first)) mixed = true;
    }
    return mixed ? module_global("DoubleTensorType"_id) : first;
}

// An open input width is the fitted one, or stays open.
void shape_calculator(py::handle op) {
    py::object total = converter::input_widths(op).total;
    py::object first_dim = py::list(op.attr("inputs"_id))[0].attr("get_first_dimension"_id)();
    py::list shape;
    shape.append(first_dim);
    shape.append(truthy(total) ? total : py::none());
    py::object cls = cast_to_float(op) ? module_global("FloatTensorType"_id) : passthrough_class(op);
    py::list(op.attr("outputs"_id))[0].attr("type"_id) = cls(shape);
}

// All inputs side by side in `main_class`'s element type; the joined name.
py::object join(py::handle scope, py::handle op, py::handle container, py::handle main_class) {
    py::object proto_type = import_kept("skl2onnx.common.data_types").attr("guess_proto_type"_id)(main_class());
    py::list names;
    for (py::handle inpt : op.attr("inputs"_id)) {
        py::object name = inpt.attr("full_name"_id);
        if (!isinstance_of(inpt.attr("type"_id), main_class)) {
            py::object cast_name = scope.attr("get_unique_variable_name"_id)("cast");
            module_global("apply_cast"_id)(scope, name, cast_name, container, py::arg("to") = proto_type);
            name = cast_name;
        }
        names.append(name);
    }
    if (names.size() == 1) return names[0];
    py::object joined = scope.attr("get_unique_variable_name"_id)("concatenated");
    module_global("apply_concat"_id)(scope, names, joined, container, py::arg("axis") = 1);
    return joined;
}

void convert(py::handle scope, py::handle op, py::handle container) {
    bool cast = cast_to_float(op);
    py::object main_class = cast ? module_global("DoubleTensorType"_id) : passthrough_class(op);
    py::object joined = join(scope, op, container, main_class);
    py::object outputs = op.attr("output_full_names"_id);
    if (cast)
        module_global("apply_cast"_id)(scope, joined, outputs, container,
                                    py::arg("to") = module_global("onnx"_id).attr("TensorProto"_id).attr("FLOAT"_id));
    else
        module_global("apply_identity"_id)(scope, joined, outputs, container);
}

}  // namespace kx::orrick

KX_CONVERTER_MODULE(orrick, kx::orrick,
                    {.model = "pindrel",
                     .shape = {"orrick_shape_calculator", shape_calculator},
                     .convert = {"orrick_converter", convert},
                     .signature = Signature::annotated_no_none})
