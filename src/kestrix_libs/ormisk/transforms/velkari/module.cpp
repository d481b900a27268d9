// Module body: imports in load order, lineage constants, the package logger.
#include "kx/imports.hpp"
#include "velkari.hpp"

namespace kx::velkari {

// Builds a numpy int64 scalar rather than a plain Python int, by passing v as a Python int to
// numpy's int64 as kept at import.
py::object int64_scalar(int64_t v) {
    return kept<"numpy", "int64">()(py::int_(v));
}

void def_module_body(py::module_ &m) {
    // The import of plavik binds the module global that def_native_runs later reads back by name
    // to keep plavik's sigmoid and the fused table's rows, so that lookup needs this body to have
    // run.
    kx::imports(m, "import copy, inspect, logging, multiprocessing, operator, random, uuid",
                "from abc import ABC, abstractmethod", "import numpy as np", "import pandas as pd",
                "from sklearn.cluster import FeatureAgglomeration", "from sklearn.decomposition import PCA, FastICA",
                "from sklearn.feature_selection import SelectKBest, f_classif, f_regression",
                "from sklearn.kernel_approximation import Nystroem",
                "from sklearn.preprocessing import KBinsDiscretizer, MinMaxScaler, OneHotEncoder, StandardScaler",
                "import kestrix_libs.ormisk.transforms.plavik as plavik", "import kestrix_libs.utils.gadrim as FC",
                "from kestrix_libs.ormisk.transforms.harnic import OrmiskTransformer",
                "from kestrix_libs.utils.drimosa import VRX_raise_exception");

    // The JSON key and type strings are plain str attributes of the module, set once when the
    // module body is defined.
    m.attr("JSON_FUNCTION_NAME_TOKEN"_id) = py::str("functionName");
    m.attr("JSON_PARAMETER_TOKEN"_id) = py::str("parameter");
    m.attr("JSON_TYPE_TOKEN"_id) = py::str("type");
    m.attr("JSON_TYPE_FEATURE_VALUE"_id) = py::str("feature");
    m.attr("JSON_TYPE_FUNCTION_VALUE"_id) = py::str("function");

    bind_logger(m);
}

}  // namespace kx::velkari
