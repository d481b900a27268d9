// ONNX converter of ZAV: the input block followed by one element-wise
// function node per selected column, each cleaned of NaN and infinities.
#include "graph.hpp"

namespace kx::zav_converter {

using fegraph::lst;

// The module globals the functions below look up, bound at load.
void module_imports(py::module_ &m) {
    kx::imports(m,
                "import numpy as np",
                "from onnxconverter_common import apply_identity",
                "from skl2onnx import update_registered_converter",
                "from skl2onnx.common._container import ModelComponentContainer",
                "from skl2onnx.common._topology import Operator, Scope",
                "from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType, guess_proto_type",
                "from skl2onnx.operator_converters.common import concatenate_variables",
                "from skl2onnx.proto import onnx_proto",
                "import kestrix_libs.ormisk.transforms.plavik as plavik",
                "from kestrix_libs.ormisk.transforms.velkari import ZAV",
                "from kestrix_libs.onnx_converters.ormisk.utils import add_node_to_replace_nan_and_inf");
}

py::object np_fun(const char *name) {
    return module_global("np"_id).attr(name);
}

py::object plavik_fun(const char *name) {
    return module_global("plavik"_id).attr(name);
}

// Function object -> ONNX operator type, for the functions the registry gives ZAV.
py::dict fun_map() {
    py::dict d;
    const std::pair<const char *, const char *> numpy_ops[] = {
        {"absolute", "Abs"}, {"log", "Log"},    {"sin", "Sin"},    {"cos", "Cos"}, {"tan", "Tan"},   {"tanh", "Tanh"},
        {"cbrt", "Pow"},     {"square", "Pow"}, {"rint", "Round"}, {"exp", "Exp"}, {"sqrt", "Sqrt"},
    };
    for (auto [fun, op] : numpy_ops) d[np_fun(fun)] = py::str(op);
    d[plavik_fun("cube")] = py::str("Pow");
    d[plavik_fun("sigmoid")] = py::str("Sigmoid");
    return d;
}

bool is_fun(py::handle fun, py::handle other) {
    return compare(fun, other, Py_EQ);
}

// Float only when every input is float, as numpy joins float32 with any
// other type as double; otherwise double for every function (a float output
// would narrow the pass-through columns: a double 1e40 would come back as inf).
bool all_float(py::handle op) {
    for (py::handle inpt : op.attr("inputs"_id))
        if (!isinstance_of(inpt.attr("type"_id), module_global("FloatTensorType"_id))) return false;
    return true;
}

py::object output_class(py::handle op) {
    return module_global(all_float(op) ? "FloatTensorType"_id : "DoubleTensorType"_id);
}

py::object parse(py::handle scope, py::handle model, py::handle inputs) {
    return fegraph::parse_typed(scope, model, inputs, output_class);
}

void shape_calculator(py::handle op) {
    py::object raw = op.attr("raw_operator"_id);
    py::object width = converter::plus(fegraph::input_width(op), py::len(raw.attr("colids_"_id)));
    py::list dims = lst(fegraph::first_input(op).attr("get_first_dimension"_id)(), width);
    const char *cls = all_float(op) ? "FloatTensorType" : "DoubleTensorType";
    fegraph::first_output(op).attr("type"_id) = module_global(cls)(dims);
}

py::object power(const fegraph::Builder &g, py::handle column, double exponent, py::handle elem) {
    py::object e = g.scalar("exponent", elem, py::float_(exponent));
    py::object out = g.var("fun_output");
    g.container.attr("add_node"_id)("Pow", lst(column, e), out, "name"_a = g.op_name("Pow"));
    return out;
}

// sign(x) * |x|^(1/3): Pow alone gives NaN for a negative base.
py::object cube_root(const fegraph::Builder &g, py::handle column, py::handle elem) {
    py::object magnitude = g.node("Abs", lst(column), "cbrt_abs", "Abs");
    py::object root = power(g, magnitude, 1.0 / 3.0, elem);
    py::object sign = g.node("Sign", lst(column), "cbrt_sign", "Sign");
    return g.node("Mul", lst(sign, root), "fun_output", "Mul");
}

// cos and tan have float kernels only in onnxruntime, sin has a double one:
// cos x = 1 - 2 sin^2(x/2) (no cancellation against a rounded x + pi/2, so
// the error stays near one ulp whatever |x|) and tan x = sin x / cos x.
py::object cosine(const fegraph::Builder &g, py::handle column, py::handle elem) {
    py::object half = g.node("Mul", lst(column, g.scalar("half", elem, py::float_(0.5))), "cos_half", "CosHalf");
    py::object s = g.node("Sin", lst(half), "cos_sin_half", "CosSinHalf");
    py::object s2 = g.node("Mul", lst(s, s), "cos_sin_half_sq", "CosSquare");
    py::object twice = g.node("Mul", lst(s2, g.scalar("two", elem, py::float_(2.0))), "cos_twice", "CosTwice");
    return g.node("Sub", lst(g.scalar("one", elem, py::float_(1.0)), twice), "fun_output", "Fun");
}

py::object tangent(const fegraph::Builder &g, py::handle column, py::handle elem) {
    py::object sine = g.node("Sin", lst(column), "tan_sin", "TanSin");
    py::object cos = cosine(g, column, elem);
    return g.node("Div", lst(sine, cos), "fun_output", "Fun");
}

// 1 / (1 + exp(-x)), the transform's own steps: in float32 exp(-x) overflows
// below -88.7 and the value is then 0, where the runtime's float Sigmoid
// gives 0 from about -16.4 down.
py::object logistic(const fegraph::Builder &g, py::handle column, py::handle elem) {
    py::object minus = g.node("Neg", lst(column), "sigmoid_neg", "SigmoidNeg");
    py::object e = g.node("Exp", lst(minus), "sigmoid_exp", "SigmoidExp");
    py::object denominator = g.node("Add", lst(g.scalar("one", elem, py::float_(1.0)), e), "sigmoid_den", "SigmoidAdd");
    return g.node("Reciprocal", lst(denominator), "fun_output", "Fun");
}

// The function of one column in the element type elem.
py::object apply(const fegraph::Builder &g, py::handle fun, py::handle op_type, py::handle column, py::handle elem) {
    if (is_fun(fun, np_fun("square"))) return power(g, column, 2.0, elem);
    if (is_fun(fun, np_fun("cbrt"))) return cube_root(g, column, elem);
    if (is_fun(fun, plavik_fun("cube"))) return power(g, column, 3.0, elem);
    if (is_fun(fun, np_fun("cos"))) return cosine(g, column, elem);
    if (is_fun(fun, np_fun("tan"))) return tangent(g, column, elem);
    return g.node(py::str(op_type).cast<std::string>().c_str(), lst(column), "fun_output", "Fun");
}

// A float column is computed in float32, as the transform computes it (so
// exp above 88.7, a square above 1.8e19 and a cube above 7e12 overflow and
// are cleaned to 0). The functions whose float kernels in the runtime are
// less exact than numpy's (log, sqrt and tanh of subnormals, a few ulps on
// sin, cos and tan, cbrt through a rounded exponent) run in double and are
// rounded once to float; none of them can leave the float range.
bool widened(py::handle fun) {
    for (const char *name : {"log", "sin", "cos", "tan", "tanh", "sqrt", "cbrt"})
        if (is_fun(fun, np_fun(name))) return true;
    return false;
}

py::object apply_float(const fegraph::Builder &g, py::handle fun, py::handle op_type, py::handle column,
                       py::handle elem) {
    if (is_fun(fun, plavik_fun("sigmoid"))) return logistic(g, column, elem);
    // x * x and (x * x) * x, the transform's products: the runtime's Pow on an
    // [N, 1] column goes through pow() and can be an ulp off.
    if (is_fun(fun, np_fun("square"))) return g.node("Mul", lst(column, column), "fun_output", "Square");
    if (is_fun(fun, plavik_fun("cube"))) {
        py::object sq = g.node("Mul", lst(column, column), "cube_square", "CubeSquare");
        return g.node("Mul", lst(sq, column), "fun_output", "Cube");
    }
    if (!widened(fun)) return apply(g, fun, op_type, column, elem);
    py::object proto = fegraph::tensor_proto();
    py::object wide = g.var("col_double");
    g.cast(column, wide, proto.attr("DOUBLE"_id));
    py::object result = apply(g, fun, op_type, wide, proto.attr("DOUBLE"_id));
    py::object out = g.var("fun_output");
    g.cast(result, out, elem);
    return out;
}

void convert(py::handle scope, py::handle op, py::handle container) {
    fegraph::Builder g{scope, container};
    py::object out = fegraph::first_output(op);
    py::object raw = op.attr("raw_operator"_id);
    py::object colids = raw.attr("colids_"_id);
    py::object fun = raw.attr("fun"_id);
    py::dict table = fun_map();
    PyObject *found = PyDict_GetItemWithError(table.ptr(), fun.ptr());
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        raise_value_error("Unsupported function: " + kx::str(fun));
    }
    py::object op_type = py::reinterpret_borrow<py::object>(found);

    py::object elem = module_global("guess_proto_type"_id)(out.attr("type"_id));
    const bool single = isinstance_of(out.attr("type"_id), module_global("FloatTensorType"_id));
    py::object casted = g.join_inputs(op, py::type::of(out.attr("type"_id)));
    py::list cleaned;
    for (py::handle c : colids) {
        py::object idx = g.initializer(add(py::str("col_idx_"), py::str(c)), fegraph::int64_type(), lst(1), lst(c));
        py::object column = g.var(add(py::str("col_"), py::str(c)));
        container.attr("add_node"_id)("Gather", lst(casted, idx), column, "name"_a = g.op_name("GatherColumn"),
                                   "axis"_a = 1);
        py::object result = single ? apply_float(g, fun, op_type, column, elem) : apply(g, fun, op_type, column, elem);
        cleaned.append(g.clean(result, elem));
    }
    py::object target = out.attr("full_name"_id);
    if (cleaned.empty()) {
        module_global("apply_identity"_id)(scope, lst(casted), target, container);
        return;
    }
    py::list inputs = lst(casted);
    for (py::handle name : cleaned) inputs.append(name);
    container.attr("add_node"_id)("Concat", inputs, target, "name"_a = g.op_name("ConcatTA"), "axis"_a = 1);
}

}  // namespace kx::zav_converter

KX_CONVERTER_MODULE(zav, kx::zav_converter,
                    {.model = "ZAV",
                     .shape = {"zav_shape_calculator", shape_calculator},
                     .convert = {"zav_transformer_converter", convert},
                     .parser = {"zav_parser", parse}})
