// Pieces shared by the column-generating appliers and the fitted blocks of
// module velkari: constraint checks, fit-argument resolution, identities,
// the worker pool, unique names and lineage dictionaries.
#pragma once

#include <cstdint>
#include <vector>

#include "kx/core.hpp"

namespace kx::velkari {

// Walks the predicates `fcs` over column `dfc`, consulting and filling the
// constraint cache of self.tgraph under (predicate name, dfcname). A column
// is rejected by False and by numpy's false (numpy.bool_(False)).
bool all_fc_satisfied(py::handle self, py::handle fcs, py::handle dfc, py::handle dfcname);

// namestr(obj, namespace): the names in `namespace` bound to `obj` itself.
void def_namestr(ClassBuilder &c);

using EligibleColumns = py::list (*)(py::handle self, py::handle df, py::handle col_names, py::handle col_dtypes);
// get_candidates_space_descriptor and get_candidates of a one-argument
// transform whose candidates are the columns `eligible` admits.
void def_single_dimension_candidates(ClassBuilder &c, EligibleColumns eligible);

// super(cls, self).__init__()
void base_init(const std::shared_ptr<py::object> &cls, py::handle self);

// "<prefix>-<str(name)>_<uuid4>" stored as uid and long_name.
void set_identity(py::handle self, const char *prefix, py::handle name);

// Resolves fit's column names, dtypes and lineage against the constructor's
// defaults and records them (col_names, col_dtypes, col_names_, col_dtypes_,
// col_as_json_objects_). Returns the resolved names and dtypes.
std::pair<py::object, py::object> record_fit_columns(py::handle self, py::handle col_names, py::handle col_dtypes,
                                                     py::handle col_as_json_objects);

// df[:, i]
py::object column(py::handle df, py::ssize_t i);
py::object column(py::handle df, py::handle i);
// df.shape[1] as an integer
py::ssize_t column_count(py::handle df);

// An exact int that fits 64 bits, read into v; false otherwise.
bool read_index(py::handle o, int64_t &v);

// True when tgraph is given and its multiprocessing member is true.
bool pool_mode(py::handle self);
// `with multiprocessing.Pool(n_jobs) as pool: pool.starmap(self.exec_tr, tasks)`
py::object run_in_pool(py::handle self, py::handle n_jobs, py::handle tasks);

// Unique column names against the input names and the names made so far in
// one call (membership as the interpreter's `in` over both).
class UniqueNames {
 public:
    // Input names are taken lazily, at the first name made, so a None list
    // fails there (TypeError), as joining it with a list would.
    explicit UniqueNames(py::handle input_names) : input_(py::reinterpret_borrow<py::object>(input_names)) {}
    py::object make(py::object proposed);

 private:
    void load();
    bool taken(py::handle name) const;
    void add(py::handle name);

    py::object input_;
    bool loaded_ = false;
    py::set strs_;
    py::list others_;
};

// {"functionName": name, "type": "function", "parameter": parameter}
py::dict function_lineage(py::handle name, py::handle parameter);

// Array of one column from a function's result: result[..., None], copied
// when it may share memory with the input (cleaning works in place), then
// cleaned of NaN and infinities.
py::object clean_column(py::object result, py::handle input, bool add_axis = true);

// --- fused element-wise kernels (fused.cpp) ---------------------------------

// A numpy ufunc whose float64 loop the kernels reproduce bit for bit.
enum class FusedOp { none, sqrt, square, absolute, rint, add, subtract, multiply, divide, fmin, fmax };

// The op for `fun` when X (exact ndarray, 2-D, native float64) and numpy's
// error state allow the fused path; none otherwise.
FusedOp fused_op(py::handle fun, py::handle X, int arity);

// Computes the new columns op(X[:, a[k]] (, X[:, b[k]])) cleaned of NaN and
// infinities, straight into [X | new] (or new alone), the GIL released; then
// gives the warnings numpy gives for the same calls. Returns the array, or
// a null object when an index is not a plain column position.
py::object fused_columns(FusedOp op, py::handle fun, py::handle X, const std::vector<int64_t> &a,
                         const std::vector<int64_t> &b, bool new_only);

// Registration of the appliers, in the module's class order.
void def_ZAV(py::module_ &m);
void def_QIR(py::module_ &m);
void def_Zobr(py::module_ &m);
void def_VUP(py::module_ &m);

}  // namespace kx::velkari
