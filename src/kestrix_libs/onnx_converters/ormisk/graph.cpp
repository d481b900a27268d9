// The bodies of graph.hpp, compiled once in the core library rather than in
// each converter module that includes the header. Its using-directive
// (pybind11's literals) closes the core's unit: this file goes last.
#include "graph.hpp"

namespace kx::fegraph {

// onnx's TensorProto, whose constants serve as the element types of initializers and casts.
py::object tensor_proto() {
    return import_kept("onnx").attr("TensorProto"_id);
}

py::object int64_type() {
    return tensor_proto().attr("INT64"_id);
}

// Instantiates the type class with no arguments and asks guess_proto_type for that instance's
// element type.
py::object elem_of_class(py::handle type_class) {
    return import_kept("skl2onnx.common.data_types").attr("guess_proto_type"_id)(type_class());
}

py::object first_input(py::handle op) {
    return op.attr("inputs"_id)[py::int_(0)];
}

py::object first_output(py::handle op) {
    return op.attr("outputs"_id)[py::int_(0)];
}

// Only the sum of the widths is kept. It is None while any input's count is open, and it raises
// ColumnCountError wherever input_widths does.
py::object input_width(py::handle op) {
    return converter::input_widths(op).total;
}

// The scope returns a fresh name on every call, even for a base it has already seen, so equal
// bases never collide.
py::object Builder::var(py::handle base) const {
    return scope.attr("get_unique_variable_name"_id)(base);
}

py::object Builder::var(const char *base) const {
    return var(py::str(base));
}

py::object Builder::op_name(const char *base) const {
    return scope.attr("get_unique_operator_name"_id)(base);
}

py::object Builder::opset() const {
    return container.attr("target_opset"_id);
}

// Registers the tensor under a fresh name and returns that name, so callers can pass it as a node
// input.
py::object Builder::initializer(py::handle base, py::handle type, py::list dims, py::list values) const {
    py::object name = var(base);
    container.attr("add_initializer"_id)(name, type, dims, values);
    return name;
}

py::object Builder::initializer(const char *base, py::handle type, py::list dims, py::list values) const {
    return initializer(py::str(base), type, std::move(dims), std::move(values));
}

// Empty dims make a rank-0 tensor that holds the one value.
py::object Builder::scalar(const char *base, py::handle type, py::handle value) const {
    return initializer(base, type, py::list(), lst(value));
}

py::object Builder::node(const char *op, py::list inputs, const char *var_base, const char *name_base) const {
    py::object out = var(var_base);
    container.attr("add_node"_id)(op, inputs, out, "name"_a = op_name(name_base));
    return out;
}

void Builder::cast(py::handle in, py::handle out, py::handle to) const {
    import_kept("onnxconverter_common").attr("apply_cast"_id)(scope, in, out, container, "to"_a = to);
}

// Casts every input that is not of main_class to that class's element type, then joins them along
// axis 1. For example, float [N, 3] and int64 [N, 2] inputs with a float main class become float
// [N, 5]. A single input returns its name, cast or not, and adds no Concat.
py::object Builder::join_inputs(py::handle op, py::handle main_class) const {
    py::object to = elem_of_class(main_class);
    py::list names;
    for (py::handle inpt : op.attr("inputs"_id)) {
        py::object name = inpt.attr("full_name"_id);
        if (!isinstance_of(inpt.attr("type"_id), main_class)) {
            py::object cast_name = var("cast");
            cast(name, cast_name, to);
            name = cast_name;
        }
        names.append(name);
    }
    if (names.size() == 1) return names[0];
    py::object joined = var("concatenated");
    container.attr("add_node"_id)("Concat", names, joined, "name"_a = op_name("Concat"), "axis"_a = 1);
    return joined;
}

// The graph that replaces NaN and infinite values is built by add_node_to_replace_nan_and_inf,
// found through module_global. This method returns whatever that call returns.
py::object Builder::clean(py::handle input, py::handle initializer_type) const {
    return module_global("add_node_to_replace_nan_and_inf"_id)(
        "scope"_a = scope, "container"_a = container, "input"_a = input, "initializer_type"_a = initializer_type);
}

}  // namespace kx::fegraph
