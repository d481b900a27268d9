// Holdout splits, and rows marked and split by their target values.
#include <cstring>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "kx/arg_checks.hpp"
#include "kx/core.hpp"
#include "kx/imports.hpp"
#include "kx/numpy.hpp"

namespace kx::framwick {

namespace {

// Docstring that def_holdout attaches to make_holdout_split; its account of the doubling and of
// the fairness splitter matches stratified_split.
const char *const holdout_doc =
    "Split a holdout set off the training data.\n\n"
    "Keeps the earlier internal way of obtaining a holdout set, for callers that\n"
    "do not supply one of their own.\n\n"
    "x: the training data, a numpy array.\n"
    "y: the target, one entry per row of x.\n"
    "learning_type: 'classification', 'binary' or 'multiclass' stratify the split\n"
    "    on y and require more than one label in each part, doubling the holdout\n"
    "    proportion until they do; 'regression' and any other value get a plain split.\n"
    "test_size: the holdout proportion, a float between 0 and 1.\n"
    "random_state: the seed of the split.\n"
    "fairness_info: None, or a mapping with the keys 'favorable_labels' (a list of\n"
    "    label values) and 'protected_attributes' (a list of mappings with 'feature'\n"
    "    and 'reference_group'); with a classification type the split is then made\n"
    "    by the pipeline library's fairness-aware splitter.\n"
    "return_only_holdout: return the holdout part only.\n"
    "time_ordered_data: keep the row order in the plain split (no shuffling).\n\n"
    "Returns (x_holdout, y_holdout, holdout_indices), or with return_only_holdout\n"
    "false (x_train, x_holdout, y_train, y_holdout, train_indices, holdout_indices).";

// Replaces the splitter's ValueError when the holdout gets fewer rows than there are classes.
// raise_from keeps the original error as the cause.
const char *const classes_text =
    "The number of classes is greater than the number of rows reserved as holdout data. To resolve this, either "
    "increase the proportion of the holdout data, or increase the size of the data set.";

// range(len(x)) is passed to the splitter as a third array, so the split also returns which rows
// went where: train positions at index 4 and holdout positions at index 5 of the six parts.
py::object row_positions(py::handle x) {
    return builtin("range")(py::len(x));
}

// Unpacks into exactly six parts, with the interpreter's ValueError otherwise.
std::vector<py::object> plain_split(py::handle x, py::handle y, py::handle test_size, py::handle random_state,
                                    py::handle stratify, bool shuffle) {
    // With three arrays, train_test_split returns six parts in the order x_train, x_holdout,
    // y_train, y_holdout, train_positions, holdout_positions. Both callers pass stratify=None.
    // shuffle=false keeps the rows in their given order.
    py::object r = module_global("train_test_split"_id)(x, y, row_positions(x), py::arg("test_size") = test_size,
                                                     py::arg("random_state") = random_state,
                                                     py::arg("stratify") = stratify, py::arg("shuffle") = shuffle);
    return unpack(r, 6);
}

// Imported at each call, so the import only happens, and can only fail, when fairness_info is
// given with a stratified learning type.
py::object fair_splitter() {
    return import_from("tirvo.lib.mosket.util", "fair_stratified_train_test_split");
}

std::vector<py::object> stratified_attempt(py::handle x, py::handle y, py::handle t, py::handle random_state,
                                           py::handle fairness_info) {
    // Without fairness_info, the split is stratified on y and always shuffled.
    if (fairness_info.is_none()) {
        py::object r = module_global("train_test_split"_id)(x, y, row_positions(x), py::arg("test_size") = t,
                                                         py::arg("random_state") = random_state,
                                                         py::arg("stratify") = y, py::arg("shuffle") = true);
        return unpack(r, 6);
    }
    py::object split = fair_splitter();
    py::object rows = row_positions(x);
    // fairness_info is subscripted for both keys before any split, so a mapping that lacks either
    // key fails here. The fairness splitter is given no stratify or shuffle argument.
    py::object favorable = fairness_info[py::str("favorable_labels")];
    py::object protected_attributes = fairness_info[py::str("protected_attributes")];
    py::object r = split(x, y, rows, py::arg("favorable_labels") = favorable,
                         py::arg("protected_attributes") = protected_attributes, py::arg("test_size") = t,
                         py::arg("random_state") = random_state);
    return unpack(r, 6);
}

bool has(const std::string &text, const char *piece) {
    return text.find(piece) != std::string::npos;
}

// Counts distinct values with np.unique. It is applied to y_train and y_holdout, and each must
// hold at least two labels.
bool several_labels(py::handle part) {
    return py::len(module_global("np"_id).attr("unique"_id)(part)) > 1;
}

// Retries the stratified split, doubling the holdout proportion until both y parts hold several
// labels. Example with test_size 0.1: tries 0.1, 0.2, 0.4, then 0.8; if 0.8 still fails, 0.8 >=
// 0.5 raises. A test_size of 0.5 or more gets only one try.
std::vector<py::object> stratified_split(py::handle x, py::handle y, py::handle test_size, py::handle random_state,
                                         py::handle fairness_info) {
    // t starts as the caller's object and is replaced by a new object on each doubling.
    py::object t = py::reinterpret_borrow<py::object>(test_size);
    for (;;) {
        std::vector<py::object> parts;
        try {
            parts = stratified_attempt(x, y, t, random_state, fairness_info);
        } catch (py::error_already_set &e) {
            // Labels are sorted to stratify: text beside a missing label fails there.
            args::explain_missing_labels(y, {"make_holdout_split", "y"}, e);
            // Only a ValueError is looked into; any other error is rethrown unchanged after
            // explain_missing_labels has seen it.
            if (!e.matches(PyExc_ValueError)) throw;
            const std::string text = str(e.value());
            // Both pieces must appear in the message for the class-count case.
            if (has(text, "test_size") && has(text, "should be greater or equal to the number of classes")) {
                py::raise_from(e, PyExc_ValueError, classes_text);
                // raise_from leaves the new ValueError pending; throwing error_already_set carries
                // it out to the interpreter.
                throw py::error_already_set();
            }
            // A class of one member; scikit-learn 1.8 words it "classes ... have".
            if (!has(text, "The least populated class in y has only") &&
                !has(text, "The least populated classes in y have only"))
                throw;
            // A class with a single member cannot be stratified, so this falls back to a shuffled
            // plain split at the same proportion. fairness_info plays no part here, and the result
            // still goes through the label check below.
            parts = plain_split(x, y, t, random_state, py::none(), true);
        }
        // parts[2] is y_train and parts[3] is y_holdout.
        if (several_labels(parts[2]) && several_labels(parts[3])) return parts;
        // The bound is checked only after a failed attempt, so a proportion at or above 0.5 is
        // tried once before giving up. An int test_size is at least 1, so it is never doubled and
        // fails at once.
        if (compare(t, py::float_(0.5), Py_GE))
            raise_value_error("Label distribution is too imbalanced to generate a holdout set");
        // Python's in-place multiply: for a float this gives a new float, 0.2 becoming 0.4.
        t = steal(PyNumber_InPlaceMultiply(t.ptr(), py::int_(2).ptr()));
    }
}

// Exact matches only. None, "regression" and any other value select the plain split.
bool stratified_type(py::handle learning_type) {
    for (const char *name : {"classification", "binary", "multiclass"})
        if (equals(learning_type, name)) return true;
    return false;
}

py::object make_holdout_split(py::handle x, py::handle y, py::handle learning_type, py::handle test_size,
                              py::handle random_state, py::handle fairness_info, py::handle return_only_holdout,
                              py::handle time_ordered_data) {
    std::vector<py::object> p;
    // The splitter would fail on subscripting None, after the work started.
    if (y.is_none())
        raise(PyExc_TypeError, "make_holdout_split: y must be the target, one entry per row of x, got None; "
                               "pass the labels or values to split with x");
    // An unknown learning_type only warns and then takes the plain split. None is not warned about
    // and also takes the plain split.
    if (!learning_type.is_none())
        args::warn_unless_one_of(learning_type, {"classification", "binary", "multiclass", "regression"},
                                 {"make_holdout_split", "learning_type"}, "making a plain (unstratified) split");
    if (stratified_type(learning_type))
        p = stratified_split(x, y, test_size, random_state, fairness_info);
    else
        p = plain_split(x, y, test_size, random_state, py::none(), !truthy(time_ordered_data));
    // p: x_train, x_holdout, y_train, y_holdout, train_indices, holdout_indices
    if (truthy(return_only_holdout)) return py::make_tuple(p[1], p[3], p[5]);
    return py::make_tuple(p[0], p[1], p[2], p[3], p[4], p[5]);
}

// --- target-row indicators and splits -------------------------------------

bool is_frame(py::handle o) {
    // pd is read from the module's globals at each call.
    return isinstance_of(o, module_global("pd"_id).attr("DataFrame"_id));
}

bool is_series(py::handle o) {
    return isinstance_of(o, module_global("pd"_id).attr("Series"_id));
}

bool is_pandas(py::handle o) {
    return is_frame(o) || is_series(o);
}

py::object to_list(py::handle o) {
    return o.attr("tolist"_id)();
}

// np.where returns one index array per axis; [0] holds the row of each true entry. For a 2-D mask,
// a row with several true cells appears several times.
py::object positions_of(py::handle mask) {
    return to_list(module_global("np"_id).attr("where"_id)(mask)[py::int_(0)]);
}

py::object missing_values_indicator(py::handle y, py::handle markers, py::handle non_missing, py::handle output_type) {
    // None selects the package's default markers, as imported by init.
    py::object refs = markers.is_none() ? module_global("global_missing_values_reference_list"_id)
                                        : py::reinterpret_borrow<py::object>(markers);
    // The kernel reads the column by position: hand it the values of a
    // frame or a series, whatever their row labels are.
    py::object column = is_frame(y)    ? y.attr("values"_id)
                        : is_series(y) ? y.attr("to_numpy"_id)()
                                       : py::reinterpret_borrow<py::object>(y);
    // Only the first of the kernel's three results is used: the per-row mask.
    py::tuple r = module_global("numpy_compute_missing_indicator"_id)(column, refs,
                                                                   py::arg("stop_at_one_missing_value_flag") = false);
    if (r.size() != 3) raise_value_error("unexpected result of numpy_compute_missing_indicator");
    py::object mask = r[0];
    // The inversion comes before the output type is chosen, so "list" then gives the positions of
    // present rows.
    if (truthy(non_missing)) mask = module_global("np"_id).attr("invert"_id)(mask);
    if (equals(output_type, "bool")) return mask;
    // Any output_type other than "bool" or "int", "list" and None included, falls through to the
    // list of positions.
    if (equals(output_type, "int")) return mask.attr("astype"_id)(module_global("np"_id).attr("int64"_id));
    return positions_of(mask);
}

// The members of ref_values as a list, so a set or any other iterable of
// values matches by its members; a lone string stays one value.
py::object reference_values(py::handle ref_values) {
    // A str or bytes is passed whole, so "ab" is matched as one value and not as the characters
    // 'a' and 'b'.
    if (PyUnicode_Check(ref_values.ptr()) || PyBytes_Check(ref_values.ptr()))
        return py::reinterpret_borrow<py::object>(ref_values);
    return builtin("list")(ref_values);
}

// The type check runs before ref_values is looked at, so a wrong y raises even when ref_values is
// None. Every branch returns a list.
py::object ref_values_indicator(py::handle y, py::handle ref_values, py::handle non_reference,
                                py::handle output_type) {
    py::object np = module_global("np"_id);
    if (!is_frame(y) && !isinstance_of(y, np.attr("ndarray"_id)) && !is_series(y))
        raise_value_error("y is not of type: pd.DataFrame or np.array. y type: " + str(py::type::handle_of(y)));
    // None or an empty collection gives an empty list for every output_type, even "int" and
    // "bool", which otherwise give one entry per row.
    if (ref_values.is_none()) return py::list();
    py::object values = reference_values(ref_values);
    if (py::len(values) == 0) return py::list();
    // non_reference is passed as invert, so the mask marks the rows whose value is not a reference
    // value.
    py::object mask = np.attr("isin"_id)(y, values, py::arg("invert") = non_reference);
    py::object result;
    if (equals(output_type, "int")) {
        // One entry per row, also for a one-column frame, whose mask is 2-D.
        result = np.attr("zeros"_id)(y.attr("shape"_id)[py::int_(0)], py::arg("dtype") = builtin("int"));
        result[np.attr("where"_id)(mask)[py::int_(0)]] = py::int_(1);
    } else if (equals(output_type, "bool")) {
        result = mask;
    } else {
        // The row index of each true entry.
        result = np.attr("where"_id)(mask)[py::int_(0)];
    }
    return to_list(result);
}

// Members of `full` not in `exclude`, in order, repetitions kept.
py::list filter_list(py::handle full, py::handle exclude) {
    // Every member of exclude must be hashable to enter the set.
    py::set excluded = steal(PySet_New(exclude.ptr()));
    py::list out;
    for (py::handle item : full) {
        // A negative result means the lookup raised, for example on an unhashable item of full;
        // that error propagates. Example: full [0, 1, 2, 1] with exclude [1] gives [0, 2].
        int r = PySet_Contains(excluded.ptr(), item.ptr());
        if (r < 0) throw py::error_already_set();
        if (!r) out.append(item);
    }
    return out;
}

// Marked positions given as a list of ints in [0, n): index arrays of the
// unmarked and the marked rows. Anything else: nullopt.
std::optional<std::pair<py::array, py::array>> index_arrays(py::handle marked, Py_ssize_t n) {
    // Only an exact list of exact ints qualifies. A tuple, numpy integers or bools return nullopt,
    // and split_parts then takes the generic road.
    if (!PyList_CheckExact(marked.ptr())) return std::nullopt;
    const Py_ssize_t m = PyList_GET_SIZE(marked.ptr());
    // One flag per row; a position listed twice sets its flag once, but it stays twice in
    // marked_a.
    std::vector<char> hit(static_cast<size_t>(n), 0);
    py::array_t<Py_ssize_t> marked_a(m);
    auto mv = marked_a.mutable_unchecked<1>();
    for (Py_ssize_t i = 0; i < m; ++i) {
        PyObject *item = PyList_GET_ITEM(marked.ptr(), i);
        if (!PyLong_CheckExact(item)) return std::nullopt;
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
        // Negative positions are refused because numpy would count them from the end. Example: n=5
        // with marked [3, 1] gives kept [0, 2, 4] in ascending order and marked [3, 1] in the
        // given order.
        if (overflow || v < 0 || v >= n) return std::nullopt;
        hit[static_cast<size_t>(v)] = 1;
        mv(i) = static_cast<Py_ssize_t>(v);
    }
    Py_ssize_t kept_n = 0;
    for (char h : hit) kept_n += !h;
    py::array_t<Py_ssize_t> kept_a(kept_n);
    auto kv = kept_a.mutable_unchecked<1>();
    Py_ssize_t j = 0;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!hit[static_cast<size_t>(i)]) kv(j++) = i;
    return std::make_pair(py::array(std::move(kept_a)), py::array(std::move(marked_a)));
}

// Expects a 1-D contiguous intp array, as index_arrays builds.
py::list positions_list(const py::array &rows) {
    const Py_ssize_t k = rows.shape(0);
    const Py_ssize_t *idx = static_cast<const Py_ssize_t *>(rows.data());
    // An empty list of k slots, each filled below; PyList_SET_ITEM takes over the reference to v.
    py::list out = py::reinterpret_steal<py::list>(PyList_New(k));
    if (!out) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < k; ++i) {
        PyObject *v = PyLong_FromSsize_t(idx[i]);
        if (!v) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), i, v);
    }
    return out;
}

// Row copies of plain numpy arrays, made by a worker thread while the
// caller builds the position list under the GIL. The result equals numpy's
// src[rows] (or src[rows, :]) for the arrays it takes.
class RowCopies {
 public:
    // Joining here keeps the worker from outliving the buffers held in keep_ and outs_, also when
    // an exception leaves split_parts before result() is called.
    ~RowCopies() {
        if (worker_.joinable()) worker_.join();
    }

    // Queues src[rows] for rows below n; nullopt when numpy must do it
    // (pandas objects, object dtypes, layouts other than 1-D or
    // C-contiguous, fewer than n rows: numpy's IndexError).
    std::optional<size_t> add(py::handle src, const py::array &rows, Py_ssize_t n, bool two_d) {
        auto gated = np::gate<np::Any>(src, np::any_ndim);  // any dtype without objects, any ndim
        if (!gated) return std::nullopt;
        py::array a = std::move(*gated);
        // Object arrays are refused because copying raw pointer bytes would bypass their reference
        // counts.
        if (a.dtype().attr("hasobject"_id).cast<bool>()) return std::nullopt;
        // For X, the array must have exactly two dimensions; for y, any number of dimensions from
        // one up.
        if (two_d ? a.ndim() != 2 : a.ndim() < 1) return std::nullopt;
        // Every queued index is below n, so requiring at least n rows keeps each copy inside the
        // source.
        if (a.shape(0) < n) return std::nullopt;
        // A 1-D array may be strided because each element is read through strides(0). A wider
        // array must be C-contiguous so that one row is a single block of row_bytes.
        if (a.ndim() > 1 && !(a.flags() & py::array::c_style)) return std::nullopt;
        std::vector<Py_ssize_t> shape(a.shape(), a.shape() + a.ndim());
        size_t row_bytes = static_cast<size_t>(a.itemsize());
        // Example: float64 of shape (n, 3) gives 8 * 3 = 24 bytes per row.
        for (size_t d = 1; d < shape.size(); ++d) row_bytes *= static_cast<size_t>(shape[d]);
        shape[0] = rows.shape(0);
        py::array out(a.dtype(), shape);
        // The job holds raw pointers; the push_backs below keep their owners alive for as long as
        // this object lives.
        jobs_.push_back({static_cast<const char *>(a.data()), a.ndim() ? a.strides(0) : 0, row_bytes,
                         static_cast<const Py_ssize_t *>(rows.data()), rows.shape(0),
                         static_cast<char *>(out.mutable_data())});
        keep_.push_back(a);
        keep_.push_back(rows);
        outs_.push_back(out);
        // The slot is the output's position in outs_, which result() takes.
        return outs_.size() - 1;
    }

    // Must be called once, after every add. The worker gets its own copy of the job list and
    // touches raw memory only, never a Python object, so it runs alongside code holding the GIL.
    void start() {
        if (jobs_.empty()) return;
        worker_ = std::thread([jobs = jobs_] {
            for (const Job &j : jobs)
                for (Py_ssize_t i = 0; i < j.count; ++i)
                    std::memcpy(j.dst + static_cast<size_t>(i) * j.row_bytes, j.src + j.idx[i] * j.stride, j.row_bytes);
        });
    }

    // Joining first ensures the output is fully written; later calls find nothing to join.
    py::object result(size_t slot) {
        if (worker_.joinable()) worker_.join();
        return outs_[slot];
    }

 private:
    // One copy request: the source base and row stride, the bytes per row, the index array and its
    // length, and the output buffer.
    struct Job {
        const char *src;
        Py_ssize_t stride;
        size_t row_bytes;
        const Py_ssize_t *idx;
        Py_ssize_t count;
        char *dst;
    };
    std::vector<Job> jobs_;
    // keep_ owns the sources and index arrays the jobs point into; outs_ owns the outputs.
    std::vector<py::object> keep_, outs_;
    std::thread worker_;
};

// Rows by position: iloc for pandas objects, an index array otherwise.
py::object target_rows(py::handle y, const py::array &rows) {
    // pandas objects are indexed by position through iloc; anything else by numpy-style fancy
    // indexing.
    if (is_pandas(y)) return y.attr("iloc"_id)[rows];
    return y[rows];
}

py::object feature_rows(py::handle X, const py::array &rows, bool frame_values) {
    // With frame_values, the selected rows of a frame come back as a numpy array.
    if (is_frame(X) && frame_values) return X.attr("iloc"_id)[rows].attr("values"_id);
    py::object all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    // The tuple (rows, :) selects whole rows. A frame keeps its labels; a non-frame X must be at
    // least 2-D.
    if (is_frame(X)) return X.attr("iloc"_id)[py::make_tuple(rows, all)];
    return X[py::make_tuple(rows, all)];
}

Py_ssize_t row_count(py::handle y) {
    return args::shape_entry(y, 0, {"make_holdout_split", "y"});
}

// The list 0 .. rows-1, the starting point of the generic road.
py::object all_positions(py::handle y) {
    return builtin("list")(builtin("range")(y.attr("shape"_id)[py::int_(0)]));
}

// y (and X) split into the unmarked and the marked rows, by position.
struct Parts {
    // kept is always a Python list of ints; the other four hold the row subsets.
    py::object kept;  // the unmarked positions, a list
    py::object y_kept, y_marked, X_kept, X_marked;
};

Parts split_parts(py::handle y, py::handle X, py::handle marked, bool frame_values) {
    const Py_ssize_t n = row_count(y);
    Parts p;
    py::array kept_a, marked_a;
    RowCopies copies;
    std::optional<size_t> slots[4];
    // The fast road applies only when marked is an exact list of in-range exact ints.
    if (auto idx = index_arrays(marked, n)) {
        std::tie(kept_a, marked_a) = std::move(*idx);
        // A thread pays off once the copies take longer than starting it.
        if (n >= 4096) {
            slots[0] = copies.add(y, kept_a, n, false);
            slots[1] = copies.add(y, marked_a, n, false);
            if (!X.is_none()) {
                slots[2] = copies.add(X, kept_a, n, true);
                slots[3] = copies.add(X, marked_a, n, true);
            }
            copies.start();
        }
        // This list is built under the GIL while the worker copies.
        p.kept = positions_list(kept_a);
    } else {
        py::object np = module_global("np"_id);
        // The generic road: any hashable positions, excluded by value.
        p.kept = filter_list(all_positions(y), marked);
        kept_a = np.attr("asarray"_id)(p.kept, py::arg("dtype") = np.attr("intp"_id));
        // Not forced to intp: positions that are no integers fail as a list would.
        marked_a = np.attr("asarray"_id)(marked);
    }
    // Each part comes from a worker copy when add accepted it, and otherwise from ordinary
    // indexing.
    p.y_kept = slots[0] ? copies.result(*slots[0]) : target_rows(y, kept_a);
    p.y_marked = slots[1] ? copies.result(*slots[1]) : target_rows(y, marked_a);
    if (!X.is_none()) {
        p.X_kept = slots[2] ? copies.result(*slots[2]) : feature_rows(X, kept_a, frame_values);
        p.X_marked = slots[3] ? copies.result(*slots[3]) : feature_rows(X, marked_a, frame_values);
    }
    return p;
}

// split_parts, or every row kept when none is marked. Without X, X_kept is
// None as well.
Parts split_or_keep(py::handle y, py::handle X, py::handle marked, bool frame_values) {
    const auto X_as_given = py::reinterpret_borrow<py::object>(X);
    // Nothing marked: every position is kept and y and X come back as the same objects, uncopied,
    // with None for the marked parts.
    if (py::len(marked) == 0)
        return Parts{all_positions(y), py::reinterpret_borrow<py::object>(y), py::none(), X_as_given, py::none()};
    Parts p = split_parts(y, X, marked, frame_values);
    // When X is None, split_parts leaves the X fields as null objects; they are set to None here
    // so that the tuples can hold them.
    if (X.is_none()) {
        p.X_kept = X_as_given;
        p.X_marked = py::none();
    }
    return p;
}

py::object remove_missing_target_rows(py::handle y, py::handle X, py::handle markers) {
    // Called through the module's global name, with "list" output, so marked holds the positions
    // of missing targets.
    py::object missing = module_global("missing_values_indicator"_id)(
        py::arg("y") = y, py::arg("missing_values_reference_list") = markers,
        py::arg("output_non_missing_indicator_flag") = false, py::arg("output_type") = "list");
    // frame_values false keeps a frame X as a frame.
    Parts p = split_or_keep(y, X, missing, false);
    if (X.is_none()) return py::make_tuple(p.y_kept, p.kept, p.y_marked, missing);
    return py::make_tuple(p.X_kept, p.y_kept, p.kept, p.X_marked, p.y_marked, missing);
}

// The reference rows are listed first, then the others. Example: with y [1, 2, 1] and ref_values
// [1], there is no X and no indices, so the result is (y[[0, 2]], y[[1]]). With no reference rows,
// the result is (None, y).
py::object split_on_target_values(py::handle y, py::handle X, py::handle ref_values, py::handle return_indices) {
    // Any ref_values, None and empty included, goes through the indicator,
    // so the result is always one of the documented tuples.
    py::object ref = module_global("ref_values_indicator"_id)(py::arg("y") = y, py::arg("ref_values") = ref_values,
                                                           py::arg("output_type") = "list");
    // A frame's parts come back as its values.
    Parts p = split_or_keep(y, X, ref, true);
    py::list out;
    if (!X.is_none()) {
        out.append(p.X_marked);
        out.append(p.y_marked);
        out.append(p.X_kept);
        out.append(p.y_kept);
    } else {
        out.append(p.y_marked);
        out.append(p.y_kept);
    }
    if (truthy(return_indices)) {
        // The reference positions, then the kept positions.
        out.append(ref);
        out.append(p.kept);
    }
    return py::tuple(out);
}

py::object subscript(py::handle generic, py::tuple args) {
    // One argument is passed bare, as generic[x]; several are passed as a tuple, as generic[x, y].
    return generic[args.size() == 1 ? py::object(args[0]) : py::object(args)];
}

py::object union_of(py::handle a, py::handle b) {
    // a | b, the union form used for the ndarray | list annotation.
    return steal(PyNumber_Or(a.ptr(), b.ptr()));
}

// A return annotation that is an object rather than a text.
void returns(const Fn &fn, py::object annotation) {
    py::object f = fn.object();
    f.attr("__annotations__"_id)["return"] = annotation;
    // The new annotation goes into both __annotations__ and the function's signature, so
    // introspection through either sees the object and not a text.
    f.attr("__signature__"_id) = f.attr("__signature__"_id).attr("replace"_id)(py::arg("return_annotation") = annotation);
}

// The annotations the functions of the module declare.
struct Types {
    // Each module is imported once, when Types is constructed; the def_* functions share the
    // results.
    py::object typing = import_module("typing");
    py::object array = import_module("numpy").attr("array"_id), ndarray = import_module("numpy").attr("ndarray"_id);
    py::object frame = import_module("pandas").attr("DataFrame"_id);
    py::object str_t = builtin("str"), bool_t = builtin("bool"), list_t = builtin("list"), set_t = builtin("set");

    py::object U(py::object x, py::object y) const {
        return subscript(typing.attr("Union"_id), py::make_tuple(x, y));
    }
    py::object Opt(py::object x) const { return subscript(typing.attr("Optional"_id), py::make_tuple(x)); }
    py::object frame_or_ndarray() const { return U(frame, ndarray); }
    py::object frame_or_array() const { return U(frame, array); }
    // Optional[Sequence[str]], the annotation of the missing-value markers.
    py::object markers() const { return Opt(subscript(typing.attr("Sequence"_id), py::make_tuple(str_t))); }
    py::object list_or_set() const { return U(list_t, set_t); }
};

void def_holdout(py::module_ &m, const Types &t) {
    py::object typing = t.typing, array = t.array, str_t = t.str_t, bool_t = t.bool_t, list_t = t.list_t;
    py::object tuple3 = subscript(typing.attr("Tuple"_id), py::make_tuple(array, array, array));
    py::object tuple6 = subscript(typing.attr("Tuple"_id), py::make_tuple(array, array, array, array, array, array));
    // The leading "*" makes every parameter keyword-only. The defaults are random_state 33 and
    // return_only_holdout true.
    Fn holdout = def(m, "make_holdout_split",
                     {"*", "x"_p.ann(array), "y"_p.ann(array), "learning_type"_p.ann(str_t),
                      "test_size"_p.ann(builtin("float")), "random_state"_p.ann(builtin("int")) = 33,
                      "fairness_info"_p.ann(subscript(typing.attr("Dict"_id), py::make_tuple(str_t, list_t))) = py::none(),
                      "return_only_holdout"_p.ann(bool_t) = true, "time_ordered_data"_p.ann(bool_t) = false},
                     make_holdout_split);
    holdout.doc(holdout_doc);
    // Union of the triple and the six-part tuple, matching make_holdout_split's two returns.
    returns(holdout, t.U(tuple3, tuple6));
}

// Rows split or marked by their target's values.
void def_target_values(py::module_ &m, const Types &t) {
    py::object array = t.array, str_t = t.str_t, bool_t = t.bool_t, list_t = t.list_t;
    py::object frame_or_array = t.frame_or_array(), list_or_set = t.list_or_set();
    def(m, "numpy_split_on_target_values",
        {"y"_p.ann(frame_or_array), "X"_p.ann(frame_or_array) = py::none(), "ref_values"_p.ann(list_or_set) = py::none(),
         "return_indices"_p.ann(bool_t) = false},
        split_on_target_values)
        .doc(R"(Split ``y`` (and ``X``) into the rows whose target is a reference value and the others.

Parameters
----------
y : numpy.ndarray
    The target, one entry per row.
X : numpy.ndarray, optional
    Features, split along with ``y``.
ref_values : list or set, optional
    The reference values.
return_indices : bool, default False
    Also return the two row lists.

Returns
-------
tuple
    (y_ref, y_other) or, with ``X``, (X_ref, y_ref, X_other, y_other); followed by
    (ref_rows, other_rows) when ``return_indices`` is true.)");
    returns(def(m, "ref_values_indicator",
                {"y"_p.ann(frame_or_array), "ref_values"_p.ann(list_or_set) = py::none(),
                 "output_non_reference_indicator_flag"_p.ann(bool_t) = false, "output_type"_p.ann(str_t) = "list"},
                ref_values_indicator)
            .doc(R"(Mark the rows whose target is one of the reference values.

Parameters
----------
y : pandas.DataFrame, pandas.Series or numpy.ndarray
ref_values : list or set, optional
    None or empty gives an empty list.
output_non_reference_indicator_flag : bool, default False
    Mark the other rows instead.
output_type : str, default "list"
    "list" (positions), "int" (0/1 per row) or "bool" (one truth value per row).

Returns
-------
list

Raises
------
ValueError
    When ``y`` is none of the accepted types.)"),
            array);
    // Exposes filter_list under the parameter names full_list and exclude_list.
    returns(def(m, "filter_list", {"full_list"_p.ann(list_t), "exclude_list"_p.ann(list_t)}, filter_list)
            .doc("A new list of the members of ``full_list`` that are not in ``exclude_list``, in order."),
            list_t);
}

// Rows whose target is missing.
void def_missing_targets(py::module_ &m, const Types &t) {
    py::object ndarray = t.ndarray, str_t = t.str_t, bool_t = t.bool_t, list_t = t.list_t;
    py::object frame_or_ndarray = t.frame_or_ndarray(), markers = t.markers();
    // The return annotation is ndarray | list: "bool" and "int" give arrays, and other output
    // types give lists.
    returns(def(m, "missing_values_indicator",
                {"y"_p.ann(frame_or_ndarray), "missing_values_reference_list"_p.ann(markers) = py::none(),
                 "output_non_missing_indicator_flag"_p.ann(t.Opt(bool_t)) = false,
                 "output_type"_p.ann(t.Opt(str_t)) = "list"},
                missing_values_indicator)
            .doc(R"(Mark the rows whose target is a missing-value marker.

Parameters
----------
y : pandas.DataFrame or numpy.ndarray
missing_values_reference_list : sequence, optional
    Markers; the package's defaults ("?", "", "-" and NaN) when None.
output_non_missing_indicator_flag : bool, default False
    Mark the rows without a missing value instead.
output_type : str, default "list"
    "list" (positions), "int" (an int64 array of 0/1) or "bool" (the boolean mask).

Returns
-------
list or numpy.ndarray)"),
            union_of(ndarray, list_t));
    def(m, "numpy_remove_missing_target_rows",
        {"y"_p.ann(frame_or_ndarray), "X"_p.ann(frame_or_ndarray) = py::none(),
         "missing_values_reference_list"_p.ann(markers) = py::none()},
        remove_missing_target_rows)
        .doc(R"(Split ``y`` (and ``X``) into the rows with a present target and those with a missing one.

Parameters
----------
y : numpy.ndarray
X : numpy.ndarray, optional
missing_values_reference_list : sequence, optional
    Markers; the package's defaults when None.

Returns
-------
tuple
    (y_present, present_rows, y_missing, missing_rows) or, with ``X``,
    (X_present, y_present, present_rows, X_missing, y_missing, missing_rows).
    Without missing rows, ``y`` and ``X`` come back as given and their missing parts are None.)");
}

}  // namespace

void init(py::module_ &m) {
    // These names go into the module's globals first, because the functions look up np, pd,
    // train_test_split and the missing-value helpers there at call time.
    kx::imports(
        m, "from typing import Dict, List, Optional, Sequence, Tuple, Union", "import numpy as np",
        "import pandas as pd", "from numpy import array", "from sklearn.model_selection import train_test_split",
        "from kestrix_libs.utils.drimosa import global_missing_values_reference_list, numpy_compute_missing_indicator");

    py::list all;
    all.append("make_holdout_split");
    all.append("numpy_remove_missing_target_rows");
    // __all__ names only these two functions; the others stay reachable as module attributes.
    m.attr("__all__"_id) = all;

    // Built after the imports above, which it does not depend on, and passed to each definition
    // group.
    Types t;
    def_holdout(m, t);
    def_target_values(m, t);
    def_missing_targets(m, t);
}

}  // namespace kx::framwick

KX_MODULE(framwick, m) {
    // Module entry point; all set-up happens in init.
    kx::framwick::init(m);
}
