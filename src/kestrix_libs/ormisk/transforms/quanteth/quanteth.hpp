// Extra fitted transforms of the feature-engineering framework. Topic files:
// bindings.cpp (module body), imputer.cpp, labeler.cpp, models.cpp,
// lookup_tables.cpp (Frequency and the group-by classes), and their native
// tables: native_tables.cpp (one table and its lookup), native_texts.cpp
// (those of str keys in object arrays), native_pairs.cpp (the n-ary
// applier's batches), table_steps.cpp (their median) and
// pandas_boundary.cpp (the arrays and series they take and the series they
// return), sharing native_tables.hpp and the headers it includes by topic
// (key_columns, direct_index, key_order, group_stats,
// last_fit, table_boundary).
#pragma once

#include <optional>
#include <vector>

#include "kx/class_helpers.hpp"
#include "kx/core.hpp"
#include "kx/sklearn_config.hpp"

namespace kx::quanteth {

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

// Native tables of plain numeric arrays and of object arrays of str keys
// (Frequency's count and the group-by statistics) and their row lookups; nothing when the input or the table is
// not one they take, and the caller goes the pandas way. The batches of pairs
// take float64 or int64 X and mean, std or median.
enum class NativeStat { count, mean, std, median, min, max };
// Keeps the module's pd at import: the native tables stand in for pandas
// only while it is still bound (tests rebind it to stand-ins).
void keep_pandas(py::module_ &m);
std::optional<py::object> native_table(py::handle X, NativeStat stat);
std::optional<py::object> native_lookup(py::handle table, py::handle X);

// Several tables of one matrix at once, for the candidate pairs of the n-ary
// applier: per pair, the table native_table gives for X[:, [key, value]],
// the rows grouped once per key column.
struct ColumnPair {
    py::ssize_t key, value;
};
std::optional<std::vector<py::object>> native_pair_tables(py::handle X, NativeStat stat,
                                                          const std::vector<ColumnPair> &pairs);
// X (float64, C order) with the looked-up columns of float64 tables appended
// (or those alone), each cleaned of NaN and infinities: what looking each
// pair up, cleaning it and joining the columns to X gives. Nothing when an
// input is not one it takes or a key is missing from its table.
std::optional<py::object> native_pair_columns(const std::vector<py::object> &tables, py::handle X,
                                              const std::vector<ColumnPair> &pairs, bool new_only);

// pandas 3 infers its str dtype for text where pandas 2 kept objects; the
// tables and lookups keep objects on both, as pandas 2 gives them.
bool pandas_infers_str();
// pandas 3's default str dtype (never on pandas 2).
bool is_default_str(py::handle dtype);
// The series with an object index where pandas 3 made it str.
py::object with_object_index(py::object series);
// pd.DataFrame(X) with the columns pandas 3 made str as objects, as pandas 2
// keeps them: an object array's own cells (missing ones as they were), a
// frame's text.
py::object with_object_columns(py::object frame, py::handle X);

// Label kernels of StringLabeler.
py::object label_map(py::handle dfc);
py::object labels(py::handle column, py::handle map);

}  // namespace kx::quanteth
