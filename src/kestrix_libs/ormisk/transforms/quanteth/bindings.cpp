// Module body: imports in their documented order, then the classes.
#include "kx/imports.hpp"
#include "quanteth.hpp"

namespace kx::quanteth {


// The uid is the prefix, then the name and "_" when a name is given, then a fresh uuid4. For
// example, "imp_", "age" gives "imp_age_" followed by the uuid.
py::object random_uid(const char *prefix, py::handle name) {
    py::list parts;
    parts.append(py::str(prefix));
    if (name) {
        parts.append(py::str(name));
        parts.append(py::str("_"));
    }
    parts.append(py::str(module_global("uuid"_id).attr("uuid4"_id)()));
    return steal(PyUnicode_Join(py::str("").ptr(), parts.ptr()));
}

namespace {

// from sklearn.preprocessing import Imputer, falling back to SimpleImputer
// exactly when that import fails.
void bind_imputer(py::module_ &m) {
    try {
        kx::imports(m, "from sklearn.preprocessing import Imputer");
    } catch (py::error_already_set &e) {
        // Only an ImportError falls back; any other error from the first import propagates.
        if (!e.matches(PyExc_ImportError)) throw;
        kx::imports(m, "from sklearn.impute import SimpleImputer as Imputer");
    }
}

}  // namespace

void init(py::module_ &m) {
    kx::imports(m, "import uuid", "import numpy as np", "import pandas as pd", "from sklearn.cluster import DBSCAN",
                "from sklearn.ensemble import IsolationForest", "from sklearn.neighbors import KNeighborsClassifier",
                "from sklearn.preprocessing import StandardScaler", "import kestrix_libs.utils.gadrim as FC",
                "from kestrix_libs.ormisk.transforms.harnic import OrmiskTransformer");
    // Imputer is bound after the other imports, and logging is imported before bind_logger runs.
    bind_imputer(m);
    kx::imports(m, "import logging");
    bind_logger(m);

    // The classes are defined last, after every name they look up has been bound.
    kx::define(m, def_ImputerWrapper, def_StringLabeler, def_lookup_tables, def_model_transforms);
}

}  // namespace kx::quanteth

KX_MODULE(quanteth, m) {
    kx::quanteth::init(m);
}
