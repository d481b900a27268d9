// The package's own exception classes, one home for every module to raise
// and for users to catch.
#include "kx/arg_checks.hpp"
#include "kx/module.hpp"

KX_MODULE(exceptions, m) {
    m.doc() = "Exception classes of kestrix_libs.";
    kx::args::def_column_count_error(m);
}
