// ONNX export of the batched tree-ensemble classifier: parser, shape
// calculator and converter, registered with skl2onnx at import.
#include "margin_chain.hpp"

namespace kx::sorbenic {

using ensembles::attr_or;
using ensembles::Chain;
using ensembles::fitted_number;
using ensembles::lst;

// The module globals the functions below look up, bound at load.
void module_imports(py::module_ &m) {
    // Binds the names that the Chain helpers and the functions below look up through
    // module_global: np for the masks and class arrays, apply_cast and OnnxSubEstimator for each
    // sub-ensemble, guess_proto_type and onnx_proto for element types, guess_numpy_type for the
    // mask dtype, and guess_data_type for the parser's label type.
    kx::imports(m,
                "import numpy as np",
                "from onnxconverter_common import apply_cast",
                "from skl2onnx import get_model_alias, update_registered_converter",
                "from skl2onnx.algebra.onnx_operator import OnnxSubEstimator",
                "from skl2onnx.common._container import ModelComponentContainer",
                "from skl2onnx.common._topology import Operator, Scope, Variable",
                "from skl2onnx.common.data_types import guess_data_type, guess_numpy_type, guess_proto_type",
                "from skl2onnx.proto import onnx_proto",
                "from quobel import BatchedTreeEnsembleClassifier");
}

// The class position mapped to the label itself: a LabelEncoder for text
// labels, a Gather over the labels (of the declared label type) otherwise.
py::object map_labels(const Chain &g, py::handle label_var, py::handle classes, py::handle index) {
    // The branch is chosen by the label output's declared type, which the parser guessed from
    // classes_, and not by the input's type.
    py::object ltype = module_global("guess_proto_type"_id)(label_var.attr("type"_id));
    py::object string_type = module_global("onnx_proto"_id).attr("TensorProto"_id).attr("STRING"_id);
    py::object out = g.var("label_encode_name");
    // Text labels map each position key i to str(classes[i]). For example, classes ["a", "b", "c"]
    // give keys [0, 1, 2] and values ["a", "b", "c"], so index 2 becomes "c".
    if (compare(ltype, string_type, Py_EQ)) {
        py::list keys, values;
        size_t n = py::len(classes);
        for (size_t i = 0; i < n; ++i) keys.append(py::int_(i));
        for (py::handle c : classes) values.append(py::str(c));
        g.container.attr("add_node"_id)("LabelEncoder", lst(index), out, "op_domain"_a = "ai.onnx.ml",
                                     "keys_int64s"_a = keys, "values_strings"_a = values);
        return out;
    }
    // Other labels are stored flat as an initializer of the label type and shaped like the classes
    // array. Gather on axis 0 then picks classes[index]: with classes [3, 7], index 1 gives 7, and
    // an [N, 1] index gives an [N, 1] label.
    py::object arr = module_global("np"_id).attr("asarray"_id)(classes);
    py::object name = g.var("classes");
    g.container.attr("add_initializer"_id)(name, ltype, py::list(arr.attr("shape"_id)), arr.attr("ravel"_id)().attr("tolist"_id)());
    g.container.attr("add_node"_id)("Gather", lst(name, index), out, "name"_a = g.op_name("gather_label"));
    return out;
}

// Ensembles are assigned to classes round robin: ensemble i feeds class i % K. With K = 3 and six
// ensembles, the classes are 0, 1, 2, 0, 1, 2. Each output is reshaped to an [N, 1] column and
// multiplied by a one-hot [1, K] mask. The result is an [N, K] tensor with only that class's
// column set, which is then scaled by the learning rate and added to the margin.
void multi_class(const Chain &g, py::handle op, py::handle base_score, py::handle ensembles, py::handle lr,
                 py::handle n_classes, py::handle classes) {
    py::object np = module_global("np"_id);
    py::object base = np.attr("asarray"_id)(base_score);
    // The base score keeps the shape it was fitted with, so it can hold one value per class. The
    // margin node receives the class count as well.
    py::object margin = g.margin_start(py::list(base.attr("shape"_id)), base.attr("ravel"_id)().attr("tolist"_id)(), n_classes);
    py::object learning_rate = g.scalar("learning_rate", lr);
    long K = ensembles::as_int(n_classes).cast<long>();
    // The mask is built in the numpy type that matches the input, so its values are written like
    // the input's element type.
    py::object mask_dtype = module_global("guess_numpy_type"_id)(g.input.attr("type"_id));

    long i = 0;
    for (py::handle ensemble : ensembles) {
        long cls_ind = i++ % K;
        py::object mask = np.attr("zeros"_id)(py::make_tuple(1, K), "dtype"_a = mask_dtype);
        mask[py::make_tuple(0, cls_ind)] = 1;
        // The class index in the base name is only a prefix. var still makes each name unique, so
        // masks for repeated classes get fresh initializers.
        py::object mask_name = g.initializer("cls_mask_name+" + std::to_string(cls_ind), g.elem, lst(1, K),
                                             mask.attr("ravel"_id)().attr("tolist"_id)());
        py::object value = g.sub_ensemble(ensemble);
        // The shape [-1, 1] turns a sub-ensemble output of any batch size N into an [N, 1] column.
        py::object shape = g.initializer("reshape", Chain::int64(), lst(2), lst(-1, 1));
        py::object column = g.node("Reshape", lst(value, shape), "estimator_reshape_cols", "reshape_est");
        py::object contrib = g.node("MatMul", lst(column, mask_name), "contrib", "MatMul_contrib");
        margin = g.accumulate(margin, learning_rate, contrib);
    }

    py::object outputs = op.attr("outputs"_id);
    py::object label_var = outputs[py::int_(0)];
    // keepdims 1: the index stays [N, 1] until the squeeze of axis 1.
    py::object index = g.var("argmax_name");
    // ArgMax over axis 1 picks the class position with the largest margin in each row.
    g.container.attr("add_node"_id)("ArgMax", lst(margin), index, "name"_a = g.op_name("argmax"), "axis"_a = 1,
                                 "keepdims"_a = 1);
    py::object label = map_labels(g, label_var, classes, index);
    g.squeeze_rows(label, label_var.attr("full_name"_id));
    // Softmax over each row of margins writes the probability output directly. The node's name
    // base "sigmoid" is only a name.
    g.container.attr("add_node"_id)("Softmax", lst(margin), outputs[py::int_(1)].attr("full_name"_id),
                                 "name"_a = g.op_name("sigmoid"), "axis"_a = 1);
}

// A single margin is summed from all ensembles. A margin above zero selects position 1, otherwise
// position 0. For example, a margin of 0.3 gives true, which is cast to 1 and maps to classes[1].
void two_class(const Chain &g, py::handle op, py::handle base_score, py::handle ensembles, py::handle lr,
               py::handle classes) {
    py::object margin = g.margin_start(py::list(), lst(base_score), py::int_(1));
    py::object learning_rate = g.scalar("learning_rate", lr);
    for (py::handle ensemble : ensembles) margin = g.accumulate(margin, learning_rate, g.sub_ensemble(ensemble));

    py::object outputs = op.attr("outputs"_id);
    py::object label_var = outputs[py::int_(0)];
    // Chain::scalar types the zero as the input's element type, so Greater compares two values of
    // the same type.
    py::object zero = g.scalar("zero_scalar", py::float_(0.0));
    py::object above = g.node("Greater", lst(margin, zero), "margin_gt_zero", "greater");
    py::object index = g.var("cast_predict");
    // Greater yields booleans, and the cast to int64 makes them usable as positions for
    // LabelEncoder keys or Gather.
    g.container.attr("add_node"_id)("Cast", lst(above), index, "name"_a = g.op_name("cast_to_int64"),
                                 "to"_a = Chain::int64());
    py::object label = map_labels(g, label_var, classes, index);
    g.squeeze_rows(label, label_var.attr("full_name"_id));
    py::object pos = g.node("Sigmoid", lst(margin), "proba_pos", "sigmoid");
    py::object one = g.scalar("one_cost", py::float_(1.0));
    py::object neg = g.node("Sub", lst(one, pos), "proba_neg", "one_minus");
    // Concatenating neg before pos puts class 0 in column 0. A margin of 0 gives 0.5 and 0.5.
    g.container.attr("add_node"_id)("Concat", lst(neg, pos), outputs[py::int_(1)].attr("full_name"_id),
                                 "name"_a = g.op_name("concat_proba"), "axis"_a = 1);
}

// A truthy base_ensemble_fitted_ writes both outputs through OnnxSubEstimator and skips the chain.
// Otherwise, n_classes above 2 builds the softmax graph, and 2 or fewer builds the sigmoid graph.
void convert(py::handle scope, py::handle op, py::handle container) {
    Chain g(scope, op, container);
    py::object model = op.attr("raw_operator"_id);
    py::object fitted = attr_or(model, "base_ensemble_fitted_", py::bool_(false));
    if (truthy(fitted)) {
        py::object outputs = op.attr("outputs"_id);
        g.delegate(fitted, lst(outputs[py::int_(0)].attr("full_name"_id), outputs[py::int_(1)].attr("full_name"_id)));
        return;
    }
    py::object none = py::none();
    py::object ensembles = attr_or(model, "ensembles_", none);
    py::object n_classes = attr_or(model, "n_classes_", none);
    py::object classes = attr_or(model, "classes_", none);
    const bool multi = compare(n_classes, py::int_(2), Py_GT);
    // Only base_score_ and learning_rate go through fitted_number, so only their absence or a None
    // value stops the conversion with a named message.
    py::object base_score = fitted_number(model, "base_score_");
    py::object lr = fitted_number(model, "learning_rate");
    if (multi)
        multi_class(g, op, base_score, ensembles, lr, n_classes, classes);
    else
        two_class(g, op, base_score, ensembles, lr, classes);
}

// The label gets shape [N] and the probabilities get [N, c], where N is the input's first
// dimension as declared and c is the number of fitted classes.
void shape_calculator(py::handle op) {
    py::object n = op.attr("inputs"_id)[py::int_(0)].attr("type"_id).attr("shape"_id)[py::int_(0)];
    py::object model = op.attr("raw_operator"_id);
    py::object classes = attr_or(model, "classes_", py::none());
    size_t c = py::len(classes);
    // The two-class graph writes two probability columns, also for one class.
    if (c < 2 && !truthy(attr_or(model, "base_ensemble_fitted_", py::bool_(false)))) c = 2;
    py::object outputs = op.attr("outputs"_id);
    py::object label = outputs[py::int_(0)];
    py::object proba = outputs[py::int_(1)];
    label.attr("type"_id) = label.attr("type"_id).attr("__class__"_id)(lst(n));
    proba.attr("type"_id) = proba.attr("type"_id).attr("__class__"_id)(lst(n, c));
}

// The label type is guessed from classes_, and the probability type uses the same class as the
// first input's type. The lambda captures inputs by reference and is called only inside
// classifier_outputs while inputs is alive.
py::object parser(py::handle scope, py::handle model, py::handle inputs) {
    return converter::classifier_outputs(
        scope, model, inputs, [](py::handle fitted) { return attr_or(fitted, "classes_", py::none()); },
        [&] { return inputs[py::int_(0)].attr("type"_id).attr("__class__"_id); });
}

}  // namespace kx::sorbenic

// The options dict declares zipmap with the allowed values true, false and "columns" for this
// model's registration.
KX_CONVERTER_MODULE(sorbenic, kx::sorbenic,
                    {.model = "BatchedTreeEnsembleClassifier",
                     .alias = "KestrixLibsBatchedTreeEnsembleClassifier",
                     .shape = {"sorbenic_shape_calculator", shape_calculator},
                     .convert = {"sorbenic_converter", convert},
                     .parser = {"sorbenic_parser", parser},
                     .signature = Signature::bare,
                     .options = py::dict("zipmap"_a = lst(true, false, "columns"))})
