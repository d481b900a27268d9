// Graph-building helpers shared by the converters of the feature-engineering
// transforms. The bodies are in graph.cpp, compiled once into the core
// library (kx_core), whose parts a module's link keeps only where it calls
// them.
#pragma once

#include "../converter.hpp"

using namespace pybind11::literals;

namespace kx::fegraph {

using converter::lst;

py::object tensor_proto();

py::object int64_type();

// ONNX element type of a skl2onnx tensor type class.
py::object elem_of_class(py::handle type_class);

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

py::object first_input(py::handle op);

py::object first_output(py::handle op);

// Sum of the inputs' column counts, the fitted count where a declared one
// is open (converter::input_widths); None when neither tells it.
py::object input_width(py::handle op);

// Naming and adding through one conversion's scope and container.
struct Builder {
    py::handle scope;
    py::handle container;

    py::object var(py::handle base) const;
    py::object var(const char *base) const;
    py::object op_name(const char *base) const;
    py::object opset() const;

    py::object initializer(py::handle base, py::handle type, py::list dims, py::list values) const;
    py::object initializer(const char *base, py::handle type, py::list dims, py::list values) const;
    py::object scalar(const char *base, py::handle type, py::handle value) const;

    // One node of the default domain writing a fresh variable named from var_base.
    py::object node(const char *op, py::list inputs, const char *var_base, const char *name_base) const;

    void cast(py::handle in, py::handle out, py::handle to) const;

    // All inputs side by side in `main_class`'s element type: each input of
    // another type is cast first, then one Concat on axis 1. (skl2onnx's
    // vectorizer join goes through float32 and loses double precision.)
    py::object join_inputs(py::handle op, py::handle main_class) const;

    // The cleaning step of the new columns (read at call time, so a
    // replacement bound on the module takes effect).
    py::object clean(py::handle input, py::handle initializer_type) const;
};

}  // namespace kx::fegraph
