// thornel: boolean arrays become 1.0/0.0 floats through the drimosa kernel;
// any other array passes through as the caller's own object.
#include "kx/class_helpers.hpp"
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
    def_storing_init(c, {"activate_flag"_p = true});
    transformer::def_fit_transform(c, frame, {},
                                   [](py::handle, py::handle X) { return module_global("numpy_thornel")(X); });
    c.finish();
}

}  // namespace kx::thornel

KX_MODULE(thornel, m) {
    kx::thornel::init(m);
}
