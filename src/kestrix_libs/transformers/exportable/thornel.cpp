// thornel: boolean arrays become 1.0/0.0 floats through the drimosa kernel;
// any other array passes through as the caller's own object.
#include "kx/transformer.hpp"

namespace kx::thornel {

using transformer::Frame;

void init(py::module_ &m) {
    transformer::bind_common_names(m);
    bind_from(m, "kestrix_libs.utils.drimosa", "numpy_thornel");

    auto frame = std::make_shared<Frame>(
        m, transformer::Options{.word = "thornel", .switch_attr = "activate_flag", .assert_in_transform = true});

    ClassBuilder c(m, "thornel", transformer::bases(m));
    c.method("__init__", {"self", "activate_flag"_p = true}, [](Args &a) -> py::object {
        a[0].attr("activate_flag") = a[1];
        return py::none();
    });
    c.method("fit", {"self", "X", "y"_p = py::none()}, [frame](Args &a) { return frame->fit(a[0], a[1], [] {}); });
    c.method("transform", {"self", "X"}, [frame](Args &a) {
        py::handle X = a[1];
        return frame->transform(a[0], X, [&] { return module_global("numpy_thornel")(X); });
    });
    c.finish();
}

}  // namespace kx::thornel

KX_MODULE(thornel, m) {
    kx::thornel::init(m);
}
