// ONNX converter of Trumvel: a "Trumvel" custom node per "float_str" column,
// an Identity node per other column.
#include "../../converter.hpp"

namespace kx::galdric {

using converter::local_operator;
using converter::lst;

// The module globals the functions below look up, bound at load.
constexpr std::string_view kImports[] = {"from onnxconverter_common import apply_cast, apply_identity",
                                         "from skl2onnx import get_model_alias, update_registered_converter",
                                         "from skl2onnx.common._container import ModelComponentContainer",
                                         "from skl2onnx.common._topology import Operator, Scope, Variable",
                                         "from skl2onnx.common.data_types import FloatTensorType, StringTensorType",
                                         "from skl2onnx.proto import onnx_proto",
                                         "from kestrix_libs.transformers.exportable import Trumvel"};

bool converted(py::handle raw, py::ssize_t i) {
    return truthy(raw.attr("activate_flag")) && equals(raw.attr("dtypes_list")[py::int_(i)], "float_str");
}

// A new list of the operator's outputs: py::list(list) would hand back the
// operator's own list, which the caller could then change.
py::object outputs_copy(py::handle op) {
    py::object outputs = op.attr("outputs");
    return steal(PySequence_List(outputs.ptr()));
}

py::object parse(py::handle scope, py::handle model, py::handle inputs) {
    py::object op = local_operator(scope, model, inputs);
    py::object raw = op.attr("raw_operator");
    py::ssize_t i = 0;
    for (py::handle inpt : op.attr("inputs")) {
        py::object in_type = inpt.attr("type");
        py::object cls = converted(raw, i++) ? module_global("FloatTensorType") : py::object(py::type::of(in_type));
        py::object type = cls(py::arg("shape") = in_type.attr("shape"));
        py::object name = add(py::str("FS_"), py::str(inpt.attr("full_name")));
        op.attr("outputs").attr("append")(scope.attr("declare_local_variable")(name, py::arg("type") = type));
    }
    return outputs_copy(op);
}

// The markers as texts: None stands for the transformer's default markers
// (NaN among them needs no text: a "nan" text already reads as NaN).
py::list marker_texts(py::handle markers) {
    py::list out;
    if (markers.is_none()) {
        for (const char *s : {"?", "", "-"}) out.append(py::str(s));
        return out;
    }
    py::len(markers);  // a marker object without a length fails here, as before
    for (py::handle marker : markers) out.append(py::str(marker));
    return out;
}

py::object markers_initializer(py::handle scope, py::handle raw, py::handle container) {
    py::list markers = marker_texts(raw.attr("missing_values_reference_list"));
    py::object name = scope.attr("get_unique_variable_name")("missing_values_reference_list");
    py::list shape;
    shape.append(py::len(markers));
    container.attr("add_initializer")(name, module_global("onnx_proto").attr("TensorProto").attr("STRING"), shape,
                                      markers);
    return name;
}

void convert(py::handle scope, py::handle op, py::handle container) {
    py::list inputs(op.attr("inputs"));
    py::list outputs(op.attr("outputs"));
    py::object raw = op.attr("raw_operator");
    py::object identity = module_global("apply_identity");
    if (!truthy(raw.attr("activate_flag"))) {
        for (size_t j = 0; j < inputs.size(); ++j)
            identity(scope, lst(inputs[j].attr("full_name")), lst(outputs[j].attr("full_name")), container);
        return;
    }
    py::object markers;
    for (size_t i = 0; i < inputs.size(); ++i) {
        py::object in_name = inputs[i].attr("full_name");
        py::object out_name = outputs[i].attr("full_name");
        if (!equals(raw.attr("dtypes_list")[py::int_(i)], "float_str")) {
            identity(scope, lst(in_name), lst(out_name), container);
            continue;
        }
        // A column that is already numeric needs no parsing, only the cast.
        if (!isinstance_of(inputs[i].attr("type"), module_global("StringTensorType"))) {
            module_global("apply_cast")(scope, in_name, out_name, container,
                                        py::arg("to") = module_global("onnx_proto").attr("TensorProto").attr("FLOAT"));
            continue;
        }
        if (!markers) markers = markers_initializer(scope, raw, container);
        py::list node_inputs;
        node_inputs.append(in_name);
        node_inputs.append(markers);
        container.attr("add_node")("Trumvel", py::arg("inputs") = node_inputs, py::arg("outputs") = lst(out_name),
                                   py::arg("op_domain") = "ai.onnx.contrib", py::arg("op_version") = 1);
    }
}

}  // namespace kx::galdric

KX_CONVERTER_MODULE(galdric, kx::galdric,
                    {.model = "Trumvel",
                     .shape = {"galdric_shape_calculator"},
                     .convert = {"galdric_converter", convert},
                     .parser = {"galdric_parser", parse}})
