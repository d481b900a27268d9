// ONNX export of the package's XGBoost classifier: the XGBoost graph writes
// label positions into intermediates, a Gather over the fitted labels turns
// them into the labels themselves.
#include "kx/core.hpp"
#include "kx/imports.hpp"

using namespace pybind11::literals;

namespace kx::xgb_converter {

namespace {

py::object fitted_classes(py::handle model) {
    return model.attr("_le_transformer").attr("classes_");
}

py::list pair(py::handle a, py::handle b) {
    py::list l;
    l.append(a);
    l.append(b);
    return l;
}

py::object parser(py::handle scope, py::handle model, py::handle inputs) {
    py::object alias = module_global("get_model_alias")(py::type::handle_of(model));
    py::object op = scope.attr("declare_local_operator")(alias, model);
    py::object fitted = op.attr("raw_operator");
    op.attr("inputs").attr("append")(inputs[py::int_(0)]);
    py::object guessed = module_global("guess_data_type")(fitted_classes(fitted));
    py::object label_type = guessed[py::int_(0)][py::int_(1)].attr("__class__");
    py::object label = scope.attr("declare_local_variable")("val_label", label_type());
    py::object proba = scope.attr("declare_local_variable")("val_prob", module_global("FloatTensorType")());
    py::object outputs = op.attr("outputs");
    outputs.attr("append")(label);
    outputs.attr("append")(proba);
    return steal(PySequence_List(outputs.ptr()));  // a new list, not the operator's
}

void shape_calculator(py::handle op) {
    py::object outputs = op.attr("outputs");
    py::object classes = fitted_classes(op.attr("raw_operator"));
    py::object n = op.attr("inputs")[py::int_(0)].attr("type").attr("shape")[py::int_(0)];
    size_t c = py::len(classes);
    py::list label_shape;
    label_shape.append(n);
    py::object label = outputs[py::int_(0)];
    py::object proba = outputs[py::int_(1)];
    label.attr("type") = label.attr("type").attr("__class__")(label_shape);
    proba.attr("type") = proba.attr("type").attr("__class__")(pair(n, py::int_(c)));
}

void convert(py::handle scope, py::handle op, py::handle container) {
    py::object model = op.attr("raw_operator");
    py::object finals = op.attr("outputs");
    size_t n_out = py::len(finals);
    py::object label_shape = finals[py::int_(0)].attr("type").attr("shape");
    py::object label_mid = scope.attr("declare_local_variable")(
        "intermediate_label", module_global("Int64TensorType")("shape"_a = label_shape));
    py::object proba_mid = py::none();
    if (n_out > 1)
        proba_mid = scope.attr("declare_local_variable")("intermediate_proba", finals[py::int_(1)].attr("type"));
    op.attr("outputs") = pair(label_mid, proba_mid);
    py::object mids;
    try {
        module_global("convert_xgboost")(scope, op, container);
        mids = op.attr("outputs");
    } catch (...) {
        // The operator gets its own outputs back on every path.
        op.attr("outputs") = finals;
        throw;
    }
    op.attr("outputs") = finals;

    py::object classes = fitted_classes(model);
    py::object name = scope.attr("get_unique_variable_name")("classes");
    py::object dtype = module_global("guess_data_type")(classes)[py::int_(0)][py::int_(1)];
    py::object elem = module_global("guess_proto_type")(dtype);
    container.attr("add_initializer")(name, elem, py::list(classes.attr("shape")),
                                      classes.attr("ravel")().attr("tolist")());
    module_global("apply_gather")(scope, pair(name, mids[py::int_(0)].attr("full_name")),
                                  finals[py::int_(0)].attr("full_name"), container);
    if (n_out > 1)
        module_global("apply_identity")(scope, mids[py::int_(1)].attr("full_name"),
                                        finals[py::int_(1)].attr("full_name"), container);
}

}  // namespace

}  // namespace kx::xgb_converter

KX_MODULE(xgboost, m) {
    using namespace kx;
    using namespace kx::xgb_converter;
    kx::imports(
        m, "from onnxconverter_common import apply_gather, apply_identity",
        "from onnxmltools.convert.xgboost.operator_converters.XGBoost import convert_xgboost",
        "from skl2onnx import get_model_alias, update_registered_converter",
        "from skl2onnx.common._container import ModelComponentContainer",
        "from skl2onnx.common._topology import Operator, Scope, Variable",
        "from skl2onnx.common.data_types import FloatTensorType, Int64TensorType, guess_data_type, guess_proto_type",
        "from kestrix_libs.estimators.xgboost import XGBClassifier as XGBClassifier_kestrix_libs");
    py::object cls = m.attr("XGBClassifier_kestrix_libs");

    Fn shape = def(m, "kestrix_libs_xgb_converter_shape_calculator", {"operator"},
                   [](py::handle op) { shape_calculator(op); });
    Fn conv = def(m, "kestrix_libs_xgb_converter", {"scope", "operator", "container"},
                  [](py::handle scope, py::handle op, py::handle container) { convert(scope, op, container); });
    Fn parse = def(
        m, "kestrix_libs_xgb_parser", {"scope", "model", "inputs", "custom_parsers"_p = py::none()},
        [](py::handle scope, py::handle model, py::handle inputs, py::handle) { return parser(scope, model, inputs); });
    py::dict options;
    options["nocl"] = pair(py::bool_(true), py::bool_(false));
    py::list zipmap = pair(py::bool_(true), py::bool_(false));
    zipmap.append("columns");
    options["zipmap"] = zipmap;
    m.attr("update_registered_converter")(cls, "KestrixLibsXGBClassifier", shape.object(), conv.object(),
                                          "parser"_a = parse.object(), "options"_a = options);
}
