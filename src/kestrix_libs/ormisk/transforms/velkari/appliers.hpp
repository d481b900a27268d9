// Pieces shared by the column-generating appliers and the fitted blocks of
// module velkari: constraint checks, fit-argument resolution, identities,
// the worker pool, unique names and lineage dictionaries.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include "kx/arg_checks.hpp"
#include "kx/class_helpers.hpp"
#include "kx/core.hpp"
#include "kx/numpy.hpp"
#include "kx/objects.hpp"
#include "kx/sklearn_config.hpp"
#include "numpy_state.hpp"
#include "velkari.hpp"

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

// A class on the transforms' base OrmiskTransformer.
ClassBuilder transform_class(py::module_ &m, const char *name);

// super(cls, self).__init__()
void base_init(const std::shared_ptr<py::object> &cls, py::handle self);

namespace detail {
template <class Method>
struct AfterBaseInit;
template <class C, class... A>
struct AfterBaseInit<void (C::*)(py::handle, A...) const> {
    template <class F>
    static auto wrap(std::shared_ptr<py::object> cls, F f) {
        return [cls, f](py::handle self, A... a) {
            base_init(cls, self);
            f(self, a...);
        };
    }
};
}  // namespace detail

// __init__ with these parameters: the base class's __init__ first, then
// body(self, ...).
template <class Body>
void def_init(ClassBuilder &c, std::vector<Param> params, Body body) {
    c.method("__init__", std::move(params),
             detail::AfterBaseInit<decltype(&Body::operator())>::wrap(c.ref(), std::move(body)));
}

// The name argument, or fallback() when it is None.
template <class Fallback>
py::object name_or(py::handle name, Fallback fallback) {
    return name.is_none() ? py::object(fallback()) : py::reinterpret_borrow<py::object>(name);
}

// A constraint list as stored: a new empty list for None.
py::object list_or_new(py::handle fcs);

// "<prefix>-<str(name)>_<uuid4>" stored as uid and long_name.
void set_identity(py::handle self, const char *prefix, py::handle name);

// Resolves fit's column names, dtypes and lineage against the constructor's
// defaults and records them (col_names, col_dtypes, col_names_, col_dtypes_,
// col_as_json_objects_). Returns the resolved names and dtypes.
std::pair<py::object, py::object> record_fit_columns(py::handle self, py::handle col_names, py::handle col_dtypes,
                                                     py::handle col_as_json_objects);

// "<class name>.<method>" of self, for messages.
std::string call_name(py::handle self, const char *method);
// fit's input checks: X a 2-D array (no data frame or text), and no fewer
// column names or dtypes (given or the constructor's) than X has columns.
void check_fit_input(py::handle self, py::handle X, py::handle col_names, py::handle col_dtypes);
// transform's: NotFittedError without self.<ids_attr>; X a 2-D array (no
// data frame or text) of the width fit recorded (n_features_in_), or, for an
// object fitted before widths were recorded, holding every column position
// found in self.<ids_attr> (positions or tuples of them). With
// `one_column_gate` (ZAV, TB1), a wider X of an apply_all False object
// passes to the gate of admissible_width. Returns the width fit recorded,
// -1 for none.
py::ssize_t check_transform_input(py::handle self, py::handle X, py::handle ids_attr, bool one_column_gate = false);
// n_features_in_ = X.shape[1], the width transform then requires.
void record_width(py::handle self, py::handle X);

// df[:, i]
py::object column(py::handle df, py::ssize_t i);
py::object column(py::handle df, py::handle i);
// df.shape[1] as a count; one that is no count (text, past any size) is
// refused in the checks' words, naming self's `method` and the argument.
py::ssize_t column_count(py::handle df, py::handle self = {}, const char *method = nullptr, const char *arg = "X");

// An exact int that fits 64 bits, read into v; false otherwise.
bool read_index(py::handle o, int64_t &v);

// Sets self.<attr> to the candidates fit keeps: those the descriptor's
// reduction draws when tgraph limits their count, otherwise every candidate
// of get_candidates. `drawn_form` and `all_form` reshape either for the class.
using CandidateForm = py::object (*)(py::handle);
void fit_candidates(py::handle self, py::handle X, py::handle col_names, py::handle col_dtypes, const char *attr,
                    CandidateForm drawn_form = nullptr, CandidateForm all_form = nullptr);

// fit(self, X, y, col_names=None, col_dtypes=None, col_as_json_objects=None):
// the column arguments resolved and recorded (record_fit_columns), then
// body(self, X, names, dtypes), whose result fit returns. A fit that fails
// leaves the object as it was (fit_keeping_state).
using ColumnFit = py::object (*)(py::handle self, py::handle X, py::handle col_names, py::handle col_dtypes);
// tagged: the datatype tags choose the columns by their col_dtypes (a name
// numpy does not know is warned of); VUP reads no dtypes.
void def_column_fit(ClassBuilder &c, ColumnFit body, bool tagged = true);

// colids_ of a one-column transform: its candidates when apply_all is true,
// else the one column of X; false, after a warning, when X has more.
bool fit_column_ids(py::handle self, py::handle X, py::handle col_names, py::handle col_dtypes);

// transform with apply_all exactly False takes one column: false, after a
// warning, for any other width.
bool admissible_width(py::handle self, py::handle X);

// self.exec_tr(a, X) for each a of `args`, in the worker pool when the
// caller's tgraph asks for one.
py::list run_exec_tr(py::handle self, py::handle n_jobs, const py::list &args, py::handle X);

// Used the scikit-learn way, with X alone, the column names and dtypes are
// None, and the first column that needs them fails on reading them: names
// what is missing and how to give it (in a Pipeline, the way the thread's
// metadata routing setting leaves open). Returns when they are not None.
void explain_unnamed(py::handle self, const char *method, py::handle names, py::handle dtypes,
                     py::error_already_set &caught);

// work() of a transform; a TypeError while the names or dtypes recorded at
// fit are None is explained as above.
template <class F>
py::object names_explained(py::handle self, const char *method, F &&work) {
    try {
        return work();
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_TypeError))
            explain_unnamed(self, method, py::getattr(self, "col_names_"_id, py::none()),
                            py::getattr(self, "col_dtypes_"_id, py::none()), e);
        throw;
    }
}

// work() on the per-column road; an object X whose None or pd.NA cell (or
// whose object dtype) made a function fail, or a numpy.matrix, is named in
// the error (same type, the failure as its cause).
template <class F>
py::list explained_exec(py::handle self, py::handle X, F &&work) {
    try {
        return work();
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError))
            args::explain_failed_cells(X, {call_name(self, "transform").c_str()}, e, {.numbers = true});
        throw;
    }
}

// <method>(self, dfc, <name_param>): the constraint walk over self.<list>.
void def_constraint_check(ClassBuilder &c, const char *method, const char *list, const char *name_param);

// str(col_dtypes[i]); with `logged` given, a failure first writes it and the
// column to the debug log.
py::object dtype_text(py::handle df, py::handle col_dtypes, py::ssize_t i, py::handle logged = py::handle());

// Column i passes one argument's tests: its dtype text is among the tags
// (expanded at each test) and check(column, col_names[i]) is true.
template <class Check>
bool column_passes(py::handle df, py::ssize_t i, py::handle text, py::handle tags, py::handle col_names, Check check) {
    if (!contains(module_global("resolve_basic_datatypes"_id)(tags), text)) return false;
    py::int_ at(i);
    return truthy(check(column(df, at), py::object(col_names[at])));
}

// Positions of df, ascending, that `admit` takes.
template <class Admit>
py::list positions(py::handle df, Admit admit) {
    py::list out;
    py::ssize_t n = column_count(df);
    for (py::ssize_t i = 0; i < n; ++i)
        if (admit(i)) out.append(py::int_(i));
    return out;
}

// self.tobjects_: for each candidate, in order, a new object from make()
// fitted on data(candidate); a result of fit other than None stands in for
// the object.
template <class Make, class Data>
void fit_per_candidate(py::handle self, py::handle candidates, Make make, Data data) {
    py::list fitted;
    self.attr("tobjects_"_id) = fitted;
    for (py::handle cand : candidates) {
        py::object obj = make();
        py::object result = obj.attr("fit"_id)(data(cand));
        fitted.append(result.is_none() ? obj : result);
    }
}

// df[:, list(cand)]
py::object selection(py::handle df, py::handle cand);
// Every row: the ':' of df[:, j].
py::object all_rows();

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

// The names, dtypes and lineage of the columns one transform call adds, and
// (for the blocks that assemble them) the columns themselves.
class NewColumns {
 public:
    explicit NewColumns(py::handle input_names) : unique_(input_names) {}
    // A free form of `proposed` (UniqueNames), recorded with its dtype and lineage.
    py::object add(py::object proposed, py::handle dtype, py::object lineage);
    // The two steps of add, for a lineage that needs the name given.
    py::object unique(py::object proposed) { return unique_.make(std::move(proposed)); }
    void record(py::handle name, py::handle dtype, py::handle lineage);
    // new_column_names_, new_column_dtypes_, new_column_as_json_objects_,
    // stored in that order (Zobr's order puts the dtypes first).
    void store(py::handle self, bool dtypes_first = false) const;

    py::list values;

 private:
    UniqueNames unique_;
    py::list names_, dtypes_, jsons_;
};

// o.<name>, raising as getattr does: a literal name written "name"_id, one
// known only at run time (a table's entry) as its text, interned once.
py::object attr_of(py::handle o, py::handle name);
py::object attr_of(py::handle o, const char *name);

// One argument's own constraint check on a class, for the one-pass column
// scan of fit (eligibility_scan.cpp).
struct PlainScan {
    std::shared_ptr<py::object> cls;
    const char *check_name, *fcs_attr, *tags_attr;
    enum class Kept { check, count };
    Snapshot<Kept> *check = nullptr;  // kept for the life of the process
    // Call once the class is finished.
    void keep() { check = new Snapshot<Kept>({{Kept::check, *cls, check_name}}); }
};
// Which columns of df the argument admits, found in one pass, when the
// per-column road would run only the module's own code the same way for
// every column: self exactly of the class with its own check, no constraint,
// the tags and the resolved names plain lists of text, df an exact 2-D array,
// names and dtypes exact lists with an entry per column, each dtype a text or
// a numpy dtype. Nothing otherwise: the per-column road scans.
std::optional<std::vector<bool>> plain_admission(py::handle self, const PlainScan &scan, py::handle df,
                                                 py::handle col_names, py::handle col_dtypes);
// The admitted positions, ascending, as plain ints.
py::list admitted_positions(const std::vector<bool> &admitted);
// Keeps the module's tag resolution as it is now (at import).
void keep_resolution(py::module_ &m);

// The collector off for a scope that makes many containers and runs no code
// of the caller's, back on after if it was on: one young-generation pass
// over them then, not one every few hundred.
struct CollectorDeferred {
    int was = PyGC_Disable();
    ~CollectorDeferred() {
        if (was) PyGC_Enable();
    }
};

// fit's input lineage, [get_json(n) for n in names], made natively when
// get_json is Vortane's own get_json_for_name and names an exact list of
// exact str; a null object otherwise (the caller calls get_json).
py::object input_lineage(py::handle get_json, py::handle names);

// Candidates as positions: plain ints into a (b null), or tuples of two plain
// ints into a and b; false for anything else.
bool candidate_positions(const py::list &candidates, std::vector<int64_t> &a, std::vector<int64_t> *b);

// Records ZAV's (b empty) or QIR's new-column names, dtypes and lineage for
// the columns of positions a (and b) as the per-column naming would, from
// names and lineage made once per fitted state and reused while every input
// they came from is the same object. The dtype is `dtype`, or that of each
// of `results` (exact ndarrays only). False, with nothing stored, when the
// inputs are not plain lists of text or a proposed name is taken: the
// per-column naming then runs.
bool record_new_columns(py::handle self, py::handle name, py::handle names, py::handle jsons,
                        const std::vector<int64_t> &a, const std::vector<int64_t> &b, py::handle dtype,
                        const py::list *results = nullptr);

// new_column_as_json_objects_ of class c made when first read (a cached
// property): the recorded road leaves what it is made from in the instance
// dict, and a wide frame's transform makes no dict per column unless its
// lineage is read. drop_pending_lineage forgets it, for a road that sets
// the list itself.
void def_lazy_lineage(ClassBuilder &c);
void drop_pending_lineage(py::handle self);

// prefix + "(" + inner + ")", with the interpreter's + (a name that is not
// text fails as it would there).
py::object parenthesized(py::handle prefix, py::handle inner);

// How the outputs of a several-column result are told apart in the lineage:
// {"output_index": k} ahead of the inputs under the transform's name, or the
// name "<name>_<k>" over the inputs alone.
enum class OutputLineage { indexed, renamed };

// Adds the columns of one dense per-candidate result `arr` (1-D, or rows by
// width): a lone column as prefix(param), otherwise prefix_k(param) for each
// k; each cleaned of NaN and infinities on memory X does not own.
// `clean_single` false: a lone column is known clean already (the same
// replacement ran on this very array, which shares no memory with X).
void add_result_columns(NewColumns &cols, py::object arr, py::handle X, py::handle prefix, py::handle param,
                        py::handle inputs, OutputLineage lineage, bool clean_single = true);

// The values of a frame or series an estimator returned, which the caller
// cleans in place: a read-only array (pandas 3's copy-on-write hands them
// out) is copied, a writeable one is the values themselves, as before.
py::object values_to_clean(py::handle frame);

// A per-candidate result as a dense array, by the exact name of its class;
// a tuple goes to `from_tuple`.
template <class FromTuple>
py::object dense_result(py::handle out, FromTuple from_tuple) {
    std::string kind = type_name(out);
    if (kind == "csr_matrix") return out.attr("toarray"_id)();
    if (kind == "tuple") return from_tuple(out);
    if (kind == "ndarray") return py::reinterpret_borrow<py::object>(out);
    if (kind == "DataFrame") return values_to_clean(out);
    if (kind == "Series") return values_to_clean(out)[py::make_tuple(py::ellipsis(), py::none())];
    return out.attr("toarray"_id)();
}

// Array of one column from a function's result: result[..., None], copied
// when it may share memory with the input (cleaning works in place), then
// cleaned of NaN and infinities.
py::object clean_column(py::object result, py::handle input, bool add_axis = true);

// --- native runs of the element-wise appliers -----------------------------
// native_runs.cpp decides (admit_native_run), fused.cpp and blocked.cpp run,
// both on numpy_state.cpp (numpy's names and error state) below them.


// One row of the fused-op table (fused.cpp).
struct FusedOp;
// The row whose function is `fun` (compared with the functions kept at
// import) and whose arity is `arity`, or null.
const FusedOp *fused_op_of(py::handle fun, int arity);
// Whether the row has kernels for integer X (numpy runs its function in
// float64 for integers).
bool fused_takes_ints(const FusedOp &op);
// Keeps the functions of the table's rows as numpy and plavik have them now;
// returns them with their arity, ((function, arity), ...), row by row.
py::tuple keep_fused_ops(py::handle numpy, py::handle plavik);

// What numpy's loops run on row blocks (blocked.cpp): a numpy ufunc itself
// (on float, integer or bool X), or the registry's plavik.sigmoid as the
// ufuncs it calls (float X).
struct BlockedFun {
    enum Kind { none, ufunc, sigmoid } kind = none;
    py::object fun;
    py::object out_dtype;  // of the results (X's own dtype for floats)
    bool loop_of_out = false;  // numpy's loop takes its inputs as out_dtype too (it casts X's integers)
};


// One transform call admitted to a native run: its inputs as the kernels
// take them, checked once by admit_native_run.
struct NativeRun {
    py::array X;                // a view of X no other code holds: exact, 2-D
    np::HeldBuffer buffer;          // the memory X's view reads, checked after Python code ran
    std::vector<int64_t> a, b;  // column positions within X (b empty for one argument)
    bool new_only = false;      // the new columns alone, without X
    FpState state;
    py::object fun;
    const FusedOp *op = nullptr;  // a fused kernel, or
    BlockedFun blocked;           // numpy on row blocks
};

// A class's own road, kept when the class is made: the class itself and its
// exec_tr, which the native runs stand in for.
struct OwnRoad {
    enum class Method { exec_tr, count };
    std::shared_ptr<py::object> cls;
    int arity = 1;
    std::optional<Snapshot<Method>> exec_tr;
    // Call once the class is finished.
    void keep() { exec_tr.emplace(Snapshot<Method>({{Method::exec_tr, *cls, "exec_tr"}})); }
    // self.exec_tr is the class's own, bound to self, and the class still holds it.
    bool own_exec_tr(py::handle self) const {
        return exec_tr && exec_tr->intact() && bound_method_is(self, "exec_tr"_id, exec_tr->kept(Method::exec_tr));
    }
};

// The road of class c, made with it; keep() once c is finished.
std::shared_ptr<OwnRoad> own_road(ClassBuilder &c, int arity);

// ZAV's and QIR's transform(X, n_jobs=1, return_new_cols_only=False), its
// errors naming the columns (names_explained): `body` with the class's road.
using AppliedTransform = py::object (*)(const OwnRoad &road, py::handle self, py::handle X, py::handle n_jobs,
                                        py::handle new_only);
Fn def_applied_transform(ClassBuilder &c, std::shared_ptr<OwnRoad> road, AppliedTransform body);
// The finished class's transform (def_applied_transform's, which
// scikit-learn's output wrapper wrapped as the class was made) in front of
// that wrapper: the body runs directly where the wrapper would hand its
// array back as it is (transformer::transform_output_as_is), the wrapper
// otherwise. The function keeps the wrapper's name, doc and __wrapped__.
void unwrap_applied_transform(py::handle cls, std::shared_ptr<OwnRoad> road, AppliedTransform body);

// The end of ZAV's and QIR's transform, once the new columns are computed:
// natively (`run` admitted, `fused` its output) or column by column
// (`results`, the output of exec_tr for each of `candidates`). Their names,
// dtypes and lineage are recorded, or set column by column where the record
// declines, with `inner(names, jsons, k)` answering the k-th candidate's
// inner name and lineage parameters (ZAV's column ids, QIR's pairs, as the
// road's arity says); then the output.
using CandidateInner = std::function<std::pair<py::object, py::list>(py::handle names, py::handle jsons, size_t k)>;
py::object applied_output(const OwnRoad &road, py::handle self, py::handle name, const py::list &candidates,
                          std::optional<NativeRun> &run, const py::object &fused, const py::list &results, py::handle X,
                          py::handle new_only, const CandidateInner &inner);

// The native run of self.transform(X, return_new_cols_only=new_only) over
// `candidates` (ZAV's column ids, QIR's pairs), or nothing: the per-column
// road. The conditions are listed at its definition.
std::optional<NativeRun> admit_native_run(py::handle self, const OwnRoad &road, const py::list &candidates,
                                          py::handle X, py::handle new_only);

// Whether an admitted run goes on. transform's checks passed on X as it was
// then; Python code run before the run's view of X was taken (a collection's
// callback, numpy's first import of its C API) may have set X.shape in
// place. Where the view's width is not the width fit recorded (`fitted`),
// the checks are made again on the view: what a plain call with X so shaped
// raises is raised, and false where that call answers None (the one-column
// gate of an apply_all False ZAV).
bool run_width_holds(py::handle self, const NativeRun &run, py::ssize_t fitted, py::handle ids_attr,
                     bool one_column_gate = false);

// The run's output: [X | new] (or new alone) with every new column
// fun(X[:, a[k]] (, X[:, b[k]])) cleaned of NaN and infinities, after the
// conditions numpy meets in the same calls are reported as it reports them.
// A null object when numpy raised an error of its own on a block (the
// per-column road then raises it after the warnings of the columns before).
py::object run_native(const NativeRun &run);
// The two kernels run_native chooses from.
py::object fused_columns(const NativeRun &run);
py::object blocked_columns(const NativeRun &run);

// The functions the native runs recognise, kept as they were at import.
ClassDefinition def_native_runs;

// Registration of the appliers, in the module's class order.
ClassDefinition def_ZAV, def_QIR, def_Zobr, def_VUP;

}  // namespace kx::velkari
