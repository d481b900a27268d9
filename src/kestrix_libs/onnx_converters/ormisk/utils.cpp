// Graph helpers of the feature-engineering converters: the step that cleans a
// tensor of NaN and infinities, as the transforms clean their new columns.
#include "graph.hpp"
#include "kx/imports.hpp"

namespace kx::ormisk_utils {

namespace {

// Where(IsNaN(x - x), 0, x): x - x is 0 for a finite x and NaN for NaN and
// both infinities, so one test finds all three (three nodes per call keep
// large graphs small). Shape and element type of x are kept.
py::object replace_nan_and_inf(py::handle scope, py::handle container, py::handle input, py::handle initializer_type) {
    fegraph::Builder g{scope, container};
    py::object zero = g.scalar("nan_inf_zero", initializer_type, py::float_(0.0));
    py::object diff = g.node("Sub", fegraph::lst(input, input), "self_difference", "SelfDifference");
    py::object bad = g.node("IsNaN", fegraph::lst(diff), "is_nan_or_inf", "NanOrInf");
    return g.node("Where", fegraph::lst(bad, zero, input), "nan_inf_replaced", "ReplaceNanInf");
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
