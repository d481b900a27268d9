// Kernels of the package's custom ONNX operators, registered with the
// custom-operator runtime while the module body runs.
#include "splenvar.hpp"

#include "kx/imports.hpp"

#include <utility>
#include <vector>

namespace kx::splenvar {

namespace {

// Fetches a type constant of PyCustomOpDef from the module's globals, so it works only after
// kx::imports in init has bound that name.
py::object type_tag(const char *name) {
    return module_global("PyCustomOpDef"_id).attr(name);
}

// Keeps the order of the names, which must match the positional order of the kernel's inputs or
// outputs.
py::list tags(std::initializer_list<const char *> names) {
    py::list out;
    for (const char *n : names) out.append(type_tag(n));
    return out;
}

// The custom node a kernel computes: its type, the type tags of its inputs
// and outputs, and of its attributes.
struct Node {
    const char *op_type;
    // The backing arrays of these lists live only until the end of the full expression that built
    // the Node, so a Node must not be kept past the register_kernel call it is passed to.
    std::initializer_list<const char *> inputs;
    std::initializer_list<const char *> outputs;
    std::initializer_list<std::pair<const char *, const char *>> attrs = {};
};

// Declares the kernel `name`, then binds that name to what
// onnx_op(op_type=..., inputs=..., outputs=...[, attrs=...]) makes of it.
template <class F>
void register_kernel(py::module_ &m, const char *name, const Node &node, std::vector<Param> params, F body) {
    py::object kernel = def(m, name, std::move(params), std::move(body)).object();
    py::dict kw;
    kw["op_type"] = node.op_type;
    kw["inputs"] = tags(node.inputs);
    kw["outputs"] = tags(node.outputs);
    // Nodes without attributes get no attrs keyword at all, so onnx_op is called just as it would
    // be for a plain node.
    if (node.attrs.size()) {
        py::dict attrs;
        for (auto [attr, tag] : node.attrs) attrs[attr] = type_tag(tag);
        kw["attrs"] = attrs;
    }
    // onnx_op(**kw) returns a decorator. Applying it registers the operator and rebinds the name
    // to the decorated result, so a later call with the same name replaces the attribute.
    m.attr(name) = module_global("onnx_op"_id)(**kw)(kernel);
}

}  // namespace

void init(py::module_ &m) {
    m.doc() =
        "Kernels of the package's custom ONNX operators, registered with onnxruntime-extensions on import.\n\n"
        "Import this module before register_custom_ops_library runs on any SessionOptions. onnxruntime-extensions "
        "hands onnxruntime pointers into its table of Python operators when that call runs, and registering an "
        "operator afterwards regrows the table: the options are left pointing into freed memory, and creating a "
        "session with them crashes the interpreter inside onnxruntime. A late import therefore raises ImportError "
        "and registers nothing (when the extensions library's symbol table cannot tell, nothing is checked).";
    // These bind np, pd, PyCustomOpDef, onnx_op and the helper functions as module globals, which
    // type_tag, register_kernel and the kernels read.
    kx::imports(
        m, "import numpy as np", "import pandas as pd", "from onnxruntime_extensions import PyCustomOpDef, onnx_op",
        "from kestrix_libs.transformers.date_time.crispel import apply_date_aggregations",
        "from kestrix_libs.utils.drimosa import compress_str_column, numpy_trumvel, swenthal, numpy_replace_values");
    keep_date_function(m);
    // Must run before the first register_kernel. When it raises ImportError, nothing has been
    // added to the extensions' operator table yet.
    refuse_late_registration();

    // Each lambda takes its arguments in the order of the parameter names listed with it, which is
    // also the order of the node's inputs.
    register_kernel(m, "op_remove_whitespaces", {"RemoveWhitespaces", {"dt_string", "dt_string"}, {"dt_string"}},
                    {"X", "misslist"},
                    [](py::handle X, py::handle misslist) { return remove_whitespaces(X, misslist); });
    register_kernel(m, "op_compress_to_hash", {"CompressToHash", {"dt_string", "dt_string"}, {"dt_double"}},
                    {"X", "misslist"}, [](py::handle X, py::handle misslist) { return compress_to_hash(X, misslist); });
    // Node attributes arrive in the **kwargs dict. The attrs map declares their type tags, with
    // invert_flag tagged as a string.
    register_kernel(m, "op_replace_missing_values_num",
                    {"ReplaceFloatValues",
                     {"dt_float", "dt_float"},
                     {"dt_float"},
                     {{"filling_values", "dt_float"}, {"invert_flag", "dt_string"}}},
                    {"X", "reference_values_list", "**kwargs"},
                    [](py::handle X, py::handle reference, py::dict kw) { return replace_values(X, reference, kw); });
    register_kernel(m, "op_trumvel", {"Trumvel", {"dt_string", "dt_string"}, {"dt_float"}},
                    {"X", "missing_values_reference_list"},
                    [](py::handle X, py::handle markers) { return trumvel(X, markers); });
    register_kernel(m, "op_permute_array_num",
                    {"PermuteNumericArrays", {"dt_float", "dt_int64"}, {"dt_float"}, {{"axis", "dt_int64"}}},
                    {"X", "permutation_indices", "**kwargs"},
                    [](py::handle X, py::handle perm, py::dict kw) { return permute(X, perm, kw); });
    register_kernel(m, "op_apply_date_aggregations",
                    {"ApplyDateAggregations",
                     {"dt_string", "dt_string"},
                     {"dt_double"},
                     {{"one_timestamp_type_flag", "dt_string"}, {"float32_processing_flag", "dt_string"}}},
                    {"X", "options", "**kwargs"},
                    [](py::handle X, py::handle options, py::dict kw) { return apply_dates(X, options, kw); });
    // The same with the transformer's missing-value markers as a third input:
    // a listed text is a missing date even where it reads as one.
    register_kernel(m, "op_apply_date_aggregations_with_markers",
                    {"ApplyDateAggregationsWithMarkers",
                     {"dt_string", "dt_string", "dt_string"},
                     {"dt_double"},
                     {{"one_timestamp_type_flag", "dt_string"}, {"float32_processing_flag", "dt_string"}}},
                    {"X", "options", "missing_values_reference_list", "**kwargs"},
                    [](py::handle X, py::handle options, py::handle markers, py::dict kw) {
                        // The markers go last to apply_dates, after the attribute dict, which the
                        // three-argument call above leaves out.
                        return apply_dates(X, options, kw, markers);
                    });

    // Twins: one body per element type, each registered under its own type.
    using Twin = std::pair<const char *, const char *>;  // type tag, node type
    // The attribute dict is ignored, since group_mapping picks the element type from the arrays
    // themselves.
    auto mapping = [](py::handle X, py::handle aggs, py::dict) { return group_mapping(X, aggs); };
    // Both twins bind op_zobr_fun_mapping, so the float32 registration is the one left on the
    // module. Each twin keeps its own node type, with inputs and output of a single element type.
    for (auto [t, op_type] :
         {Twin{"dt_double", "CustomZobrGroupByMapping_float64"}, Twin{"dt_float", "CustomZobrGroupByMapping_float32"}})
        register_kernel(m, "op_zobr_fun_mapping", {op_type, {t, t}, {t}}, {"X", "aggs", "**kwargs"}, mapping);
    auto margin = [](py::handle X, py::handle base, py::handle n, py::dict) { return create_margin(X, base, n); };
    // n_classes stays int64 in both twins, while X, base_score and the output follow the twin's
    // type. Here the float64 twin is bound last.
    for (auto [t, op_type] :
         {Twin{"dt_float", "CustomMarginCreation_32"}, Twin{"dt_double", "CustomMarginCreation_64"}})
        register_kernel(m, "op_bte_multi_create_margin", {op_type, {t, t, "dt_int64"}, {t}},
                        {"X", "base_score", "n_classes", "**kwargs"}, margin);
    // Runs last, because it documents the objects the names hold after every register_kernel has
    // rebound them.
    document_kernels(m);
}

}  // namespace kx::splenvar


// The module's initialisation runs init, so every operator is registered when splenvar is
// imported.
KX_MODULE(splenvar, m) {
    kx::splenvar::init(m);
}
