// ONNX converter of PRUV: the significant columns, then the leading
// components of the analyzer fitted on the other columns.
#include "graph.hpp"

namespace kx::pruv_converter {

using fegraph::lst;

// The module globals the functions below look up, bound at load.
void module_imports(py::module_ &m) {
    kx::imports(m,
                "import numpy as np",
                "from skl2onnx import update_registered_converter",
                "from skl2onnx.algebra.onnx_operator import OnnxSubEstimator",
                "from skl2onnx.algebra.onnx_ops import OnnxConcat, OnnxGather",
                "from skl2onnx.common._container import ModelComponentContainer",
                "from skl2onnx.common._topology import Operator, Scope",
                "from skl2onnx.common.data_types import DoubleTensorType",
                "from skl2onnx.operator_converters.common import concatenate_variables",
                "from skl2onnx.proto import onnx_proto",
                "from kestrix_libs.ormisk.transforms.velkari import PRUV",
                "from kestrix_libs.utils.drimosa import VRX_raise_exception");
}

const char *const kNotFitted = "Missing column indices - transformer needs to be fitted before transformation.";

// The analyzer's ratios, or a null object when it has none (an error other
// than the attribute error propagates).
py::object ratios_of(py::handle analyzer) {
    PyObject *r = PyObject_GetAttr(analyzer.ptr(), "explained_variance_ratio_"_id.ptr());
    if (r) return py::reinterpret_steal<py::object>(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

// Every component whose preceding ratios sum (with numpy) to less than 0.9;
// the first component alone when the analyzer ranks nothing.
py::list kept_components(py::handle analyzer) {
    py::object ratios = ratios_of(analyzer);
    if (!ratios) return lst(0);
    py::list keep;
    py::object sum = module_global("np"_id).attr("sum"_id);
    py::ssize_t n = py::cast<py::ssize_t>(py::int_(analyzer.attr("n_components_"_id)));
    py::float_ limit(0.9);
    for (py::ssize_t i = 0; i < n; ++i)
        if (compare(sum(ratios[py::slice(0, i, 1)]), limit, Py_LT)) keep.append(py::int_(i));
    return keep;
}

// With no non-significant column the transform fits no analyzer and returns
// the significant columns alone; the graph does the same.
bool compresses(py::handle raw) {
    return py::len(raw.attr("nonsignificant_columns"_id)) > 0;
}

py::object parse(py::handle scope, py::handle model, py::handle inputs) {
    return fegraph::parse_typed(scope, model, inputs, [](py::handle) { return module_global("inpt_type"_id); });
}

void shape_calculator(py::handle op) {
    py::object raw = op.attr("raw_operator"_id);
    py::object significant = raw.attr("significant_columns"_id);
    if (significant.is_none()) return;
    size_t width = py::len(significant);
    if (!is_none(raw.attr("nonsignificant_columns"_id)) && compresses(raw))
        width += py::len(kept_components(raw.attr("analyzer"_id)));
    py::list dims = lst(fegraph::first_input(op).attr("get_first_dimension"_id)(), py::int_(width));
    fegraph::first_output(op).attr("type"_id) = module_global("inpt_type"_id)(dims);
}

py::object index_initializer(const fegraph::Builder &g, const char *base, py::handle values) {
    py::list v = steal(PySequence_List(values.ptr()));
    return g.initializer(base, fegraph::int64_type(), lst(py::int_(v.size())), v);
}

void convert(py::handle scope, py::handle op, py::handle container) {
    fegraph::Builder g{scope, container};
    py::object opv = g.opset();
    py::object raw = op.attr("raw_operator"_id);
    py::object joined = g.join_inputs(op, module_global("inpt_type"_id));
    py::object significant = raw.attr("significant_columns"_id);
    py::object other = raw.attr("nonsignificant_columns"_id);
    if (significant.is_none() || other.is_none()) {
        module_global("VRX_raise_exception"_id)("error_message"_a = kNotFitted);
        return;
    }
    py::object gather = module_global("OnnxGather"_id);
    py::object outputs = op.attr("outputs"_id);
    py::list kept = compresses(raw) ? kept_components(raw.attr("analyzer"_id)) : py::list();
    // No kept component (nothing to compress, or an analyzer with no
    // component): skl2onnx refuses an empty block, and the transform
    // returns the significant columns alone.
    if (kept.empty()) {
        py::object sig = index_initializer(g, "significant_columns", significant);
        gather(joined, sig, "axis"_a = 1, "op_version"_a = opv, "output_names"_a = outputs)
            .attr("add_to"_id)(scope, container);
        return;
    }
    py::object analyzer = raw.attr("analyzer"_id);

    py::object ns = index_initializer(g, "non_significant_columns", other);
    py::object gathered_type = module_global("inpt_type"_id)(lst(py::none(), py::int_(py::len(other))));
    py::object gathered = scope.attr("declare_local_variable"_id)("gathered_columns", gathered_type).attr("full_name"_id);
    gather(joined, ns, "axis"_a = 1, "op_version"_a = opv, "output_names"_a = lst(gathered))
        .attr("add_to"_id)(scope, container);
    py::object components = module_global("OnnxSubEstimator"_id)(analyzer, gathered, "op_version"_a = opv);
    py::object best = index_initializer(g, "best_components", kept);
    py::object leading = gather(components, best, "axis"_a = 1, "op_version"_a = opv);
    py::object sig = index_initializer(g, "significant_columns", significant);
    py::object kept_columns = gather(joined, sig, "axis"_a = 1, "op_version"_a = opv);
    module_global("OnnxConcat"_id)(kept_columns, leading, "axis"_a = 1, "op_version"_a = opv, "output_names"_a = outputs)
        .attr("add_to"_id)(scope, container);
}

// Bound after the imports, before the functions are declared.
void constants(py::module_ &m) {
    m.attr("inpt_type"_id) = m.attr("DoubleTensorType"_id);
}

}  // namespace kx::pruv_converter

KX_CONVERTER_MODULE(pruv, kx::pruv_converter,
                    {.model = "PRUV",
                     .shape = {"pruv_shape_calculator", shape_calculator},
                     .convert = {"pruv_transformer_converter", convert},
                     .parser = {"pruv_parser", parse}},
                    constants)
