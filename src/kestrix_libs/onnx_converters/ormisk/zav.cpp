// ONNX converter of ZAV: the input block followed by one element-wise
// function node per selected column, each cleaned of NaN and infinities.
#include <map>
#include <vector>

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

// sin, cos, tan and tanh in double are built of IEEE arithmetic (+, -, *,
// /, rounding to an integer), whose results every runtime gives bit for bit,
// whatever the batch: onnxruntime's own double Sin and Tanh (and Cos, Tan,
// which it has in float only) depend on its build, onnxruntime 1.32's Sin
// of a batch is up to 1e5 ulps off near a zero of sine and its Tanh 9 ulps,
// where a lone row takes libm. These stay within 1 ulp of libm's sin and
// cos (3 for tan) and 2 of numpy's tanh.
struct Arith {
    const fegraph::Builder &g;
    py::handle elem;
    mutable std::map<double, py::object> constants;

    py::object c(double v) const {
        auto it = constants.find(v);
        if (it == constants.end()) it = constants.emplace(v, g.scalar("c", elem, py::float_(v))).first;
        return it->second;
    }
    py::object op(const char *type, py::handle a) const { return g.node(type, lst(a), "t", type); }
    py::object op(const char *type, py::handle a, py::handle b) const { return g.node(type, lst(a, b), "t", type); }
    py::object add(py::handle a, py::handle b) const { return op("Add", a, b); }
    py::object sub(py::handle a, py::handle b) const { return op("Sub", a, b); }
    py::object mul(py::handle a, py::handle b) const { return op("Mul", a, b); }
    py::object where(py::handle cond, py::handle a, py::handle b) const {
        return g.node("Where", lst(cond, a, b), "t", "Where");
    }
    // c[0] + z * (c[1] + z * (...)), by Horner's rule
    py::object poly(py::handle z, const std::vector<double> &cs) const {
        py::object r = c(cs.back());
        for (size_t i = cs.size() - 1; i-- > 0;) r = add(c(cs[i]), mul(z, r));
        return r;
    }
};

// Taylor coefficients: sin's of x^3, x^5, ...; cos's of x^4, x^6, ...;
// tanh's of x, x^3, x^5, ... (exact rationals rounded to double).
const std::vector<double> kSin = {-0.16666666666666666,   0.008333333333333333,  -0.0001984126984126984,
                                  2.7557319223985893e-06, -2.505210838544172e-08, 1.6059043836821613e-10,
                                  -7.647163731819816e-13, 2.8114572543455206e-15, -8.22063524662433e-18,
                                  1.9572941063391263e-20};
const std::vector<double> kCos = {0.041666666666666664,  -0.001388888888888889,  2.48015873015873e-05,
                                  -2.755731922398589e-07, 2.08767569878681e-09,   -1.1470745597729725e-11,
                                  4.779477332387385e-14,  -1.5619206968586225e-16, 4.110317623312165e-19,
                                  -8.896791392450574e-22};
const std::vector<double> kTanh = {1.0,
                                   -0.3333333333333333,
                                   0.13333333333333333,
                                   -0.05396825396825397,
                                   0.021869488536155203,
                                   -0.008863235529902197,
                                   0.003592128036572481,
                                   -0.0014558343870513183,
                                   0.000590027440945586,
                                   -0.00023912911424355248,
                                   9.691537956929451e-05,
                                   -3.927832388331683e-05,
                                   1.5918905069328964e-05,
                                   -6.451689215655431e-06,
                                   2.6147711512907546e-06,
                                   -1.0597268320104654e-06,
                                   4.294911078273806e-07,
                                   -1.7406618963571648e-07};

// x = n pi/2 + (y0 + y1), |y0| <= pi/4, n taken mod 4: pi/2 in three parts
// of 33 bits, each product with n exact for |n| < 2^20 (|x| below 1.6e6),
// each difference's rounding error carried into the tail y1.
struct Reduced {
    py::object y0, y1, quadrant;
};

Reduced reduce_half_pi(const Arith &a, py::handle x) {
    const double parts[3][2] = {{1.5707963267341256, 6.077100506506192e-11},
                                {6.077100506303966e-11, 2.0222662487959506e-21},
                                {2.0222662487111665e-21, 8.4784276603689e-32}};
    py::object n = a.op("Round", a.mul(x, a.c(0.6366197723675814)));
    py::object r = a.sub(x, a.mul(n, a.c(parts[0][0])));
    py::object w = a.mul(n, a.c(parts[0][1]));
    for (int k = 1; k < 3; ++k) {
        py::object t = r;
        py::object p = a.mul(n, a.c(parts[k][0]));
        r = a.sub(t, p);
        w = a.sub(a.mul(n, a.c(parts[k][1])), a.sub(a.sub(t, r), p));
    }
    py::object y0 = a.sub(r, w);
    py::object y1 = a.sub(a.sub(r, y0), w);
    py::object quadrant = a.sub(n, a.mul(a.c(4.0), a.op("Floor", a.mul(n, a.c(0.25)))));
    return {y0, y1, quadrant};
}

// sin(y0 + y1) for |y0| <= pi/4
py::object sine_kernel(const Arith &a, const Reduced &y) {
    py::object z = a.mul(y.y0, y.y0), v = a.mul(z, y.y0);
    py::object r = a.poly(z, std::vector<double>(kSin.begin() + 1, kSin.end()));
    py::object inner = a.sub(a.mul(a.c(0.5), y.y1), a.mul(v, r));
    return a.sub(y.y0, a.sub(a.sub(a.mul(z, inner), y.y1), a.mul(v, a.c(kSin[0]))));
}

// cos(y0 + y1) for |y0| <= pi/4: 1 - z/2 split at q, |y0|/4 cut to 24 bits
// (0 below 0.3), so that 1 - q and z/2 - q are exact.
py::object cosine_kernel(const Arith &a, const Reduced &y) {
    py::object z = a.mul(y.y0, y.y0);
    py::object r = a.mul(z, a.poly(z, kCos));
    py::object m = a.op("Abs", y.y0);
    py::object cut = a.mul(a.op("Floor", a.mul(m, a.c(4194304.0))), a.c(5.9604644775390625e-08));
    py::object q = a.where(a.op("Less", m, a.c(0.3)), a.c(0.0), cut);
    py::object hz = a.sub(a.mul(a.c(0.5), z), q);
    return a.sub(a.sub(a.c(1.0), q), a.sub(hz, a.sub(a.mul(z, r), a.mul(y.y0, y.y1))));
}

// sin x and cos x from one reduction, by quadrant; below 2^-27 sin x is x
// (its sign too) and cos x is 1. From 1.6e6 on (beyond the reduction) the
// runtime's Sin: sin x, and cos x = 1 - 2 sin^2(x/2), which does not cancel
// against a rounded x + pi/2.
std::pair<py::object, py::object> sine_and_cosine(const Arith &a, py::handle x) {
    py::object far_sin = a.op("Sin", x);
    py::object half_sin = a.op("Sin", a.mul(x, a.c(0.5)));
    py::object far_cos = a.sub(a.c(1.0), a.mul(a.mul(half_sin, half_sin), a.c(2.0)));
    py::object far = a.op("GreaterOrEqual", a.op("Abs", x), a.c(1.6e6));
    Reduced y = reduce_half_pi(a, x);
    py::object s = sine_kernel(a, y), c = cosine_kernel(a, y);
    py::object minus_s = a.op("Neg", s), minus_c = a.op("Neg", c);
    auto in = [&](double q) { return a.op("Equal", y.quadrant, a.c(q)); };
    py::object q0 = in(0.0), q1 = in(1.0), q2 = in(2.0);
    py::object sine = a.where(q0, s, a.where(q1, c, a.where(q2, minus_s, minus_c)));
    py::object cosine = a.where(q0, c, a.where(q1, minus_s, a.where(q2, minus_c, s)));
    // onnxruntime's Where drops the sign of a zero it takes from its second
    // argument (not from its third): x, whose -0.0 sin keeps, goes third
    // (and with it NaN; a Not before the condition would be fused away).
    py::object magnitude = a.op("Abs", x);
    py::object wide = a.op("GreaterOrEqual", magnitude, a.c(7.450580596923828e-09));
    py::object tiny = a.op("Less", magnitude, a.c(7.450580596923828e-09));
    return {a.where(far, far_sin, a.where(wide, sine, x)), a.where(far, far_cos, a.where(tiny, a.c(1.0), cosine))};
}

// tanh x: x below 2^-27, x + x z P(z) (z = x^2) below 1/2, else
// 1 - 2 / (exp(2|x|) + 1) with x's sign.
py::object hyperbolic_tangent(const Arith &a, py::handle x) {
    py::object z = a.mul(x, x);
    py::object series = a.add(x, a.mul(x, a.mul(z, a.poly(z, std::vector<double>(kTanh.begin() + 1, kTanh.end())))));
    py::object m = a.op("Abs", x);
    py::object e = a.op("Exp", a.add(m, m));
    py::object big = a.sub(a.c(1.0), a.op("Div", a.c(2.0), a.add(e, a.c(1.0))));
    py::object signed_big = a.where(a.op("Less", x, a.c(0.0)), a.op("Neg", big), big);
    // x itself below 2^-27 (its -0.0 too), third: see sine_and_cosine
    py::object small = a.where(a.op("GreaterOrEqual", m, a.c(7.450580596923828e-09)), series, x);
    return a.where(a.op("GreaterOrEqual", m, a.c(0.5)), signed_big, small);
}

// exp x: 0 at and below -745.1332191019412, where it rounds to 0 (a runtime
// may give its smallest value there instead).
py::object exponential(const Arith &a, py::handle x) {
    py::object under = a.op("LessOrEqual", x, a.c(-745.1332191019412));
    return a.where(under, a.c(0.0), a.op("Exp", x));
}

// The node writing the function's output under the name fun_output.
py::object named_output(const fegraph::Builder &g, py::handle value) {
    return g.node("Identity", lst(value), "fun_output", "Fun");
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
    const bool dbl = compare(elem, fegraph::tensor_proto().attr("DOUBLE"_id), Py_EQ);
    Arith a{g, elem, {}};
    if (dbl && is_fun(fun, np_fun("sin"))) return named_output(g, sine_and_cosine(a, column).first);
    if (dbl && is_fun(fun, np_fun("cos"))) return named_output(g, sine_and_cosine(a, column).second);
    if (dbl && is_fun(fun, np_fun("tan"))) {
        auto [sine, cosine] = sine_and_cosine(a, column);
        return g.node("Div", lst(sine, cosine), "fun_output", "Fun");
    }
    if (dbl && is_fun(fun, np_fun("tanh"))) return named_output(g, hyperbolic_tangent(a, column));
    if (dbl && is_fun(fun, np_fun("exp"))) return named_output(g, exponential(a, column));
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
