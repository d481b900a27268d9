// ZEM: keeps the must-keep columns plus the best univariate F-test scorers.
// The count rule, the ranking and transform are shared with VYB.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "blocks.hpp"
#include "kx/docs.hpp"

#include "appliers.hpp"
#include "kx/arg_checks.hpp"

namespace kx::velkari {

namespace blocks {

void init_selector(py::handle self, const char *name, py::handle must_keep, py::handle count, py::handle ptype) {
    py::str uid(std::string(name) + "-" + str(module_global("uuid"_id).attr("uuid4"_id)()));
    set_attrs(self, "long_name", uid, "uid", uid, "name", py::str(name), "cols_ids_must_keep", must_keep,
              "additional_col_count_to_keep", count, "ptype", ptype);
}

py::object count_to_keep(py::handle self, py::handle X, py::handle scores) {
    check_count_arg(self, call_name(self, "fit"));
    py::object a = self.attr("additional_col_count_to_keep"_id);
    py::int_ zero(0), one(1);
    if (compare(a, one, Py_GE)) return a;
    if (compare(zero, a, Py_LT) && compare(a, one, Py_LT)) {
        py::object ncols = py::object(X.attr("shape"_id))[py::int_(1)];
        py::int_ must(py::len(self.attr("cols_ids_must_keep"_id)));
        py::object share = steal(PyNumber_Multiply(steal(PyNumber_Subtract(ncols.ptr(), must.ptr())).ptr(), a.ptr()));
        return steal(PyNumber_Long(share.ptr()));
    }
    // Automatic rule: the scores strictly above their mean.
    py::object mean = module_global("np"_id).attr("mean"_id)(scores);
    size_t above = 0;
    for (py::handle s : scores)
        if (compare(s, mean, Py_GT)) ++above;
    return py::int_(above);
}

void check_count_arg(py::handle self, const std::string &call) {
    py::object a = self.attr("additional_col_count_to_keep"_id);
    py::object np = module_global("np"_id);
    const bool number = !PyBool_Check(a.ptr()) && (PyLong_Check(a.ptr()) || PyFloat_Check(a.ptr()) ||
                                                   isinstance_of(a, np.attr("integer"_id)) ||
                                                   isinstance_of(a, np.attr("floating"_id)));
    if (!number)
        raise(PyExc_TypeError, call + ": additional_col_count_to_keep " + args::shown(a) +
                                   " must be a count (an int, 1 or more), a fraction between 0 and 1, or 0 for the "
                                   "automatic choice, got " + args::describe(a));
    if (compare(a, py::int_(0), Py_LT))
        args::warn(call + ": additional_col_count_to_keep " + args::shown(a) +
                   " is below 0 and is taken as 0: the automatic choice (the columns scoring above the mean)");
}

namespace {

// Position of a must-keep id among the n scores, as list item assignment reads it.
py::ssize_t list_position(py::handle self, py::handle id, py::ssize_t n) {
    py::ssize_t i = PyNumber_AsSsize_t(steal(PyNumber_Index(id.ptr())).ptr(), PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (i < 0) i += n;
    if (i < 0 || i >= n)
        raise(PyExc_IndexError, call_name(self, "fit") + ": cols_ids_must_keep holds " + args::shown(id) +
                                    ", which is not a column position of X (" + std::to_string(n) + " columns)");
    return i;
}

// Scores that are all Python floats (numpy float64 included) rank natively.
bool all_floats(const py::list &scores, std::vector<double> &out) {
    out.resize(py::len(scores));
    for (size_t i = 0; i < out.size(); ++i) {
        PyObject *s = PyList_GET_ITEM(scores.ptr(), i);
        if (!PyFloat_Check(s)) return false;
        out[i] = PyFloat_AS_DOUBLE(s);
    }
    return true;
}

// The first strictly greatest entry; ties go to the lowest index, and a NaN
// in front stays best since nothing compares greater than it.
size_t best_native(const std::vector<double> &v) {
    size_t best = 0;
    for (size_t j = 1; j < v.size(); ++j)
        if (v[j] > v[best]) best = j;
    return best;
}

size_t best_object(const py::list &v) {
    py::ssize_t n = py::len(v);
    if (n == 0) raise(PyExc_IndexError, "list index out of range");
    size_t best = 0;
    for (py::ssize_t j = 1; j < n; ++j)
        if (compare(PyList_GET_ITEM(v.ptr(), j), PyList_GET_ITEM(v.ptr(), best), Py_GT)) best = j;
    return best;
}

void find_k_top_indices(py::handle self, py::handle fs_scores) {
    py::list scores = steal(PySequence_List(fs_scores.ptr()));
    py::list kept;
    self.attr("cols_to_keep_final_"_id) = kept;
    const double neg_inf = -std::numeric_limits<double>::infinity();
    py::float_ neg_inf_obj(neg_inf);
    std::vector<double> values;
    const bool native = all_floats(scores, values);
    const py::ssize_t n = py::len(scores);

    py::object must = self.attr("cols_ids_must_keep"_id);
    std::string call = call_name(self, "fit");
    args::require_sized(must, {call.c_str(), "cols_ids_must_keep"}, "a list of column positions, e.g. [0, 3]");
    py::ssize_t n_must = py::len(must);
    for (py::ssize_t i = 0; i < n_must; ++i) {
        py::object id = must[py::int_(i)];
        kept.append(id);
        py::ssize_t at = list_position(self, id, n);
        if (native) values[at] = neg_inf;
        scores[at] = neg_inf_obj;
    }

    py::object k = self.attr("k_"_id);
    // A count past the index range is clipped to it: the loop stops once
    // every column is taken, so any count at or above the columns keeps all.
    PyObject *count = PyNumber_Index(k.ptr());
    if (!count) {
        // A count of 1 or more given as a float (2.0, 2.5) reaches here as k_.
        py::error_already_set e;
        if (!e.matches(PyExc_TypeError)) throw e;
        args::raise_from(e, call_name(self, "fit") + ": additional_col_count_to_keep " + args::shown(k) +
                                " is 1 or more, so it is a count and must be an int" +
                                (PyFloat_Check(k.ptr()) && truthy(k.attr("is_integer"_id)())
                                     ? "; pass " + str(py::int_(k))
                                     : " (a fraction is between 0 and 1)"));
    }
    py::ssize_t rounds = PyNumber_AsSsize_t(steal(count).ptr(), nullptr);
    if (rounds == -1 && PyErr_Occurred()) throw py::error_already_set();
    for (py::ssize_t r = 0; r < rounds; ++r) {
        if (native && values.empty()) raise(PyExc_IndexError, "list index out of range");
        size_t best = native ? best_native(values) : best_object(scores);
        if (native ? values[best] == neg_inf : compare(scores[best], neg_inf_obj, Py_EQ)) break;
        kept.append(py::int_(best));
        if (native) values[best] = neg_inf;
        scores[best] = neg_inf_obj;
    }
    if (PyList_Sort(kept.ptr()) < 0) throw py::error_already_set();
}

// X must be an array of the fitted width (or, fitted before widths were
// recorded, holding every kept column): a data frame is not indexed by
// position, and a narrower X would fail inside numpy. Raised inside the
// reported block, as the failures it stands in for.
void check_select_input(py::handle self, py::handle X) {
    std::string call = call_name(self, "transform");
    std::string cls = str(py::type::handle_of(self).attr("__name__"_id));
    args::refuse_frame_or_path(X, {call.c_str()});
    py::ssize_t fitted = args::fitted_width(self);
    if (fitted >= 0) return args::require_columns(X, fitted, {call.c_str()}, cls.c_str());
    py::object kept = self.attr("cols_to_keep_final_"_id);
    if (kept.is_none()) return;
    py::ssize_t needed = 0;
    for (py::handle id : kept)
        if (std::optional<long long> i = args::reported_int(id))  // past 64 bits: past any width
            needed = std::max<py::ssize_t>(needed, std::clamp<long long>(*i, -1, PY_SSIZE_T_MAX - 1) + 1);
    args::require_min_columns(X, needed, {call.c_str()}, cls.c_str());
}

py::object select_kept(py::handle self, py::handle X) {
    py::object all = py::slice(py::none(), py::none(), py::none());
    const bool fitted = py::hasattr(self, "cols_to_keep_final_"_id);
    try {
        if (!fitted) args::not_fitted(str(py::type::handle_of(self).attr("__name__"_id)).c_str());
        check_select_input(self, X);
        return X[py::make_tuple(all, self.attr("cols_to_keep_final_"_id))];
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object logger = module_global("logger"_id);
        logger.attr("error"_id)("Error in executing FS", py::arg("exc_info") = e.value());
        if (!fitted) throw;  // the record alone: there is nothing fitted to show
        // A lazy frame has no shape to show: its named error stands alone.
        if (args::is_frame(X) && !py::hasattr(X, "shape"_id)) throw;
        try {
            logger.attr("debug"_id)(py::str("columns to keep") + py::str(self.attr("cols_to_keep_final_"_id)));
            py::object ncols = py::object(X.attr("shape"_id))[py::int_(1)];
            logger.attr("debug"_id)(py::str("# of columns in df : ") + py::str(ncols));
        } catch (py::error_already_set &inner) {
            // Raised while reporting: the first error is its context.
            PyException_SetContext(inner.value().ptr(), e.value().inc_ref().ptr());
            throw;
        }
        throw;
    }
}

}  // namespace

void def_select_kept(ClassBuilder &c) {
    c.method("transform", {"self", "X", "n_jobs"_p = 1},
             [](py::handle self, py::handle X, py::handle) { return select_kept(self, X); })
        .doc(R"(The columns of ``X`` kept at fit, in ascending order.

Parameters
----------
X : ndarray of shape (n_samples, n_columns)
n_jobs : ignored

Returns
-------
ndarray)");
}

void def_find_k_top_indices(ClassBuilder &c) {
    c.method("find_k_top_indices", {"self", "fs_scores"},
             [](py::handle self, py::handle fs_scores) { find_k_top_indices(self, fs_scores); })
        .doc(R"(Keep the must-keep columns and the ``k_`` best-scoring others, in ascending order.

Sets ``cols_to_keep_final_``.

Parameters
----------
fs_scores : sequence of float
    One score per column.)");
}

}  // namespace blocks

namespace {

// Text labels in y: a text dtype, or text among the first cells of an object y.
bool has_text_labels(py::handle y) {
    py::object a = module_global("np"_id).attr("asarray"_id)(y);
    std::string kind = str(a.attr("dtype"_id).attr("kind"_id));
    if (kind == "U" || kind == "S") return true;
    if (kind != "O") return false;
    py::object flat = a.attr("ravel"_id)();
    py::ssize_t n = std::min<py::ssize_t>(py::len(flat), 100);
    for (py::ssize_t i = 0; i < n; ++i)
        if (PyUnicode_Check(py::object(flat[py::int_(i)]).ptr())) return true;
    return false;
}

// selector.fit(X, y); text labels that f_regression cannot take are named
// with the ptype that would score them.
py::object fit_scorer(py::handle selector, py::handle X, py::handle y, py::handle ptype) {
    try {
        return selector.attr("fit"_id)(X, y);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError))
            args::explain_failed_cells(X, {"ZEM.fit"}, e, {.none = false});
        if ((e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) && !equals(ptype, "classification")) {
            bool text = false;
            try {
                text = has_text_labels(y);
            } catch (py::error_already_set &) {
            }
            if (text) {
                args::raise_from(e, "ZEM.fit: y holds text labels, but ptype " + args::shown(ptype) +
                                        " scores with f_regression, which needs numbers; pass ptype='classification'");
            }
        }
        throw;
    }
}

}  // namespace

void def_ZEM(py::module_ &m) {
    ClassBuilder c = transform_class(m, "ZEM");
    c.doc(shared_doc(R"(Keep the must-keep columns and the best columns by a univariate F-test.

Classification problems are scored with ``f_classif``, others with
``f_regression``.

Parameters
----------
cols_ids_must_keep : list of int
    Column positions always kept.
additional_col_count_to_keep : int or float
    How many further columns to keep: a count (1 or more), a fraction of
    the other columns (between 0 and 1), or 0 or less for an automatic
    choice.
ptype : str
    The problem type; "classification" selects ``f_classif``.

%(width_notes)s)"));
    def_init(c, {"self", "cols_ids_must_keep", "additional_col_count_to_keep", "ptype"},
             [](py::handle self, py::handle must_keep, py::handle count, py::handle ptype) {
                 blocks::init_selector(self, "ZEM", must_keep, count, ptype);
             });

    blocks::def_select_kept(c);

    // A failed fit leaves the object as the fit before it left it (no new k_
    // beside the old selection, no selection half made).
    c.method("fit", {"self", "X", "y"}, keeping_state([](py::handle self, py::handle X, py::handle y) {
        py::object np = module_global("np"_id);
        py::object ptype = self.attr("ptype"_id);
        if (!ptype.is_none())
            args::warn_unless_one_of(ptype, {"classification", "regression"}, {"ZEM.fit", "ptype"},
                                     "scoring as 'regression' (f_regression)");
        py::object score_func =
            module_global(equals(self.attr("ptype"_id), "classification") ? "f_classif" : "f_regression");
        py::object shape = py::getattr(X, "shape"_id, py::none());
        if (PyTuple_Check(shape.ptr()) && PyTuple_GET_SIZE(shape.ptr()) == 2 &&
            compare(py::reinterpret_borrow<py::tuple>(shape)[0], py::int_(1), Py_EQ))
            args::warn("ZEM.fit: X has 1 row, so the F-test scores no column (every score is NaN, counted as 0) "
                       "and the columns kept beside cols_ids_must_keep are simply the first ones; fit on more rows");
        py::object selector = module_global("SelectKBest"_id)(score_func, py::arg("k") = "all");
        py::object fitted = fit_scorer(selector, X, y, ptype);
        if (!fitted.is_none()) selector = fitted;
        py::object scores = selector.attr("scores_"_id);
        // f_classif scores a constant column NaN; counted as 0, it no longer
        // makes the mean NaN and so empties the automatic selection.
        if (truthy(np.attr("any"_id)(np.attr("isnan"_id)(scores)))) {
            py::list cleaned;
            for (py::handle s : scores) {
                bool nan = truthy(np.attr("isnan"_id)(s));
                cleaned.append(nan ? py::object(py::int_(0)) : py::reinterpret_borrow<py::object>(s));
            }
            selector.attr("scores_"_id) = cleaned;
            scores = cleaned;
        }
        self.attr("k_"_id) = blocks::count_to_keep(self, X, scores);
        self.attr("find_k_top_indices"_id)(selector.attr("scores_"_id));
        record_width(self, X);
        return py::reinterpret_borrow<py::object>(self);
    })).doc(R"(Score the columns of ``X`` against ``y`` and choose the columns to keep.

Parameters
----------
X : array-like of shape (n_samples, n_columns)
y : array-like of shape (n_samples,)

Returns
-------
self)");

    blocks::def_find_k_top_indices(c);
    c.finish();
}

}  // namespace kx::velkari
