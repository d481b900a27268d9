// The margin chain shared by the batched tree-ensemble converters: a starting
// margin from the custom margin node, then one scaled sub-ensemble output
// added per step. Compiled into each converter module (nothing is linked
// between modules).
#pragma once

#include "../converter.hpp"

using namespace pybind11::literals;

namespace kx::ensembles {

// The interpreter's int(x).
inline py::int_ as_int(py::handle x) {
    return py::int_(py::reinterpret_borrow<py::object>(x));
}

using converter::lst;

// Graph-building context of one conversion.
struct Chain {
    py::handle scope;
    py::handle container;
    py::object input;       // the input variable
    py::object input_name;  // its full_name
    py::object elem;        // T: the ONNX element type of the input
    bool is_double = false;

    Chain(py::handle scope_, py::handle operator_, py::handle container_) : scope(scope_), container(container_) {
        input = operator_.attr("inputs"_id)[py::int_(0)];
        input_name = input.attr("full_name"_id);
        elem = module_global("guess_proto_type"_id)(input.attr("type"_id));
        py::object dbl = module_global("onnx_proto"_id).attr("TensorProto"_id).attr("DOUBLE"_id);
        is_double = compare(elem, dbl, Py_EQ);
        // The sub-ensembles' tree converters write the container's nodes.
        converter::write_flags_as_ints(container);
    }

    py::object var(const char *base) const { return scope.attr("get_unique_variable_name"_id)(base); }
    py::object op_name(const char *base) const { return scope.attr("get_unique_operator_name"_id)(base); }
    py::object opset() const { return container.attr("target_opset"_id); }

    py::object initializer(const std::string &base, py::handle type, py::list dims, py::list values) const {
        py::object name = var(base.c_str());
        container.attr("add_initializer"_id)(name, type, dims, values);
        return name;
    }
    py::object scalar(const char *base, py::handle value) const {
        py::list values;
        values.append(value);
        return initializer(base, elem, py::list(), values);
    }
    static py::object int64() { return module_global("onnx_proto"_id).attr("TensorProto"_id).attr("INT64"_id); }

    // A node of the default domain writing one fresh variable.
    py::object node(const char *op, py::list inputs, const char *var_base, const char *name_base) const {
        py::object out = var(var_base);
        container.attr("add_node"_id)(op, inputs, out, "name"_a = op_name(name_base));
        return out;
    }

    // The estimator that stands for the whole model writes the outputs itself.
    void delegate(py::handle estimator, py::list output_names) const {
        module_global("OnnxSubEstimator"_id)(estimator, input, "op_version"_a = opset(), "output_names"_a = output_names)
            .attr("add_to"_id)(scope, container);
    }

    // Margin start: base score, class count, the custom node, learning rate.
    py::object margin_start(py::list base_dims, py::list base_values, py::handle n_classes) const {
        py::object base = initializer("base_score", elem, base_dims, base_values);
        py::list count;
        count.append(as_int(n_classes));
        py::object ncls = initializer("n_classes", int64(), py::list(), count);
        py::object margin = var("first_margin");
        container.attr("add_node"_id)(is_double ? "CustomMarginCreation_64" : "CustomMarginCreation_32",
                                   lst(input_name, base, ncls), margin, "name"_a = op_name("CustomMarginCreation"),
                                   "op_domain"_a = "ai.onnx.contrib", "op_version"_a = 1);
        return margin;
    }

    // One sub-ensemble converted into the graph, cast to double for a double input.
    py::object sub_ensemble(py::handle ensemble) const {
        py::object out = var("sub_ensemble_output");
        py::list names;
        names.append(out);
        module_global("OnnxSubEstimator"_id)(ensemble, input_name, "op_version"_a = opset(), "output_names"_a = names)
            .attr("add_to"_id)(scope, container);
        if (!is_double) return out;
        py::object cast = var("casted_name");
        module_global("apply_cast"_id)(scope, out, cast, container, "to"_a = elem);
        return cast;
    }

    // margin + learning_rate * value
    py::object accumulate(py::handle margin, py::handle learning_rate, py::handle value) const {
        py::object scaled =
            node("Mul", lst(learning_rate, value), "learning_and_sub_ensemble_output", "mul_learning_ensemble");
        return node("Add", lst(margin, scaled), "updated_margin_output", "add_margin_and_ensemble");
    }

    // Squeeze of axis 1 only: a one-row batch keeps its row dimension.
    void squeeze_rows(py::handle in, py::handle out) const {
        py::object name = op_name("squeeze_predict");
        if (compare(opset(), py::int_(13), Py_GE)) {
            py::list axes;
            axes.append(1);
            py::list dims;
            dims.append(1);
            py::object axes_name = initializer("squeeze_axes", int64(), dims, axes);
            container.attr("add_node"_id)("Squeeze", lst(in, axes_name), out, "name"_a = name);
        } else {
            py::list axes;
            axes.append(1);
            container.attr("add_node"_id)("Squeeze", lst(in), out, "name"_a = name, "axes"_a = axes);
        }
    }
};

inline py::object attr_or(py::handle obj, const char *name, py::handle dflt) {
    return py::getattr(obj, name, dflt);
}

// A fitted number the margin chain is built from: absent or None, it would
// become a NaN initializer on onnx 1.23 (whose outputs are then all NaN) and
// fail elsewhere, so the conversion stops here, naming it.
inline py::object fitted_number(py::handle model, const char *name) {
    std::string where = str(py::type::handle_of(model).attr("__name__"_id)) + "." + name;
    if (!py::hasattr(model, name))
        raise(PyExc_AttributeError, "Cannot convert the model: " + where + " is missing (is the model fitted?).");
    py::object value = model.attr(name);
    if (value.is_none()) raise_type_error("Cannot convert the model: " + where + " is None.");
    return value;
}

}  // namespace kx::ensembles
