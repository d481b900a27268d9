// What every converter module does the same way: list helpers, the operator a
// parser declares, and the declaration and registration of the module's
// shape calculator, converter and parser with skl2onnx. Compiled into each
// converter module (nothing is linked between modules).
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
inline py::object local_operator(py::handle scope, py::handle model, py::handle inputs) {
    py::object alias = module_global("get_model_alias"_id)(py::type::of(model));
    py::object op = scope.attr("declare_local_operator"_id)(alias, model);
    op.attr("inputs"_id).attr("extend"_id)(inputs);
    return op;
}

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

namespace detail {

// A declared column count: an integral dimension (what skl2onnx writes as a
// fixed size); None, a symbolic name or anything else leaves it open.
inline std::optional<py::ssize_t> declared_count(py::handle dim) {
    if (!PyLong_Check(dim.ptr()) && !isinstance_of(dim, import_kept("numbers").attr("Integral"_id))) return std::nullopt;
    return py::cast<py::ssize_t>(py::int_(py::reinterpret_borrow<py::object>(dim)));
}

[[noreturn]] inline void refuse_width(py::handle model, const std::string &declared, py::ssize_t fitted) {
    std::string cls = str(py::type::handle_of(model).attr("__name__"_id));
    raise(args::column_count_error(), "ONNX conversion of " + cls + ": its input declares " + declared +
                                          ", but " + cls + " was fitted on " + std::to_string(fitted) +
                                          "; declare the input type with " + std::to_string(fitted) + " columns");
}

}  // namespace detail

// The inputs' column counts, an open one (None, a symbolic name) taken from
// the count the model was fitted on (n_features_in_): the one open input
// holds what the declared ones leave, and open inputs that leave one column
// each hold one. Refuses, with ColumnCountError, declared counts that cannot
// add up to the fitted one: the graph would otherwise be built and fail
// inside the runtime. A model without a recorded width, or a shape of
// another rank, is taken as declared.
inline InputWidths input_widths(py::handle op) {
    InputWidths w;
    std::vector<std::optional<py::ssize_t>> counts;
    py::ssize_t known = 0, open = 0;
    bool ranked = true;  // every input declares a [rows, columns] shape
    for (py::handle input : op.attr("inputs"_id)) {
        py::object shape = py::getattr(input.attr("type"_id), "shape"_id, py::none());
        std::optional<py::ssize_t> n;
        if ((PyList_Check(shape.ptr()) || PyTuple_Check(shape.ptr())) && py::len(shape) == 2) {
            n = detail::declared_count(shape[py::int_(1)]);
            if (n) known += *n;
            else ++open;
        } else {
            ranked = false;
        }
        counts.push_back(n);
    }
    py::object model = op.attr("raw_operator"_id);
    py::ssize_t fitted = ranked ? args::fitted_width(model) : -1;
    if (fitted >= 0) {
        if (open == 0 && known != fitted) detail::refuse_width(model, std::to_string(known) + " columns", fitted);
        if (open > 0 && known + open > fitted)
            detail::refuse_width(model,
                                 std::to_string(known) + " columns and " + std::to_string(open) +
                                     " input(s) of open width (at least one column each)",
                                 fitted);
    }
    for (auto &n : counts) {
        if (!n && fitted >= 0 && open == 1) n = fitted - known;
        if (!n && fitted >= 0 && known + open == fitted) n = 1;
        w.each.push_back(n ? py::object(py::int_(*n)) : py::object(py::none()));
    }
    if (open == 0 && ranked) w.total = py::int_(known);
    else if (fitted >= 0) w.total = py::int_(fitted);
    else w.total = py::none();
    return w;
}

inline void check_input_width(py::handle op) {
    input_widths(op);
}

// total + extra, or None while the total is open.
inline py::object plus(py::handle total, py::ssize_t extra) {
    if (total.is_none()) return py::none();
    return add(total, py::int_(extra));
}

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
inline void declare_and_register(py::module_ &m, const Registration &r) {
    const bool ann = r.signature != Signature::bare;
    auto p = [ann](const char *name, const char *type) { return ann ? Param(name).ann(type) : Param(name); };

    auto shape_body = r.shape.body;
    Fn shape = def(m, r.shape.name, {p("operator", "Operator")}, [shape_body](py::handle op) {
        check_input_width(op);
        if (shape_body) shape_body(op);
    });
    auto convert_body = r.convert.body;
    Fn convert = def(
        m, r.convert.name, {p("scope", "Scope"), p("operator", "Operator"), p("container", "ModelComponentContainer")},
        [convert_body](py::handle scope, py::handle op, py::handle container) { convert_body(scope, op, container); });
    shape.doc(py::str(r.shape.body ? R"(Set the output types of a ``{0}`` operator.

Parameters
----------
operator : Operator
    The operator skl2onnx made for a fitted ``{0}``.)"
                                   : R"(Output types of a ``{0}`` operator: nothing to do, the parser has set them.

Parameters
----------
operator : Operator
    The operator skl2onnx made for a fitted ``{0}``.)")
                  .format(r.model));
    convert.doc(py::str(R"(Add the ONNX nodes that compute a ``{0}`` operator's outputs.

Parameters
----------
scope : Scope
    The conversion scope, for unique names.
operator : Operator
    The operator of the fitted ``{0}``, at ``operator.raw_operator``.
container : ModelComponentContainer
    Receives the nodes and initializers.)")
                    .format(r.model));
    if (r.signature == Signature::annotated) {
        shape.returns("None");
        convert.returns("None");
    }

    py::dict kwargs;
    if (r.parser.name) {
        auto parser_body = r.parser.body;
        Fn parser = def(
            m, r.parser.name,
            {p("scope", "Scope"), p("model", r.model), p("inputs", "list[Variable]"), "custom_parsers"_p = py::none()},
            [parser_body](py::handle scope, py::handle model, py::handle inputs, py::handle) {
                return parser_body(scope, model, inputs);
            });
        parser.doc(py::str(R"(Declare the operator of a fitted ``{0}`` and its output variables.

Parameters
----------
scope : Scope
    The conversion scope.
model : {0}
    The fitted object.
inputs : list of Variable
    The variables that feed it, in order.
custom_parsers : object, optional
    Accepted and not used.

Returns
-------
list of Variable
    A new list of the operator's outputs.)")
                       .format(r.model));
        if (ann) parser.returns("list[Variable]");
        kwargs["parser"] = parser.object();
    }
    py::object model = m.attr(r.model);
    py::object alias;
    if (r.alias) {
        alias = py::str(r.alias);
    } else {
        m.attr("transformer"_id) = model;
        alias = add(py::str("Kestrix"), py::str("{}").format(model.attr("__name__"_id)));
    }
    if (r.options) kwargs["options"] = r.options;
    m.attr("update_registered_converter"_id)(model, alias, shape.object(), convert.object(), **kwargs);
}

// The first imports of a converter that casts its input and adds its steps
// through OnnxSubEstimator (glavent, the Zobr converter), bound before the
// module's own: its register call, the cast, the sub-estimator and the
// classes its signatures name.
inline void import_sub_estimator_graph(py::module_ &m) {
    kx::imports(m,
                "from onnxconverter_common import apply_cast",
                "from skl2onnx import update_registered_converter",
                "from skl2onnx.algebra.onnx_operator import OnnxSubEstimator",
                "from skl2onnx.common._container import ModelComponentContainer",
                "from skl2onnx.common._topology import Operator, Scope");
}

// value with the bools of a list or tuple written as ints (the same object
// when it holds none): protobuf 7 refuses a bool in an integer list, where
// older releases stored it as 0 or 1.
inline py::object bools_as_ints(py::handle value) {
    py::object v = py::reinterpret_borrow<py::object>(value);
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) return v;
    py::handle np_bool = import_kept("numpy").attr("bool_"_id);
    auto is_bool = [&](py::handle x) { return PyBool_Check(x.ptr()) || isinstance_of(x, np_bool); };
    bool any = false;
    for (py::handle x : value) any = any || is_bool(x);
    if (!any) return v;
    py::list out;
    for (py::handle x : value)
        out.append(is_bool(x) ? py::object(py::int_(truthy(x) ? 1 : 0)) : py::reinterpret_borrow<py::object>(x));
    return out;
}

// Makes the container's add_node write the bools of list attributes as ints
// for the rest of its conversion: the tree converters of skl2onnx before 1.20
// and of onnxmltools before 1.16 write the trees' missing-value flags as bools,
// which protobuf 7 refuses. It stays on the container because converters the
// package hands it to may run after the package's converter returns (those of
// OnnxSubEstimator's estimators). Doing it again changes nothing.
inline void write_flags_as_ints(py::handle container) {
    static const char *const kName = "add_node_writing_int_flags";
    py::object state = py::getattr(container, "__dict__"_id, py::none());
    if (!PyDict_Check(state.ptr())) return;
    PyObject *current = PyDict_GetItemWithError(state.ptr(), "add_node"_id.ptr());
    if (!current && PyErr_Occurred()) throw py::error_already_set();
    if (current && equals(py::getattr(current, "__name__"_id, py::none()), kName)) return;
    // The class's method and a weak reference: a bound method kept in the
    // container's own dict would make a cycle the collector cannot see through
    // the C++ capture, and every conversion's container would stay alive.
    py::object shadowed = current ? py::reinterpret_borrow<py::object>(current) : py::object();
    py::object method = py::type::handle_of(container).attr("add_node"_id);
    py::weakref owner(container);
    py::cpp_function shim(
        [shadowed, method, owner](py::args args, py::kwargs attrs) {
            py::dict written;
            for (auto item : attrs) written[item.first] = bools_as_ints(item.second);
            if (shadowed) return shadowed(*args, **written);
            py::object self = owner();
            if (self.is_none()) raise(PyExc_ReferenceError, "the container is gone");
            return method(self, *args, **written);
        },
        py::name(kName));
    container.attr("add_node"_id) = shim;
}

// A converter module's body: the names its functions look up (its
// module_imports, a kx::imports call), the module's own constants when it has
// any, then the declaration and registration.
inline void define_module(py::module_ &m, Step module_imports, const Registration &r, Step constants = nullptr) {
    module_imports(m);
    if (constants) constants(m);
    declare_and_register(m, r);
}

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
