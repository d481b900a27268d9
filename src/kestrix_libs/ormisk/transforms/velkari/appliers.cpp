// Shared steps of the appliers: identities, fit arguments, the worker pool,
// unique names, lineage and the cleaning of a computed column.
#include "appliers.hpp"
#include "kx/docs.hpp"

#include "kx/arg_checks.hpp"
#include "kx/numpy.hpp"
#include "kx/transformer.hpp"

namespace kx::velkari {

// The base is the OrmiskTransformer bound in the module's globals when this runs, so that class
// must be defined before any applier is built.
ClassBuilder transform_class(py::module_ &m, const char *name) {
    return ClassBuilder(m, name, py::make_tuple(module_global("OrmiskTransformer"_id)));
}

// cls comes from ClassBuilder::ref, as def_init passes it. It is dereferenced only when __init__
// runs, and def_init's wrapper calls this before each body.
void base_init(const std::shared_ptr<py::object> &cls, py::handle self) {
    super_init(*cls, self);
}

// A new list per call, so instances given None never share one constraint list.
py::object list_or_new(py::handle fcs) {
    return fcs.is_none() ? py::object(py::list()) : py::reinterpret_borrow<py::object>(fcs);
}

void set_identity(py::handle self, const char *prefix, py::handle name) {
    // Both attributes get the same str. For example, prefix "ZAV" and name "log" give "ZAV-log_"
    // followed by the text of a fresh uuid4, so two objects made with one name still differ.
    py::str uid(std::string(prefix) + "-" + str(name) + "_" + str(module_global("uuid"_id).attr("uuid4"_id)()));
    self.attr("uid"_id) = uid;
    self.attr("long_name"_id) = uid;
}

std::pair<py::object, py::object> record_fit_columns(py::handle self, py::handle col_names, py::handle col_dtypes,
                                                     py::handle col_as_json_objects) {
    // Each argument takes precedence over the attribute of the same name on self. A None argument
    // takes the attribute, which may itself be None.
    py::object names =
        col_names.is_none() ? py::object(self.attr("col_names"_id)) : py::reinterpret_borrow<py::object>(col_names);
    py::object dtypes =
        col_dtypes.is_none() ? py::object(self.attr("col_dtypes"_id)) : py::reinterpret_borrow<py::object>(col_dtypes);
    py::object jsons = py::reinterpret_borrow<py::object>(col_as_json_objects);
    // Lineage comes from the explicit argument, else self.col_as_json_objects. Only when that is
    // None and names are known is one descriptor made per name from Vortane.get_json_for_name.
    // When names are None too, the result stays None.
    if (jsons.is_none()) {
        py::object own = self.attr("col_as_json_objects"_id);
        if (own.is_none() && !names.is_none()) {
            py::object get_json = module_global("Vortane"_id).attr("get_json_for_name"_id);
            py::object made = input_lineage(get_json, names);
            // input_lineage answers a null object when its native path does not apply; each name
            // then goes through get_json one by one, in order.
            if (!made) {
                py::list each;
                for (py::handle n : names) each.append(get_json(n));
                made = each;
            }
            jsons = made;
        } else {
            jsons = own;
        }
    }
    // The constructor's attributes are overwritten as well, so a later fit without names reuses
    // these. col_as_json_objects itself is never written, only its fitted form.
    self.attr("col_names"_id) = names;
    self.attr("col_dtypes"_id) = dtypes;
    self.attr("col_names_"_id) = names;
    self.attr("col_dtypes_"_id) = dtypes;
    self.attr("col_as_json_objects_"_id) = jsons;
    return {names, dtypes};
}

py::object column(py::handle df, py::handle i) {
    // The tuple key (slice(None), i) is numpy's df[:, i], so i may be an int or any index the
    // array takes.
    return df[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
}

py::object column(py::handle df, py::ssize_t i) {
    return column(df, py::int_(i));
}

py::ssize_t column_count(py::handle df, py::handle self, const char *method, const char *arg) {
    py::object entry = py::object(df.attr("shape"_id))[py::int_(1)];
    // Only an exact non-negative int that fits ssize_t returns here. A negative one goes on. One
    // too large makes PyLong_AsSsize_t answer -1 with an error set, which is cleared. A numpy
    // integer or an int subclass goes straight to args::reported_size.
    if (PyLong_CheckExact(entry.ptr())) {
        const py::ssize_t n = PyLong_AsSsize_t(entry.ptr());
        if (n >= 0) return n;
        PyErr_Clear();
    }
    // Text, a float or a number past any size: refused in the checks' words.
    const std::string call = self ? call_name(self, method) : std::string("velkari");
    // Without self, the messages name "velkari" as the call.
    return args::reported_size(df, entry, "shape[1]", {call.c_str(), arg});
}

void fit_candidates(py::handle self, py::handle X, py::handle col_names, py::handle col_dtypes, const char *attr,
                    CandidateForm drawn_form, CandidateForm all_form) {
    // The descriptor is always asked for first, before the limit is read.
    py::object desc = self.attr("get_candidates_space_descriptor"_id)(X, col_names, col_dtypes);
    // The attribute is cleared first so a candidate list from an earlier fit never survives; None
    // here is what sends the code to get_candidates below.
    self.attr(attr) = py::none();
    py::object tgraph = self.attr("tgraph"_id);
    if (!tgraph.is_none()) {
        py::object limit = tgraph.attr("max_feature_generate_one_node"_id);
        if (!limit.is_none()) {
            // For example, tgraph.max_feature_generate_one_node of 5 passes 5 to the reduction
            // with the descriptor. A None from the reduction, or from drawn_form, leaves the
            // attribute None, and every candidate is taken instead.
            py::object drawn = self.attr("reduce_count_of_candidates_from_search_space_descriptor"_id)(desc, limit);
            if (!drawn.is_none()) self.attr(attr) = drawn_form ? drawn_form(drawn) : drawn;
        }
    }
    if (py::object(self.attr(attr)).is_none()) {
        py::object found = self.attr("get_candidates"_id)(X, col_names, col_dtypes);
        self.attr(attr) = all_form ? all_form(found) : found;
    }
}

std::string call_name(py::handle self, const char *method) {
    // The name comes from the type's __name__, e.g. "ZAV.fit" for fit on a ZAV object.
    return str(py::type::handle_of(self).attr("__name__"_id)) + "." + method;
}

void check_fit_input(py::handle self, py::handle X, py::handle col_names, py::handle col_dtypes) {
    std::string call = call_name(self, "fit");
    // The refusals come in this order: a data frame or path, then a plain list, then any X that is
    // not 2-D. Each message names the call.
    args::refuse_frame_or_path(X, {call.c_str()});
    args::refuse_list(X, {call.c_str()});
    args::require_ndim(X, 2, {call.c_str()});
    if (!py::hasattr(X, "shape"_id)) return;
    // Names and dtypes are read by column position: each column needs one
    // (a missing one would end in an IndexError midway through the columns).
    // The width is counted: a subclass may report text or a number past any size.
    py::object shape = X.attr("shape"_id);
    // A shape that is neither tuple nor list, or that has fewer than two entries, ends the checks
    // without comparing widths.
    if (!PyTuple_Check(shape.ptr()) && !PyList_Check(shape.ptr())) return;
    if (PySequence_Size(shape.ptr()) < 2) return;
    const py::ssize_t ncols = args::reported_size(X, py::object(shape[py::int_(1)]), "shape[1]", {call.c_str()});
    // Names and dtypes fall back to the constructor's as record_fit_columns does, so the widths
    // checked are the ones fit goes on to use. A short list raises IndexError, the error reading
    // it would have raised.
    py::object names = col_names.is_none() ? py::object(self.attr("col_names"_id)) : py::reinterpret_borrow<py::object>(col_names);
    py::object dtypes =
        col_dtypes.is_none() ? py::object(self.attr("col_dtypes"_id)) : py::reinterpret_borrow<py::object>(col_dtypes);
    args::require_per_column(names, ncols, {call.c_str(), "col_names"}, PyExc_IndexError);
    args::require_per_column(dtypes, ncols, {call.c_str(), "col_dtypes"}, PyExc_IndexError);
}

namespace {

// One more than the highest column position in ids (positions, or tuples of
// positions), 0 for none.
py::ssize_t columns_read(py::handle ids, int depth = 0) {
    py::ssize_t needed = 0;
    // For example, [0, (2, 5), 3] gives max(1, 6, 4) = 6. A negative position, or one past long
    // long (its error cleared), counts as 0. The int test comes before the depth test, so ints
    // inside tuples at depth 2 are still read, while a sequence nested deeper adds nothing.
    if (PyLong_Check(ids.ptr())) {
        long long i = PyLong_AsLongLong(ids.ptr());
        if (i == -1 && PyErr_Occurred()) PyErr_Clear();
        return i >= 0 ? static_cast<py::ssize_t>(i) + 1 : 0;
    }
    if (depth < 2 && (PyList_CheckExact(ids.ptr()) || PyTuple_CheckExact(ids.ptr()))) {
        // Exact lists and tuples hold what they hold: read in place, a list
        // through a tuple of its items (an item's own __iter__ may empty it).
        py::object items = steal(PySequence_Tuple(ids.ptr()));
        const py::ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
        PyObject **at = PySequence_Fast_ITEMS(items.ptr());
        for (py::ssize_t i = 0; i < n; ++i) needed = std::max(needed, columns_read(at[i], depth + 1));
        return needed;
    }
    // Subclasses of list or tuple are walked through their own __iter__, so what they yield is
    // what is counted.
    if (depth < 2 && (PyList_Check(ids.ptr()) || PyTuple_Check(ids.ptr())))
        for (py::handle id : ids) needed = std::max(needed, columns_read(id, depth + 1));
    return needed;
}

}  // namespace

py::ssize_t check_transform_input(py::handle self, py::handle X, py::handle ids_attr, bool one_column_gate) {
    // An unfitted object (a clone too) has no column ids.
    if (!py::hasattr(self, ids_attr)) args::not_fitted(str(py::type::handle_of(self).attr("__name__"_id)).c_str());
    // An exact 2-D array of the fitted width passes every check: the
    // messages are made only when one fails.
    const auto plain = np::gate<np::Any>(X, 2);
    // fitted_width answers -1 for an object fitted before widths were recorded. The fast return
    // needs a recorded width and a gated 2-D array whose shape(1) equals it.
    const py::ssize_t fitted = args::fitted_width(self);
    if (plain && fitted >= 0 && plain->shape(1) == fitted) return fitted;
    std::string call = call_name(self, "transform");
    std::string cls = str(py::type::handle_of(self).attr("__name__"_id));
    // An array that passed the gate is already 2-D, so only other inputs are checked for frames,
    // paths and dimensions here.
    if (!plain) {
        args::refuse_frame_or_path(X, {call.c_str()});
        args::require_ndim(X, 2, {call.c_str()});
    }
    if (fitted >= 0) {
        // apply_all False: the one-column gate (a log and None) answers a
        // wider X, as it always has.
        if (one_column_gate && fitted == 1 && self.attr("apply_all"_id).ptr() == Py_False && py::hasattr(X, "shape"_id) &&
            column_count(X, self, "transform") > 1)
            return fitted;
        args::require_columns(X, fitted, {call.c_str()}, cls.c_str());
        return fitted;
    }
    // Fitted before the width was recorded: the columns the ids read.
    py::object ids = self.attr(ids_attr);
    // For example, ids [(0, 3), (1, 2)] need at least 4 columns; ids of None skip the check.
    if (!ids.is_none()) args::require_min_columns(X, columns_read(ids), {call.c_str()}, cls.c_str());
    return fitted;
}

bool run_width_holds(py::handle self, const NativeRun &run, py::ssize_t fitted, py::handle ids_attr,
                     bool one_column_gate) {
    // Without a recorded width the run's positions were bounded by the view.
    if (fitted < 0 || run.X.shape(1) == fitted) return true;
    // check_transform_input raises for any width the plain call would refuse. What returns is
    // either an accepted width or the one-column gate, which admissible_width then logs and
    // refuses.
    check_transform_input(self, run.X, ids_attr, one_column_gate);
    return !one_column_gate || admissible_width(self, run.X);
}

void record_width(py::handle self, py::handle X) {
    // Array-likes without a shape (lists the selectors take) record nothing.
    py::object shape = py::getattr(X, "shape"_id, py::none());
    // Only a 2-entry tuple counts. shape[1] is stored as the object found, not converted to an
    // int.
    if (PyTuple_Check(shape.ptr()) && PyTuple_GET_SIZE(shape.ptr()) == 2)
        self.attr("n_features_in_"_id) = py::reinterpret_borrow<py::tuple>(shape)[1];
}

void explain_unnamed(py::handle self, const char *method, py::handle names, py::handle dtypes,
                     py::error_already_set &caught) {
    // Given names and dtypes mean the TypeError came from elsewhere, and the caller rethrows it
    // unchanged.
    if (!names.is_none() && !dtypes.is_none()) return;
    // Only a failure on reading them: an inner estimator's own TypeError stays.
    if (str(caught.value()).find("'NoneType'") == std::string::npos) return;
    std::string cls = str(py::type::handle_of(self).attr("__name__"_id));
    // For example, names None and dtypes given under transform read "col_names was None"; both
    // None under fit read "col_names and col_dtypes are None".
    std::string missing = names.is_none() && dtypes.is_none() ? "col_names and col_dtypes"
                          : names.is_none()                   ? "col_names"
                                                              : "col_dtypes";
    std::string were = std::string(method) == "fit" ? (missing.find(" and ") != std::string::npos ? " are" : " is")
                                                    : (missing.find(" and ") != std::string::npos ? " were" : " was");
    // Under metadata routing a Pipeline refuses <step>__col_names: the
    // classes request none, so the constructor is the way left.
    const std::string in_pipeline =
        sklearn_config::routing_enabled()
            ? "(in a Pipeline, to the constructor, " + cls + "(..., col_names=..., col_dtypes=...): with "
              "scikit-learn's metadata routing enabled, the Pipeline routes no col_names to fit)"
            : "(in a Pipeline, fit(X, y, <step>__col_names=...))";
    // The message, with both the constructor way and the Pipeline way to pass the columns, goes to
    // args::raise_from with the caught error.
    args::raise_from(caught, cls + "." + method + ": " + missing + were + " None (given neither to the constructor "
                                 "nor to fit), but " + cls + " reads each column's name and dtype by position; pass "
                                 "one per column of X, e.g. col_names=['a', 'b'], col_dtypes=[str(X.dtype)] * "
                                 "X.shape[1], to the constructor or to fit " + in_pipeline);
}

namespace {

// The datatype tags stand for numpy's dtype names; a name numpy does not
// know ('Float64' of pandas' nullable columns, polars' names) matches no tag,
// and the fit would make nothing without a word.
void warn_unknown_dtype_names(py::handle self, py::handle dtypes) {
    // A single str is a sequence too and is skipped, as are None and anything that is not a
    // sequence.
    if (dtypes.is_none() || !PySequence_Check(dtypes.ptr()) || PyUnicode_Check(dtypes.ptr())) return;
    py::object np_dtype = import_kept("numpy").attr("dtype"_id);
    py::list unknown;
    py::set seen;
    // Wide frames repeat one name object column after column: it is looked
    // at once (held, so that its address names no other object).
    py::object last;
    for (py::handle d : dtypes) {
        if (last.is(d)) continue;
        last = py::reinterpret_borrow<py::object>(d);
        py::object text;
        if (PyUnicode_CheckExact(d.ptr())) {
            text = last;
        } else {
            // A numpy dtype object is known to numpy already and is never converted to text.
            if (py::isinstance(d, np_dtype)) continue;
            text = py::str(d);
        }
        // Each distinct text is tried once, so ['Float64'] * 500 warns with one name.
        if (seen.contains(text)) continue;
        seen.add(text);
        try {
            np_dtype(text);
        } catch (py::error_already_set &e) {
            // Only Exception subclasses mark a name unknown; KeyboardInterrupt and other
            // BaseException errors go on.
            if (!e.matches(PyExc_Exception)) throw;
            unknown.append(text);
        }
    }
    if (unknown.empty()) return;
    std::string names;
    for (py::handle u : unknown) names += (names.empty() ? "" : ", ") + kx::repr(u);
    // For example, ['float64', 'Float64', 'Int64'] warns once, naming 'Float64', 'Int64' with the
    // plural wording.
    args::warn(call_name(self, "fit") + ": col_dtypes holds " + names +
               (unknown.size() == 1 ? ", which is not a numpy dtype name" : ", which are not numpy dtype names") +
               ", and the datatype tags (\"numeric\", \"float\", \"int\") stand for numpy's "
               "names; pass numpy's names, e.g. str(df[c].to_numpy().dtype) for a column c of a data frame df");
}

// The README's way from a data frame, col_dtypes from each column's
// to_numpy() and X = df.to_numpy(), gives numpy's names ('float64') for a
// nullable or Arrow column holding a missing cell, while X is an object
// array holding pd.NA there, which no function computes on: named at fit as
// transform names it (caught, when the fit failed, as its cause). A pd.NA
// under an object dtype name (text) is left to the call. Only an object X
// is read, one compare per cell; dtype names are read on a pd.NA alone.
void name_na_cells(py::handle self, py::handle X, py::handle dtypes, py::error_already_set *caught) {
    auto a = np::gate<np::Objects>(X, 2);
    if (!a || dtypes.is_none()) return;
    py::object np_dtype = import_kept("numpy").attr("dtype"_id);
    // Column states are -1 for not read, 0 for read and not numeric (or unreadable), and 1 for
    // numeric. Each dtypes entry is read at most once.
    std::vector<signed char> numbers(static_cast<size_t>(a->shape(1)), -1);  // -1: not read yet
    py::object shown_dtype;  // the entry of the one column whose pd.NA ends the search
    // A column whose col_dtypes entry numpy reads as a dtype other than object.
    auto of_numbers = [&](py::ssize_t c) {
        if (c < 0 || c >= static_cast<py::ssize_t>(numbers.size())) return false;
        signed char &known = numbers[static_cast<size_t>(c)];
        if (known < 0) {
            known = 0;
            // An entry past the end of dtypes, or one that cannot be read, counts as not numeric.
            PyObject *d = PySequence_GetItem(dtypes.ptr(), c);
            if (!d) {
                PyErr_Clear();
                return false;
            }
            py::object entry = steal(d);
            try {
                // A dtype object is used as it is, anything else as numpy.dtype(str(entry)). A
                // name numpy refuses leaves the column at 0.
                py::object dt = py::isinstance(entry, np_dtype) ? entry : np_dtype(py::str(entry));
                known = py::reinterpret_borrow<py::dtype>(dt).kind() != 'O';
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
            if (known) shown_dtype = entry;
        }
        return known == 1;
    };
    py::ssize_t row, col;
    std::tie(row, col) = args::first_na_cell(*a, of_numbers);
    // A negative row is first_na_cell's answer when no pd.NA sits in a column that of_numbers
    // accepts.
    if (row < 0) return;
    const std::string call = call_name(self, "fit");
    const std::string message =
        args::na_cell_message({call.c_str()}, row, col, ", where col_dtypes says " + args::shown(shown_dtype));
    // On the failure path the message goes out through args::raise_from with the caught error.
    // After a fit that succeeded, it is raised as a fresh TypeError.
    if (caught) args::raise_from(*caught, message);
    raise(PyExc_TypeError, message);
}

}  // namespace

void def_column_fit(ClassBuilder &c, ColumnFit body, bool tagged) {
    // fit runs its steps in order: input checks, column resolution, the dtype-name warning, then
    // the body. y is accepted and never read.
    c.method("fit",
             {"self", "X", "y", "col_names"_p = py::none(), "col_dtypes"_p = py::none(),
              "col_as_json_objects"_p = py::none()},
             keeping_state([body, tagged](py::handle self, py::handle X, py::handle, py::handle col_names,
                                  py::handle col_dtypes, py::handle col_as_json_objects) {
                 check_fit_input(self, X, col_names, col_dtypes);
                 auto [names, dtypes] = record_fit_columns(self, col_names, col_dtypes, col_as_json_objects);
                 if (tagged) warn_unknown_dtype_names(self, dtypes);
                 py::object fitted;
                 try {
                     fitted = body(self, X, names, dtypes);
                 } catch (py::error_already_set &e) {
                     // name_na_cells raises when it finds a cell, so explain_unnamed only runs for
                     // a TypeError with no such cell.
                     if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) name_na_cells(self, X, dtypes, &e);
                     if (e.matches(PyExc_TypeError)) explain_unnamed(self, "fit", names, dtypes, e);
                     throw;
                 }
                 // A None answer records no width and checks no cells, so n_features_in_ keeps
                 // what it held before.
                 if (fitted.is_none()) return fitted;
                 // A fit that succeeded on an object X holding pd.NA in a column col_dtypes calls
                 // numeric still ends in a TypeError here, before the width is recorded.
                 name_na_cells(self, X, dtypes, nullptr);
                 record_width(self, X);
                 return fitted;
             }))
        .doc(shared_doc(R"(Choose the input columns (or column tuples) the transform applies to, and fit what it needs on them.

Column names, dtypes and lineage descriptors given here take the place
of the constructor's; the values used are kept on the object.

Parameters
----------
X : ndarray of shape (n_samples, n_columns)
y : object
    Required and not read.
%(column_inputs)s
col_as_json_objects : list of dict or None
    Lineage descriptors of the input columns; built from the column
    names when neither this call nor the constructor gives them.

Returns
-------
self, or None
    ``ZAV`` and ``TB1`` with ``apply_all`` false return None, after a
    warning, when ``X`` has another number of columns than 1.)"));
}

bool fit_column_ids(py::handle self, py::handle X, py::handle col_names, py::handle col_dtypes) {
    // apply_all is read by truth value here, so any true value takes the candidate road.
    if (truthy(self.attr("apply_all"_id))) {
        fit_candidates(self, X, col_names, col_dtypes, "colids_");
        return true;
    }
    // Any width other than 1, 0 included, logs the warning and answers false. The one column kept
    // is position 0.
    if (column_count(X, self, "fit") != 1) {
        module_global("logger"_id).attr("warning"_id)(
            kx::add(py::str("More columns than 1 provided for apply_all in transform "), self.attr("name"_id)));
        return false;
    }
    py::list only;
    only.append(py::int_(0));
    self.attr("colids_"_id) = only;
    return true;
}

bool admissible_width(py::handle self, py::handle X) {
    py::object name = attr_of(self, "name"_id);
    // Only an apply_all that is the False object itself is gated. name is read before the test, so
    // an object without name raises even for a width of 1.
    if (attr_of(self, "apply_all"_id).ptr() != Py_False || column_count(X, self, "transform") == 1) return true;
    module_global("logger"_id).attr("warning"_id)(kx::add(
        py::str(" More than admissible number of columns provided for transform with apply_all=False for transform "),
        name));
    return false;
}

py::list run_exec_tr(py::handle self, py::handle n_jobs, const py::list &args, py::handle X) {
    // The pool and serial roads both give results in the order of args. The pool calls exec_tr
    // through starmap with each (a, X) pair, so X must be picklable for the workers.
    if (pool_mode(self)) {
        py::list tasks;
        for (py::handle a : args) tasks.append(py::make_tuple(a, X));
        return steal(PySequence_List(run_in_pool(self, n_jobs, tasks).ptr()));
    }
    py::list results;
    // The bound method is read once, so the loop calls the same exec_tr even if self.exec_tr is
    // rebound meanwhile.
    py::object exec_tr = self.attr("exec_tr"_id);
    for (py::handle a : args) results.append(exec_tr(a, X));
    return results;
}

void def_constraint_check(ClassBuilder &c, const char *method, const char *list, const char *name_param) {
    // The attribute name is copied into a std::string the lambda owns, so the caller's char
    // pointer need not outlive the class. The list itself is read from self at each call.
    std::string attr(list);
    c.method(method, {"self", "dfc", name_param}, [attr](py::handle self, py::handle dfc, py::handle name) {
        return py::bool_(all_fc_satisfied(self, self.attr(attr.c_str()), dfc, name));
    }).doc(R"(Whether every feature-constraint predicate of this argument position accepts the column.

Results are read from and stored in the constraint cache of ``tgraph``
when the transform has one. Only a predicate result that is ``False``
itself rejects the column.

Returns
-------
bool)");
}

py::object dtype_text(py::handle df, py::handle col_dtypes, py::ssize_t i, py::handle logged) {
    // A null handle, not None, skips the logging. With logged given, a failed index or str()
    // writes logged and the whole column to the debug log before the error goes on.
    if (!logged) return py::str(py::object(col_dtypes[py::int_(i)]));
    try {
        return py::str(py::object(col_dtypes[py::int_(i)]));
    } catch (py::error_already_set &) {
        module_global("logger"_id).attr("debug"_id)(logged);
        module_global("logger"_id).attr("debug"_id)(column(df, i));
        throw;
    }
}

py::object selection(py::handle df, py::handle cand) {
    // list(cand) makes numpy index the columns as a list. Candidate (0, 3) selects df[:, [0, 3]],
    // two columns, and a one-entry candidate still gives a 2-D result.
    return df[py::make_tuple(all_rows(), steal(PySequence_List(cand.ptr())))];
}

py::object all_rows() {
    return py::slice(py::none(), py::none(), py::none());
}

bool read_index(py::handle o, int64_t &v) {
    // Only exact ints pass, so bool and numpy integers answer false. On overflow the error is
    // cleared and v is left as it was.
    if (!PyLong_CheckExact(o.ptr())) return false;
    int over = 0;
    long long x = PyLong_AsLongLongAndOverflow(o.ptr(), &over);
    if (over || (x == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    v = x;
    return true;
}

bool pool_mode(py::handle self) {
    py::object tgraph = attr_of(self, "tgraph"_id);
    // tgraph must exist as an attribute, since attr_of raises as getattr does; only its value None
    // turns the pool off.
    return !tgraph.is_none() && truthy(tgraph.attr("multiprocessing"_id));
}

py::object run_in_pool(py::handle self, py::handle n_jobs, py::handle tasks) {
    py::object pool = module_global("multiprocessing"_id).attr("Pool"_id)(n_jobs);
    py::object entered = pool.attr("__enter__"_id)();
    py::object result;
    try {
        // The bound exec_tr goes to the workers, and starmap returns once every task is done.
        result = entered.attr("starmap"_id)(self.attr("exec_tr"_id), tasks);
    } catch (py::error_already_set &e) {
        // Shut the workers down before the task's own error goes on.
        pool.attr("__exit__"_id)(e.type(), e.value(), e.trace());
        // __exit__'s return value is not looked at, so the task's error is rethrown whatever it
        // answers.
        throw;
    }
    pool.attr("__exit__"_id)(py::none(), py::none(), py::none());
    return result;
}

void UniqueNames::load() {
    loaded_ = true;
    // list(input): a None or other non-iterable list fails as the join would.
    py::object names = steal(PySequence_List(input_.ptr()));
    // The input names are copied once, so changes to the caller's list after the first make are
    // not seen.
    for (py::handle n : names) add(n);
}

void UniqueNames::add(py::handle name) {
    // Exact str are set members, looked up by hash. str subclasses and any other object, whose ==
    // may be their own, go to a list compared one by one.
    if (PyUnicode_CheckExact(name.ptr()))
        strs_.add(name);
    else
        others_.append(name);
}

bool UniqueNames::taken(py::handle name) const {
    if (PyUnicode_CheckExact(name.ptr())) {
        // A negative answer from PySet_Contains carries a Python error, which is raised as it is.
        int r = PySet_Contains(strs_.ptr(), name.ptr());
        if (r < 0) throw py::error_already_set();
        if (r) return true;
    } else {
        // A non-text proposal is compared with everything, as `in` would.
        for (py::handle s : strs_)
            if (compare(s, name, Py_EQ)) return true;
    }
    // Every proposal is also compared with each non-str name, and an error from any __eq__ is
    // raised.
    for (py::handle o : others_) {
        int r = PyObject_RichCompareBool(o.ptr(), name.ptr(), Py_EQ);
        if (r < 0) throw py::error_already_set();
        if (r) return true;
    }
    return false;
}

py::object UniqueNames::make(py::object proposed) {
    if (!loaded_) load();
    py::str dash("-");
    // For example, a taken "log(a)" becomes "log(a)-7", and if that is taken too, "log(a)-7-2".
    // The digits come from the random module, so runs seeded alike name their columns alike.
    while (taken(proposed)) {
        py::object digit = module_global("random"_id).attr("randint"_id)(0, 9);
        proposed = kx::add(kx::add(proposed, dash), py::str(digit));
    }
    // The accepted name joins the taken ones, so later names from the same object cannot repeat
    // it.
    add(proposed);
    return proposed;
}

py::dict function_lineage(py::handle name, py::handle parameter) {
    py::dict d;
    // The key and type values are read from module globals at every call. The parameter object
    // itself is stored, so each lineage needs a list of its own.
    d[module_global("JSON_FUNCTION_NAME_TOKEN"_id)] = name;
    d[module_global("JSON_TYPE_TOKEN"_id)] = module_global("JSON_TYPE_FUNCTION_VALUE"_id);
    d[module_global("JSON_PARAMETER_TOKEN"_id)] = parameter;
    return d;
}

py::object NewColumns::add(py::object proposed, py::handle dtype, py::object lineage) {
    // record appends to the three lists together, so entry k of names_, dtypes_ and jsons_
    // describes one column.
    py::object name = unique(std::move(proposed));
    record(name, dtype, lineage);
    return name;
}

void NewColumns::record(py::handle name, py::handle dtype, py::handle lineage) {
    names_.append(name);
    dtypes_.append(dtype);
    jsons_.append(lineage);
}

void NewColumns::store(py::handle self, bool dtypes_first) const {
    // Only the attribute order changes with dtypes_first; the lineage list is set last either way.
    if (dtypes_first) self.attr("new_column_dtypes_"_id) = dtypes_;
    self.attr("new_column_names_"_id) = names_;
    if (!dtypes_first) self.attr("new_column_dtypes_"_id) = dtypes_;
    self.attr("new_column_as_json_objects_"_id) = jsons_;
    // This forgets any lineage left to be made lazily, so reads of new_column_as_json_objects_
    // give the list just stored.
    drop_pending_lineage(self);
}

py::object parenthesized(py::handle prefix, py::handle inner) {
    // For example, prefix "log" and inner "a" give "log(a)".
    return kx::add(kx::add(kx::add(prefix, py::str("(")), inner), py::str(")"));
}

void add_result_columns(NewColumns &cols, py::object arr, py::handle X, py::handle prefix, py::handle param,
                        py::handle inputs, OutputLineage lineage, bool clean_single) {
    // A 1-D result is one column; otherwise shape[1] is the number of outputs, and a width of 0
    // adds nothing.
    bool flat = py::len(arr.attr("shape"_id)) == 1;
    py::ssize_t width = flat ? 1 : py::cast<py::ssize_t>(py::object(arr.attr("shape"_id))[py::int_(1)]);
    py::object axis = py::make_tuple(py::ellipsis(), py::none());
    // A lone column is named prefix(param), with the inputs as lineage and no output index. A 1-D
    // one gains a trailing axis, so every value appended is rows by 1.
    if (width == 1) {
        py::object col = clean_single ? clean_column(arr, X, false) : arr;
        cols.add(parenthesized(prefix, param), col.attr("dtype"_id), function_lineage(prefix, inputs));
        cols.values.append(flat ? py::object(col[axis]) : col);
        return;
    }
    // Cleaning works in place: never on memory the caller's input owns.
    if (truthy(module_global("np"_id).attr("may_share_memory"_id)(arr, X))) arr = arr.attr("copy"_id)();
    py::object clean = module_global("Vortane"_id).attr("replace_nan_and_inf"_id);
    // For example, arr of shape (100, 3) with prefix "pca" and param "a,b" adds pca_0(a,b),
    // pca_1(a,b) and pca_2(a,b). Each name is made unique against the taken names, and each column
    // is cleaned and appended as a (100, 1) view.
    for (py::ssize_t k = 0; k < width; ++k) {
        py::object col = clean(arr[py::make_tuple(all_rows(), k)]);
        cols.values.append(col[axis]);
        py::object named = kx::add(kx::add(prefix, py::str("_")), py::str(std::to_string(k)));
        py::object json;
        if (lineage == OutputLineage::renamed) {
            // A list of its own per output: siblings never share one.
            json = function_lineage(named, steal(PySequence_List(inputs.ptr())));
        } else {
            // In the indexed form the lineage is [{'output_index': k}, *inputs] under the prefix
            // itself, so siblings differ by index rather than by name.
            py::list parameter;
            py::dict index;
            index["output_index"] = py::int_(k);
            parameter.append(index);
            for (py::handle j : inputs) parameter.append(j);
            json = function_lineage(prefix, parameter);
        }
        cols.add(parenthesized(named, param), col.attr("dtype"_id), json);
    }
}

std::shared_ptr<OwnRoad> own_road(ClassBuilder &c, int arity) {
    // exec_tr stays empty until keep() runs, so own_exec_tr answers false for a road whose class
    // is not finished.
    auto road = std::make_shared<OwnRoad>();
    road->cls = c.ref();
    road->arity = arity;
    return road;
}

Fn def_applied_transform(ClassBuilder &c, std::shared_ptr<OwnRoad> road, AppliedTransform body) {
    // road and body are captured by value, so the shared road lives as long as the method.
    return c.method("transform", {"self", "X", "n_jobs"_p = 1, "return_new_cols_only"_p = false},
                    [road, body](py::handle self, py::handle X, py::handle n_jobs, py::handle new_only) -> py::object {
                        return names_explained(self, "transform",
                                               [&]() -> py::object { return body(*road, self, X, n_jobs, new_only); });
                    });
}

namespace {

// taken() is called on it each time the unwrapped transform runs the body directly.
Road g_unwrapped_road("unwrapped transform");

}  // namespace

void unwrap_applied_transform(py::handle cls, std::shared_ptr<OwnRoad> road, AppliedTransform body) {
    // transform is read from the class's own __dict__, so the class must define transform itself;
    // an inherited one is not looked at.
    py::object wrapper = py::reinterpret_borrow<py::dict>(cls.attr("__dict__"_id))["transform"];
    if (!optional_attr(wrapper, "__wrapped__"_id)) return;  // nothing in front of it: left as it is
    FunctionSpec spec;
    spec.name = "transform";
    spec.qualname = str(wrapper.attr("__qualname__"_id));
    spec.module = str(wrapper.attr("__module__"_id));
    spec.doc = wrapper.attr("__doc__"_id);
    spec.params = {"self", "X", "n_jobs"_p = 1, "return_new_cols_only"_p = false};
    // The new body chooses per call: the body itself when the output wrapper would return the
    // array unchanged, else the wrapper, which it keeps alive by capture.
    spec.body = kx::detail::typed_body(
        "transform", 4, [road, body, wrapper](py::handle self, py::handle X, py::handle n_jobs, py::handle new_only) {
            if (transformer::transform_output_as_is(self)) {
                g_unwrapped_road.taken();
                return names_explained(self, "transform",
                                       [&]() -> py::object { return body(*road, self, X, n_jobs, new_only); });
            }
            return wrapper(self, X, n_jobs, new_only);
        });
    py::object fn = make_function(std::move(spec));
    // What functools.wraps gave the wrapper: the wrapped function's dict
    // and __wrapped__ (signatures and docs are read through it).
    for (auto [k, v] : py::reinterpret_borrow<py::dict>(wrapper.attr("__dict__"_id))) py::setattr(fn, k, v);
    // The function is set on the class last, after the copied attributes, so the class only ever
    // holds the finished function.
    py::setattr(cls, "transform"_id, fn);
}

py::object applied_output(const OwnRoad &road, py::handle self, py::handle name, const py::list &candidates,
                          std::optional<NativeRun> &run, const py::object &fused, const py::list &results, py::handle X,
                          py::handle new_only, const CandidateInner &inner) {
    // m counts the candidates. With none, nothing is recorded natively, and the loop below stores
    // three empty lists.
    const size_t m = candidates.size();
    py::object names = attr_of(self, "col_names_"_id);
    py::object jsons = attr_of(self, "col_as_json_objects_"_id);
    std::vector<int64_t> first, second;
    if (run) {
        // The run's position vectors are moved out, so run->a and run->b are empty after this.
        first = std::move(run->a);
        second = std::move(run->b);
    }
    // The run's own new array: its dtype is the one its attribute gives.
    py::object dtype = fused ? py::object(py::reinterpret_borrow<py::array>(fused).dtype()) : py::object();
    // Positions come from the run, or from the candidates when they are plain ints (or pairs, for
    // arity 2). results is passed for per-column dtypes only when there is no fused array.
    bool recorded = (run || candidate_positions(candidates, first, road.arity == 2 ? &second : nullptr)) && m > 0 &&
                    record_new_columns(self, name, names, jsons, first, second, dtype, fused ? nullptr : &results);
    if (!recorded) {
        NewColumns cols(names);
        for (size_t k = 0; k < m; ++k) {
            // inner gives the k-th candidate's inner name and lineage parameter; the dtype is the
            // fused array's or that of results[k].
            auto [in, parameter] = inner(names, jsons, k);
            cols.add(parenthesized(name, in), fused ? dtype : py::object(results[k].attr("dtype"_id)),
                     function_lineage(name, parameter));
        }
        cols.store(self);
    }
    // A fused array is the output as it stands; otherwise safe_computed_columns assembles it from
    // results.
    if (fused) return fused;
    return self.attr("safe_computed_columns"_id)(results, X, new_only);
}

py::object values_to_clean(py::handle frame) {
    py::object values = frame.attr("values"_id);
    // Only a read-only ndarray is copied; a writeable array or any other object comes back as the
    // values themselves.
    if (py::isinstance<py::array>(values) && !py::reinterpret_borrow<py::array>(values).writeable())
        return values.attr("copy"_id)();
    return values;
}

py::object clean_column(py::object result, py::handle input, bool add_axis) {
    py::object np = module_global("np"_id);
    // add_axis turns a 1-D result of n values into an n by 1 view before cleaning.
    py::object col = add_axis ? result[py::make_tuple(py::ellipsis(), py::none())] : result;
    // Cleaning works in place: never on memory the caller's input owns.
    if (truthy(np.attr("may_share_memory"_id)(col, input))) col = col.attr("copy"_id)();
    return module_global("Vortane"_id).attr("replace_nan_and_inf"_id)(col);
}

}  // namespace kx::velkari
