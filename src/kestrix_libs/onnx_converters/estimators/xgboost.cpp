// ONNX export of the package's XGBoost classifier: the XGBoost graph writes
// label positions into intermediates, a Gather over the fitted labels turns
// them into the labels themselves.
#include "../converter.hpp"

using namespace pybind11::literals;

namespace kx::xgb_converter {

using converter::lst;

// The module globals the functions below look up, bound at load.
void module_imports(py::module_ &m) {
    kx::imports(m,
                "from onnxconverter_common import apply_gather, apply_identity",
                "from onnxmltools.convert.xgboost.operator_converters.XGBoost import convert_xgboost",
                "from skl2onnx import get_model_alias, update_registered_converter",
                "from skl2onnx.common._container import ModelComponentContainer",
                "from skl2onnx.common._topology import Operator, Scope, Variable",
                "from skl2onnx.common.data_types import FloatTensorType, Int64TensorType, guess_data_type, "
                "guess_proto_type",
                "from kestrix_libs.estimators.xgboost import XGBClassifier as XGBClassifier_kestrix_libs");
}

py::object fitted_classes(py::handle model) {
    return model.attr("_le_transformer").attr("classes_");
}

py::object parser(py::handle scope, py::handle model, py::handle inputs) {
    return converter::classifier_outputs(scope, model, inputs, fitted_classes,
                                         [] { return module_global("FloatTensorType"); });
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
    proba.attr("type") = proba.attr("type").attr("__class__")(lst(n, py::int_(c)));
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
    op.attr("outputs") = lst(label_mid, proba_mid);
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
    module_global("apply_gather")(scope, lst(name, mids[py::int_(0)].attr("full_name")),
                                  finals[py::int_(0)].attr("full_name"), container);
    if (n_out > 1)
        module_global("apply_identity")(scope, mids[py::int_(1)].attr("full_name"),
                                        finals[py::int_(1)].attr("full_name"), container);
}

}  // namespace kx::xgb_converter

KX_CONVERTER_MODULE(xgboost, kx::xgb_converter,
                    {.model = "XGBClassifier_kestrix_libs",
                     .alias = "KestrixLibsXGBClassifier",
                     .shape = {"kestrix_libs_xgb_converter_shape_calculator", shape_calculator},
                     .convert = {"kestrix_libs_xgb_converter", convert},
                     .parser = {"kestrix_libs_xgb_parser", parser},
                     .signature = Signature::bare,
                     .options = py::dict("nocl"_a = lst(true, false), "zipmap"_a = lst(true, false, "columns"))})
