// Extra fitted transforms of the feature-engineering framework.
#pragma once

#include <optional>

#include "kx/core.hpp"

namespace kx::quanteth {

// The module: its globals (np, pd, uuid, FC, Imputer, logger and the
// scikit-learn classes) are read at each call, so rebinding them takes effect.
inline py::object mod(const char *name) {
    return module_global(name);
}

// prefix + str(name) + "_" + str(uuid.uuid4()); without a name, prefix + str(uuid.uuid4()).
py::object random_uid(const char *prefix, py::handle name = py::handle());

// X[:, i] on whatever X is, so the container reports its own indexing errors.
inline py::object column_at(py::handle X, py::handle i) {
    return X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
}
// a[:, None]: a trailing axis of length one.
inline py::object as_column(py::handle a) {
    return a[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::none())];
}

void def_ImputerWrapper(py::module_ &m);
void def_StringLabeler(py::module_ &m);
void def_lookup_tables(py::module_ &m);     // Frequency and the group-by family
void def_model_transforms(py::module_ &m);  // NXOR, ClusterDBSCAN, IsolationForestAnomaly, ToValues

// Native tables of plain float64/int64 arrays (Frequency's count and three
// group-by statistics) and their row lookups; nothing when the input or the
// table is not one they take, and the caller goes the pandas way.
enum class NativeStat { count, mean, std, median };
std::optional<py::object> native_table(py::handle X, NativeStat stat);
std::optional<py::object> native_lookup(py::handle table, py::handle X);

// Label kernels of StringLabeler.
py::object label_map(py::handle dfc);
py::object labels(py::handle column, py::handle map);

}  // namespace kx::quanteth
