// NaN-aware membership masks and missing-value indicators.
#include "drimosa.hpp"
#include "fused.hpp"
#include "membership.hpp"
#include "kx/objects.hpp"

namespace kx::drimosa {

namespace {

// Each road wraps one fused shortcut: numpy_isin tries the first two in order,
// numpy_compute_missing_indicator uses the third, and when if_taken gives nothing the Python-level
// steps below run instead.
Road g_isin_road("fused isin"), g_object_isin_road("object isin"), g_indicator_road("fused indicator");

// Builds one str by applying str() to each part and joining them in the given order; a failed
// concatenation raises the pending Python error.
py::object text(std::initializer_list<py::object> parts) {
    py::str out("");
    for (const auto &p : parts) {
        PyObject *r = PyUnicode_Concat(out.ptr(), py::str(p).ptr());
        if (!r) throw py::error_already_set();
        out = py::reinterpret_steal<py::str>(r);
    }
    return out;
}

void log_debug(py::handle msg) {
    module_global("logger"_id).attr("debug"_id)(msg);
}

// Wall-clock seconds from the module's time global; elapsed_since subtracts with Python
// arithmetic, so the logged duration is a float of seconds.
py::object now() {
    return module_global("time"_id).attr("time"_id)();
}

py::object elapsed_since(py::handle start) {
    PyObject *r = PyNumber_Subtract(now().ptr(), start.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// min(X.shape[0], 50), and X indexed with the list of the positions below it.
py::object first_extent_limit(py::handle X) {
    py::object extent = X.attr("shape"_id)[py::int_(0)];
    py::int_ fifty(50);
    // Compares as Python objects, so any int-like shape entry works: a shape of (120,) gives 50,
    // and (7,) gives the extent object 7 itself.
    int gt = PyObject_RichCompareBool(extent.ptr(), fifty.ptr(), Py_GT);
    if (gt < 0) throw py::error_already_set();
    return gt ? py::object(fifty) : extent;
}

// Indexes X with a list of positions, e.g. a limit of 3 gives X[[0, 1, 2]], the first rows for the
// debug log.
py::object head(py::handle X, py::handle limit) {
    py::object positions =
        builtin("list")(builtin("range")(limit));
    return X[positions];
}

// Applies a C-API binary number operator and turns a NULL result into the pending exception; here
// it is used with PyNumber_Or to OR boolean masks element-wise.
py::object binop(PyObject *(*op)(PyObject *, PyObject *), py::handle a, py::handle b) {
    PyObject *r = op(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object invert(py::handle a) {
    PyObject *r = PyNumber_Invert(a.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Builds a new set from any iterable, so an unhashable reference value raises here.
py::object as_set(py::handle values) {
    PyObject *s = PySet_New(values.ptr());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

}  // namespace

void def_indicator_mask(py::module_ &m) {
    // contains_each takes the container first, so the mask has the shape of l, not of the set.
    def(m, "indicator_mask", {"reference_set"_p.ann("set"), "l"},
        [](py::handle reference_set, py::handle l) -> py::object { return contains_each(reference_set, l); })
        .doc("A boolean array of the shape of ``l``: True where the entry is in ``reference_set``.");
}

void def_numpy_isin(py::module_ &m) {
    def(m, "numpy_isin", {"X", "values_reference_list", "debug"_p = false},
        [](py::object X, py::object refs, py::handle debug_flag) -> py::object {
            const bool debug = truthy(debug_flag);
            // With debug on, both fused shortcuts are skipped so the logged Python road always
            // runs.
            if (!debug) {
                if (auto fused = g_isin_road.if_taken(fused_isin(X, refs))) return std::move(fused->mask);
                if (auto fused = g_object_isin_road.if_taken(fused_object_isin(X, refs))) return std::move(*fused);
            }
            py::object limit, start;
            if (debug) {
                limit = first_extent_limit(X);
                log_debug(
                    text({py::str("Starting numpy_isin(): Starting\n X column: "), head(X, limit), py::str("\n")}));
                start = now();
            }
            py::object np = module_global("np"_id), pd = module_global("pd"_id);
            py::object l_X = module_global("numpy_flatten_column"_id)(X);
            py::object nan_missing_mask = pd.attr("isnull"_id)(refs);
            py::object result;
            // No missing reference values: plain set membership, e.g. refs [1, 2] become
            // indicator_mask({1, 2}, flattened X).
            if (!truthy(np.attr("any"_id)(nan_missing_mask))) {
                result = module_global("indicator_mask"_id)(as_set(refs), l_X);
            } else {
                // Keeps only the reference values pd.isnull did not flag, by boolean indexing with
                // the inverted mask.
                py::object kept = np.attr("asarray"_id)(refs)[invert(nan_missing_mask)];
                py::object non_nan = builtin("list")(kept);
                // Every reference value is missing, e.g. [nan, None], so the answer is just which
                // entries of X are missing.
                if (py::len(non_nan) == 0) {
                    result = pd.attr("isnull"_id)(l_X);
                } else {
                    py::object nan_cond = pd.attr("isnull"_id)(l_X);
                    py::object non_nan_set = as_set(non_nan);
                    if (debug) {
                        log_debug(head(l_X, limit));
                        log_debug(plain_str(non_nan_set));
                    }
                    py::object non_nan_cond = module_global("indicator_mask"_id)(non_nan_set, l_X);
                    // Missing entries match any missing reference: refs [1, nan] with X [1, nan,
                    // 3] give [F, T, F] | [T, F, F] = [T, T, F].
                    result = binop(PyNumber_Or, nan_cond, non_nan_cond);
                }
            }
            // start is only set when debug is true, so the elapsed time is read only under the
            // same flag.
            if (debug)
                log_debug(text({py::str("Ending numpy_isin(): Ending, elapsed time (s)"), elapsed_since(start)}));
            return result;
        }).doc(R"(A boolean mask of the flattened ``X``: True where the entry equals one of the reference values.

NaN matches NaN. With ``debug`` true, the work is logged at debug level.)");
}

void def_numpy_compute_missing_indicator(py::module_ &m) {
    def(m, "numpy_compute_missing_indicator",
        {"X", "missing_values_list", "stop_at_one_missing_value_flag"_p = false, "debug"_p = false},
        [](py::object X, py::object missing_values_list, py::handle stop_at_one_missing_value_flag,
           py::handle debug_flag) -> py::object {
            const bool debug = truthy(debug_flag);
            // A flag of a plain type: testing its truth once runs no code of the caller's.
            PyObject *stop = stop_at_one_missing_value_flag.ptr();
            // The fused indicator is tried only without debug and with a plain flag; if it yields
            // nothing the per-marker loop below runs.
            if (!debug && (PyBool_Check(stop) || stop == Py_None || PyLong_CheckExact(stop)))
                if (auto fused = g_indicator_road.if_taken(
                        fused_indicator(X, missing_values_list, truthy(stop_at_one_missing_value_flag))))
                    return std::move(*fused);
            // masks and found grow together, so the mask at each index belongs to the marker at
            // the same index.
            py::list masks, found;
            if (debug) {
                py::object limit = first_extent_limit(X);
                log_debug(
                    text({py::str("numpy_compute_missing_indicator(): Column: "), head(X, limit), py::str("\n\n")}));
            }
            py::object np = module_global("np"_id);
            // Each marker is tested alone, as a one-element list, in the order given.
            for (py::handle marker : missing_values_list) {
                py::object start;
                if (debug) {
                    start = now();
                    log_debug(text({py::str("\n\nnumpy_compute_missing_indicator():Checking for missing_value="),
                                    py::reinterpret_borrow<py::object>(marker)}));
                }
                py::list one;
                one.append(marker);
                py::object mask;
                bool is_found;
                const bool own = is_own(Kernel::isin);
                // When is_own reports the isin kernel, fused_can_match may prove no element can
                // equal the marker, so no mask is built; otherwise fused_isin is tried, and the
                // module's numpy_isin is the last road.
                std::optional<bool> can_match = own ? fused_can_match(X, one) : std::nullopt;
                std::optional<FusedMask> fused;
                if (can_match && !*can_match) {
                    is_found = false;  // no element can equal the marker: no mask to build
                } else if (own && (fused = fused_isin(X, one))) {
                    mask = std::move(fused->mask);
                    is_found = fused->any;
                } else {
                    mask = module_global("numpy_isin"_id)(X, one);
                    is_found = truthy(np.attr("any"_id)(mask));
                }
                if (is_found) {
                    found.append(marker);
                    masks.append(mask);
                    // The stop flag is read only after a find, so absent markers never end the
                    // loop: markers [-1, nan] over a column holding only nan skip -1, find nan,
                    // then stop.
                    if (truthy(stop_at_one_missing_value_flag)) break;
                }
                if (debug)
                    log_debug(text({py::str("numpy_compute_missing_indicator():missing_value="),
                                    py::reinterpret_borrow<py::object>(marker), py::str(" found: "),
                                    py::str(is_found ? "True" : "False"),
                                    py::str("\nelapsed_time: numpy_isin_elapsed_end(s): "), elapsed_since(start)}));
            }
            // Nothing found: an all-False array of length X.shape[0], the same values as a list,
            // and an empty list of markers.
            if (py::len(masks) == 0) {
                py::object zeros = np.attr("zeros"_id)(py::make_tuple(X.attr("shape"_id)[py::int_(0)]),
                                                    py::arg("dtype") = builtin("bool"));
                return py::make_tuple(zeros, builtin("list")(zeros), py::list());
            }
            // ORs the masks in marker order; with a single mask the cumulative mask is that mask
            // object itself.
            py::object cum = masks[0];
            for (size_t i = 1; i < py::len(masks); ++i) cum = binop(PyNumber_Or, cum, masks[i]);
            return py::make_tuple(cum, masks, found);
        }).doc(R"(Find the missing-value markers that occur in ``X``.

Parameters
----------
X : array-like
missing_values_list : list
    The markers to look for.
stop_at_one_missing_value_flag : bool, default False
    Stop at the first marker that occurs.
debug : bool, default False
    Log the work at debug level.

Returns
-------
tuple
    (cumulative mask, list of one mask per found marker, list of the found markers).)");
}

}  // namespace kx::drimosa
