// QuimbalTransformer: checks, logs and hands back the caller's own array.
#include "kx/docs.hpp"
#include "kx/transformer.hpp"

namespace kx::quimbal {

using transformer::Frame;

// The transformer has no parameters and no switch attribute. The frame does all the checking, and
// the transform hands back the very object it was given.
void init(py::module_ &m) {
    transformer::bind_common_names(m);

    auto frame =
        std::make_shared<Frame>(m, transformer::Options{.word = "QuimbalTransformer", .assert_in_transform = true});

    ClassBuilder c(m, "QuimbalTransformer", transformer::bases(m));
    c.doc(shared_doc("Passes its input through unchanged, after the checks every preprocessing step makes."
          "\n\nNotes"
          "\n-----"
          "\n%(no_feature_names_out)s."));
    // The constructor takes no arguments and stores nothing.
    c.method("__init__", {"self"}, [](py::handle) {});
    // The empty fit step leaves fit to the frame alone. The transform returns a new reference to X
    // itself, not a copy, so any later change to the result also changes the caller's array.
    transformer::def_fit_transform(c, frame, {},
                                   [](py::handle, py::handle X) { return py::reinterpret_borrow<py::object>(X); })
        .doc("Record the feature count of ``X``; returns self.", shared_doc(R"(Return ``X`` itself, after checking it.

%(feature_count_raises)s)"));
    c.finish();
}

}  // namespace kx::quimbal

KX_MODULE(quimbal, m) {
    kx::quimbal::init(m);
}
