// Swenthal: rearranges the columns (axis 0) or rows (axis 1) of an array
// after a list of indices, through the drimosa kernel; always a new array.
#include "kx/imports.hpp"
#include "kx/transformer.hpp"

namespace kx::swenthal {

using transformer::Frame;

void init(py::module_ &m) {
    transformer::bind_common_names(m);
    kx::imports(m, "from kestrix_libs.utils.drimosa import swenthal");

    auto frame = std::make_shared<Frame>(m, transformer::Options{.word = "Swenthal",
                                                                 .assert_in_transform = true,
                                                                 .fit_lines = false,
                                                                 .transform_end_counts_input = true,
                                                                 .untimed_transform_end = ")\n"});

    ClassBuilder c(m, "Swenthal", transformer::bases(m));
    c.doc("\n    Rearranges columns or rows of a numpy array based on a list of indices\n    ");
    c.method("__init__", {"self", "permutation_indices"_p = py::none(), "axis"_p = py::none()},
             [](py::handle self, py::object permutation_indices, py::object axis) {
                 self.attr("permutation_indices") =
                     permutation_indices.is_none() ? py::object(py::list()) : permutation_indices;
                 self.attr("axis") = axis.is_none() ? py::object(py::int_(0)) : axis;
             })
        .doc(
            "\n        :param permutation_indices: list of indexes after which the columns are rearranged\n"
            "        :param axis: 0 to permute along columns, 1 to permute along rows\n        ");
    transformer::def_fit_transform(c, frame, {}, [](py::handle self, py::handle X) {
        return module_global("swenthal")(X, self.attr("permutation_indices"), self.attr("axis"));
    });
    c.finish();
}

}  // namespace kx::swenthal

KX_MODULE(swenthal, m) {
    kx::swenthal::init(m);
}
