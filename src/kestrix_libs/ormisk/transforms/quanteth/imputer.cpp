// ImputerWrapper: scikit-learn's imputer with the frame (names, dtypes) restored.
#include "quanteth.hpp"

namespace kx::quanteth {

void def_ImputerWrapper(py::module_ &m) {
    ClassBuilder c(m, "ImputerWrapper");
    c.method("__init__", {"self"}, [](Args &a) -> py::object {
        py::handle self = a[0];
        self.attr("sklimputr") = mod("Imputer")();
        self.attr("name") = py::str("Imputer");
        self.attr("uid") = random_uid("QIR-", self.attr("name"));
        self.attr("long_name") = self.attr("uid");
        return py::none();
    });
    c.method("fit", {"self", "X", "y"}, [](Args &a) -> py::object {
        a[0].attr("sklimputr").attr("fit")(a[1], a[2]);
        a[0].attr("dtypes_") = a[1].attr("dtypes");
        return py::reinterpret_borrow<py::object>(a[0]);
    });
    c.method("transform", {"self", "X"}, [](Args &a) -> py::object {
        py::object filled = a[0].attr("sklimputr").attr("transform")(a[1]);
        py::object frame = mod("pd").attr("DataFrame")(filled, py::arg("columns") = a[1].attr("columns"));
        py::dict dtypes(a[0].attr("dtypes_").attr("to_dict")());
        return frame.attr("astype")(py::arg("dtype") = dtypes);
    });
    c.finish();
}

}  // namespace kx::quanteth
