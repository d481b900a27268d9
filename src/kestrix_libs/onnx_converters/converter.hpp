// What every converter module does the same way: list helpers, the operator a
// parser declares, and the declaration and registration of the module's
// shape calculator, converter and parser with skl2onnx. The bodies are in
// converter.cpp, compiled once into the core library (kx_core), whose parts a
// module's link keeps only where it calls them.
#pragma once

#include "kx/arg_checks.hpp"
#include "kx/core.hpp"
#include "kx/imports.hpp"

#include <functional>
#include <optional>
#include <vector>

namespace kx::converter {

// A Python list of the given items.
template <class... A>
py::list lst(A &&...items) {
    py::list l;
    (l.append(std::forward<A>(items)), ...);
    return l;
}

// The operator a parser declares for model, fed with the parser's inputs.
py::object local_operator(py::handle scope, py::handle model, py::handle inputs);

// A classifier's parser: its operator on the first input, with a label output
// typed after the fitted classes (classes_of(fitted)) and a probability output
// of type proba_type(); returns a new list of the outputs, not the operator's.
template <class Classes, class ProbaType>
py::object classifier_outputs(py::handle scope, py::handle model, py::handle inputs, Classes classes_of,
                              ProbaType proba_type) {
    py::object alias = module_global("get_model_alias"_id)(py::type::handle_of(model));
    py::object op = scope.attr("declare_local_operator"_id)(alias, model);
    py::object fitted = op.attr("raw_operator"_id);
    op.attr("inputs"_id).attr("append"_id)(inputs[py::int_(0)]);
    py::object classes = classes_of(fitted);
    py::object label_type = module_global("guess_data_type"_id)(classes)[py::int_(0)][py::int_(1)].attr("__class__"_id);
    py::object label = scope.attr("declare_local_variable"_id)("val_label", label_type());
    py::object proba = scope.attr("declare_local_variable"_id)("val_prob", proba_type()());
    py::object outputs = op.attr("outputs"_id);
    outputs.attr("append"_id)(label);
    outputs.attr("append"_id)(proba);
    return steal(PySequence_List(outputs.ptr()));
}

// The column counts of an operator's inputs, as its graph is built for them.
struct InputWidths {
    std::vector<py::object> each;  // per input: a Python int, or None where it cannot be told
    py::object total;              // their sum: a Python int, or None where it cannot be told
};

// The inputs' column counts, an open one (None, a symbolic name) taken from
// the count the model was fitted on (n_features_in_): the one open input
// holds what the declared ones leave, and open inputs that leave one column
// each hold one. Refuses, with ColumnCountError, declared counts that cannot
// add up to the fitted one: the graph would otherwise be built and fail
// inside the runtime. A model without a recorded width, or a shape of
// another rank, is taken as declared.
InputWidths input_widths(py::handle op);

void check_input_width(py::handle op);

// total + extra, or None while the total is open.
py::object plus(py::handle total, py::ssize_t extra);

template <class F>
struct Named {
    const char *name = nullptr;
    F body = {};  // empty: the function does nothing (a shape calculator with nothing to compute)
};

enum class Signature {
    annotated,          // skl2onnx's type names on the parameters, "-> None" on shape calculator and converter
    annotated_no_none,  // the same without the return annotations
    bare,               // parameter names alone
};

struct Registration {
    const char *model;            // the model class, as bound on the module
    const char *alias = nullptr;  // null: "Kestrix" + the class's name, and the class bound as `transformer`
    Named<std::function<void(py::handle)>> shape;
    Named<std::function<void(py::handle, py::handle, py::handle)>> convert;
    Named<std::function<py::object(py::handle, py::handle, py::handle)>> parser = {};  // name null: none
    Signature signature = Signature::annotated;
    py::object options = {};  // null: none
};

// Declares the functions on m, in the order shape calculator, converter,
// parser, and registers them for the model.
void declare_and_register(py::module_ &m, const Registration &r);

// The first imports of a converter that casts its input and adds its steps
// through OnnxSubEstimator (glavent, the Zobr converter), bound before the
// module's own: its register call, the cast, the sub-estimator and the
// classes its signatures name.
void import_sub_estimator_graph(py::module_ &m);

// value with the bools of a list or tuple written as ints (the same object
// when it holds none): protobuf 7 refuses a bool in an integer list, where
// older releases stored it as 0 or 1.
py::object bools_as_ints(py::handle value);

// Makes the container's add_node write the bools of list attributes as ints
// for the rest of its conversion: the tree converters of skl2onnx before 1.20
// and of onnxmltools before 1.16 write the trees' missing-value flags as bools,
// which protobuf 7 refuses. It stays on the container because converters the
// package hands it to may run after the package's converter returns (those of
// OnnxSubEstimator's estimators). Doing it again changes nothing.
void write_flags_as_ints(py::handle container);

// A converter module's body: the names its functions look up (its
// module_imports, a kx::imports call), the module's own constants when it has
// any, then the declaration and registration.
void define_module(py::module_ &m, Step module_imports, const Registration &r, Step constants = nullptr);

}  // namespace kx::converter

// The entry point of converter module `name`, whose functions and
// module_imports are in namespace `ns`: the arguments are those of
// define_module after the imports, read inside kx, kx::converter and `ns`.
#define KX_CONVERTER_MODULE(name, ns, ...)             \
    KX_MODULE(name, m) {                               \
        using namespace ::kx;                          \
        using namespace ::kx::converter;               \
        using namespace ns;                            \
        define_module(m, module_imports, __VA_ARGS__); \
    }
