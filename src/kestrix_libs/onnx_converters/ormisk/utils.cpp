// Graph helpers of the feature-engineering converters: the step that cleans a
// tensor of NaN and infinities, as the transforms clean their new columns.
#include "graph.hpp"
#include "kx/imports.hpp"

namespace kx::ormisk_utils {

namespace {

// Where(IsNaN(x - x), 0, x): x - x is 0 for a finite x and NaN for NaN and
// both infinities, so one test finds all three. Shape and element type of x
// are kept. The runtime's Where is several times slower on a trailing axis
// of length 1 (the [N, 1] columns most callers pass) than on one flat axis,
// so from opset 14 (Reshape with allowzero keeps empty shapes) the work runs
// on x flattened to [1, size] and the result takes x's shape back.
py::object replace_nan_and_inf(py::handle scope, py::handle container, py::handle input, py::handle initializer_type) {
    fegraph::Builder g{scope, container};
    py::object zero = g.scalar("nan_inf_zero", initializer_type, py::float_(0.0));
    const bool flat = py::cast<int>(g.opset()) >= 14;
    py::object shape, x = py::reinterpret_borrow<py::object>(input);
    if (flat) {
        shape = g.node("Shape", fegraph::lst(input), "nan_inf_shape", "NanInfShape");
        x = g.var("nan_inf_flat");
        container.attr("add_node"_id)("Flatten", fegraph::lst(input), x, "name"_a = g.op_name("NanInfFlatten"),
                                   "axis"_a = 0);
    }
    py::object diff = g.node("Sub", fegraph::lst(x, x), "self_difference", "SelfDifference");
    py::object bad = g.node("IsNaN", fegraph::lst(diff), "is_nan_or_inf", "NanOrInf");
    py::object cleaned = g.node("Where", fegraph::lst(bad, zero, x), "nan_inf_replaced", "ReplaceNanInf");
    if (!flat) return cleaned;
    py::object out = g.var("nan_inf_cleaned");
    container.attr("add_node"_id)("Reshape", fegraph::lst(cleaned, shape), out, "name"_a = g.op_name("NanInfReshape"),
                               "allowzero"_a = 1);
    return out;
}

}  // namespace

}  // namespace kx::ormisk_utils

KX_MODULE(utils, m) {
    using namespace kx;
    kx::imports(m, "from skl2onnx.common._container import ModelComponentContainer",
                "from skl2onnx.common._topology import Scope");
    def(m, "add_node_to_replace_nan_and_inf",
        {"scope"_p.ann("Scope"), "container"_p.ann("ModelComponentContainer"), "input"_p.ann("str"),
         "initializer_type"_p.ann("int")},
        [](py::handle scope, py::handle container, py::handle input, py::handle initializer_type) {
            return ormisk_utils::replace_nan_and_inf(scope, container, input, initializer_type);
        })
        .returns("str")
        .doc(
            "Add the nodes that set every NaN, +inf and -inf element of the tensor `input` to 0; "
            "return the name of the cleaned tensor.");
}
