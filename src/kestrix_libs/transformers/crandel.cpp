// Crandel: the second, member-less root of the function-column transformers.
// Its metaclass matches KestrixTransformer's so the two can be combined.
#include "kx/class_helpers.hpp"
#include "kx/imports.hpp"

KX_MODULE(crandel, m) {
    kx::imports(m, "import abc");
    kx::abstract_class(m, "Crandel",
                       "Marks transformers that derive new columns by applying a function to column references.")
        .finish();
}
