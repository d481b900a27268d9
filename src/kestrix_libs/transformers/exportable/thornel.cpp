// thornel: boolean arrays become 1.0/0.0 floats through the drimosa kernel;
// any other array passes through as the caller's own object.
#include "kx/docs.hpp"
#include "kx/class_helpers.hpp"
#include "kx/imports.hpp"
#include "kx/transformer.hpp"

namespace kx::thornel {

using transformer::Frame;

void init(py::module_ &m) {
    transformer::bind_common_names(m);
    // Binds numpy_thornel into the module. transform looks it up again on every call, so rebinding
    // it in the module changes what transform uses.
    kx::imports(m, "from kestrix_libs.utils.drimosa import numpy_thornel");

    // activate_flag is the switch the frame reads; while it is false, transform returns X
    // unchanged.
    auto frame = std::make_shared<Frame>(
        m, transformer::Options{.word = "thornel", .switch_attr = "activate_flag", .assert_in_transform = true});

    ClassBuilder c(m, "thornel", transformer::bases(m));
    c.doc(shared_doc(R"(Turns a boolean array into float64 (True 1.0, False 0.0); other arrays pass unchanged.

    Parameters
    ----------
    activate_flag : bool, default=True
        When false, ``transform`` returns ``X`` unchanged.

    Attributes
    ----------
    %(fitted_width_notes)s
    )"));
    // The only parameter is activate_flag, stored under its own name with True as the default.
    def_storing_init(c, {"activate_flag"_p = true});
    // There is no fit step of its own. The transform hands X entirely to numpy_thornel, which
    // returns a new float64 array for boolean input and X itself otherwise.
    transformer::def_fit_transform(c, frame, {},
                                   [](py::handle, py::handle X) { return module_global("numpy_thornel"_id)(X); })
        .doc("Record the feature count of ``X``; returns self.",
             shared_doc(R"(A new float64 array for a boolean ``X``, else ``X`` itself.

Returns ``X`` itself while ``activate_flag`` is false.

%(feature_count_raises)s)"));
    c.finish();
}

}  // namespace kx::thornel

KX_MODULE(thornel, m) {
    kx::thornel::init(m);
}
