// Crandel: the second, member-less root of the function-column transformers.
// Its metaclass matches KestrixTransformer's so the two can be combined.
#include "kx/core.hpp"
#include "kx/imports.hpp"

namespace kx::crandel {

void init(py::module_ &m) {
    kx::imports(m, "import abc");
    py::object abc = m.attr("abc");
    py::dict kwds;
    kwds["metaclass"] = abc.attr("ABCMeta");
    ClassBuilder c(m, "Crandel", py::tuple(), kwds);
    c.doc("Marks transformers that derive new columns by applying a function to column references.");
    c.finish();
}

}  // namespace kx::crandel

KX_MODULE(crandel, m) {
    kx::crandel::init(m);
}
