// Column type inference (numpy_whatis) and its statistics; numpy_isintstr.
//
// The result depends on the sorted order of the distinct values, so every
// path orders them; what the native paths save is the per-row work (marker
// masks, distinct counting) and the per-value interpreter calls of the scan.
// A call runs these steps in turn: read the arguments, mark and count
// (numeric and object columns natively, others through the module's kernels),
// scan the distinct values, decide the type, test for date-times, and gather
// the statistics.
#include <algorithm>
#include <string>

#include "kx/arg_checks.hpp"
#include "whatis_steps.hpp"

namespace kx::drimosa {

using namespace whatis;

namespace {

py::list single_list(py::handle item) {
    py::list l;
    l.append(item);
    return l;
}

Py_ssize_t rows_of(py::handle X) {
    return args::shape_entry(X, 0, {"numpy_whatis"});
}

// ---------------------------------------------------------------------------
// Debug log lines.
// ---------------------------------------------------------------------------
double now() {
    return py::cast<double>(module_global("time"_id).attr("time"_id)());
}
std::string seconds_since(double start) {
    return str(py::float_(now() - start));
}
void debug_line(const std::string &text) {
    module_global("logger"_id).attr("debug"_id)(py::str(text));
}
py::list positions(Py_ssize_t n) {
    py::list l(n);
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(l.ptr(), i, PyLong_FromSsize_t(i));
    return l;
}

// ---------------------------------------------------------------------------
// Marker and distinct steps.
// ---------------------------------------------------------------------------
void kernel_markers(Call &c) {
    py::tuple t = module_global("numpy_compute_missing_indicator"_id)(
        c.X, c.markers, py::arg("stop_at_one_missing_value_flag") = c.stop_obj, py::arg("debug") = c.debug_obj);
    c.cum_mask = t[0];
    c.exist = t[2];
}

void kernel_unique(Call &c, py::object X_non_missing) {
    py::tuple r =
        c.have_markers
            ? py::tuple(module_global("get_unique_values"_id)(X_non_missing, py::arg("return_counts") = true))
            : py::tuple(module_global("get_unique_values"_id)(c.X, single_list(np_attr("nan")), py::arg("return_counts") = true));
    c.XX = r[0];
    c.counts = r[1];
    c.n_distinct = py::len(c.XX);
}

py::object rows_where_not(py::handle X, py::handle mask) {
    return X[steal(PyNumber_Invert(mask.ptr()))];
}

// Object column: native marker masks and distinct strings where the values
// allow it; false when a marker needs the kernel.
bool object_column(Call &c, const py::array &X, bool unique_native) {
    switch (text_column(c, X, unique_native)) {
        case TextColumn::DONE:
            return true;
        case TextColumn::MARKED:
            kernel_unique(c, c.have_markers ? rows_where_not(c.X, c.cum_mask) : c.X);
            return true;
        case TextColumn::NOT_TAKEN:
            break;
    }
    std::vector<uint8_t> cum;
    if (c.have_markers) {
        if (!object_markers(c, X, cum)) return false;
    } else {
        c.n_rows = c.n_non_missing = X.shape(0);
        c.cum_mask = no_rows_mask(c.n_rows);
        c.exist = py::list();
    }
    if (unique_native) {
        std::vector<uint8_t> excluded = c.have_markers ? cum : flags_of(module_global("pd"_id).attr("isnull"_id)(X), X.shape(0));
        np::HeldCells cells(X, "numpy_whatis");
        DistinctTexts texts;
        if (distinct_texts(cells, excluded, texts)) {
            text_distinct_step(c, texts);
            return true;
        }
    }
    kernel_unique(c, c.have_markers ? rows_where_not(c.X, c.cum_mask) : c.X);
    return true;
}

Road g_numeric_road("whatis numeric"), g_object_road("whatis object");

void markers_and_distinct(Call &c) {
    py::array X;
    bool native = false;
    if (auto a = np::gate<np::Any>(c.X, 1)) {  // any dtype: the markers and the count decide by kind
        X = std::move(*a);
        native = np::is_native_byte_order(X);
    }
    const bool markers_native =
        !c.have_markers ||
        (!c.debug && own(Own::missing_indicator) &&
         (PyList_Check(c.markers.ptr()) || PyTuple_Check(c.markers.ptr())));
    const bool unique_native = own(Own::unique_values);
    c.distinct_known = unique_native;

    if (native && markers_native && unique_native && g_numeric_road.if_taken(numeric_column(c, X))) return;
    if (native && markers_native && np::kind(X) == 'O' && g_object_road.if_taken(object_column(c, X, unique_native)))
        return;

    // Everything through the module's kernels, as written.
    if (c.have_markers) {
        kernel_markers(c);
        py::object X_non_missing = rows_where_not(c.X, c.cum_mask);
        c.n_rows = rows_of(c.X);
        c.n_non_missing = rows_of(X_non_missing);
        kernel_unique(c, X_non_missing);
    } else {
        c.n_rows = c.n_non_missing = rows_of(c.X);
        c.cum_mask = no_rows_mask(c.n_rows);
        c.exist = py::list();
        kernel_unique(c, c.X);
    }
}

// ---------------------------------------------------------------------------
// The call's steps.
// ---------------------------------------------------------------------------
// An exact ndarray of bools or numbers: its head keeps the dtype.
bool numeric_array(py::handle a) {
    const auto gated = a ? np::gate<np::Any>(a, np::any_ndim) : std::nullopt;  // any shape and width: the kind answers
    if (!gated) return false;
    const char k = np::kind(*gated);
    return k == 'b' || k == 'i' || k == 'u' || k == 'f' || k == 'c';
}

// dtype == "float32" or "float16" (answered from the array itself when it is one).
bool narrow_float(py::handle X) {
    if (const auto gated = np::gate<np::Any>(X, np::any_ndim)) {  // any array answers from its dtype
        const py::array &a = *gated;
        return np::kind(a) == 'f' && (a.itemsize() == 4 || a.itemsize() == 2) && np::is_native_byte_order(a);
    }
    py::object dtype = X.attr("dtype"_id);
    for (const char *narrow : {"float32", "float16"}) {
        int r = PyObject_RichCompareBool(dtype.ptr(), py::str(narrow).ptr(), Py_EQ);
        if (r < 0) throw py::error_already_set();
        if (r == 1) return true;
    }
    return false;
}

// The column as one flat array (narrow floats widened) and the markers.
void read_column(Call &c, py::handle X, py::object markers) {
    // The module's flattening returns a filled one-dimensional numeric array itself.
    if (numeric_array(X) && py::reinterpret_borrow<py::array>(X).ndim() == 1 &&
        py::reinterpret_borrow<py::array>(X).shape(0) > 0 &&
        own(Own::flatten_column))
        c.X = py::reinterpret_borrow<py::object>(X);
    else
        c.X = module_global("numpy_flatten_column"_id)(X);
    c.markers = markers.is_none() ? py::object(py::list()) : markers;
    if (narrow_float(c.X)) c.X = c.X.attr("astype"_id)(py::handle(reinterpret_cast<PyObject *>(&PyFloat_Type)));
    c.have_markers = truthy(c.markers);
}

void find_types(Call &c) {
    if (c.n_non_missing == 0) c.running = c.decided = MISSING;
    c.cnt[MISSING] = c.n_rows - c.n_non_missing;
    double start = 0;
    if (c.debug) {
        start = now();
        debug_line("numpy_whatis():Start finding dtype on" + std::to_string(c.n_distinct) + " rows");
    }
    if (c.XX && !c.scanned) scan(c);
    if (c.debug)
        debug_line("numpy_whatis():Ending finding dtype on" + std::to_string(c.n_distinct) + " rows" +
                   "\nelapsed_time: numpy_isin_elapsed_end(s): " + seconds_since(start));
}

// The type from the words found (c.decided); true when the start words are
// part of the new markers.
bool decide(Call &c) {
    if (c.f_int_str && c.f_float_str) c.running = FLOAT_STR;
    std::vector<int> found;
    for (int w = CHAR_STR; w < N_WORDS; ++w)
        if (c.cnt[w] > 0) found.push_back(w);
    auto has = [&](int w) { return std::find(found.begin(), found.end(), w) != found.end(); };
    bool start_flag = false;
    if (found.empty()) {
        c.decided = c.cnt[MISSING] > 0 ? MISSING : UNKNOWN;
    } else if (found.size() == 1) {
        c.decided = found[0];
    } else {
        if (has(CHAR_STR)) {
            c.decided = CHAR_STR;
            if (c.cnt[CHAR_STR] == 1 || py::len(c.weird) > 0) {
                if (has(FLOAT_STR)) {
                    c.decided = FLOAT_STR;
                    start_flag = true;
                } else if (has(INT_STR)) {
                    c.decided = INT_STR;
                    start_flag = true;
                }
            }
        } else if (has(FLOAT_STR)) {
            c.decided = FLOAT_STR;
        }
        if (has(FLOAT_NUM)) c.decided = FLOAT_NUM;
    }
    return start_flag;
}

py::object new_markers(const Call &c, bool with_start_words) {
    py::object out = steal(PySequence_List(c.exist.ptr()));
    if (with_start_words)
        for (py::handle w : c.start_words) PyList_Append(out.ptr(), w.ptr());
    for (py::handle w : c.weird) PyList_Append(out.ptr(), w.ptr());
    return out;
}

// The date-time test on the first distinct values, run on every call.
py::object datetime_flag(const Call &c, double start_time) {
    const Py_ssize_t check_limit = std::min<Py_ssize_t>(c.n_distinct, kHead);
    double start = 0;
    if (c.debug) {
        debug_line("numpy_whatis():Starting checking datetime property  on" + std::to_string(check_limit) + " rows");
        start = now();
    }
    py::object r;
    // The test answers from the dtype's name: a numeric head is never a date
    // column, and the head need not even be taken.
    if (c.head_skipped || (numeric_array(c.XX ? c.XX : c.head) && datetime_check_untouched())) {
        r = py::bool_(false);
    } else {
        py::object head = c.XX ? py::object(c.XX[positions(check_limit)]) : c.head;
        r = module_global("FCplus"_id).attr("is_column_string_in_datetime_format"_id)(head);
    }
    py::object flag = !truthy(r) ? r : py::bool_(c.running == CHAR_STR || c.running == DATE_DT);
    if (c.debug) {
        debug_line("numpy_whatis():Ending checking datetime property  on" + std::to_string(check_limit) + " rows" +
                   "\nelapsed_time(s): " + seconds_since(start));
        const std::string limit = std::to_string(std::min<Py_ssize_t>(c.n_non_missing, kHead));
        for (const char *what : {"monotonic", "contiguous"}) {
            debug_line(std::string("numpy_whatis():Starting checking ") + what + " property  on " + limit + " rows");
            double t = now();
            debug_line(std::string("numpy_whatis():Ending checking ") + what + " property on " + limit + " rows" +
                       "\nelapsed_time(s): " + seconds_since(t));
        }
        debug_line("numpy_whatis():Ending_\nelapsed_time(s): " + seconds_since(start_time));
    }
    return flag;
}

py::dict statistics(const Call &c, py::handle dtype_final, py::handle new_missing, py::handle datetime) {
    py::dict cnt, weighted;
    py::object int64 = np_attr("int64");
    for (int w = 0; w < N_WORDS; ++w) {
        cnt[kWords[w]] = py::int_(c.cnt[w]);
        long long base = w == MISSING ? c.n_rows - c.n_non_missing : 0;
        if (c.wobj[w])
            weighted[kWords[w]] = steal(PyNumber_Add(py::int_(base).ptr(), c.wobj[w].ptr()));
        else if (c.wtouched[w])
            weighted[kWords[w]] = int64(base + c.wsum[w]);
        else
            weighted[kWords[w]] = py::int_(base);
    }
    py::dict stats;
    stats["dtype_str"] = dtype_final;
    stats["missing_values"] = new_missing;
    stats["unique_values"] = c.XX;
    stats["unique_values_counts"] = c.counts;
    stats["missing_mask"] = c.cum_mask;
    stats["dtypes_cnt"] = cnt;
    stats["dtypes_weighted_cnt_dict"] = weighted;
    stats["weird_new_missing_values_list"] = c.weird;
    stats["unique_values_column_flag"] = py::bool_(c.n_distinct == c.n_non_missing);
    stats["constant_column_flag"] = py::bool_(c.n_distinct == 1 || c.n_non_missing == 0);
    stats["datetime_column_flag"] = datetime;
    stats["monotonic_column_flag"] = py::bool_(false);
    stats["contiguous_column_flag"] = py::bool_(false);
    return stats;
}

py::object numpy_whatis(py::handle X, py::object markers, py::object stop_at_one_missing_value_flag, py::object debug,
                        py::handle use_dtype_str1_flag, py::handle return_stats_flag) {
    Call c;
    c.debug_obj = debug;
    c.debug = truthy(debug);
    const bool use_dtype_str1 = truthy(use_dtype_str1_flag);
    c.want_stats = truthy(return_stats_flag);
    c.stop_obj = stop_at_one_missing_value_flag;
    c.stop_at_one = truthy(stop_at_one_missing_value_flag);

    double start_time = 0;
    if (c.debug) {
        Py_ssize_t row_limit = std::min<Py_ssize_t>(rows_of(X), kHead);
        debug_line("numpy_whatis(): Starting. Column: " + str(X[positions(row_limit)]) + "\n\n");
        start_time = now();
    }
    read_column(c, X, markers);
    markers_and_distinct(c);
    find_types(c);
    const bool start_flag = decide(c);
    py::str dtype_final(kWords[use_dtype_str1 ? c.decided : c.running]);
    py::object new_missing = new_markers(c, !(use_dtype_str1 && !start_flag));
    py::object datetime = datetime_flag(c, start_time);
    if (!c.want_stats) return py::make_tuple(new_missing, dtype_final);
    return py::make_tuple(new_missing, dtype_final, statistics(c, dtype_final, new_missing, datetime));
}

// A path is refused by name (it has no dtype); a table of several columns
// is typed as one column of all its cells, which is said once.
void check_public_input(py::handle X) {
    if (args::is_text_or_path(X))
        raise(PyExc_AttributeError, "numpy_whatis: X must be a numpy array holding one column, got " +
                                        args::describe(X) + "; this function does not read files");
    args::refuse_list(X, {"numpy_whatis"});
    if (!py::isinstance<py::array>(X)) return;
    // A matrix's rows and cells stay 2-D: numpy 1.x's unique then failed on
    // it (or its counts fell short), numpy 2's types its cells wrongly. Refused
    // at once, as the failure was named.
    if (isinstance_of(X, kept<"numpy", "matrix">()))
        raise(PyExc_IndexError, "numpy_whatis: X is a numpy.matrix, whose rows and columns stay 2-D where an array's "
                                "become 1-D, so it does not work here; pass np.asarray(X)");
    auto a = py::reinterpret_borrow<py::array>(X);
    if (a.ndim() < 2 || (a.ndim() == 2 && a.shape(1) <= 1)) return;
    args::warn("numpy_whatis: X is " + args::describe(X) + ", typed as one column of all its " +
               std::to_string(a.size()) + " cells; pass one column, X[:, j], to type it");
}

}  // namespace

py::object whatis::whatis_call(py::handle X, py::object markers) {
    return numpy_whatis(X, std::move(markers), py::bool_(false), py::bool_(false), Py_True, Py_False);
}

void def_numpy_whatis(py::module_ &m) {
    def(m, "numpy_whatis",
        {"X"_p.ann("np.ndarray"), "missing_values_reference_list"_p = py::none(),
         "stop_at_one_missing_value_flag"_p = false, "debug"_p = false, "use_dtype_str1_flag"_p = true,
         "return_stats_flag"_p = false},
        [](py::handle X, py::object markers, py::object stop, py::object debug, py::handle use_str1,
           py::handle stats) {
            check_public_input(X);
            return numpy_whatis(X, std::move(markers), std::move(stop), std::move(debug), use_str1, stats);
        })
        .doc(R"(Infer the type of the values of one column.

Parameters
----------
X : numpy.ndarray
    One non-empty column (one dimension, or n-by-1).
missing_values_reference_list : list, optional
    Markers of missing values; None means none.
stop_at_one_missing_value_flag : bool, default False
    Stop looking for markers at the first one found.
debug : bool, default False
    Log the work at debug level.
use_dtype_str1_flag : bool, default True
    Return the type decided over all values rather than the running one.
return_stats_flag : bool, default False
    Add a dictionary of statistics as a third result.

Returns
-------
tuple
    (missing-value markers found, type word such as "int_num", "float_num", "int_str", "char_str",
    "boolean" or "date_datetime"[, statistics]).)");
}

void def_numpy_isintstr(py::module_ &m) {
    def(m, "numpy_isintstr", {"X", "missing_values_reference_list"_p = py::none()},
        [](py::handle X, py::object markers_arg) {
            py::object markers = markers_arg.is_none() ? py::object(py::list()) : markers_arg;
            const Py_ssize_t n = rows_of(X);
            bool result = true;
            for (Py_ssize_t i = 0; i < n; ++i) {
                py::object x = X[py::int_(i)];
                int in = PySequence_Contains(markers.ptr(), x.ptr());
                if (in < 0) throw py::error_already_set();
                if (in == 1) continue;
                bool is_int = own(Own::isint) ? value_isint(x.ptr()) : truthy(module_global("isint"_id)(x));
                if (is_int) result = false;
            }
            return py::bool_(result);
        }).doc(R"(Whether no entry of a one-dimensional array, markers left out, is an integer or integer text.)");
}

}  // namespace kx::drimosa
