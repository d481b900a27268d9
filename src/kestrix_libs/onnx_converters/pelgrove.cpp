// ONNX converter registrations of outside estimators: LightGBM regressor and
// classifier, XGBoost regressor, and scikit-learn's gradient-boosting
// classifier through a tree-ensemble node of its own. The onnxmltools
// converters write float32 outputs; with a double input they write into
// float intermediates, cast to the declared double outputs.
#include "converter.hpp"
#include "kx/imports.hpp"

#include <functional>

using namespace pybind11::literals;

namespace kx::pelgrove {

using converter::lst;

namespace {

// Appended to the NotImplementedError messages raised by base_values and
// convert_gradient_boosting.
const char *const kIssues = "https://github.com/onnx/sklearn-onnx/issues";

// A split of 0 or below (other than -1, "no split") never advances the
// splitting loop of the LightGBM converter.
bool split_would_hang(py::handle split) {
    // Values that are not real numbers (None, strings) are not judged here and pass on unchanged;
    // only numeric splits are checked.
    if (!isinstance_of(split, module_global("numbers"_id).attr("Real"_id))) return false;
    if (compare(split, py::int_(-1), Py_EQ)) return false;
    // Python comparison, so ints and floats are treated alike: 0 and -3 give true, -1 and 0.5 give
    // false.
    return compare(split, py::int_(0), Py_LE);
}

// Runs `inner` on a double operator (a double output, or with float_rows a
// non-float first input) through float: the tree nodes write float32, so
// each output is written into a fresh intermediate, a float one for a double
// output, then cast (or copied) to the declared output; with float_rows the
// first input is cast to float first (xgboost reads float32 rows). The
// operator gets its own inputs and outputs back on every path. A float
// operator goes straight through. Inputs of another width than the model was
// fitted on are refused first.
void convert_through_float(py::handle scope, py::handle op, py::handle container, bool float_rows,
                           const std::function<void()> &inner) {
    // skl2onnx's shape calculators take any width: a declared one other than
    // the fitted one is refused here, before the graph fails in the runtime.
    converter::check_input_width(op);
    // The first input needs a cast only when float_rows is set and its declared type is not
    // already FloatTensorType; the outputs need float intermediates when any one of them guesses
    // to float64.
    py::object float_type = module_global("FloatTensorType"_id);
    py::object tensor = module_global("onnx_proto"_id).attr("TensorProto"_id);
    py::object double_np = module_global("np"_id).attr("float64"_id);
    py::object original_inputs = op.attr("inputs"_id), original_outputs = op.attr("outputs"_id);
    py::object first = original_inputs[py::int_(0)];
    const bool cast_rows = float_rows && !isinstance_of(first.attr("type"_id), float_type);
    bool double_out = false;
    for (py::handle out : original_outputs)
        double_out = double_out || module_global("guess_numpy_type"_id)(out.attr("type"_id)).is(double_np);
    // Neither case: inner runs on the operator as declared, with no intermediates, casts or
    // Identity nodes.
    if (!cast_rows && !double_out) return inner();

    if (cast_rows) {
        // A new list is built so that the original inputs sequence stays intact and can be put
        // back by restore.
        py::list inputs = steal(PySequence_List(original_inputs.ptr()));
        // The float variable keeps the first input's shape; only its element type changes.
        py::object cast =
            scope.attr("declare_local_variable"_id)("float_input", float_type(first.attr("type"_id).attr("shape"_id)));
        module_global("apply_cast"_id)(scope, first.attr("full_name"_id), cast.attr("full_name"_id), container,
                        "to"_a = tensor.attr("FLOAT"_id));
        // Only the first input is swapped for its float copy; any further inputs are passed as
        // they were.
        inputs[0] = cast;
        op.attr("inputs"_id) = inputs;
    }
    py::list mids;
    // One intermediate per output, in output order, so that mids[i] pairs with the i-th original
    // output below: a float tensor of the same shape for a float64 output, otherwise a fresh
    // tensor of the declared class and shape.
    for (py::handle out : original_outputs) {
        py::object type = out.attr("type"_id);
        bool dbl = module_global("guess_numpy_type"_id)(type).is(double_np);
        py::object mid_type = dbl ? float_type(type.attr("shape"_id)) : type.attr("__class__"_id)(type.attr("shape"_id));
        mids.append(scope.attr("declare_local_variable"_id)(dbl ? "float_output" : "output", mid_type));
    }
    op.attr("outputs"_id) = mids;
    // Puts the declared inputs and outputs back on the operator; it runs on both the success path
    // and the failure path, so the operator never keeps pointing at intermediates.
    auto restore = [&] {
        if (cast_rows) op.attr("inputs"_id) = original_inputs;
        op.attr("outputs"_id) = original_outputs;
    };
    try {
        inner();
    } catch (...) {
        // Restored before rethrowing, so an error inside inner leaves the operator as it came in.
        restore();
        throw;
    }
    restore();
    // i walks mids in step with original_outputs: a float64 output gets a Cast to DOUBLE from its
    // float intermediate, any other output a plain Identity copy.
    size_t i = 0;
    for (py::handle out : original_outputs) {
        py::object mid = mids[i++].attr("full_name"_id);
        if (module_global("guess_numpy_type"_id)(out.attr("type"_id)).is(double_np))
            module_global("apply_cast"_id)(scope, mid, out.attr("full_name"_id), container, "to"_a = tensor.attr("DOUBLE"_id));
        else
            container.attr("add_node"_id)("Identity", mid, out.attr("full_name"_id),
                                       "name"_a = scope.attr("get_unique_operator_name"_id)("Identity"));
    }
}

// The split option is stored on the operator, None included, before convert_lightgbm is called;
// validation happens only when a split was given.
void convert_lightgbm_regressor(py::handle scope, py::handle op, py::handle container) {
    py::object options = scope.attr("get_options"_id)(op.attr("raw_operator"_id));
    py::object split = options.attr("get"_id)("split", py::none());
    op.attr("split"_id) = split;
    if (!split.is_none()) {
        py::object oml = module_global("oml_version"_id);
        py::object version = module_global("pv"_id).attr("Version"_id);
        // An older onnxmltools only warns, for example 1.9.1 against 1.9.2; the conversion still
        // goes on and the split is still checked below.
        if (compare(version(oml), version("1.9.2"), Py_LT)) {
            py::str msg("Option split was released in version 1.9.2 but " + str(oml) +
                        " is installed. It will be ignored.");
            module_global("warnings"_id).attr("warn"_id)(msg, "stacklevel"_a = 0);
        }
        // For example split=0 or split=-2 raises here, while -1, 5 or a non-numeric value passes
        // through to convert_lightgbm.
        if (split_would_hang(split))
            raise_value_error("Option split must be -1 or a positive number of trees, not " + plain_repr(split) + ".");
    }
    module_global("convert_lightgbm"_id)(scope, op, container);
}

// A converter function (scope, operator, container) whose conversion `inner`
// runs through float (see convert_through_float).
Fn def_through_float(py::module_ &m, const char *name, bool float_rows,
                     void (*inner)(py::handle scope, py::handle op, py::handle container)) {
    // Registers a Python function with annotated scope, operator and container parameters;
    // float_rows and inner are captured by value, and the inner lambda's reference capture is
    // enough because convert_through_float calls it before returning.
    return def(m, name,
               {"scope"_p.ann(m.attr("Scope"_id)), "operator"_p.ann(m.attr("Operator"_id)),
                "container"_p.ann(m.attr("ModelComponentContainer"_id))},
               [float_rows, inner](py::handle scope, py::handle op, py::handle container) {
                   convert_through_float(scope, op, container, float_rows, [&] { inner(scope, op, container); });
               });
}

// Only a float64 input keeps double thresholds and weights; every other input type, float32,
// integer or boolean, works in float32.
py::object working_dtype(py::handle input_type) {
    py::object np = module_global("np"_id);
    py::object guessed = module_global("guess_numpy_type"_id)(input_type);
    return guessed.is(np.attr("float64"_id)) ? np.attr("float64"_id) : np.attr("float32"_id);
}

// Returns attribute a when the object has it, otherwise b, or None when neither exists; used for
// n_estimators_ against n_estimators and for the two names of the initial-prediction method.
py::object first_attr(py::handle obj, const char *a, const char *b) {
    if (py::hasattr(obj, a)) return obj.attr(a);
    return py::getattr(obj, b, py::none());
}

// Builds an exception of the given type and sets the caught error as its __context__ (inc_ref
// because PyException_SetContext steals a reference), so the traceback shows the original failure
// as happening during its handling.
[[noreturn]] void raise_with_context(py::handle type, const char *msg, py::error_already_set &cause) {
    py::object exc = py::reinterpret_borrow<py::object>(type)(msg);
    // Set as the implicit context, the way a raise inside an except block does.
    PyException_SetContext(exc.ptr(), cause.value().inc_ref().ptr());
    PyErr_SetObject(type.ptr(), exc.ptr());
    throw py::error_already_set();
}

// Base values for the ensemble node, chosen by the model's init: the string "zero", None, or
// anything else, which is refused.
py::list base_values(py::handle model) {
    py::object init = model.attr("init"_id);
    py::list out;
    // PyUnicode_Check comes first so that a non-string init, such as an estimator, is never
    // compared with "zero".
    if (PyUnicode_Check(init.ptr()) && equals(init, "zero")) {
        // One base value per tree of a stage (one per class past two classes),
        // as the ensemble node takes them.
        const long k = py::object(model.attr("estimators_"_id).attr("shape"_id))[py::int_(1)].cast<long>();
        // For example a binary model has estimators_ of shape (stages, 1), giving [0.0]; a
        // three-class model gives [0.0, 0.0, 0.0].
        for (long i = 0; i < k; ++i) out.append(py::float_(0.0));
        return out;
    }
    if (init.is_none()) {
        // The feature count is read from the first tree, preferring n_features_in_ over
        // n_features_.
        py::object first = model.attr("estimators_"_id)[py::make_tuple(0, 0)];
        py::object width = py::hasattr(first, "n_features_in_"_id) ? first.attr("n_features_in_"_id)
                                                                : py::getattr(first, "n_features_"_id, py::none());
        py::object zero = module_global("np"_id).attr("zeros"_id)(py::make_tuple(1, width), "dtype"_a = module_global("np"_id).attr("float64"_id));
        py::object fn = first_attr(model, "_raw_predict_init", "_init_decision_function");
        py::object values;
        try {
            // The model's own initial raw prediction for a single all-zero row, flattened: one
            // value for two classes, one per class otherwise.
            values = fn(zero).attr("ravel"_id)();
        } catch (py::error_already_set &e) {
            // Any error from that call is re-raised as RuntimeError, chained to the original
            // error.
            raise_with_context(PyExc_RuntimeError, "scikit-learn < 0.19 is not supported.", e);
        }
        for (py::handle v : values) out.append(py::float_(py::reinterpret_borrow<py::object>(v)));
        return out;
    }
    raise(PyExc_NotImplementedError,
          std::string("Setting init to an estimator is not supported, you may raise an issue at ") + kIssues + ".");
}

// Labels become classlabels_int64s when every class is a real number or a bool, each passed
// through int (2.0 becomes 2); an empty class list also lands here, as an empty int list.
void set_class_labels(py::dict attrs, py::handle classes) {
    py::object numbers = module_global("numbers"_id);
    py::tuple numeric =
        py::make_tuple(numbers.attr("Real"_id), builtin("bool"), module_global("np"_id).attr("bool_"_id));
    bool all_numeric = true;
    for (py::handle c : classes)
        if (!isinstance_of(c, numeric)) {
            all_numeric = false;
            break;
        }
    if (all_numeric) {
        py::list labels;
        for (py::handle c : classes) labels.append(py::int_(py::reinterpret_borrow<py::object>(c)));
        attrs["classlabels_int64s"] = labels;
        return;
    }
    bool all_text = true;
    for (py::handle c : classes)
        if (!PyUnicode_Check(c.ptr())) {
            all_text = false;
            break;
        }
    // A mix such as [1, "a"] fails both tests and raises.
    if (!all_text) raise_value_error("Labels must be all integer or all strings.");
    py::list labels;
    for (py::handle c : classes) labels.append(py::str(c));
    attrs["classlabels_strings"] = labels;
}

// Adds every tree of every stage to the attribute pairs, scaled by learning_rate; the stage count
// is n_estimators_ when present, otherwise n_estimators.
void add_trees(py::dict attrs, py::handle model, py::handle dtype) {
    py::object add = module_global("add_tree_to_attribute_pairs"_id);
    py::object lr = model.attr("learning_rate"_id);
    py::object n_classes = model.attr("n_classes_"_id);
    py::object stages = first_attr(model, "n_estimators_", "n_estimators");
    py::object estimators = model.attr("estimators_"_id);
    py::object range = builtin("range");
    bool two = compare(n_classes, py::int_(2), Py_EQ);
    for (py::handle s : range(stages)) {
        py::object stage = estimators[s];
        // With two classes each stage holds one tree, added with tree id s and class id 0.
        if (two) {
            add(attrs, true, stage[py::int_(0)].attr("tree_"_id), s, lr, 0, false, true, "dtype"_a = dtype);
            continue;
        }
        for (py::handle k : range(n_classes)) {
            // Otherwise tree id is s * n_classes + k; for example three classes, stage 2, class 1
            // gives tree id 7.
            py::object id = py::reinterpret_borrow<py::object>(s) * n_classes + py::reinterpret_borrow<py::object>(k);
            add(attrs, true, stage[k].attr("tree_"_id), id, lr, k, false, true, "dtype"_a = dtype);
        }
    }
}

void convert_gradient_boosting(py::handle scope, py::handle op, py::handle container, py::handle op_type,
                               py::handle op_domain, py::handle op_version) {
    converter::check_input_width(op);
    py::object input_type = op.attr("inputs"_id)[py::int_(0)].attr("type"_id);
    py::object dtype = working_dtype(input_type);
    py::object model = op.attr("raw_operator"_id);
    py::object loss = model.attr("loss"_id);
    // Any other loss is refused before a single attribute is built.
    if (!contains(py::make_tuple("deviance", "log_loss", "exponential"), loss))
        raise(PyExc_NotImplementedError,
              "Loss '" + str(loss) + "' is not supported yet. You may raise an issue at " + kIssues + ".");

    py::dict attrs = module_global("get_default_tree_classifier_attribute_pairs"_id)();
    attrs["name"] = scope.attr("get_unique_operator_name"_id)(op_type);
    // LOGISTIC for two classes, SOFTMAX for more.
    const char *transform = compare(model.attr("n_classes_"_id), py::int_(2), Py_EQ) ? "LOGISTIC" : "SOFTMAX";
    py::dict defaults;
    defaults["raw_scores"] = false;
    py::object options = container.attr("get_options"_id)(model, defaults);
    py::list base = base_values(model);
    bool exponential = equals(loss, "exponential");
    // No post-transform when raw scores are asked for, or for the exponential loss, whose
    // probabilities are computed below from the raw output instead.
    if (!truthy(options[py::str("raw_scores")]) && !exponential) attrs["post_transform"] = transform;
    attrs["base_values"] = base;
    set_class_labels(attrs, model.attr("classes_"_id));
    add_trees(attrs, model, dtype);
    // These attributes are turned into arrays of the working dtype when present; base_values is
    // always among them, since it was set above.
    for (const char *key : {"nodes_values", "class_weights", "target_weights", "nodes_hitrates", "base_values"})
        if (attrs.contains(key)) attrs[key] = module_global("np"_id).attr("array"_id)(attrs[key], "dtype"_a = dtype);

    py::object input = op.attr("input_full_names"_id);
    py::object tensor = module_global("onnx_proto"_id).attr("TensorProto"_id);
    // A boolean input is cast to float before it reaches the ensemble node.
    if (isinstance_of(input_type, module_global("BooleanTensorType"_id))) {
        py::object cast = scope.attr("get_unique_variable_name"_id)("cast_input");
        module_global("apply_cast"_id)(scope, input, cast, container, "to"_a = tensor.attr("FLOAT"_id));
        input = cast;
    }
    py::object outputs = op.attr("outputs"_id);
    py::object proba = scope.attr("get_unique_variable_name"_id)("proba_output");
    py::dict kw;
    kw["op_domain"] = op_domain;
    kw["op_version"] = op_version;
    // skl2onnx before 1.20 writes the missing-value flags as bools, which protobuf 7 refuses.
    for (auto item : attrs) kw[item.first] = converter::bools_as_ints(item.second);
    // The node writes the labels straight to the first declared output, but its scores go into a
    // local proba_output so that the exponential step and the final Cast or Identity can follow.
    container.attr("add_node"_id)(op_type, input, lst(outputs[py::int_(0)].attr("full_name"_id), proba), **kw);

    if (exponential) {
        py::object scale = scope.attr("get_unique_variable_name"_id)("scale2");
        py::object scaled = scope.attr("get_unique_variable_name"_id)("scaled_logits");
        // A scalar float 2.0 (empty shape) broadcasts over the scores; for example a raw score of
        // 0.5 becomes 1.0, and its sigmoid is about 0.731.
        container.attr("add_initializer"_id)(scale, tensor.attr("FLOAT"_id), py::list(), lst(py::float_(2.0)));
        container.attr("add_node"_id)("Mul", lst(proba, scale), scaled,
                                   "name"_a = scope.attr("get_unique_operator_name"_id)("Mul_Exp2"));
        proba = scope.attr("get_unique_variable_name"_id)("routput");
        container.attr("add_node"_id)("Sigmoid", scaled, proba,
                                   "name"_a = scope.attr("get_unique_operator_name"_id)("Sigmoid_Exp2"));
    }
    // Second declared output: Cast when it is float64, Identity otherwise.
    py::object proba_out = outputs[py::int_(1)];
    // The ensemble yields float probabilities: a double declaration needs a Cast.
    if (module_global("guess_numpy_type"_id)(proba_out.attr("type"_id)).is(module_global("np"_id).attr("float64"_id)))
        container.attr("add_node"_id)("Cast", proba, proba_out.attr("full_name"_id), "to"_a = tensor.attr("DOUBLE"_id));
    else
        container.attr("add_node"_id)("Identity", proba, proba_out.attr("full_name"_id));
}

}  // namespace

}  // namespace kx::pelgrove

KX_MODULE(pelgrove, m) {
    using namespace kx;
    using namespace kx::pelgrove;
    // The modules and classes that convert_through_float, the converters and the registrations
    // below look up at run time.
    kx::imports(m, "import numbers, warnings", "import numpy as np", "import packaging.version as pv",
                "from lightgbm import LGBMClassifier, LGBMRegressor");
    // onnxmltools' version, stored as a string for the split-option check in
    // convert_lightgbm_regressor.
    m.attr("oml_version"_id) = py::str(import_module("onnxmltools").attr("__version__"_id));
    kx::imports(m, "from onnxmltools.convert.lightgbm.operator_converters.LightGbm import convert_lightgbm",
                "from onnxmltools.convert.xgboost.operator_converters.XGBoost import convert_xgboost",
                "from skl2onnx import update_registered_converter",
                // skl2onnx's private modules: see DEVELOPING, Other libraries' private parts.
                "from skl2onnx.common._apply_operation import apply_cast",
                "from skl2onnx.common._container import ModelComponentContainer",
                "from skl2onnx.common._topology import Operator, Scope",
                "from skl2onnx.common.data_types import BooleanTensorType, FloatTensorType, guess_numpy_type",
                "from skl2onnx.common.shape_calculator import calculate_linear_classifier_output_shapes, "
                "calculate_linear_regressor_output_shapes",
                "from skl2onnx.common.tree_ensemble import add_tree_to_attribute_pairs, "
                "get_default_tree_classifier_attribute_pairs",
                "from skl2onnx.proto import onnx_proto", "from sklearn.ensemble import GradientBoostingClassifier",
                "from xgboost import XGBRegressor");

    // float_rows is false: the LightGBM rows keep their declared type, and only double outputs go
    // through float intermediates.
    Fn lgbm = def_through_float(m, "skl2onnx_convert_lightgbm", false, convert_lightgbm_regressor)
                  .doc(R"(Convert a fitted ``LGBMRegressor`` with onnxmltools, honouring the option ``split``.

The option's value is stored on the operator as ``split``; an onnxmltools
older than 1.9.2 ignores it, which is reported by a warning. Double
outputs are computed in float and cast back.

Parameters
----------
scope : Scope
    The conversion scope.
operator : Operator
    The operator of the fitted model, at ``operator.raw_operator``.
container : ModelComponentContainer
    Receives the nodes and initializers.)");
    // LightGBM compares in double: its rows stay double. xgboost reads float32.
    Fn lgbm_cls = def_through_float(m, "skl2onnx_convert_lightgbm_classifier", false,
                                    [](py::handle scope, py::handle op, py::handle container) {
                                        module_global("convert_lightgbm"_id)(scope, op, container);
                                    })
                      .doc(R"(Convert a fitted ``LGBMClassifier`` with onnxmltools.

Double outputs are computed in float and cast back.

Parameters
----------
scope : Scope
    The conversion scope.
operator : Operator
    The operator of the fitted model, at ``operator.raw_operator``.
container : ModelComponentContainer
    Receives the nodes and initializers.)");
    // float_rows is true, so a non-float first input is cast to float32 before the nodes are
    // built; write_flags_as_ints is applied to the container before convert_xgboost adds its
    // nodes.
    Fn xgb_reg = def_through_float(m, "skl2onnx_convert_xgboost", true,
                                   [](py::handle scope, py::handle op, py::handle container) {
                                       converter::write_flags_as_ints(container);
                                       module_global("convert_xgboost"_id)(scope, op, container);
                                   })
                     .doc(R"(Convert a fitted ``XGBRegressor`` with onnxmltools.

A double input is cast to float32 first, as xgboost reads float32 rows,
and double outputs are computed in float and cast back.

Parameters
----------
scope : Scope
    The conversion scope.
operator : Operator
    The operator of the fitted model, at ``operator.raw_operator``.
container : ModelComponentContainer
    Receives the nodes and initializers.)");

    // Each registration ties a model class to an alias, a shape calculator, a converter and, where
    // given, its options.
    py::object reg = m.attr("update_registered_converter"_id);
    py::list yes_no = lst(py::bool_(true), py::bool_(false));
    // Values accepted for the zipmap option: True, False or "columns".
    py::list zipmap = lst(py::bool_(true), py::bool_(false), py::str("columns"));

    // The regressor's only registered option is split, given as None instead of a list of choices.
    py::dict split;
    split["split"] = py::none();
    reg(m.attr("LGBMRegressor"_id), "LightGbmLGBMRegressor", m.attr("calculate_linear_regressor_output_shapes"_id),
        lgbm.object(), "options"_a = split);
    py::dict lgbm_cls_options;
    lgbm_cls_options["nocl"] = yes_no;
    lgbm_cls_options["zipmap"] = zipmap;
    reg(m.attr("LGBMClassifier"_id), "LightGbmLGBMClassifier", m.attr("calculate_linear_classifier_output_shapes"_id),
        lgbm_cls.object(), "options"_a = lgbm_cls_options);
    // XGBRegressor is registered without options.
    reg(m.attr("XGBRegressor"_id), "XGBoostXGBRegressor", m.attr("calculate_linear_regressor_output_shapes"_id),
        xgb_reg.object());

    // op_type, op_domain and op_version default to the standard tree-ensemble classifier node, and
    // callers may override them.
    Fn gb = def(
        m, "convert_sklearn_gradient_boosting_classifier",
        {"scope", "operator", "container", "op_type"_p = "TreeEnsembleClassifier", "op_domain"_p = "ai.onnx.ml",
         "op_version"_p = 1},
        [](py::handle scope, py::handle op, py::handle container, py::handle op_type, py::handle op_domain,
           py::handle op_version) { convert_gradient_boosting(scope, op, container, op_type, op_domain, op_version); })
        .doc(R"(Convert a fitted scikit-learn ``GradientBoostingClassifier`` into one tree-ensemble classifier node.

Of the registered options only ``raw_scores`` is read: with it the
probability output carries the raw scores. For the exponential loss the
probabilities are always the logistic function of twice the raw score.

Parameters
----------
scope : Scope
    The conversion scope.
operator : Operator
    The operator of the fitted model, at ``operator.raw_operator``.
container : ModelComponentContainer
    Receives the nodes and initializers.
op_type : str, default "TreeEnsembleClassifier"
    Type of the tree-ensemble node.
op_domain : str, default "ai.onnx.ml"
    Domain of that node.
op_version : int, default 1
    Version of that node.

Raises
------
NotImplementedError
    For a loss other than "deviance", "log_loss" or "exponential".)");
    // Of these options the converter itself reads only raw_scores.
    py::dict gb_options;
    gb_options["zipmap"] = zipmap;
    gb_options["raw_scores"] = yes_no;
    gb_options["output_class_labels"] = lst(py::bool_(false), py::bool_(true));
    gb_options["nocl"] = yes_no;
    reg(m.attr("GradientBoostingClassifier"_id), "SklearnGradientBoostingClassifier",
        m.attr("calculate_linear_classifier_output_shapes"_id), gb.object(), "options"_a = gb_options);
}
