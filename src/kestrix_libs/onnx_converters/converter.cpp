// The bodies of converter.hpp, compiled once in the core library rather than
// in each converter module that includes the header.
#include "converter.hpp"

namespace kx::converter {

// Looks up the converter alias registered for the model's class, declares a local operator under
// that alias in the scope, and appends the given input variables to it; the operator is returned
// for the caller to add outputs.
py::object local_operator(py::handle scope, py::handle model, py::handle inputs) {
    py::object alias = module_global("get_model_alias"_id)(py::type::of(model));
    py::object op = scope.attr("declare_local_operator"_id)(alias, model);
    op.attr("inputs"_id).attr("extend"_id)(inputs);
    return op;
}

namespace {

// A declared column count: an integral dimension (what skl2onnx writes as a
// fixed size); None, a symbolic name or anything else leaves it open.
std::optional<py::ssize_t> declared_count(py::handle dim) {
    // A Python int passes directly; other numbers.Integral values, such as NumPy integers, are
    // accepted too and converted through int().
    if (!PyLong_Check(dim.ptr()) && !isinstance_of(dim, import_kept("numbers").attr("Integral"_id))) return std::nullopt;
    return py::cast<py::ssize_t>(py::int_(py::reinterpret_borrow<py::object>(dim)));
}

// Raises the package's column-count error, naming the model's class, the declared width and the
// fitted width.
[[noreturn]] void refuse_width(py::handle model, const std::string &declared, py::ssize_t fitted) {
    std::string cls = str(py::type::handle_of(model).attr("__name__"_id));
    raise(args::column_count_error(), "ONNX conversion of " + cls + ": its input declares " + declared +
                                          ", but " + cls + " was fitted on " + std::to_string(fitted) +
                                          "; declare the input type with " + std::to_string(fitted) + " columns");
}

}  // namespace

// Sums the declared column counts of the operator's inputs and checks them against the model's
// fitted width, then fills in open widths where only one value fits. Example: fitted 10 with
// inputs declaring 3, None and 4 gives known 7 and open 1, so the open input gets 3 and the total
// is 10.
InputWidths input_widths(py::handle op) {
    InputWidths w;
    std::vector<std::optional<py::ssize_t>> counts;
    py::ssize_t known = 0, open = 0;
    bool ranked = true;  // every input declares a [rows, columns] shape
    for (py::handle input : op.attr("inputs"_id)) {
        py::object shape = py::getattr(input.attr("type"_id), "shape"_id, py::none());
        std::optional<py::ssize_t> n;
        if ((PyList_Check(shape.ptr()) || PyTuple_Check(shape.ptr())) && py::len(shape) == 2) {
            n = declared_count(shape[py::int_(1)]);
            if (n) known += *n;
            else ++open;
        } else {
            // An input without a two-entry shape means the column total cannot be read, so the
            // fitted width is never asked for.
            ranked = false;
        }
        counts.push_back(n);
    }
    py::object model = op.attr("raw_operator"_id);
    // A negative fitted width, whether from a shape without rank or from the model, turns off both
    // refusals and the inference below.
    py::ssize_t fitted = ranked ? args::fitted_width(model) : -1;
    if (fitted >= 0) {
        if (open == 0 && known != fitted) refuse_width(model, std::to_string(known) + " columns", fitted);
        // Each open input needs at least one column. Example: fitted 4 with known 3 and two open
        // inputs gives 5 > 4, so the width is refused.
        if (open > 0 && known + open > fitted)
            refuse_width(model,
                                 std::to_string(known) + " columns and " + std::to_string(open) +
                                     " input(s) of open width (at least one column each)",
                                 fitted);
    }
    for (auto &n : counts) {
        if (!n && fitted >= 0 && open == 1) n = fitted - known;
        // When the open inputs exactly fill the gap, each gets one column. Example: fitted 5,
        // known 3, open 2.
        if (!n && fitted >= 0 && known + open == fitted) n = 1;
        w.each.push_back(n ? py::object(py::int_(*n)) : py::object(py::none()));
    }
    // The total is None only when some width is open or unranked and there is no fitted width.
    if (open == 0 && ranked) w.total = py::int_(known);
    else if (fitted >= 0) w.total = py::int_(fitted);
    else w.total = py::none();
    return w;
}

// Called only for its refusals; the widths it computes are discarded.
void check_input_width(py::handle op) {
    input_widths(op);
}

// An unknown total stays unknown; otherwise the extra columns are added to it.
py::object plus(py::handle total, py::ssize_t extra) {
    if (total.is_none()) return py::none();
    return add(total, py::int_(extra));
}

void declare_and_register(py::module_ &m, const Registration &r) {
    // A bare signature gives parameters without type annotations.
    const bool ann = r.signature != Signature::bare;
    auto p = [ann](const char *name, const char *type) { return ann ? Param(name).ann(type) : Param(name); };

    auto shape_body = r.shape.body;
    Fn shape = def(m, r.shape.name, {p("operator", "Operator")}, [shape_body](py::handle op) {
        // The width check runs before any shape body, so a mismatched input is refused even for
        // models whose parser already set the output types.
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
    // Return annotations are added only for the annotated signature, not for the other non-bare
    // kind.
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
    // Without an explicit alias, the model class is also published as the module's transformer,
    // and the alias becomes "Kestrix" followed by the class name.
    if (r.alias) {
        alias = py::str(r.alias);
    } else {
        m.attr("transformer"_id) = model;
        alias = add(py::str("Kestrix"), py::str("{}").format(model.attr("__name__"_id)));
    }
    if (r.options) kwargs["options"] = r.options;
    // The model class and update_registered_converter are both read from m, so the module's
    // imports must already have placed them there.
    m.attr("update_registered_converter"_id)(model, alias, shape.object(), convert.object(), **kwargs);
}

void import_sub_estimator_graph(py::module_ &m) {
    kx::imports(m,
                "from onnxconverter_common import apply_cast",
                "from skl2onnx import update_registered_converter",
                "from skl2onnx.algebra.onnx_operator import OnnxSubEstimator",
                "from skl2onnx.common._container import ModelComponentContainer",
                "from skl2onnx.common._topology import Operator, Scope");
}

// Only lists and tuples that hold a Python bool or numpy.bool_ are rebuilt, as a new list.
// Example: (True, 2.5, np.False_) becomes [1, 2.5, 0]. Any other value is returned unchanged.
py::object bools_as_ints(py::handle value) {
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

void write_flags_as_ints(py::handle container) {
    static const char *const kName = "add_node_writing_int_flags";
    py::object state = py::getattr(container, "__dict__"_id, py::none());
    // Containers without an instance dict are left as they are.
    if (!PyDict_Check(state.ptr())) return;
    PyObject *current = PyDict_GetItemWithError(state.ptr(), "add_node"_id.ptr());
    if (!current && PyErr_Occurred()) throw py::error_already_set();
    // A shim that is already installed is recognised by its name, so repeated calls wrap add_node
    // only once.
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
            // An add_node that was already set on the instance takes precedence over the class
            // method, so an earlier per-instance override is kept.
            if (shadowed) return shadowed(*args, **written);
            py::object self = owner();
            // The container is held only weakly, so a call made after it has been collected raises
            // ReferenceError.
            if (self.is_none()) raise(PyExc_ReferenceError, "the container is gone");
            return method(self, *args, **written);
        },
        py::name(kName));
    container.attr("add_node"_id) = shim;
}

void define_module(py::module_ &m, Step module_imports, const Registration &r, Step constants) {
    // Imports come first because the constants step and the registration both read names from m.
    module_imports(m);
    if (constants) constants(m);
    declare_and_register(m, r);
}

}  // namespace kx::converter
