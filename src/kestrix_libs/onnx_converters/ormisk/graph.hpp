// Graph-building helpers shared by the converters of the feature-engineering
// transforms. Compiled into each converter module (nothing is linked between
// modules).
#pragma once

#include "../converter.hpp"

using namespace pybind11::literals;

namespace kx::fegraph {

using converter::lst;

inline py::object tensor_proto() {
    return import_kept("onnx").attr("TensorProto"_id);
}

inline py::object int64_type() {
    return tensor_proto().attr("INT64"_id);
}

// ONNX element type of a skl2onnx tensor type class.
inline py::object elem_of_class(py::handle type_class) {
    return import_kept("skl2onnx.common.data_types").attr("guess_proto_type"_id)(type_class());
}

// The parser of a step whose output type follows its inputs: the output is
// declared with the tensor class out_class(op) gives, the one its shape
// calculator sets. skl2onnx's default parser guesses the class from the first
// input alone (an integer input reads as float), and a step after this one,
// a classifier, is then built for another type than it gets: onnxruntime
// refuses that graph.
template <class OutClass>
py::object parse_typed(py::handle scope, py::handle model, py::handle inputs, OutClass out_class) {
    py::object alias = import_kept("skl2onnx").attr("get_model_alias"_id)(py::type::of(model));
    py::object op = scope.attr("declare_local_operator"_id)(alias, model);
    op.attr("inputs"_id).attr("extend"_id)(inputs);
    py::object cls = out_class(op);
    op.attr("outputs"_id).attr("append"_id)(scope.attr("declare_local_variable"_id)("variable", cls()));
    return steal(PySequence_List(py::object(op.attr("outputs"_id)).ptr()));
}

inline py::object first_input(py::handle op) {
    return op.attr("inputs"_id)[py::int_(0)];
}

inline py::object first_output(py::handle op) {
    return op.attr("outputs"_id)[py::int_(0)];
}

// Sum of the inputs' column counts, the fitted count where a declared one
// is open (converter::input_widths); None when neither tells it.
inline py::object input_width(py::handle op) {
    return converter::input_widths(op).total;
}

// Naming and adding through one conversion's scope and container.
struct Builder {
    py::handle scope;
    py::handle container;

    py::object var(py::handle base) const { return scope.attr("get_unique_variable_name"_id)(base); }
    py::object var(const char *base) const { return var(py::str(base)); }
    py::object op_name(const char *base) const { return scope.attr("get_unique_operator_name"_id)(base); }
    py::object opset() const { return container.attr("target_opset"_id); }

    py::object initializer(py::handle base, py::handle type, py::list dims, py::list values) const {
        py::object name = var(base);
        container.attr("add_initializer"_id)(name, type, dims, values);
        return name;
    }
    py::object initializer(const char *base, py::handle type, py::list dims, py::list values) const {
        return initializer(py::str(base), type, std::move(dims), std::move(values));
    }
    py::object scalar(const char *base, py::handle type, py::handle value) const {
        return initializer(base, type, py::list(), lst(value));
    }

    // One node of the default domain writing a fresh variable named from var_base.
    py::object node(const char *op, py::list inputs, const char *var_base, const char *name_base) const {
        py::object out = var(var_base);
        container.attr("add_node"_id)(op, inputs, out, "name"_a = op_name(name_base));
        return out;
    }

    void cast(py::handle in, py::handle out, py::handle to) const {
        import_kept("onnxconverter_common").attr("apply_cast"_id)(scope, in, out, container, "to"_a = to);
    }

    // All inputs side by side in `main_class`'s element type: each input of
    // another type is cast first, then one Concat on axis 1. (skl2onnx's
    // vectorizer join goes through float32 and loses double precision.)
    py::object join_inputs(py::handle op, py::handle main_class) const {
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

    // The cleaning step of the new columns (read at call time, so a
    // replacement bound on the module takes effect).
    py::object clean(py::handle input, py::handle initializer_type) const {
        return module_global("add_node_to_replace_nan_and_inf"_id)(
            "scope"_a = scope, "container"_a = container, "input"_a = input, "initializer_type"_a = initializer_type);
    }
};

}  // namespace kx::fegraph
