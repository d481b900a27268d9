// ONNX export of the package's XGBoost classifier: the XGBoost graph writes
// label positions into intermediates, a Gather over the fitted labels turns
// them into the labels themselves. The trees read the input as float32, as
// xgboost itself does.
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
    return model.attr("_le_transformer"_id).attr("classes_"_id);
}

// The classifier as the XGBoost converter must see it: `classes_` holding the
// positions the booster predicts, not the labels (a shallow copy without the
// label encoder; the booster is shared, not copied).
py::object positions_view(py::handle model) {
    py::object view = import_kept("copy").attr("copy"_id)(model);
    py::dict state = view.attr("__dict__"_id);
    if (state.contains("_le_transformer"_id) && PyDict_DelItem(state.ptr(), "_le_transformer"_id.ptr()) < 0)
        throw py::error_already_set();
    return view;
}

// The first input as float32: a double row read by the tree node in double
// would meet float32 thresholds in double and take other branches than
// xgboost, which reads float32.
// Null when the input is float already.
py::object float_inputs(py::handle scope, py::handle op, py::handle container) {
    py::list inputs = steal(PySequence_List(op.attr("inputs"_id).ptr()));
    py::object first = inputs[0];
    if (isinstance_of(first.attr("type"_id), module_global("FloatTensorType"_id))) return py::object();
    py::object type = module_global("FloatTensorType"_id)(first.attr("type"_id).attr("shape"_id));
    py::object cast = scope.attr("declare_local_variable"_id)("float_input", type);
    import_kept("onnxconverter_common")
        .attr("apply_cast"_id)(scope, first.attr("full_name"_id), cast.attr("full_name"_id), container,
                            "to"_a = module_global("guess_proto_type"_id)(type));
    inputs[0] = cast;
    return inputs;
}

py::object parser(py::handle scope, py::handle model, py::handle inputs) {
    return converter::classifier_outputs(scope, model, inputs, fitted_classes,
                                         [] { return module_global("FloatTensorType"_id); });
}

void shape_calculator(py::handle op) {
    py::object outputs = op.attr("outputs"_id);
    py::object classes = fitted_classes(op.attr("raw_operator"_id));
    py::object n = op.attr("inputs"_id)[py::int_(0)].attr("type"_id).attr("shape"_id)[py::int_(0)];
    size_t c = py::len(classes);
    py::list label_shape;
    label_shape.append(n);
    py::object label = outputs[py::int_(0)];
    py::object proba = outputs[py::int_(1)];
    label.attr("type"_id) = label.attr("type"_id).attr("__class__"_id)(label_shape);
    proba.attr("type"_id) = proba.attr("type"_id).attr("__class__"_id)(lst(n, py::int_(c)));
}

void convert(py::handle scope, py::handle op, py::handle container) {
    py::object model = op.attr("raw_operator"_id);
    py::object finals = op.attr("outputs"_id);
    size_t n_out = py::len(finals);
    py::object label_shape = finals[py::int_(0)].attr("type"_id).attr("shape"_id);
    py::object label_mid = scope.attr("declare_local_variable"_id)(
        "intermediate_label", module_global("Int64TensorType"_id)("shape"_a = label_shape));
    py::object proba_mid = py::none();
    if (n_out > 1)
        proba_mid = scope.attr("declare_local_variable"_id)("intermediate_proba", finals[py::int_(1)].attr("type"_id));
    py::object original_inputs = op.attr("inputs"_id);
    py::object inputs = float_inputs(scope, op, container);
    op.attr("outputs"_id) = lst(label_mid, proba_mid);
    if (inputs) op.attr("inputs"_id) = inputs;
    op.attr("raw_operator"_id) = positions_view(model);
    py::object mids;
    // The operator gets its own inputs, outputs and model back on every path.
    auto restore = [&] {
        op.attr("outputs"_id) = finals;
        if (inputs) op.attr("inputs"_id) = original_inputs;
        op.attr("raw_operator"_id) = model;
    };
    try {
        converter::write_flags_as_ints(container);
        module_global("convert_xgboost"_id)(scope, op, container);
        mids = op.attr("outputs"_id);
    } catch (...) {
        restore();
        throw;
    }
    restore();

    py::object classes = fitted_classes(model);
    py::object name = scope.attr("get_unique_variable_name"_id)("classes");
    py::object dtype = module_global("guess_data_type"_id)(classes)[py::int_(0)][py::int_(1)];
    py::object elem = module_global("guess_proto_type"_id)(dtype);
    container.attr("add_initializer"_id)(name, elem, py::list(classes.attr("shape"_id)),
                                      classes.attr("ravel"_id)().attr("tolist"_id)());
    module_global("apply_gather"_id)(scope, lst(name, mids[py::int_(0)].attr("full_name"_id)),
                                  finals[py::int_(0)].attr("full_name"_id), container);
    if (n_out > 1)
        module_global("apply_identity"_id)(scope, mids[py::int_(1)].attr("full_name"_id),
                                        finals[py::int_(1)].attr("full_name"_id), container);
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
