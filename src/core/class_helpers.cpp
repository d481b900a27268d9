// Abstract roots.
#include "kx/class_helpers.hpp"

namespace kx {

ClassBuilder abstract_class(py::module_ &m, const char *name, const char *doc, py::tuple bases) {
    py::dict kwds;
    kwds["metaclass"] = import_kept("abc").attr("ABCMeta"_id);
    ClassBuilder c(m, name, std::move(bases), std::move(kwds));
    c.doc(doc);
    return c;
}

}  // namespace kx
