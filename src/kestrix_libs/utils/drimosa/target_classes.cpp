// FCplus.getClasses: the classes of a target column with their counts, in
// first-occurrence order, grouped as collections.Counter groups them.
#include <algorithm>
#include <bit>
#include <cmath>

#include "fcplus.hpp"
#include "kx/hash.hpp"
#include "text_index.hpp"

namespace kx::drimosa::fcplus {

using namespace whatis;

namespace {

struct Label {
    Py_ssize_t first;  // row of the first occurrence
    int64_t count;
};

// b - a as an unsigned distance (b >= a).
template <class T>
uint64_t wide_diff(T b, T a) {
    if constexpr (std::is_same_v<T, bool>)
        return static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
    else
    {
        using U = std::make_unsigned_t<T>;
        return static_cast<U>(static_cast<U>(b) - static_cast<U>(a));
    }
}

// Small integer ranges: one counter per value. Nothing when the range is wide.
template <class T>
std::optional<std::vector<Label>> count_dense(const np::View1D<T> &v) {
    const Py_ssize_t n = v.size();
    T lo = v[0], hi = v[0];
    polled_rows(1, n, [&](Py_ssize_t a, Py_ssize_t e) {
        for (Py_ssize_t i = a; i < e; ++i) {
            const T x = v[i];
            lo = x < lo ? x : lo;
            hi = x > hi ? x : hi;
        }
    });
    const uint64_t span = wide_diff(hi, lo);
    if (span >= std::max<uint64_t>(uint64_t{1} << 16, static_cast<uint64_t>(n)) || span >= (uint64_t{1} << 22))
        return std::nullopt;
    std::vector<int64_t> counts(span + 1, 0);
    std::vector<Py_ssize_t> first(span + 1);
    polled_rows(0, n, [&](Py_ssize_t a, Py_ssize_t e) {
        for (Py_ssize_t i = a; i < e; ++i) {
            const size_t d = static_cast<size_t>(wide_diff(v[i], lo));
            if (counts[d]++ == 0) first[d] = i;
        }
    });
    std::vector<Label> out;
    for (size_t d = 0; d <= span; ++d)
        if (counts[d]) out.push_back({first[d], counts[d]});
    return out;
}

// A value's key, the bits of its pattern (-0.0 as 0.0); false for a NaN.
template <class T>
bool key_of(T x, uint64_t &key) {
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(x)) return false;
        key = x == 0.0 ? 0 : std::bit_cast<uint64_t>(x);
    } else {
        key = static_cast<uint64_t>(x);
    }
    return true;
}

// Everything else: the core's hash of the values' keys. Each NaN is a label
// of its own, as Counter sees distinct NaN scalars. Nothing once every mix
// of the hash overran.
template <class Match, class T>
std::optional<std::vector<Label>> count_hashed(const np::View1D<T> &v) {
    const Py_ssize_t n = v.size();
    hash::Buckets<uint64_t> ids(64);
    std::vector<Label> labels;
    std::vector<size_t> keyed;  // index in labels of each key
    const bool fit = polled_rows(0, n, [&](Py_ssize_t start, Py_ssize_t stop) {
        for (Py_ssize_t i = start; i < stop; ++i) {
            uint64_t key;
            if (!key_of(v[i], key)) {
                labels.push_back({i, 1});
                continue;
            }
            bool added;
            const int32_t id = ids.template insert<Match>(key, added);
            if (id < 0) return false;
            if (!added) {
                ++labels[keyed[id]].count;
                continue;
            }
            keyed.push_back(labels.size());
            labels.push_back({i, 1});
        }
        return true;
    });
    if (!fit) return std::nullopt;
    return labels;
}

// The same in order: the keys sorted with their rows (stably, so a run's
// first row is its first occurrence) and counted in runs.
template <class T>
std::vector<Label> count_sorted(const np::View1D<T> &v) {
    const Py_ssize_t n = v.size();
    std::vector<Label> labels;
    std::vector<std::pair<uint64_t, Py_ssize_t>> keyed;
    keyed.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        uint64_t key;
        if (key_of(v[i], key))
            keyed.push_back({key, i});
        else
            labels.push_back({i, 1});
    }
    hash::radix_sort(keyed, [](const std::pair<uint64_t, Py_ssize_t> &e) { return e.first; });
    for (size_t i = 0; i < keyed.size();) {
        size_t j = i + 1;
        while (j < keyed.size() && keyed[j].first == keyed[i].first) ++j;
        labels.push_back({keyed[i].second, static_cast<int64_t>(j - i)});
        i = j;
    }
    return labels;
}

// The class list of a numeric column read natively, or nothing for other
// columns. `markers`, when given, are left out.
std::optional<py::object> native_classes(py::handle rows, const std::vector<Marker> *markers) {
    std::optional<py::object> result;
    numeric::visit(rows, [&](const auto &view) {
        using T = std::decay_t<decltype(view[0])>;
        // Ctrl-C stops the count (the GIL kept); a handler that moved the rows fails it.
        const np::Unmoved unmoved(py::reinterpret_borrow<py::array>(rows), "getClasses");
        SignalPoll poll([&] { unmoved.check(); });
        if (view.size() == 0) {
            result = py::list();
            return;
        }
        std::vector<Label> labels;
        if constexpr (std::is_integral_v<T>) {
            if (auto dense = count_dense(view)) labels = std::move(*dense);
        }
        // Only wider columns get here: an 8- or 16-bit range is always
        // dense. An integer column is counted by its unsigned bits, whose
        // classes are its values', so one copy serves both signednesses.
        if constexpr (sizeof(T) > 2) {
            if (labels.empty()) {
                using K = typename std::conditional_t<std::is_integral_v<T>, std::make_unsigned<T>,
                                                      std::type_identity<T>>::type;
                const np::View1D<K> keys = view.template as<K>();
                auto hashed = hash::with_match([&]<class M>(M) { return count_hashed<M>(keys); });
                labels = hashed ? std::move(*hashed) : count_sorted(keys);
            }
        }
        // Exclusion is a property of the value, so it is decided once per label.
        if (markers) {
            std::erase_if(labels,
                          [&](const Label &l) { return numeric::excluded(numeric::wide(view[l.first]), *markers); });
        }
        std::sort(labels.begin(), labels.end(), [](const Label &a, const Label &b) { return a.first < b.first; });
        py::list out(labels.size());
        for (size_t e = 0; e < labels.size(); ++e) {
            py::object label = steal(PySequence_GetItem(rows.ptr(), labels[e].first));
            PyList_SET_ITEM(out.ptr(), e,
                            py::make_tuple(label, py::float_(static_cast<double>(labels[e].count))).release().ptr());
        }
        result = std::move(out);
    });
    return result;
}

// The class list of an object column of str values, grouped by text (as
// Counter groups equal strings, keeping the first object); `missing`, when
// given, is left out by the interpreter's `in` and nulls match a null marker.
// Nothing for other columns or markers.
std::optional<py::object> text_classes(py::handle y, py::handle missing) {
    const auto gated = np::gate_view<PyObject *, 1>(y);
    if (!gated) return std::nullopt;
    // The index keeps cells borrowed: a poll that runs a handler reads on from a copy that holds them.
    np::HeldCells held(py::reinterpret_borrow<py::array>(y), "getClasses");
    np::View1D<PyObject *> cells = *gated;
    const Py_ssize_t n = cells.size();
    StringIndex index(static_cast<size_t>(n));
    std::vector<uint8_t> dropped;
    bool null_marker = false;
    if (missing) {
        for (py::handle h : missing) {
            PyObject *m = h.ptr();
            if (PyUnicode_CheckExact(m)) {
                if (PyUnicode_READY(m) < 0) throw py::error_already_set();
                if (index.find_or_add(m) == static_cast<int64_t>(dropped.size())) dropped.push_back(1);
            } else if (m == Py_None || PyFloat_CheckExact(m)) {
                null_marker |= m == Py_None || std::isnan(PyFloat_AS_DOUBLE(m));  // never equal to a str
            } else if (!PyLong_CheckExact(m) && !PyBool_Check(m)) {
                return std::nullopt;
            }
        }
    }
    std::vector<Label> labels(dropped.size(), Label{0, 0});
    // Ctrl-C stops the count (the GIL kept)
    SignalPoll poll([&] { held.hold(); }, [&] { cells = np::View1D<PyObject *>(held.array()); });
    const bool texts = polled_rows(0, n, [&](Py_ssize_t from, Py_ssize_t to) {
        for (Py_ssize_t i = from; i < to; ++i) {
            PyObject *v = cells[i];
            if (!v) return false;
            if (!PyUnicode_CheckExact(v)) {
                if (null_marker && (v == Py_None || (PyFloat_Check(v) && std::isnan(PyFloat_AS_DOUBLE(v))))) continue;
                return false;
            }
            if (PyUnicode_READY(v) < 0) throw py::error_already_set();
            const int64_t e = index.find_or_add(v);
            if (e == static_cast<int64_t>(dropped.size())) {
                dropped.push_back(0);
                labels.push_back({i, 0});
            }
            if (!dropped[e]) ++labels[e].count;
        }
        return true;
    });
    if (!texts) return std::nullopt;
    // Held before the first tuple is made: a collection it starts may run
    // code that replaces cells of y, and the index holds none of them.
    std::vector<py::object> kept;
    for (size_t e = 0; e < labels.size(); ++e)
        if (!dropped[e]) kept.push_back(py::reinterpret_borrow<py::object>(index.object(static_cast<int64_t>(e))));
    py::list out;
    size_t k = 0;
    for (size_t e = 0; e < labels.size(); ++e) {
        if (dropped[e]) continue;
        out.append(py::make_tuple(kept[k++], py::float_(static_cast<double>(labels[e].count))));
    }
    return py::object(out);
}

// The rows `y[i]` reads: y itself, or a default-indexed Series' values.
py::object rows_of(py::handle y) {
    if (auto values = series_values(y)) return *values;
    return py::reinterpret_borrow<py::object>(y);
}

// On a numeric column the markers numpy_whatis reports are the listed ones
// the column holds, so leaving out every listed marker gives the same classes
// without running the type inference.
std::optional<py::object> classes_by_markers(py::handle y, py::handle exclude_flag, py::handle markers) {
    if (exclude_flag.ptr() != Py_True && exclude_flag.ptr() != Py_False) return std::nullopt;
    if (!PyList_Check(markers.ptr()) && !PyTuple_Check(markers.ptr())) return std::nullopt;
    py::object rows = rows_of(y);
    if (!numeric::visit(rows, [](const auto &) {}) || first_extent(rows) == 0) return std::nullopt;
    auto ms = numeric_markers(markers);
    if (!ms || !whatis_untouched()) return std::nullopt;
    return native_classes(rows, exclude_flag.ptr() == Py_True ? &*ms : nullptr);
}

py::object class_pairs(py::handle counter_items) {
    py::list out;
    for (py::handle item : counter_items) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(item);
        out.append(py::make_tuple(t[0], steal(PyNumber_Float(t[1].ptr()))));
    }
    return out;
}

}  // namespace

py::object get_classes(py::handle y, py::handle exclude_flag, py::handle markers_arg) {
    py::object markers = resolve(markers_arg);
    // What the type inference finds (the missing markers) decides how the
    // classes are counted: a signal handler run at a poll of either step may
    // not change y between them. The first poll copies y (before the
    // handler runs), and every step after reads the copy.
    py::object copy;
    const bool array = np::is_exact_ndarray(y);
    SignalPoll poll(
        [&] {
            if (array && !copy) copy = np::private_copy(y);
        },
        no_held_state);
    auto current = [&]() -> py::handle { return copy ? py::handle(copy) : y; };
    if (auto r = classes_by_markers(current(), exclude_flag, markers)) return *r;
    auto [missing, dtype] = whatis_pair(current(), markers);
    (void)dtype;
    const bool exclude = truthy(missing) && truthy(exclude_flag);
    py::object rows = rows_of(current());
    if (exclude) {
        if (auto ms = numeric_markers(missing))
            if (auto r = native_classes(rows, &*ms)) return *r;
    } else if (auto r = native_classes(rows, nullptr)) {
        return *r;
    }
    if (auto r = text_classes(current(), exclude ? py::handle(missing) : py::handle())) return *r;
    py::handle ys = current();
    py::list kept;
    if (exclude) {
        kept = kept_elements(ys, missing);
    } else {
        const Py_ssize_t n = first_extent(ys);
        for (Py_ssize_t i = 0; i < n; ++i) kept.append(ys[py::int_(i)]);
    }
    return class_pairs(module_global("Counter"_id)(kept).attr("items"_id)());
}

}  // namespace kx::drimosa::fcplus
