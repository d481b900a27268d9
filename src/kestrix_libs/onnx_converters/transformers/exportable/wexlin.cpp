// ONNX converter of the column selector Wexlin: each input variable is one
// column, so the step is one Identity node per kept column.
#include "kx/core.hpp"
#include "kx/imports.hpp"

namespace kx::wexlin_converter {

namespace {

py::list one(py::handle item) {
    py::list out;
    out.append(item);
    return out;
}

py::object prefixed(py::handle variable) {
    return add(module_global("PREFIX"), variable.attr("raw_name"));
}

// A new variable named after `inpt`, of the same type class and shape.
void declare_copy(py::handle scope, py::handle op, py::handle inpt) {
    py::object in_type = inpt.attr("type");
    py::object type = py::type::of(in_type)(py::arg("shape") = in_type.attr("shape"));
    py::object var = scope.attr("declare_local_variable")(prefixed(inpt), py::arg("type") = type);
    op.attr("outputs").attr("append")(var);
}

py::object parse(py::handle scope, py::handle model, py::handle inputs) {
    py::object alias = module_global("get_model_alias")(py::type::of(model));
    py::object op = scope.attr("declare_local_operator")(alias, model);
    op.attr("inputs").attr("extend")(inputs);
    py::object raw = op.attr("raw_operator");
    if (truthy(raw.attr("columns"))) {
        py::object op_inputs = op.attr("inputs");
        for (py::handle i : raw.attr("columns")) declare_copy(scope, op, op_inputs[i]);
    } else {
        for (py::handle inpt : op.attr("inputs")) declare_copy(scope, op, inpt);
    }
    return py::list(op.attr("outputs"));
}

void convert(py::handle scope, py::handle op, py::handle container) {
    py::dict by_name;  // a later input of the same name wins
    for (py::handle inpt : op.attr("inputs")) by_name[prefixed(inpt)] = inpt;
    py::object apply_identity = module_global("apply_identity");
    for (py::handle output : op.attr("outputs")) {
        py::object key = output.attr("raw_name");
        if (!by_name.contains(key)) continue;
        py::object inpt = by_name[key];
        apply_identity(scope, one(inpt.attr("full_name")), one(output.attr("full_name")), container);
    }
}

}  // namespace

void init(py::module_ &m) {
    kx::imports(m, "from onnxconverter_common import apply_identity",
                "from skl2onnx import get_model_alias, update_registered_converter",
                "from skl2onnx.common._container import ModelComponentContainer",
                "from skl2onnx.common._topology import Operator, Scope, Variable",
                "from kestrix_libs.transformers.exportable import Wexlin");
    m.attr("PREFIX") = py::str("NUM_SELECTED_");

    def(m, "wexlin_transformer_shape_calculator", {"operator"_p.ann("Operator")}, [](py::handle) {}).returns("None");
    def(m, "wexlin_transformer_converter",
        {"scope"_p.ann("Scope"), "operator"_p.ann("Operator"), "container"_p.ann("ModelComponentContainer")},
        [](py::handle scope, py::handle op, py::handle container) { convert(scope, op, container); })
        .returns("None");
    def(m, "wexlin_transformer_parser",
        {"scope"_p.ann("Scope"), "model"_p.ann("Wexlin"), "inputs"_p.ann("list[Variable]"),
         "custom_parsers"_p = py::none()},
        [](py::handle scope, py::handle model, py::handle inputs, py::handle) { return parse(scope, model, inputs); })
        .returns("list[Variable]");

    py::object transformer = m.attr("Wexlin");
    m.attr("transformer") = transformer;
    py::object alias = add(py::str("Kestrix"), py::str("{}").format(transformer.attr("__name__")));
    m.attr("update_registered_converter")(transformer, alias, m.attr("wexlin_transformer_shape_calculator"),
                                          m.attr("wexlin_transformer_converter"),
                                          py::arg("parser") = m.attr("wexlin_transformer_parser"));
}

}  // namespace kx::wexlin_converter

KX_MODULE(wexlin, m) {
    kx::wexlin_converter::init(m);
}
