// Module body: imports in their documented order, then the classes.
#include "quanteth.hpp"

namespace kx::quanteth {


py::object random_uid(const char *prefix, py::handle name) {
    py::list parts;
    parts.append(py::str(prefix));
    if (name) {
        parts.append(py::str(name));
        parts.append(py::str("_"));
    }
    parts.append(py::str(mod("uuid").attr("uuid4")()));
    return steal(PyUnicode_Join(py::str("").ptr(), parts.ptr()));
}

namespace {

// from sklearn.preprocessing import Imputer, falling back to SimpleImputer
// exactly when that import fails.
void bind_imputer(py::module_ &m) {
    try {
        py::object pre = py::module_::import("sklearn.preprocessing");
        PyObject *imp = PyObject_GetAttrString(pre.ptr(), "Imputer");
        if (!imp) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            raise(PyExc_ImportError, "cannot import name 'Imputer' from 'sklearn.preprocessing'");
        }
        m.attr("Imputer") = py::reinterpret_steal<py::object>(imp);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        bind_from(m, "sklearn.impute", "SimpleImputer", "Imputer");
    }
}

}  // namespace

void init(py::module_ &m) {
    bind_import(m, "uuid", "uuid");
    bind_import(m, "numpy", "np");
    bind_import(m, "pandas", "pd");
    bind_from(m, "sklearn.cluster", "DBSCAN");
    bind_from(m, "sklearn.ensemble", "IsolationForest");
    bind_from(m, "sklearn.neighbors", "KNeighborsClassifier");
    bind_from(m, "sklearn.preprocessing", "StandardScaler");
    bind_import(m, "kestrix_libs.utils.gadrim", "FC");
    bind_from(m, "kestrix_libs.ormisk.transforms.harnic", "OrmiskTransformer");
    bind_imputer(m);
    py::object logging = bind_import(m, "logging", "logging");
    m.attr("logger") = logging.attr("getLogger")("kestrix_libs");

    def_ImputerWrapper(m);
    def_StringLabeler(m);
    def_lookup_tables(m);
    def_model_transforms(m);
}

}  // namespace kx::quanteth

KX_MODULE(quanteth, m) {
    kx::quanteth::init(m);
}
