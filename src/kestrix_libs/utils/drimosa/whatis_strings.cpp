// Type inference on object columns: marker masks and the sorted distinct
// strings with their counts, natively where the values allow it.
#include <algorithm>
#include <functional>
#include <string_view>

#include "whatis_steps.hpp"

namespace kx::drimosa::whatis {

std::vector<uint8_t> flags_of(py::handle mask, Py_ssize_t n) {
    py::array a = np::asarray(mask);
    if (a.ndim() != 1 || a.shape(0) != n || np::kind(a) != 'b') raise_value_error("unexpected null mask");
    np::View1D<uint8_t> v(a);
    std::vector<uint8_t> out(n);
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = v[i] != 0;
    return out;
}

namespace {

bool unicode_eq(PyObject *a, PyObject *b) {
    if (a == b) return true;
    Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), n * PyUnicode_KIND(a)) == 0;
}

inline bool plain_builtin(PyObject *x) {
    return PyUnicode_CheckExact(x) || PyFloat_CheckExact(x) || PyLong_CheckExact(x) || PyBool_Check(x) || x == Py_None;
}

// Rows of an object column where `x in {marker}` holds.
bool object_marker_hits(const np::View1D<PyObject *> &v, PyObject *m, std::vector<uint8_t> &hit) {
    const Py_ssize_t n = v.size();
    const bool str_marker = PyUnicode_CheckExact(m);
    py::object set = steal(PySet_New(nullptr));
    if (PySet_Add(set.ptr(), m) < 0) throw py::error_already_set();
    bool any = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Held: __eq__/__hash__ may rebind the slot while they run.
        py::object held = v.object(i);
        PyObject *x = held.ptr();
        bool h;
        if (x == m) {
            h = true;
        } else if (plain_builtin(x)) {
            if (str_marker)
                h = PyUnicode_CheckExact(x) && unicode_eq(x, m);
            else if (PyUnicode_CheckExact(x) || x == Py_None)
                h = false;
            else {
                int r = PyObject_RichCompareBool(x, m, Py_EQ);
                if (r < 0) throw py::error_already_set();
                h = r == 1;
            }
        } else {
            int r = PySet_Contains(set.ptr(), x);
            if (r < 0) throw py::error_already_set();
            h = r == 1;
        }
        hit[i] = h;
        any |= h;
    }
    return any;
}

bool simple_object_marker(PyObject *m) {
    return m == Py_None || PyFloat_Check(m) || PyUnicode_CheckExact(m) || PyLong_CheckExact(m) || PyBool_Check(m);
}

}  // namespace

// The marker step for an object column; false when a marker needs the kernel.
bool object_markers(Call &c, const py::array &X, std::vector<uint8_t> &cum) {
    const Py_ssize_t n = X.shape(0);
    std::vector<py::object> markers;
    for (py::handle m : c.markers) {
        if (!simple_object_marker(m.ptr())) return false;
        markers.push_back(py::reinterpret_borrow<py::object>(m));
    }
    np::View1D<PyObject *> v(X);
    cum.assign(n, 0);
    std::vector<uint8_t> hit(n);
    py::list exist;
    std::vector<uint8_t> nulls;
    for (py::object &m : markers) {
        bool any = false;
        if (is_null_scalar(m.ptr())) {
            if (nulls.empty()) nulls = flags_of(global("pd").attr("isnull")(X), n);
            hit = nulls;
            for (uint8_t h : hit) any |= h != 0;
        } else {
            any = object_marker_hits(v, m.ptr(), hit);
        }
        if (!any) continue;
        exist.append(m);
        for (Py_ssize_t i = 0; i < n; ++i) cum[i] |= hit[i];
        if (c.stop_at_one) break;
    }
    Py_ssize_t masked = 0;
    for (uint8_t b : cum) masked += b;
    c.cum_mask = bool_array(cum);
    c.exist = exist;
    c.n_rows = n;
    c.n_non_missing = n - masked;
    return true;
}

namespace {

struct StrKey {
    std::string_view text;
};
struct StrEq {
    bool operator()(const StrKey &a, const StrKey &b) const { return a.text == b.text; }
};

// Big-endian 8 bytes of s from `at`, zero-padded: comparing these compares bytes.
inline uint64_t bytes_at(std::string_view s, size_t at) {
    unsigned char b[8] = {};
    if (at < s.size()) std::memcpy(b, s.data() + at, std::min<size_t>(8, s.size() - at));
    uint64_t p = 0;
    for (int i = 0; i < 8; ++i) p = (p << 8) | b[i];
    return p;
}

// A sort entry that decides most comparisons without touching the string.
struct SortKey {
    uint64_t head, next;
    uint32_t size;
    int32_t index;
};

}  // namespace

// Sorted distinct strings with counts of the rows not excluded; false when a
// kept value is not a plain str (numpy's own ordering rules then apply).
bool distinct_strings(Call &c, const py::array &X, const std::vector<uint8_t> &excluded) {
    np::View1D<PyObject *> v(X);
    const Py_ssize_t n = v.size();
    if (n >= kMaxRows) return false;
    KeyIndex<StrKey, StrEq> index(std::min<size_t>(n, 1 << 20));
    std::vector<PyObject *> objs;
    std::vector<std::string_view> texts;
    std::vector<int64_t> counts;
    std::hash<std::string_view> hasher;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (excluded[i]) continue;
        PyObject *x = v[i];
        std::string_view t;
        if (!PyUnicode_CheckExact(x) || !utf8_of(x, t)) return false;
        bool added;
        int64_t j = index.find_or_add(StrKey{t}, mix64(hasher(t)), added);
        if (added) {
            objs.push_back(x);
            texts.push_back(t);
            counts.push_back(1);
        } else {
            ++counts[j];
        }
    }
    // UTF-8 byte order is code point order, the order of str comparisons.
    const size_t d = objs.size();
    std::vector<SortKey> order(d);
    for (size_t i = 0; i < d; ++i)
        order[i] = {bytes_at(texts[i], 0), bytes_at(texts[i], 8),
                    static_cast<uint32_t>(std::min<size_t>(texts[i].size(), UINT32_MAX)), static_cast<int32_t>(i)};
    std::sort(order.begin(), order.end(), [&](const SortKey &a, const SortKey &b) {
        if (a.head != b.head) return a.head < b.head;
        if (a.next != b.next) return a.next < b.next;
        // Equal first 16 bytes: a string that ends there is a prefix of the other.
        if (a.size <= 16 || b.size <= 16) return a.size < b.size;
        return texts[a.index].substr(16) < texts[b.index].substr(16);
    });
    py::array XX = new_array(static_cast<Py_ssize_t>(d), py::str("O"));
    auto **out = static_cast<PyObject **>(XX.mutable_data());
    std::vector<int64_t> sorted_counts(d);
    for (size_t i = 0; i < d; ++i) {
        PyObject *o = objs[order[i].index];
        Py_INCREF(o);
        Py_XDECREF(out[i]);  // np.empty of object dtype holds None
        out[i] = o;
        sorted_counts[i] = counts[order[i].index];
    }
    c.XX = XX;
    c.counts = int64_array(sorted_counts);
    c.n_distinct = static_cast<Py_ssize_t>(d);
    return true;
}

}  // namespace kx::drimosa::whatis
