// Brevolt: the abstract root of the package's column detectors.
#include "kx/core.hpp"
#include "kx/imports.hpp"

namespace kx::brevolt {

void init(py::module_ &m) {
    kx::imports(m, "import abc");
    py::object abc = m.attr("abc");
    py::dict kwds;
    kwds["metaclass"] = abc.attr("ABCMeta");
    ClassBuilder c(m, "Brevolt", py::tuple(), kwds);
    c.doc("Base of the detectors that find columns of one kind in a data array.");
    c.finish();
}

}  // namespace kx::brevolt

KX_MODULE(brevolt, m) {
    kx::brevolt::init(m);
}
