// Module body: imports in load order, lineage constants, the package logger.
#include "velkari.hpp"

namespace kx::velkari {

namespace {
py::handle g_int64;  // numpy.int64, kept for the life of the process
}

py::object int64_scalar(int64_t v) {
    return g_int64(py::int_(v));
}

void def_module_body(py::module_ &m) {
    for (const char *name : {"copy", "inspect", "logging", "multiprocessing", "operator", "random", "uuid"})
        bind_import(m, name, name);
    bind_from(m, "abc", "ABC");
    bind_from(m, "abc", "abstractmethod");
    py::object np = bind_import(m, "numpy", "np");
    g_int64 = py::object(np.attr("int64")).release();
    bind_import(m, "pandas", "pd");

    bind_from(m, "sklearn.cluster", "FeatureAgglomeration");
    bind_from(m, "sklearn.decomposition", "PCA");
    bind_from(m, "sklearn.decomposition", "FastICA");
    bind_from(m, "sklearn.feature_selection", "SelectKBest");
    bind_from(m, "sklearn.feature_selection", "f_classif");
    bind_from(m, "sklearn.feature_selection", "f_regression");
    bind_from(m, "sklearn.kernel_approximation", "Nystroem");
    for (const char *name : {"KBinsDiscretizer", "MinMaxScaler", "OneHotEncoder", "StandardScaler"})
        bind_from(m, "sklearn.preprocessing", name);

    bind_import(m, "kestrix_libs.ormisk.transforms.plavik", "plavik");
    bind_import(m, "kestrix_libs.utils.gadrim", "FC");
    bind_from(m, "kestrix_libs.ormisk.transforms.harnic", "OrmiskTransformer");
    bind_from(m, "kestrix_libs.utils.drimosa", "VRX_raise_exception");

    m.attr("JSON_FUNCTION_NAME_TOKEN") = py::str("functionName");
    m.attr("JSON_PARAMETER_TOKEN") = py::str("parameter");
    m.attr("JSON_TYPE_TOKEN") = py::str("type");
    m.attr("JSON_TYPE_FEATURE_VALUE") = py::str("feature");
    m.attr("JSON_TYPE_FUNCTION_VALUE") = py::str("function");

    m.attr("logger") = py::module_::import("logging").attr("getLogger")("kestrix_libs");
}

}  // namespace kx::velkari
