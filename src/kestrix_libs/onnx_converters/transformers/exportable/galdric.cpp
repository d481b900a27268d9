// ONNX converter of Trumvel: a "Trumvel" custom node per "float_str" text
// column, a cast to float (numeric markers made NaN first) per numeric
// "float_str" column, an Identity node per other column.
#include "../columns.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace kx::galdric {

using namespace converter::column_helpers;

// The module globals the functions below look up, bound at load.
void module_imports(py::module_ &m) {
    kx::imports(m,
                "from onnxconverter_common import apply_cast, apply_identity",
                "from skl2onnx import get_model_alias, update_registered_converter",
                "from skl2onnx.common._container import ModelComponentContainer",
                "from skl2onnx.common._topology import Operator, Scope, Variable",
                "from skl2onnx.common.data_types import FloatTensorType, StringTensorType",
                "from skl2onnx.proto import onnx_proto",
                "from kestrix_libs.transformers.exportable import Trumvel");
}

bool converted(py::handle raw, py::ssize_t i) {
    return truthy(raw.attr("activate_flag"_id)) && equals(raw.attr("dtypes_list"_id)[py::int_(i)], "float_str");
}

py::object parse(py::handle scope, py::handle model, py::handle inputs) {
    py::object op = local_operator(scope, model, inputs);
    py::object raw = op.attr("raw_operator"_id);
    if (truthy(raw.attr("activate_flag"_id))) require_one_column_inputs("Trumvel", op);
    py::ssize_t i = 0;
    for (py::handle inpt : op.attr("inputs"_id)) {
        py::object in_type = inpt.attr("type"_id);
        py::object cls = converted(raw, i++) ? module_global("FloatTensorType"_id) : py::object(py::type::of(in_type));
        py::object type = cls(py::arg("shape") = in_type.attr("shape"_id));
        py::object name = add(py::str("FS_"), py::str(inpt.attr("full_name"_id)));
        op.attr("outputs"_id).attr("append"_id)(scope.attr("declare_local_variable"_id)(name, py::arg("type") = type));
    }
    // Output i is input i, one column each while the step reads a label per column.
    one_column_or_copied_widths(op, truthy(raw.attr("activate_flag"_id)));
    return outputs_copy(op);
}

// The markers a text cell can equal: the transform compares each cell with
// the markers by Python equality, and a text equals only a text. None stands
// for the transformer's defaults (NaN among them needs no text: a "nan" text
// already reads as NaN). A number such as -999 is no text marker: the text
// "-999" reads as -999.0, as in the transform.
py::list marker_texts(py::handle markers) {
    py::list out;
    if (markers.is_none()) {
        for (const char *s : {"?", "", "-"}) out.append(py::str(s));
        return out;
    }
    py::len(markers);  // a marker object without a length fails here, as before
    for (py::handle marker : markers)
        if (PyUnicode_Check(marker.ptr())) out.append(py::str(marker));
    return out;
}

// The markers a number can equal, as doubles: every marker that is no text
// and reads as a number, but NaN (which equals nothing).
std::vector<double> marker_numbers(py::handle markers) {
    std::vector<double> out;
    if (markers.is_none()) return out;
    for (py::handle marker : markers) {
        PyObject *m = marker.ptr();
        if (m == Py_None || PyUnicode_Check(m) || PyBytes_Check(m) || PyByteArray_Check(m)) continue;
        PyObject *f = PyNumber_Float(m);
        if (!f) {
            PyErr_Clear();
            continue;
        }
        double v = PyFloat_AS_DOUBLE(f);
        Py_DECREF(f);
        if (!std::isnan(v)) out.push_back(v);
    }
    return out;
}

py::object markers_initializer(py::handle scope, py::handle raw, py::handle container) {
    py::list markers = marker_texts(raw.attr("missing_values_reference_list"_id));
    py::object name = scope.attr("get_unique_variable_name"_id)("missing_values_reference_list");
    py::list shape;
    shape.append(py::len(markers));
    container.attr("add_initializer"_id)(name, module_global("onnx_proto"_id).attr("TensorProto"_id).attr("STRING"_id), shape,
                                      markers);
    return name;
}

py::object tensor_type(const char *name) {
    return module_global("onnx_proto"_id).attr("TensorProto"_id).attr(name);
}

py::object node(py::handle scope, py::handle container, const char *op_type, py::list inputs, const char *seed,
                py::dict attrs = py::dict()) {
    py::object out = scope.attr("get_unique_variable_name"_id)(seed);
    container.attr("add_node"_id)(op_type, inputs, lst(out),
                               py::arg("name") = scope.attr("get_unique_operator_name"_id)(op_type), **attrs);
    return out;
}

py::object double_constant(py::handle scope, py::handle container, double v) {
    py::object name = scope.attr("get_unique_variable_name"_id)("marker");
    container.attr("add_initializer"_id)(name, tensor_type("DOUBLE"), lst(1), lst(v));
    return name;
}

// A numeric column labelled "float_str": the transform reads each value as a
// float and makes a value equal to a numeric marker NaN (compared in double,
// whatever the column's element type), so the graph does the same before
// the cast to float.
void convert_numeric(py::handle scope, py::handle container, py::handle in_name, py::handle out_name,
                     const std::vector<double> &numbers) {
    py::object cast = module_global("apply_cast"_id);
    if (numbers.empty()) {
        cast(scope, in_name, out_name, container, py::arg("to") = tensor_type("FLOAT"));
        return;
    }
    py::object d = scope.attr("get_unique_variable_name"_id)("as_double");
    cast(scope, in_name, d, container, py::arg("to") = tensor_type("DOUBLE"));
    py::object mask;
    for (double v : numbers) {
        py::object eq = node(scope, container, "Equal", lst(d, double_constant(scope, container, v)), "is_marker");
        mask = mask ? node(scope, container, "Or", lst(mask, eq), "is_marker") : eq;
    }
    py::object nan = double_constant(scope, container, std::numeric_limits<double>::quiet_NaN());
    py::object replaced = node(scope, container, "Where", lst(mask, nan, d), "markers_as_nan");
    cast(scope, replaced, out_name, container, py::arg("to") = tensor_type("FLOAT"));
}

void convert(py::handle scope, py::handle op, py::handle container) {
    py::list inputs(op.attr("inputs"_id));
    py::list outputs(op.attr("outputs"_id));
    py::object raw = op.attr("raw_operator"_id);
    py::object identity = module_global("apply_identity"_id);
    if (!truthy(raw.attr("activate_flag"_id))) {
        for (size_t j = 0; j < inputs.size(); ++j)
            identity(scope, lst(inputs[j].attr("full_name"_id)), lst(outputs[j].attr("full_name"_id)), container);
        return;
    }
    require_one_column_inputs("Trumvel", op);
    py::object markers;
    for (size_t i = 0; i < inputs.size(); ++i) {
        py::object in_name = inputs[i].attr("full_name"_id);
        py::object out_name = outputs[i].attr("full_name"_id);
        if (!equals(raw.attr("dtypes_list"_id)[py::int_(i)], "float_str")) {
            identity(scope, lst(in_name), lst(out_name), container);
            continue;
        }
        if (!isinstance_of(inputs[i].attr("type"_id), module_global("StringTensorType"_id))) {
            convert_numeric(scope, container, in_name, out_name,
                            marker_numbers(raw.attr("missing_values_reference_list"_id)));
            continue;
        }
        if (!markers) markers = markers_initializer(scope, raw, container);
        py::list node_inputs;
        node_inputs.append(in_name);
        node_inputs.append(markers);
        container.attr("add_node"_id)("Trumvel", py::arg("inputs") = node_inputs, py::arg("outputs") = lst(out_name),
                                   py::arg("op_domain") = "ai.onnx.contrib", py::arg("op_version") = 1);
    }
}

}  // namespace kx::galdric

KX_CONVERTER_MODULE(galdric, kx::galdric,
                    {.model = "Trumvel",
                     .shape = {"galdric_shape_calculator"},
                     .convert = {"galdric_converter", convert},
                     .parser = {"galdric_parser", parse}})
