// thornel: boolean arrays become 1.0/0.0 floats through the drimosa kernel;
// any other array passes through as the caller's own object.
#include "kx/imports.hpp"
#include "kx/transformer.hpp"

namespace kx::thornel {

using transformer::Frame;

void init(py::module_ &m) {
    transformer::bind_common_names(m);
    kx::imports(m, "from kestrix_libs.utils.drimosa import numpy_thornel");

    auto frame = std::make_shared<Frame>(
        m, transformer::Options{.word = "thornel", .switch_attr = "activate_flag", .assert_in_transform = true});

    ClassBuilder c(m, "thornel", transformer::bases(m));
    c.method("__init__", {"self", "activate_flag"_p = true},
             [](py::handle self, py::handle activate_flag) { self.attr("activate_flag") = activate_flag; });
    c.method("fit", {"self", "X", "y"_p = py::none()},
             [frame](py::handle self, py::handle X, py::handle) { return frame->fit(self, X, [] {}); });
    c.method("transform", {"self", "X"}, [frame](py::handle self, py::handle X) {
        return frame->transform(self, X, [&] { return module_global("numpy_thornel")(X); });
    });
    c.finish();
}

}  // namespace kx::thornel

KX_MODULE(thornel, m) {
    kx::thornel::init(m);
}
