// ONNX converter of Zobr: the input block cast to one element type, then one
// column per candidate (binning by comparing with the bin edges in the block's
// own type, group-by statistics through the custom mapping node, NXOR through
// Sub and Mul), each cleaned of NaN and infinities.
#include "graph.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace kx::zobr_converter {

using fegraph::lst;

// The module globals the functions below look up, bound at load.
void module_imports(py::module_ &m) {
    converter::import_sub_estimator_graph(m);
    kx::imports(m,
                "from skl2onnx.common.data_types import DoubleTensorType, FloatTensorType, guess_numpy_type, "
                "guess_proto_type",
                "from skl2onnx.proto import onnx_proto",
                "from sklearn.preprocessing import KBinsDiscretizer",
                "from kestrix_libs.ormisk.transforms.quanteth import NXOR, GroupByMax, GroupByMean, "
                "GroupByMedian, GroupByMin, GroupByStd",
                "from kestrix_libs.ormisk.transforms.velkari import Zobr",
                "from kestrix_libs.onnx_converters.ormisk.utils import add_node_to_replace_nan_and_inf");
}

enum class Rule { none, binning, group_by, nxor };

// The smallest float32 not below e (a cast out of float range is undefined:
// those edges are placed by hand).
double float_at_or_above(double e) {
    constexpr float top = std::numeric_limits<float>::max();
    constexpr float inf = std::numeric_limits<float>::infinity();
    if (e > top) return inf;
    if (e < -top) return std::isinf(e) ? -inf : -top;
    float f = static_cast<float>(e);
    if (static_cast<double>(f) < e) f = std::nextafter(f, inf);
    return f;
}

// Chosen by the function, not by the fitted objects: the group-by classes and
// NXOR by equality with the classes themselves, binning by an instance test.
Rule rule_of(py::handle fun) {
    if (isinstance_of(fun, module_global("KBinsDiscretizer"_id))) return Rule::binning;
    for (py::handle cls : {"GroupByMedian"_id, "GroupByMax"_id, "GroupByMin"_id, "GroupByStd"_id, "GroupByMean"_id})
        if (compare(fun, module_global(cls), Py_EQ)) return Rule::group_by;
    if (compare(fun, module_global("NXOR"_id), Py_EQ)) return Rule::nxor;
    return Rule::none;
}

bool is_float(py::handle type) {
    return isinstance_of(type, module_global("FloatTensorType"_id));
}

py::object parse(py::handle scope, py::handle model, py::handle inputs) {
    return fegraph::parse_typed(scope, model, inputs, [](py::handle op) {
        const bool single = is_float(fegraph::first_input(op).attr("type"_id));
        return module_global(single ? "FloatTensorType"_id : "DoubleTensorType"_id);
    });
}

// The declared width counts the columns of every input: the converter joins them all.
void shape_calculator(py::handle op) {
    py::object first = fegraph::first_input(op);
    py::object width =
        converter::plus(fegraph::input_width(op), py::len(op.attr("raw_operator"_id).attr("candidates_"_id)));
    py::list dims = lst(first.attr("get_first_dimension"_id)(), width);
    py::object cls = module_global(is_float(first.attr("type"_id)) ? "FloatTensorType" : "DoubleTensorType");
    fegraph::first_output(op).attr("type"_id) = cls(dims);
}

struct Step {
    fegraph::Builder g;
    py::object target_class;  // FloatTensorType or DoubleTensorType
    py::object elem;          // its ONNX element type

    py::object local(py::handle base) const {
        py::object type = target_class(lst(py::none(), 1));
        return g.scope.attr("declare_local_variable"_id)(base, type);
    }

    // Column `k` of the gathered candidate block.
    py::object pick(py::handle block, int k, const char *idx_base, const char *col_base, const char *name_base) const {
        py::object idx = g.initializer(idx_base, fegraph::int64_type(), lst(1), lst(k));
        py::object col = local(py::str(col_base));
        g.container.attr("add_node"_id)("Gather", lst(block, idx), lst(col.attr("full_name"_id)),
                                     "name"_a = g.op_name(name_base), "axis"_a = 1);
        return col.attr("full_name"_id);
    }

    // The discretizer's own graph, for encodings other than ordinal.
    py::object embedded_binning(py::handle fitted, py::handle block, py::handle printed, py::handle fun_output) const {
        py::object kbins = g.var(add(py::str("kbins_output_"), printed));
        module_global("OnnxSubEstimator"_id)(fitted, block, "op_version"_a = g.opset(), "output_names"_a = lst(kbins))
            .attr("add_to"_id)(g.scope, g.container);
        g.cast(kbins, fun_output, elem);
        return py::reinterpret_borrow<py::object>(fun_output);
    }

    // Ordinal bin of the one column: the number of inner edges e with
    // !(x < e), as the transform's right-sided search counts them (NaN and
    // +inf land in the last bin). The comparison runs in the column's own
    // type: for float the edges are rounded up to float32, so that for every
    // float32 x, x < edge32 exactly when x < edge in double.
    py::object binning(py::handle fitted, py::handle block, py::handle printed, py::handle fun_output) const {
        if (!equals(fitted.attr("encode"_id), "ordinal")) return embedded_binning(fitted, block, printed, fun_output);
        std::vector<double> all;
        py::object listed = import_kept("numpy")
                                .attr("asarray"_id)(fitted.attr("bin_edges_"_id)[py::int_(0)], "dtype"_a = "float64")
                                .attr("tolist"_id)();
        for (py::handle e : listed) all.push_back(py::cast<double>(e));
        py::list inner;
        const bool single = is_float(target_class());
        for (size_t i = 1; i + 1 < all.size(); ++i) {
            double e = all[i];
            if (single) e = float_at_or_above(e);
            inner.append(py::float_(e));
        }
        if (inner.empty()) {  // one bin (a constant column at fit): bin 0 for every row
            py::object zero = g.scalar("bin_zero", elem, py::float_(0.0));
            py::object rows = g.node("IsNaN", lst(block), "bin_rows", "BinRows");
            g.container.attr("add_node"_id)("Where", lst(rows, zero, zero), lst(fun_output),
                                         "name"_a = g.op_name("BinZero"));
            return py::reinterpret_borrow<py::object>(fun_output);
        }
        size_t k = inner.size();
        py::object edges = g.initializer(add(py::str("bin_edges_"), printed), elem, lst(py::int_(k)), inner);
        py::list ones;
        for (size_t i = 0; i < k; ++i) ones.append(py::float_(1.0));
        py::object count = g.initializer("bin_ones", elem, lst(py::int_(k), 1), ones);
        py::object below = g.node("Less", lst(block, edges), "bin_below", "BinLess");
        py::object reached = g.node("Not", lst(below), "bin_reached", "BinNot");
        py::object flags = g.var("bin_flags");
        g.cast(reached, flags, elem);
        g.container.attr("add_node"_id)("MatMul", lst(flags, count), lst(fun_output), "name"_a = g.op_name("BinCount"));
        return py::reinterpret_borrow<py::object>(fun_output);
    }

    // Each row gets the statistic of its key's group: (key, statistic) rows in
    // ascending key order, read by the custom mapping node.
    py::object group_by(py::handle fitted, py::handle block) const {
        py::object key = pick(block, 0, "idx_1_", "col_1_", "GatherCol1");
        py::object dtype = module_global("guess_numpy_type"_id)(target_class());
        py::object table = fitted.attr("aggs"_id).attr("reset_index"_id)().attr("to_numpy"_id)("dtype"_a = dtype);
        py::object aggs = g.var("aggs_");
        g.container.attr("add_initializer"_id)(aggs, elem, py::list(table.attr("shape"_id)),
                                            table.attr("ravel"_id)().attr("tolist"_id)());
        py::object out = g.var("co_output_");
        const char *op_type = compare(dtype, import_kept("numpy").attr("float32"_id), Py_EQ)
                                  ? "CustomZobrGroupByMapping_float32"
                                  : "CustomZobrGroupByMapping_float64";
        g.container.attr("add_node"_id)("op_type"_a = op_type, "inputs"_a = lst(key, aggs), "outputs"_a = lst(out),
                                     "name"_a = g.op_name("CustomMapping"), "op_domain"_a = "ai.onnx.contrib",
                                     "op_version"_a = 1);
        return out;
    }

    // (first - m1) * (second - m2)
    py::object nxor(py::handle fitted, py::handle block, py::handle fun_output) const {
        py::object first = pick(block, 0, "idx_1_", "col_1_", "GatherCol1");
        py::object second = pick(block, 1, "idx_2_", "col_2_", "GatherCol2");
        py::object m1 = g.scalar("sub_1", elem, fitted.attr("m1"_id));
        py::object d1 = g.node("Sub", lst(first, m1), "sub_1_output_", "Sub_1");
        py::object m2 = g.scalar("sub_2", elem, fitted.attr("m2"_id));
        py::object d2 = g.node("Sub", lst(second, m2), "sub_2_output_", "Sub_2");
        g.container.attr("add_node"_id)("Mul", lst(d1, d2), lst(fun_output), "name"_a = g.op_name("Mul"));
        return py::reinterpret_borrow<py::object>(fun_output);
    }
};

void convert(py::handle scope, py::handle op, py::handle container) {
    py::object target = fegraph::first_output(op).attr("type"_id);
    py::object raw = op.attr("raw_operator"_id);
    py::list empty;
    py::list candidates(py::getattr(raw, "candidates_"_id, empty));
    py::list tobjects(py::getattr(raw, "tobjects_"_id, empty));
    py::object fun = py::getattr(raw, "fun"_id, empty);
    Rule rule = rule_of(fun);
    // Without a rule (or without fitted objects) the graph would hold fewer
    // columns than declared, or read columns nothing writes.
    if (!candidates.empty() && (rule == Rule::none || tobjects.size() < candidates.size()))
        raise_value_error("Unsupported function: " + kx::str(fun));

    Step s{{scope, container}, py::type::of(target), module_global("guess_proto_type"_id)(target)};
    const fegraph::Builder &g = s.g;
    py::list original;
    for (py::handle inpt : op.attr("inputs"_id)) {
        py::object name = g.var("casted_input");
        module_global("apply_cast"_id)(scope, inpt.attr("full_name"_id), name, container, "to"_a = s.elem);
        original.append(name);
    }
    py::object block = g.var("Concat");
    container.attr("add_node"_id)("Concat", original, lst(block), "name"_a = g.op_name("Concat"), "axis"_a = 1);

    py::list new_cols;
    size_t n = std::min(candidates.size(), tobjects.size());
    for (size_t i = 0; i < n; ++i) {
        py::object cand = candidates[i], fitted = tobjects[i];
        py::object printed = py::str("{}").format(cand);
        py::list indices(cand);
        py::object idx =
            g.initializer(add(py::str("idx_"), printed), fegraph::int64_type(), lst(py::int_(indices.size())), indices);
        py::object cols = s.local(add(py::str("col_"), printed));
        container.attr("add_node"_id)("Gather", lst(block, idx), lst(cols.attr("full_name"_id)),
                                   "name"_a = g.op_name("GatherColumn"), "axis"_a = 1);
        py::object fun_output = g.var(add(py::str("fun_output_"), printed));
        py::object column;
        switch (rule) {
            case Rule::binning:
                column = s.binning(fitted, cols.attr("full_name"_id), printed, fun_output);
                break;
            case Rule::group_by:
                column = s.group_by(fitted, cols.attr("full_name"_id));
                break;
            case Rule::nxor:
                column = s.nxor(fitted, cols.attr("full_name"_id), fun_output);
                break;
            case Rule::none:
                break;
        }
        new_cols.append(g.clean(column, s.elem));
    }
    py::list inputs = original;
    for (py::handle c : new_cols) inputs.append(c);
    container.attr("add_node"_id)("Concat", inputs, lst(fegraph::first_output(op).attr("full_name"_id)),
                               "name"_a = g.op_name("ConcatOriginalPlusFun"), "axis"_a = 1);
}

}  // namespace kx::zobr_converter

KX_CONVERTER_MODULE(zobr, kx::zobr_converter,
                    {.model = "Zobr",
                     .shape = {"zobr_shape_calculator", shape_calculator},
                     .convert = {"zobr_transformer_converter", convert},
                     .parser = {"zobr_parser", parse}})
