// Unique values with exclusions, and the constant-column search built on it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "kx/arg_checks.hpp"
#include "drimosa.hpp"
#include "fused.hpp"
#include "kx/distinct.hpp"
#include "kx/hash.hpp"
#include "kx/numpy.hpp"
#include "membership.hpp"
#include "text_index.hpp"

namespace kx::drimosa {

namespace {

// ---------------------------------------------------------------------------
// Object columns of str values: distinct values by hashing the text (equal
// strings are equal whether or not they are one object), instead of numpy's
// sort of a million interpreter objects.
// ---------------------------------------------------------------------------

// What numpy_isin(y, exclusion) leaves out of an object column of str and
// nulls: markers that are str (matched by text) and, with a NaN or None
// marker, every None and NaN. Nothing when a marker needs the interpreter.
struct StringExclusion {
    std::vector<PyObject *> texts;
    bool nulls = false;
};

std::optional<StringExclusion> string_exclusion(py::handle exclusion) {
    if (!PyList_CheckExact(exclusion.ptr())) return std::nullopt;  // tuples and sets match NaN by identity
    if (!is_own(Kernel::isin, Kernel::flatten_column, Kernel::indicator_mask)) return std::nullopt;
    StringExclusion ex;
    for (py::handle h : exclusion) {
        PyObject *m = h.ptr();
        if (PyUnicode_CheckExact(m)) {
            if (PyUnicode_READY(m) < 0) throw py::error_already_set();
            ex.texts.push_back(m);
        } else if (m == Py_None || (PyFloat_CheckExact(m) && std::isnan(PyFloat_AS_DOUBLE(m)))) {
            ex.nulls = true;
        } else {
            return std::nullopt;  // numbers among the markers become text
        }
    }
    // With a null marker the text markers pass through a numpy str array,
    // which drops trailing NULs.
    if (ex.nulls)
        for (PyObject *m : ex.texts)
            if (PyUnicode_GET_LENGTH(m) && PyUnicode_READ_CHAR(m, PyUnicode_GET_LENGTH(m) - 1) == 0) return std::nullopt;
    return ex;
}

enum class Cell { text, null, other };
inline Cell cell_of(PyObject *v) {
    if (PyUnicode_CheckExact(v)) return Cell::text;
    if (v == Py_None || (PyFloat_Check(v) && std::isnan(PyFloat_AS_DOUBLE(v)))) return Cell::null;
    return Cell::other;
}

// The texts of an object column in the order first met: each one's entry
// in `index`, whether it is an excluded marker, and the first kept position
// and count of each; `id_of` the entry of each kept cell (for the inverse).
struct Tally {
    explicit Tally(size_t n) : index(n) {}
    StringIndex index;
    std::vector<uint8_t> dropped;  // per entry: an excluded marker
    std::vector<int64_t> id_of, first, count;
    Py_ssize_t kept = 0;
};

// False when a cell is not an exact str (nor a null the exclusion drops).
// The index keeps the cells borrowed: `held` keeps them alive across a poll.
bool tally_cells(np::HeldCells &held, const std::optional<StringExclusion> &ex, bool want_inverse, Tally &t) {
    if (ex) {
        for (PyObject *m : ex->texts)
            if (t.index.find_or_add(m) == static_cast<int64_t>(t.dropped.size())) t.dropped.push_back(1);
    }
    np::View1D<PyObject *> cells(held.array());
    const Py_ssize_t n = cells.size();
    if (want_inverse) t.id_of.reserve(n);
    // Ctrl-C stops the count (the GIL kept)
    SignalPoll poll([&] { held.hold(); }, [&] { cells = np::View1D<PyObject *>(held.array()); });
    const bool all = polled_rows(0, n, [&](Py_ssize_t from, Py_ssize_t to) {
        for (Py_ssize_t i = from; i < to; ++i) {
            PyObject *v = cells[i];
            if (!v) return false;
            switch (cell_of(v)) {
                case Cell::text:
                    if (PyUnicode_READY(v) < 0) throw py::error_already_set();
                    break;
                case Cell::null:
                    if (ex && ex->nulls) continue;
                    return false;
                case Cell::other:
                    return false;
            }
            const int64_t e = t.index.find_or_add(v);
            if (e == static_cast<int64_t>(t.dropped.size())) {
                t.dropped.push_back(0);
                t.first.resize(t.dropped.size(), 0);
                t.count.resize(t.dropped.size(), 0);
                t.first[e] = t.kept;
            }
            if (t.dropped[e]) continue;
            ++t.count[e];
            if (want_inverse) t.id_of.push_back(e);
            ++t.kept;
        }
        return true;
    });
    if (!all) return false;
    t.first.resize(t.dropped.size(), 0);
    t.count.resize(t.dropped.size(), 0);
    return true;
}

// The entries of the kept texts, in code point order.
std::vector<int64_t> sorted_entries(const Tally &t) {
    std::vector<int64_t> order;
    for (size_t e = 0; e < t.dropped.size(); ++e)
        if (t.count[e]) order.push_back(static_cast<int64_t>(e));
    std::sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
        int r = PyUnicode_Compare(t.index.object(a), t.index.object(b));
        return r < 0;
    });
    return order;
}

// The object array of the texts of `order`, in a buffer np.empty gives.
py::array text_values(const Tally &t, const std::vector<int64_t> &order) {
    const Py_ssize_t k = static_cast<Py_ssize_t>(order.size());
    py::object builtins_object = builtin("object");
    // Held before np.empty runs (it may be rebound and touch the column);
    // the buffer it gives is checked before the writes.
    std::vector<py::object> chosen(static_cast<size_t>(k));
    for (Py_ssize_t r = 0; r < k; ++r) chosen[r] = py::reinterpret_borrow<py::object>(t.index.object(order[r]));
    py::array values = np::new_buffer(module_global("np"_id).attr("empty"_id), {k}, builtins_object, "get_unique_values");
    auto **slots = static_cast<PyObject **>(values.mutable_data());
    for (Py_ssize_t r = 0; r < k; ++r) Py_XSETREF(slots[r], chosen[r].release().ptr());
    return values;
}

// numpy's unique (with the flags asked for) of an object array of exact str
// values, after leaving out the exclusion; a null object when the array
// holds anything else or the exclusion needs the interpreter.
py::object unique_of_strings(py::handle y, py::handle exclusion, bool want_index, bool want_inverse,
                             bool want_counts) {
    auto gated = np::gate<np::Objects>(y, np::any_ndim);
    if (!gated) return {};
    py::array arr = *gated;
    std::optional<StringExclusion> ex;
    if (!exclusion.is_none()) {
        // Flattening and masking an empty or multi-dimensional column is numpy_isin's to do (or fail).
        if (arr.ndim() != 1 || arr.shape(0) == 0) return {};
        ex = string_exclusion(exclusion);
        if (!ex) return {};
    } else if (arr.size() == 0) {
        return {};
    }
    py::array flat = arr.ndim() == 1 ? arr : py::array(arr.attr("ravel"_id)());
    np::HeldCells held(flat, "get_unique_values");  // outlives the texts t keeps borrowed
    Tally t(static_cast<size_t>(flat.size()));
    if (!tally_cells(held, ex, want_inverse, t)) return {};
    const std::vector<int64_t> order = sorted_entries(t);
    const Py_ssize_t k = static_cast<Py_ssize_t>(order.size());
    py::array values = text_values(t, order);
    if (!want_index && !want_inverse && !want_counts) return values;

    // A per-value table (first position, count) in the sorted order.
    auto sorted = [&](const std::vector<int64_t> &per_value) {
        py::array_t<py::ssize_t> table(k);
        auto *p = table.mutable_data();
        for (Py_ssize_t r = 0; r < k; ++r) p[r] = per_value[order[r]];
        return table;
    };
    py::list out;
    out.append(values);
    if (want_index) out.append(sorted(t.first));
    if (want_inverse) {
        std::vector<int64_t> rank(t.dropped.size(), 0);
        for (Py_ssize_t r = 0; r < k; ++r) rank[order[r]] = r;
        py::array_t<py::ssize_t> inverse(t.kept);
        auto *p = inverse.mutable_data();
        for (Py_ssize_t i = 0; i < t.kept; ++i) p[i] = rank[t.id_of[i]];
        out.append(inverse);
    }
    if (want_counts) out.append(sorted(t.count));
    return py::tuple(out);
}

// ---------------------------------------------------------------------------
// Flat columns of 8-byte integers: the distinct values through the core's
// ordered road (no interpreter objects, no arrays but the result and the
// sort's room), instead of numpy's unique.
// ---------------------------------------------------------------------------
Road g_wide_ints("unique 8-byte integers");

py::object unique_of_wide_ints(py::handle y) {
    auto found = np::gate_visit<np::Types<int64_t, uint64_t>, 1>(y, [&]<class T>(np::View1D<T> v) -> py::object {
        const py::ssize_t n = v.size();
        if (n == 0) return py::object();
        // Keys as int64 that sort alike: uint64's top bit flipped.
        constexpr uint64_t kFlip = std::is_signed_v<T> ? 0 : uint64_t{1} << 63;
        py::array out(py::reinterpret_borrow<py::array>(y).dtype(), std::vector<py::ssize_t>{n});
        auto *k = static_cast<int64_t *>(out.mutable_data());
        const np::Unmoved unmoved(py::reinterpret_borrow<py::array>(y), "get_unique_values");
        SignalPoll poll([&] { unmoved.check(); });  // Ctrl-C stops the sort (the GIL kept)
        int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
        polled_rows(0, n, [&](py::ssize_t a, py::ssize_t e) {
            for (py::ssize_t i = a; i < e; ++i) {
                const auto key = static_cast<int64_t>(static_cast<uint64_t>(v[i]) ^ kFlip);
                lo = std::min(lo, key);
                hi = std::max(hi, key);
                k[i] = key;
            }
        });
        hash::sort_keys(k, nullptr, static_cast<size_t>(n), lo, hi);
        py::ssize_t d = 1;
        for (py::ssize_t i = 1; i < n; ++i)
            if (k[i] != k[d - 1]) k[d++] = k[i];
        if constexpr (kFlip != 0)
            for (py::ssize_t i = 0; i < d; ++i) k[i] = static_cast<int64_t>(static_cast<uint64_t>(k[i]) ^ kFlip);
        if (d < n) out.attr("resize"_id)(py::make_tuple(d), py::arg("refcheck") = false);  // cut in place
        g_wide_ints.taken();
        return out;
    });
    return found ? *found : py::object();
}

py::object numpy_unique(py::handle y, py::handle index, py::handle inverse, py::handle counts) {
    if (py::object fast = unique_of_strings(y, py::none(), truthy(index), truthy(inverse), truthy(counts)))
        return fast;
    if (!truthy(index) && !truthy(inverse) && !truthy(counts))
        if (py::object fast = unique_of_wide_ints(y)) return fast;
    py::object out = module_global("np"_id).attr("unique"_id)(y, index, inverse, counts);
    if (!truthy(inverse) || !PyTuple_Check(out.ptr())) return out;
    // The inverse of every cell, flat as numpy 1 gives it (numpy 2 gives it y's shape).
    const py::ssize_t at = truthy(index) ? 2 : 1;
    py::object inv = py::reinterpret_borrow<py::tuple>(out)[at];
    if (!py::isinstance<py::array>(inv) || py::reinterpret_borrow<py::array>(inv).ndim() == 1) return out;
    py::list parts(out);
    parts[at] = inv.attr("reshape"_id)(-1);
    return py::tuple(parts);
}

// What the interpreter does to an exception raised inside an except block.
void chain(py::error_already_set &raised, py::handle handled) {
    if (!raised.value().is(handled))
        PyException_SetContext(raised.value().ptr(), py::reinterpret_borrow<py::object>(handled).release().ptr());
}

}  // namespace

void def_get_unique_values(py::module_ &m) {
    def(m, "get_unique_values",
        {"y"_p.ann("np.ndarray"), "exclusion_list"_p = py::none(), "return_index"_p = false, "return_inverse"_p = false,
         "return_counts"_p = false, "fast_str_conversion_flag"_p = true},
        [](py::object y, py::object exclusion, py::handle return_index, py::handle return_inverse,
           py::handle return_counts, py::handle fast_str_conversion_flag) -> py::object {
            const bool exclude = !exclusion.is_none() && truthy(exclusion);
            // Exclusion and counting in one pass over a column of text.
            if (py::object fast = unique_of_strings(y, exclude ? py::handle(exclusion) : py::none(),
                                                    truthy(return_index), truthy(return_inverse),
                                                    truthy(return_counts)))
                return fast;
            if (exclude) {
                py::object mask = module_global("numpy_isin"_id)(y, exclusion);
                PyObject *keep = PyNumber_Invert(mask.ptr());
                if (!keep) throw py::error_already_set();
                y = y[py::reinterpret_steal<py::object>(keep)];
            }
            try {
                return numpy_unique(y, return_index, return_inverse, return_counts);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                py::object exc = e.value();
                if (e.trace() && !e.trace().is_none()) PyException_SetTraceback(exc.ptr(), e.trace().ptr());
                py::str message(exc);
                if (contains(message.ptr(), py::str("not supported between instances of").ptr()) &&
                    contains(message.ptr(), py::str("'str'").ptr())) {
                    try {
                        PyObject *warning =
                            PyUnicode_Concat(message.ptr(), py::str(", Converting to string column").ptr());
                        if (!warning) throw py::error_already_set();
                        module_global("logger"_id).attr("warning"_id)(py::reinterpret_steal<py::object>(warning));
                        y = module_global("numpy_column_float2str"_id)(
                            py::arg("X") = y, py::arg("fast_conversion_flag") = fast_str_conversion_flag);
                        return numpy_unique(y, return_index, return_inverse, return_counts);
                    } catch (py::error_already_set &again) {
                        chain(again, exc);
                        throw;
                    }
                }
                try {
                    module_global("VRX_raise_exception"_id)(py::arg("exception_obj") = exc,
                                                  py::arg("exception_trace_flag") = true);
                } catch (py::error_already_set &raised) {
                    chain(raised, exc);
                    throw;
                }
                return py::none();
            }
        }).doc(R"(numpy's ``unique`` of ``y`` after leaving out the excluded values.

Parameters
----------
y : numpy.ndarray
exclusion_list : list, optional
    Values to leave out; None or empty leaves out nothing.
return_index, return_inverse, return_counts : bool, default False
    Passed on to ``numpy.unique``.
fast_str_conversion_flag : bool, default True
    Mode of the text conversion used when the values do not sort as they are.

Returns
-------
numpy.ndarray or tuple
    What ``numpy.unique`` returns.)");
}

void def_get_constant_column_indices_missingvalues(py::module_ &m) {
    def(m, "get_constant_column_indices_missingvalues",
        {"X", "missing_values_reference_list"_p = py::none(), "reverse_flag"_p = false},
        [](py::object X, py::handle missing_values_reference_list, py::handle reverse_flag) -> py::object {
            py::list const_indices;
            py::int_ one(1);
            const bool one_dim = py::object(X.attr("ndim"_id)).equal(one);
            const py::ssize_t num_cols =
                one_dim ? 1 : args::shape_entry(X, 1, {"get_constant_column_indices_missingvalues"});
            py::object slice_all = py::slice(py::none(), py::none(), py::none());
            for (py::ssize_t j = 0; j < num_cols; ++j) {
                py::object column = num_cols == 1 ? X : X[py::make_tuple(slice_all, j)];
                py::object values =
                    module_global("get_unique_values"_id)(column, py::arg("exclusion_list") = missing_values_reference_list);
                if (py::len(values) == 1) const_indices.append(j);
            }
            if (!truthy(reverse_flag)) return const_indices;
            py::list rest;
            for (py::ssize_t j = 0; j < num_cols; ++j)
                if (!contains(const_indices.ptr(), py::int_(j).ptr())) rest.append(j);
            return rest;
        })
        .doc(
            "Returns the constant column indices of a numpy array and the non-constant ones if reverse_flag=True\n"
            ":param X: input array\n"
            ":param missing_values_reference_list: missing values in input array\n"
            ":param reverse_flag: if True, the non-constant column indices are returned\n"
            ":return:");
}

}  // namespace kx::drimosa
