// Logger and debug switches read by the preprocessing transformers when they
// are loaded. Each transformer binds these names into its own namespace.
#include "kx/core.hpp"

namespace kx::debug_settings {

void init(py::module_ &m) {
    bind_logger(m, "kestrix_libs.transformers.exportable");
    m.attr("debug_timings"_id) = py::bool_(false);
    m.attr("debug_transform_return"_id) = py::bool_(false);
    // Version components as texts, major first, e.g. ["1", "5", "2"].
    py::object version = import_module("sklearn").attr("__version__"_id);
    py::list components = version.attr("split"_id)(".");
    m.attr("sklearn_version_list"_id) = components;
    m.attr("global_sklearn_version_family"_id) =
        components.size() >= 2 ? py::str("{}.{}").format(components[0], components[1]) : py::str(version);
}

}  // namespace kx::debug_settings

KX_MODULE(_debug, m) {
    kx::debug_settings::init(m);
}
