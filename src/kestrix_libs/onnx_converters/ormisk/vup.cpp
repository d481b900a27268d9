// ONNX converter of VUP: the input block, then the fitted estimator's new
// columns cleaned of NaN and infinities. Cluster and anomaly transforms give
// their inner model's predicted label as one column; FastICA, mean-pooling
// FeatureAgglomeration and RBF Nystroem, which skl2onnx cannot convert, are
// written with standard operators; any other estimator is embedded through
// its own skl2onnx converter.
#include "graph.hpp"

namespace kx::vup_converter {

using fegraph::lst;

// The module globals the functions below look up, bound at load.
void module_imports(py::module_ &m) {
    kx::imports(m,
                "from onnxconverter_common import apply_cast, apply_concat, apply_identity, apply_reshape",
                "from skl2onnx import update_registered_converter",
                "from skl2onnx.algebra.onnx_operator import OnnxSubEstimator",
                "from skl2onnx.common._container import ModelComponentContainer",
                "from skl2onnx.common._topology import Operator, Scope",
                "from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType, guess_proto_type",
                "from skl2onnx.operator_converters.common import concatenate_variables",
                "from sklearn.decomposition import PCA",
                "from kestrix_libs.ormisk.transforms.quanteth import ClusterDBSCAN, IsolationForestAnomaly",
                "from kestrix_libs.ormisk.transforms.velkari import VUP",
                "from kestrix_libs.onnx_converters.ormisk.utils import add_node_to_replace_nan_and_inf");
}

bool is_a(py::handle obj, py::handle cls) {
    return isinstance_of(obj, module_global(cls));
}

py::handle sklearn_class(const char *module, const char *name) {
    return import_kept(module).attr(name);
}

bool is_fast_ica(py::handle t) {
    return isinstance_of(t, sklearn_class("sklearn.decomposition", "FastICA"));
}

bool is_mean_agglomeration(py::handle t) {
    return isinstance_of(t, sklearn_class("sklearn.cluster", "FeatureAgglomeration")) &&
           compare(t.attr("pooling_func"_id), import_kept("numpy").attr("mean"_id), Py_EQ);
}

bool is_rbf_nystroem(py::handle t) {
    return isinstance_of(t, sklearn_class("sklearn.kernel_approximation", "Nystroem")) &&
           equals(t.attr("kernel"_id), "rbf") && is_none(t.attr("kernel_params"_id));
}

py::int_ rows_of(py::handle array) {
    return py::int_(array.attr("shape"_id)[py::int_(0)]);
}

// Number of columns the estimator's graph appends: the transform's own width
// for the estimators this module knows, the input width for any other.
py::object new_width(py::handle t, py::handle op_features) {
    if (is_a(t, "PCA"_id) || is_fast_ica(t)) return rows_of(t.attr("components_"_id));
    if (is_a(t, "ClusterDBSCAN"_id) || is_a(t, "IsolationForestAnomaly"_id)) return py::int_(1);
    if (is_mean_agglomeration(t)) return py::int_(py::len(import_kept("numpy").attr("bincount"_id)(t.attr("labels_"_id))));
    if (is_rbf_nystroem(t)) return rows_of(t.attr("normalization_"_id));
    return py::reinterpret_borrow<py::object>(op_features);
}

// Whether the transform computes the estimator's columns in double from
// float32 rows: PCA, FastICA and Nystroem multiply them with their fitted
// double arrays (numpy promotes the product), and mean pooling sums them
// through a weighted bincount, which is double whatever the weights.
bool double_from_float(py::handle t) {
    if (is_mean_agglomeration(t)) return true;
    if (!is_a(t, "PCA"_id) && !is_fast_ica(t) && !is_rbf_nystroem(t)) return false;
    return compare(t.attr("components_"_id).attr("dtype"_id), import_kept("numpy").attr("float64"_id), Py_EQ);
}

// The first input's float or double type is kept (any other input type
// joins as double), also for the isolation forest, which reads a float copy
// of its own: a float output would narrow the pass-through columns.
py::object output_class(py::handle first_type) {
    return module_global(is_a(first_type, "FloatTensorType"_id) ? "FloatTensorType"_id : "DoubleTensorType"_id);
}

py::object parse(py::handle scope, py::handle model, py::handle inputs) {
    return fegraph::parse_typed(scope, model, inputs,
                                [](py::handle op) { return output_class(fegraph::first_input(op).attr("type"_id)); });
}

void shape_calculator(py::handle op) {
    py::object op_features = fegraph::input_width(op);
    py::object t = op.attr("raw_operator"_id).attr("trans_class_obj_"_id);
    py::object first = fegraph::first_input(op);
    py::object added = new_width(t, op_features);
    py::object width = op_features.is_none() || added.is_none() ? py::none() : add(op_features, added);
    py::list dims = lst(first.attr("get_first_dimension"_id)(), width);
    fegraph::first_output(op).attr("type"_id) = output_class(first.attr("type"_id))(dims);
}

struct Render {
    fegraph::Builder g;
    py::object elem;

    // A constant array of the output element type.
    py::object constant(const char *base, py::handle array) const {
        py::object a = import_kept("numpy").attr("asarray"_id)(array, "dtype"_a = "float64");
        return g.initializer(base, elem, py::list(a.attr("shape"_id)), a.attr("ravel"_id)().attr("tolist"_id)());
    }

    void node_to(const char *op, py::list inputs, py::handle out, const char *name_base) const {
        g.container.attr("add_node"_id)(op, inputs, out, "name"_a = g.op_name(name_base));
    }

    // (X - mean_) @ components_.T; no centring when the estimator does not
    // whiten. From float32 rows the transform centres them in place, so the
    // centred rows are rounded to float32 before the product.
    void fast_ica(py::handle t, py::handle x, py::handle out, bool float_rows = false) const {
        py::object in = py::reinterpret_borrow<py::object>(x);
        if (truthy(t.attr("whiten"_id))) {
            in = g.node("Sub", lst(x, constant("ica_mean", t.attr("mean_"_id))), "ica_centred", "IcaCentre");
            if (float_rows) {
                py::object narrow = g.var("ica_centred_float");
                g.cast(in, narrow, fegraph::tensor_proto().attr("FLOAT"_id));
                in = g.var("ica_centred_double");
                g.cast(narrow, in, elem);
            }
        }
        node_to("MatMul", lst(in, constant("ica_unmixing", t.attr("components_"_id).attr("T"_id))), out, "IcaUnmix");
    }

    // Sum of each cluster's columns through a 0/1 matrix, then division by the
    // cluster sizes, as the transform's per-cluster sums do.
    void mean_agglomeration(py::handle t, py::handle x, py::handle out) const {
        py::object labels = t.attr("labels_"_id);
        py::object sizes = import_kept("numpy").attr("bincount"_id)(labels);
        py::object ids = import_kept("numpy").attr("arange"_id)(py::len(sizes));
        py::object member = rich_compare(labels.attr("__getitem__"_id)(py::make_tuple(py::slice(), py::none())),
                                         ids.attr("__getitem__"_id)(py::make_tuple(py::none(), py::slice())), Py_EQ);
        py::object sums = g.node("MatMul", lst(x, constant("pool_members", member)), "pool_sums", "PoolSum");
        node_to("Div", lst(sums, constant("pool_sizes", sizes)), out, "PoolMean");
    }

    // exp(-gamma * max(|x|^2 - 2 x.c + |c|^2, 0)) @ normalization_.T, with
    // gamma 1 / n_features when the estimator leaves it open.
    void rbf_nystroem(py::handle t, py::handle x, py::handle out) const {
        py::object comps = t.attr("components_"_id);
        py::object gamma = t.attr("gamma"_id);
        if (is_none(gamma)) gamma = py::float_(1.0 / py::cast<double>(py::int_(comps.attr("shape"_id)[py::int_(1)])));
        py::object cross =
            g.node("MatMul", lst(x, constant("nys_components_t", comps.attr("T"_id))), "nys_cross", "NysCross");
        py::object scaled =
            g.node("Mul", lst(cross, constant("nys_minus_two", py::float_(-2.0))), "nys_cross2", "NysCross2");
        py::object squares = g.node("Mul", lst(x, x), "nys_squares", "NysSquares");
        py::object ones = import_kept("numpy").attr("ones"_id)(py::make_tuple(comps.attr("shape"_id)[py::int_(1)], 1));
        py::object xx = g.node("MatMul", lst(squares, constant("nys_ones", ones)), "nys_row_norms", "NysRowNorms");
        py::object cc = import_kept("numpy").attr("einsum"_id)("ij,ij->i", comps, comps).attr("reshape"_id)(1, -1);
        py::object d = g.node("Add", lst(scaled, xx), "nys_d1", "NysAddRows");
        d = g.node("Add", lst(d, constant("nys_component_norms", cc)), "nys_d2", "NysAddComponents");
        d = g.node("Max", lst(d, constant("nys_zero", py::float_(0.0))), "nys_sqdist", "NysClip");
        py::object minus_gamma = py::float_(-py::cast<double>(py::float_(gamma)));
        py::object k = g.node("Mul", lst(d, constant("nys_gamma", minus_gamma)), "nys_scaled", "NysGamma");
        k = g.node("Exp", lst(k), "nys_kernel", "NysExp");
        node_to("MatMul", lst(k, constant("nys_normalization_t", t.attr("normalization_"_id).attr("T"_id))), out,
                "NysProject");
    }

    // A fitted classifier's label (first output) as one column of the output type.
    void label_column(py::handle label, py::handle out) const {
        py::object casted = g.var("casted_label");
        g.cast(label, casted, elem);
        module_global("apply_reshape"_id)(g.scope, casted, out, g.container, "desired_shape"_a = lst(-1, 1));
    }
};

// The estimator's new columns from the rows `block` into `result`: the
// standard-operator renderings, or the estimator's own skl2onnx graph.
void estimator_columns(const Render &r, py::handle t, py::handle block, py::handle result, bool float_rows) {
    if (is_fast_ica(t)) {
        r.fast_ica(t, block, result, float_rows);
    } else if (is_mean_agglomeration(t)) {
        r.mean_agglomeration(t, block, result);
    } else if (is_rbf_nystroem(t)) {
        r.rbf_nystroem(t, block, result);
    } else {
        module_global("OnnxSubEstimator"_id)(t, block, "op_version"_a = r.g.opset(), "output_names"_a = lst(result))
            .attr("add_to"_id)(r.g.scope, r.g.container);
    }
}

void convert(py::handle scope, py::handle op, py::handle container) {
    // The estimators' own converters (the isolation forest's trees) write the container's nodes.
    converter::write_flags_as_ints(container);
    fegraph::Builder g{scope, container};
    py::object opv = g.opset();
    py::object out = fegraph::first_output(op);
    py::object t = op.attr("raw_operator"_id).attr("trans_class_obj_"_id);
    py::object output_type = py::type::of(out.attr("type"_id));
    py::object op_features = fegraph::input_width(op);

    py::object block_type = output_type("shape"_a = lst(py::none(), op_features));
    py::object block = scope.attr("declare_local_variable"_id)("float64_input", "type"_a = block_type).attr("full_name"_id);
    py::object joined = g.join_inputs(op, output_type);
    module_global("apply_identity"_id)(scope, joined, block, container);

    Render r{g, module_global("guess_proto_type"_id)(output_type())};
    py::object result = g.var("onnx_transformer");
    py::object sub = module_global("OnnxSubEstimator"_id);
    const bool float_rows = is_a(out.attr("type"_id), "FloatTensorType"_id);
    if (is_a(t, "ClusterDBSCAN"_id)) {
        py::object scaler = sub(t.attr("scaler"_id), block, "op_version"_a = opv);
        py::object proba = g.var("knn_proba");
        py::object label = g.var("knn_label");
        sub(t.attr("knn"_id), scaler, "op_version"_a = opv, "output_names"_a = lst(label, proba))
            .attr("add_to"_id)(scope, container);
        r.label_column(label, result);
    } else if (is_a(t, "IsolationForestAnomaly"_id)) {
        py::object proba = g.var("isoforest_proba");
        py::object label = g.var("isoforest_label");
        // The forest compares float32 rows with float32 thresholds, as scikit-learn does.
        py::object rows = block;
        if (!float_rows) {
            py::object float_type = module_global("FloatTensorType"_id)("shape"_a = lst(py::none(), op_features));
            rows = scope.attr("declare_local_variable"_id)("isoforest_input", "type"_a = float_type).attr("full_name"_id);
            g.cast(block, rows, fegraph::tensor_proto().attr("FLOAT"_id));
        }
        sub(t.attr("isoforest"_id), rows, "op_version"_a = opv, "output_names"_a = lst(label, proba))
            .attr("add_to"_id)(scope, container);
        r.label_column(label, result);
    } else if (float_rows && double_from_float(t)) {
        // In float32 the projection of large, nearly collinear columns and the
        // RBF distances |x|^2 + |c|^2 - 2 x.c cancel; the transform works in
        // double there, and so does the graph, rounding the result once.
        py::object double_type = module_global("DoubleTensorType"_id)("shape"_a = lst(py::none(), op_features));
        py::object rows =
            scope.attr("declare_local_variable"_id)("double_input", "type"_a = double_type).attr("full_name"_id);
        py::object to_double = fegraph::tensor_proto().attr("DOUBLE"_id);
        g.cast(block, rows, to_double);
        py::object wide = g.var("onnx_transformer_double");
        estimator_columns(Render{g, to_double}, t, rows, wide, true);
        g.cast(wide, result, r.elem);
    } else {
        estimator_columns(r, t, block, result, false);
    }
    py::object cleaned = g.clean(result, r.elem);
    module_global("apply_concat"_id)(scope, lst(block, cleaned), op.attr("output_full_names"_id), container, "axis"_a = 1);
}

}  // namespace kx::vup_converter

KX_CONVERTER_MODULE(vup, kx::vup_converter,
                    {.model = "VUP",
                     .shape = {"vup_shape_calculator", shape_calculator},
                     .convert = {"vup_transformer_converter", convert},
                     .parser = {"vup_parser", parse}})
