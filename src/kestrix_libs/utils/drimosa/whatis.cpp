// Column type inference (numpy_whatis) and its statistics; numpy_isintstr.
//
// The result depends on the sorted order of the distinct values, so every
// path sorts them; what the native paths save is the per-row work (marker
// masks, distinct counting) and the per-value interpreter calls of the scan.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <type_traits>

#include "kx/distinct.hpp"
#include "kx/numpy.hpp"
#include "whatis.hpp"

namespace kx::drimosa {

using namespace whatis;

namespace {

enum Word {
    MISSING,
    CHAR_STR,
    DATE_STR,
    DATE_DT,
    INT_STR,
    FLOAT_STR,
    FLOAT_NUM,
    FLOAT_INT_NUM,
    INT_NUM,
    BOOLEAN,
    UNKNOWN,
    N_WORDS
};
const char *const kWords[N_WORDS] = {"missing",   "char_str",      "date_str", "date_datetime", "int_str", "float_str",
                                     "float_num", "float_int_num", "int_num",  "boolean",       "Unknown"};
constexpr Py_ssize_t kHead = 50;
// The native distinct tables index rows with 31 bits; longer columns go to numpy.
constexpr Py_ssize_t kMaxRows = Py_ssize_t{1} << 31;

struct Types {
    PyObject *np_integer = kept<"numpy", "integer">().ptr();
    PyObject *np_bool = kept<"numpy", "bool_">().ptr();
    PyObject *np_float64 = kept<"numpy", "float64">().ptr();
    PyObject *np_timedelta = kept<"numpy", "timedelta64">().ptr();
    PyObject *integral = kept<"numbers", "Integral">().ptr();
    PyObject *date = kept<"datetime", "date">().ptr();
    PyObject *timestamp = kept<"pandas", "Timestamp">().ptr();
};
const Types &types() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Types> t;
    return t.call_once_and_store_result([] { return Types(); }).get_stored();
}

inline uint64_t mix(uint64_t x) {
    return mix64(x);
}

// Dense index of distinct keys in first-seen order (open addressing). A slot
// packs the hash's top half with the index, so a probe touches one cache line
// and keys are compared only on a tag match.
template <class Key, class Eq>
class KeyIndex {
 public:
    explicit KeyIndex(size_t expected) {
        size_t cap = 64;
        while (cap < expected * 2) cap <<= 1;
        slots_.assign(cap, 0);
    }
    // Index of the key; `added` tells whether it is new.
    int64_t find_or_add(const Key &key, uint64_t hash, bool &added) {
        const size_t mask = slots_.size() - 1;
        const uint64_t tag = hash & 0xffffffff00000000ULL;
        size_t j = hash & mask;
        while (true) {
            uint64_t s = slots_[j];
            if (s == 0) break;
            if ((s & 0xffffffff00000000ULL) == tag) {
                int64_t idx = static_cast<int64_t>(s & 0xffffffffULL) - 1;
                if (eq_(keys_[idx], key)) {
                    added = false;
                    return idx;
                }
            }
            j = (j + 1) & mask;
        }
        added = true;
        int64_t idx = static_cast<int64_t>(keys_.size());
        slots_[j] = tag | static_cast<uint64_t>(idx + 1);
        keys_.push_back(key);
        hashes_.push_back(hash);
        if (keys_.size() * 2 > slots_.size()) grow();
        return idx;
    }
    size_t size() const { return keys_.size(); }

 private:
    void grow() {
        std::vector<uint64_t> slots(slots_.size() * 2, 0);
        const size_t mask = slots.size() - 1;
        for (size_t i = 0; i < keys_.size(); ++i) {
            size_t j = hashes_[i] & mask;
            while (slots[j] != 0) j = (j + 1) & mask;
            slots[j] = (hashes_[i] & 0xffffffff00000000ULL) | static_cast<uint64_t>(i + 1);
        }
        slots_.swap(slots);
    }
    std::vector<uint64_t> slots_;
    std::vector<Key> keys_;
    std::vector<uint64_t> hashes_;
    Eq eq_;
};

// ---------------------------------------------------------------------------
// Markers of a numeric column: what `x in {marker}` answers for its values.
// ---------------------------------------------------------------------------
struct NumMarker {
    enum Kind { null, never, integer, real } kind;
    long long iv = 0;
    double dv = 0;
};

// A marker numpy_isin would match natively on a numeric column, or nothing.
std::optional<NumMarker> numeric_marker(PyObject *m) {
    if (m == Py_None) return NumMarker{NumMarker::null};
    if (PyFloat_Check(m)) {
        double d = PyFloat_AS_DOUBLE(m);
        if (std::isnan(d)) return NumMarker{NumMarker::null};
        return NumMarker{NumMarker::real, 0, d};
    }
    if (PyUnicode_CheckExact(m)) return NumMarker{NumMarker::never};
    if (PyLong_CheckExact(m) || PyBool_Check(m)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(m, &overflow);
        if (overflow) return std::nullopt;
        return NumMarker{NumMarker::integer, v};
    }
    return std::nullopt;
}

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

inline bool integral(double x) {
    return std::isfinite(x) && x == std::floor(x);
}

// Python's exact comparison of a float with an int.
inline bool same(double x, const NumMarker &m) {
    if (m.kind == NumMarker::real) return x == m.dv;
    if (m.kind != NumMarker::integer || !integral(x) || x < -kTwo63 || x >= kTwo63) return false;
    return static_cast<long long>(x) == m.iv;
}
inline bool same(int64_t v, const NumMarker &m) {
    if (m.kind == NumMarker::integer) return v == m.iv;
    if (m.kind != NumMarker::real || !integral(m.dv) || m.dv < -kTwo63 || m.dv >= kTwo63) return false;
    return static_cast<long long>(m.dv) == v;
}
inline bool same(uint64_t v, const NumMarker &m) {
    if (m.kind == NumMarker::integer) return m.iv >= 0 && static_cast<uint64_t>(m.iv) == v;
    if (m.kind != NumMarker::real || !integral(m.dv) || m.dv < 0 || m.dv >= kTwo64) return false;
    return static_cast<uint64_t>(m.dv) == v;
}

// The value as Python would compare it: double, int64 or uint64.
template <class T>
using Wide = std::conditional_t<std::is_floating_point_v<T>, double,
                                std::conditional_t<std::is_unsigned_v<T> && sizeof(T) == 8, uint64_t, int64_t>>;

// np.unique's order: NaN last, -0.0 equal to 0.0.
template <class W>
inline bool less(W a, W b) {
    if constexpr (std::is_floating_point_v<W>)
        return a < b || (!std::isnan(a) && std::isnan(b));
    else
        return a < b;
}
template <class W>
inline uint64_t key_of(W v) {
    if constexpr (std::is_floating_point_v<W>) {
        if (std::isnan(v)) return 0x7ff8000000000000ULL;
        if (v == 0.0) return 0;
        return std::bit_cast<uint64_t>(v);
    } else {
        return static_cast<uint64_t>(v);
    }
}

// ---------------------------------------------------------------------------
// One call's working values.
// ---------------------------------------------------------------------------
struct Call {
    // inputs
    py::object X;
    py::object markers;  // missing_values_list: the caller's sequence, or a new list
    bool have_markers = false, stop_at_one = false, debug = false, want_stats = false;
    py::object debug_obj, stop_obj;

    // markers and distinct values
    py::object cum_mask;
    py::object exist;  // missing_reference_values_exist_list
    Py_ssize_t n_rows = 0, n_non_missing = 0;
    py::object XX, counts;  // null when only the head was computed
    Py_ssize_t n_distinct = 0;
    py::object head;              // XX[:50], when XX itself was not built
    bool scanned = false;         // the numeric path classifies as it counts
    bool distinct_known = false;  // XX came from numpy's unique or its native twin

    // scan
    Py_ssize_t cnt[N_WORDS] = {};
    long long wsum[N_WORDS] = {};
    bool wtouched[N_WORDS] = {};
    py::object wobj[N_WORDS];  // set when the counts are not int64 (a replaced kernel)
    int running = UNKNOWN, decided = UNKNOWN, found = MISSING;
    bool f_int_str = false, f_float_str = false, f_string = false, f_nonmissing = false;
    py::list start_words, weird;
};

py::list list_of(py::handle item) {
    py::list l;
    l.append(item);
    return l;
}

py::object np_attr(const char *name) {
    return global("np").attr(name);
}

py::array new_array(Py_ssize_t n, py::handle dtype) {
    return py::reinterpret_steal<py::array>(np_attr("empty")(n, py::arg("dtype") = dtype).release());
}

py::array bool_array(const std::vector<uint8_t> &v) {
    py::array a = new_array(static_cast<Py_ssize_t>(v.size()), py::str("bool"));
    if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size());
    return a;
}

py::array int64_array(const std::vector<int64_t> &v) {
    py::array a = new_array(static_cast<Py_ssize_t>(v.size()), py::str("int64"));
    if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(int64_t));
    return a;
}

// Per-row flags of a numpy boolean array (1-D).
std::vector<uint8_t> flags_of(py::handle mask, Py_ssize_t n) {
    py::array a = np::asarray(mask);
    if (a.ndim() != 1 || a.shape(0) != n || np::kind(a) != 'b') raise_value_error("unexpected null mask");
    np::View1D<uint8_t> v(a);
    std::vector<uint8_t> out(n);
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = v[i] != 0;
    return out;
}

// ---------------------------------------------------------------------------
// Numeric columns (bool, int, uint, float64): everything native.
// ---------------------------------------------------------------------------
template <class T>
bool numeric_column(Call &c, const py::array &X) {
    using W = Wide<T>;
    const Py_ssize_t n = X.shape(0);
    if (n >= kMaxRows) return false;
    np::View1D<T> view(X);
    auto value = [&](Py_ssize_t i) -> W {
        return static_cast<W>(view[i]);
    };

    std::vector<NumMarker> markers;
    std::vector<py::object> marker_objs;
    if (c.have_markers) {
        for (py::handle m : c.markers) {
            auto nm = numeric_marker(m.ptr());
            if (!nm) return false;
            markers.push_back(*nm);
            marker_objs.push_back(py::reinterpret_borrow<py::object>(m));
        }
    }

    std::vector<uint8_t> cum(n, 0), hit;
    py::list exist;
    Py_ssize_t masked = 0;
    for (size_t k = 0; k < markers.size(); ++k) {
        const NumMarker &m = markers[k];
        if (m.kind == NumMarker::never) continue;
        if (m.kind == NumMarker::null && !std::is_floating_point_v<W>) continue;
        hit.assign(n, 0);
        bool any = false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            W x = value(i);
            bool h;
            if constexpr (std::is_floating_point_v<W>)
                h = m.kind == NumMarker::null ? std::isnan(x) : same(x, m);
            else
                h = same(x, m);
            hit[i] = h;
            any |= h;
        }
        if (!any) continue;
        exist.append(marker_objs[k]);
        for (Py_ssize_t i = 0; i < n; ++i) cum[i] |= hit[i];
        if (c.stop_at_one) break;
    }
    for (Py_ssize_t i = 0; i < n; ++i) masked += cum[i];
    c.cum_mask = bool_array(cum);
    c.exist = exist;
    c.n_rows = n;
    c.n_non_missing = n - masked;

    // Values that reach the distinct list: the unmasked rows, or without
    // markers every row but NaN (NaN rows still count as non-missing).
    auto excluded = [&](Py_ssize_t i) -> bool {
        if (c.have_markers) return cum[i];
        if constexpr (std::is_floating_point_v<W>) return std::isnan(value(i));
        return false;
    };

    py::object dtype = X.attr("dtype");
    auto classify = [&](W x, long long rows) {
        int w;
        if constexpr (std::is_same_v<T, bool>)
            w = BOOLEAN;
        else if constexpr (std::is_floating_point_v<W>)
            w = integral(x) ? FLOAT_INT_NUM : FLOAT_NUM;
        else
            w = INT_NUM;
        c.cnt[w] += 1;
        c.wsum[w] += rows;
        c.wtouched[w] = true;
        if (w == FLOAT_INT_NUM && c.running == FLOAT_NUM) return;
        c.running = w;
    };

    if (c.want_stats || c.debug) {
        KeyIndex<uint64_t, std::equal_to<uint64_t>> index(std::min<size_t>(n, 1 << 20));
        std::vector<W> vals;
        std::vector<int64_t> counts;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (excluded(i)) continue;
            W x = value(i);
            uint64_t key = key_of(x);
            bool added;
            int64_t j = index.find_or_add(key, mix(key), added);
            if (added) {
                vals.push_back(x);
                counts.push_back(1);
            } else {
                ++counts[j];
            }
        }
        std::vector<int64_t> order(vals.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int64_t>(i);
        std::sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return less(vals[a], vals[b]); });
        const Py_ssize_t d = static_cast<Py_ssize_t>(vals.size());
        py::array XX = new_array(d, dtype);
        std::vector<int64_t> sorted_counts(d);
        T *out = static_cast<T *>(XX.mutable_data());
        for (Py_ssize_t i = 0; i < d; ++i) {
            W x = vals[order[i]];
            if constexpr (std::is_same_v<T, bool>)
                reinterpret_cast<uint8_t *>(out)[i] = x ? 1 : 0;
            else
                out[i] = static_cast<T>(x);
            sorted_counts[i] = counts[order[i]];
            classify(x, sorted_counts[i]);
        }
        c.XX = XX;
        c.counts = int64_array(sorted_counts);
        c.n_distinct = d;
        c.scanned = true;
        return true;
    }

    // Without statistics only the type, the presence of values and the 50
    // smallest distinct values (for the date-time test) are needed.
    std::vector<W> head;
    bool seen[N_WORDS] = {};
    Py_ssize_t kept = 0;
    // A value met before changes nothing (head.back() only ever falls), so a
    // small table of recent values spares most searches on repetitive columns.
    constexpr size_t kRecent = 256;
    uint64_t recent[kRecent];
    bool recent_set[kRecent] = {};
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (excluded(i)) continue;
        W x = value(i);
        ++kept;
        if constexpr (std::is_floating_point_v<W>) seen[integral(x) ? FLOAT_INT_NUM : FLOAT_NUM] = true;
        uint64_t bits = 0;
        std::memcpy(&bits, &x, sizeof x);
        const size_t slot = static_cast<size_t>(mix(bits)) & (kRecent - 1);
        if (recent_set[slot] && recent[slot] == bits) continue;
        recent[slot] = bits;
        recent_set[slot] = true;
        if (static_cast<Py_ssize_t>(head.size()) == kHead && !less(x, head.back())) continue;
        auto it = std::lower_bound(head.begin(), head.end(), x, [](W a, W b) { return less(a, b); });
        if (it != head.end() && !less(x, *it)) continue;  // already there
        head.insert(it, x);
        if (static_cast<Py_ssize_t>(head.size()) > kHead) head.pop_back();
    }
    if (kept) {
        if constexpr (std::is_same_v<T, bool>) {
            c.cnt[BOOLEAN] = 1;
            c.running = BOOLEAN;
        } else if constexpr (std::is_floating_point_v<W>) {
            if (seen[FLOAT_INT_NUM]) c.cnt[FLOAT_INT_NUM] = 1;
            if (seen[FLOAT_NUM]) c.cnt[FLOAT_NUM] = 1;
            c.running = seen[FLOAT_NUM] ? FLOAT_NUM : FLOAT_INT_NUM;
        } else {
            c.cnt[INT_NUM] = 1;
            c.running = INT_NUM;
        }
    }
    py::array h = new_array(static_cast<Py_ssize_t>(head.size()), dtype);
    T *out = static_cast<T *>(h.mutable_data());
    for (size_t i = 0; i < head.size(); ++i) {
        if constexpr (std::is_same_v<T, bool>)
            reinterpret_cast<uint8_t *>(out)[i] = head[i] ? 1 : 0;
        else
            out[i] = static_cast<T>(head[i]);
    }
    c.head = h;
    c.n_distinct = kept ? 1 : 0;  // only its being non-zero is read
    c.scanned = true;
    return true;
}

template <class F>
bool dispatch_numeric(const py::array &X, F &&f) {
    char k = np::kind(X);
    size_t size = X.itemsize();
    if (k == 'b') return f(bool{});
    if (k == 'f' && size == 8) return f(double{});
    if (k == 'i') {
        if (size == 1) return f(int8_t{});
        if (size == 2) return f(int16_t{});
        if (size == 4) return f(int32_t{});
        if (size == 8) return f(int64_t{});
    }
    if (k == 'u') {
        if (size == 1) return f(uint8_t{});
        if (size == 2) return f(uint16_t{});
        if (size == 4) return f(uint32_t{});
        if (size == 8) return f(uint64_t{});
    }
    return false;
}

// ---------------------------------------------------------------------------
// Object columns: marker masks and distinct strings natively where the values
// allow it; the module's kernels otherwise.
// ---------------------------------------------------------------------------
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
        int64_t j = index.find_or_add(StrKey{t}, mix(hasher(t)), added);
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

// ---------------------------------------------------------------------------
// The scan over the sorted distinct values.
// ---------------------------------------------------------------------------
void count(Call &c, PyObject *elt, const np::View1D<int64_t> *counts64, Py_ssize_t i) {
    int w = c.found;
    c.cnt[w] += 1;
    if (w == MISSING) {
        if (PyList_Check(c.exist.ptr())) {
            if (PyList_Append(c.exist.ptr(), elt) < 0) throw py::error_already_set();
        } else {
            c.exist.attr("append")(py::handle(elt));
        }
    }
    if (counts64) {
        // counts[i] as numpy reads it: a short counts array (a replaced
        // get_unique_values, a matrix row) is an IndexError, never a read past it.
        if (i >= counts64->size())
            raise(PyExc_IndexError, "index " + std::to_string(i) + " is out of bounds for axis 0 with size " +
                                        std::to_string(counts64->size()));
        c.wsum[w] += (*counts64)[i];
        c.wtouched[w] = true;
    } else {
        py::object k = steal(PySequence_GetItem(c.counts.ptr(), i));
        if (!c.wobj[w]) c.wobj[w] = py::int_(0);
        c.wobj[w] = steal(PyNumber_Add(c.wobj[w].ptr(), k.ptr()));
    }
}

void set_type(Call &c, int w) {
    c.found = w;
    c.running = w;
    c.f_nonmissing = true;
}

// Returns false when the scan ends at a discovered marker.
bool scan_text(Call &c, PyObject *elt, Py_ssize_t i, bool originals) {
    const bool exact = PyUnicode_CheckExact(elt);
    if (c.f_nonmissing) {
        bool weird;
        if (exact) {
            Py_ssize_t len = PyUnicode_GET_LENGTH(elt);
            weird = len == 0 || (len == 1 && !Py_UNICODE_ISALNUM(PyUnicode_READ_CHAR(elt, 0)));
        } else {
            int empty = PyObject_RichCompareBool(elt, py::str("").ptr(), Py_EQ);
            if (empty < 0) throw py::error_already_set();
            weird = empty == 1;
            if (!weird) {
                Py_ssize_t len = PyObject_Length(elt);
                if (len < 0) throw py::error_already_set();
                weird = len == 1 && !truthy(py::handle(elt).attr("isalnum")());
            }
        }
        if (weird) {
            c.weird.append(py::handle(elt));
            if (PyList_Check(c.markers.ptr()) && PyList_Append(c.markers.ptr(), elt) < 0) throw py::error_already_set();
            return false;
        }
    }
    c.found = c.running = CHAR_STR;
    bool dot;
    if (exact) {
        dot = PyUnicode_FindChar(elt, '.', 0, PyUnicode_GET_LENGTH(elt), 1) >= 0;
    } else {
        int r = PySequence_Contains(elt, py::str(".").ptr());
        if (r < 0) throw py::error_already_set();
        dot = r == 1;
    }
    // For a plain str the two tests have no effects, so only the one whose
    // answer matters is run.
    bool skip = originals && exact;
    bool is_int = (skip && dot) ? false : originals ? value_isint(elt) : truthy(global("isint")(py::handle(elt)));
    auto take_words = [&] {
        if (!c.f_int_str && !c.f_float_str && c.f_string) c.start_words = c.XX[py::slice(0, i, 1)].attr("tolist")();
    };
    if (is_int && !dot) {
        c.found = c.running = INT_STR;
        take_words();
        c.f_int_str = c.f_nonmissing = true;
    }
    bool is_float = (skip && !dot) ? false
                    : originals    ? value_isfloat(elt)
                                   : truthy(global("isfloat")(py::handle(elt)));
    if (is_float && dot) {
        c.found = c.running = FLOAT_STR;
        take_words();
        c.f_float_str = c.f_nonmissing = true;
    }
    if (c.running == CHAR_STR) {
        if (c.f_int_str || c.f_float_str) {
            // numpy's distinct plain strings never equal a kept word.
            int r = (exact && c.distinct_known) ? 0 : PySequence_Contains(c.start_words.ptr(), elt);
            if (r < 0) throw py::error_already_set();
            if (r == 0) c.start_words.append(py::handle(elt));
        }
        c.f_string = true;
    }
    return true;
}

void scan_other(Call &c, PyObject *elt) {
    const Types &t = types();
    PyTypeObject *tp = Py_TYPE(elt);
    // The common scalar types answer the four tests without asking.
    if (tp == &PyFloat_Type || tp == reinterpret_cast<PyTypeObject *>(t.np_float64)) {
        double x = PyFloat_AS_DOUBLE(elt);
        if (integral(x)) {
            c.found = FLOAT_INT_NUM;
            if (c.running != FLOAT_NUM) c.running = FLOAT_INT_NUM;
            c.f_nonmissing = true;
        } else {
            set_type(c, FLOAT_NUM);
        }
        return;
    }
    if (tp == &PyLong_Type) return set_type(c, INT_NUM);
    if (tp == &PyBool_Type || tp == reinterpret_cast<PyTypeObject *>(t.np_bool)) return set_type(c, BOOLEAN);

    if (PyFloat_Check(elt)) {
        if (truthy(py::handle(elt).attr("is_integer")())) {
            c.found = FLOAT_INT_NUM;
            if (c.running != FLOAT_NUM) c.running = FLOAT_INT_NUM;
            c.f_nonmissing = true;
        } else {
            set_type(c, FLOAT_NUM);
        }
    }
    if (isinstance_of(elt, t.np_integer) || isinstance_of(elt, t.integral)) set_type(c, INT_NUM);
    py::str type_text = steal(PyObject_Str(reinterpret_cast<PyObject *>(tp)));
    std::string text = type_text.cast<std::string>();
    if (text.find("bool") != std::string::npos || isinstance_of(elt, t.np_bool)) set_type(c, BOOLEAN);
    std::string lower = py::str(type_text.attr("lower")()).cast<std::string>();
    if (lower.find("date") != std::string::npos || lower.find("time") != std::string::npos ||
        isinstance_of(elt, t.date) || isinstance_of(elt, t.timestamp))
        set_type(c, DATE_DT);
}

// Closed form of the scan for a numeric distinct array with int64 counts.
template <class T>
bool scan_numeric(Call &c, const py::array &XX, const np::View1D<int64_t> &counts) {
    using W = Wide<T>;
    np::View1D<T> v(XX);
    for (Py_ssize_t i = 0; i < v.size(); ++i) {
        int w;
        if constexpr (std::is_same_v<T, bool>) {
            w = BOOLEAN;
        } else if constexpr (std::is_floating_point_v<W>) {
            w = integral(static_cast<double>(v[i])) ? FLOAT_INT_NUM : FLOAT_NUM;
        } else {
            w = INT_NUM;
        }
        c.cnt[w] += 1;
        c.wsum[w] += counts[i];
        c.wtouched[w] = true;
        c.found = w;
        if (!(w == FLOAT_INT_NUM && c.running == FLOAT_NUM)) c.running = w;
    }
    return true;
}

std::optional<np::View1D<int64_t>> int64_view(py::handle a) {
    if (!py::isinstance<py::array>(a)) return std::nullopt;
    auto arr = py::reinterpret_borrow<py::array>(a);
    if (arr.ndim() != 1 || np::kind(arr) != 'i' || arr.itemsize() != 8 || !np::is_native_byte_order(arr))
        return std::nullopt;
    return np::View1D<int64_t>(arr);
}

void scan(Call &c) {
    if (c.n_distinct == 0) return;
    auto counts64 = int64_view(c.counts);
    bool exact_array = Py_TYPE(c.XX.ptr()) == reinterpret_cast<PyTypeObject *>(np_attr("ndarray").ptr());
    if (counts64 && exact_array) {
        auto XX = py::reinterpret_borrow<py::array>(c.XX);
        if (XX.ndim() == 1 && np::is_native_byte_order(XX) && np::kind(XX) != 'O' && counts64->size() == XX.shape(0)) {
            if (dispatch_numeric(XX, [&](auto tag) { return scan_numeric<decltype(tag)>(c, XX, *counts64); })) return;
        }
    }
    const bool originals = is_original("isint", kernels().isint) && is_original("isfloat", kernels().isfloat);
    std::optional<np::View1D<PyObject *>> objects;
    if (exact_array) {
        auto XX = py::reinterpret_borrow<py::array>(c.XX);
        if (XX.ndim() == 1 && np::kind(XX) == 'O') objects.emplace(XX);
    }
    const np::View1D<int64_t> *cv = counts64 ? &*counts64 : nullptr;
    for (Py_ssize_t i = 0; i < c.n_distinct; ++i) {
        py::object held;
        PyObject *elt;
        if (objects) {
            // Held: the scan runs element methods that may rebind the slot.
            held = objects->object(i);
            elt = held.ptr();
        } else {
            held = steal(PySequence_GetItem(c.XX.ptr(), i));
            elt = held.ptr();
        }
        if (PyUnicode_Check(elt)) {
            if (!scan_text(c, elt, i, originals)) break;
        } else {
            scan_other(c, elt);
        }
        count(c, elt, cv, i);
    }
}

// ---------------------------------------------------------------------------
// Marker and distinct steps through the module's kernels.
// ---------------------------------------------------------------------------
void kernel_markers(Call &c) {
    py::tuple t = global("numpy_compute_missing_indicator")(
        c.X, c.markers, py::arg("stop_at_one_missing_value_flag") = c.stop_obj, py::arg("debug") = c.debug_obj);
    c.cum_mask = t[0];
    c.exist = t[2];
}

void kernel_unique(Call &c, py::object X_non_missing) {
    py::tuple r =
        c.have_markers
            ? py::tuple(global("get_unique_values")(X_non_missing, py::arg("return_counts") = true))
            : py::tuple(global("get_unique_values")(c.X, list_of(np_attr("nan")), py::arg("return_counts") = true));
    c.XX = r[0];
    c.counts = r[1];
    c.n_distinct = py::len(c.XX);
}

py::object rows_where_not(py::handle X, py::handle mask) {
    return X[steal(PyNumber_Invert(mask.ptr()))];
}

Py_ssize_t rows_of(py::handle X) {
    return py::cast<Py_ssize_t>(X.attr("shape")[py::int_(0)]);
}

void markers_and_distinct(Call &c) {
    bool is_ndarray = Py_TYPE(c.X.ptr()) == reinterpret_cast<PyTypeObject *>(np_attr("ndarray").ptr());
    py::array X;
    bool native = false;
    if (is_ndarray) {
        X = py::reinterpret_borrow<py::array>(c.X);
        native = X.ndim() == 1 && np::is_native_byte_order(X);
    }
    const bool markers_native =
        !c.have_markers ||
        (!c.debug && is_original("numpy_compute_missing_indicator", kernels().numpy_compute_missing_indicator) &&
         (PyList_Check(c.markers.ptr()) || PyTuple_Check(c.markers.ptr())));
    const bool unique_native = is_original("get_unique_values", kernels().get_unique_values);
    c.distinct_known = unique_native;

    if (native && markers_native && unique_native &&
        dispatch_numeric(X, [&](auto tag) { return numeric_column<decltype(tag)>(c, X); }))
        return;

    if (native && markers_native && np::kind(X) == 'O') {
        std::vector<uint8_t> cum;
        bool done_markers = true;
        if (c.have_markers) {
            done_markers = object_markers(c, X, cum);
        } else {
            c.n_rows = c.n_non_missing = X.shape(0);
            c.cum_mask = np_attr("zeros")(py::make_tuple(c.n_rows),
                                          py::arg("dtype") = py::module_::import("builtins").attr("bool"));
            c.exist = py::list();
        }
        if (done_markers) {
            if (unique_native) {
                std::vector<uint8_t> excluded =
                    c.have_markers ? cum : flags_of(global("pd").attr("isnull")(X), X.shape(0));
                if (distinct_strings(c, X, excluded)) return;
            }
            kernel_unique(c, c.have_markers ? rows_where_not(c.X, c.cum_mask) : c.X);
            return;
        }
    }

    // Everything through the module's kernels, as written.
    if (c.have_markers) {
        kernel_markers(c);
        py::object X_non_missing = rows_where_not(c.X, c.cum_mask);
        c.n_rows = rows_of(c.X);
        c.n_non_missing = rows_of(X_non_missing);
        kernel_unique(c, X_non_missing);
    } else {
        c.n_rows = c.n_non_missing = rows_of(c.X);
        c.cum_mask =
            np_attr("zeros")(py::make_tuple(c.n_rows), py::arg("dtype") = py::module_::import("builtins").attr("bool"));
        c.exist = py::list();
        kernel_unique(c, c.X);
    }
}

// ---------------------------------------------------------------------------
// Debug log lines.
// ---------------------------------------------------------------------------
double now() {
    return py::cast<double>(global("time").attr("time")());
}
std::string seconds_since(double start) {
    return str(py::float_(now() - start));
}
void debug_line(const std::string &text) {
    global("logger").attr("debug")(py::str(text));
}
py::list positions(Py_ssize_t n) {
    py::list l(n);
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(l.ptr(), i, PyLong_FromSsize_t(i));
    return l;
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
    c.X = global("numpy_flatten_column")(X);
    c.markers = markers.is_none() ? py::object(py::list()) : markers;
    py::object dtype = c.X.attr("dtype");
    for (const char *narrow : {"float32", "float16"}) {
        int r = PyObject_RichCompareBool(dtype.ptr(), py::str(narrow).ptr(), Py_EQ);
        if (r < 0) throw py::error_already_set();
        if (r == 1) {
            c.X = c.X.attr("astype")(py::module_::import("builtins").attr("float"));
            break;
        }
    }
    c.have_markers = truthy(c.markers);
    markers_and_distinct(c);

    if (c.n_non_missing == 0) c.running = c.decided = MISSING;
    const bool unique_flag = c.n_distinct == c.n_non_missing;
    const bool constant_flag = c.n_distinct == 1 || c.n_non_missing == 0;
    c.cnt[MISSING] = c.n_rows - c.n_non_missing;

    double dtype_start = 0;
    if (c.debug) {
        dtype_start = now();
        debug_line("numpy_whatis():Start finding dtype on" + std::to_string(c.n_distinct) + " rows");
    }
    if (c.XX && !c.scanned) scan(c);
    if (c.debug)
        debug_line("numpy_whatis():Ending finding dtype on" + std::to_string(c.n_distinct) + " rows" +
                   "\nelapsed_time: numpy_isin_elapsed_end(s): " + seconds_since(dtype_start));

    // Decision.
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
    py::str dtype_final(kWords[use_dtype_str1 ? c.decided : c.running]);
    py::object new_missing = steal(PySequence_List(c.exist.ptr()));
    if (!(use_dtype_str1 && !start_flag))
        for (py::handle w : c.start_words) PyList_Append(new_missing.ptr(), w.ptr());
    for (py::handle w : c.weird) PyList_Append(new_missing.ptr(), w.ptr());

    // Date-time flag, on every call.
    const Py_ssize_t check_limit = std::min<Py_ssize_t>(c.n_distinct, kHead);
    double datetime_start = 0;
    if (c.debug) {
        debug_line("numpy_whatis():Starting checking datetime property  on" + std::to_string(check_limit) + " rows");
        datetime_start = now();
    }
    py::object head = c.XX ? py::object(c.XX[positions(check_limit)]) : c.head;
    py::object r = global("FCplus").attr("is_column_string_in_datetime_format")(head);
    py::object datetime_flag = !truthy(r) ? r : py::bool_(c.running == CHAR_STR || c.running == DATE_DT);
    if (c.debug) {
        debug_line("numpy_whatis():Ending checking datetime property  on" + std::to_string(check_limit) + " rows" +
                   "\nelapsed_time(s): " + seconds_since(datetime_start));
        const std::string limit = std::to_string(std::min<Py_ssize_t>(c.n_non_missing, kHead));
        debug_line("numpy_whatis():Starting checking monotonic property  on " + limit + " rows");
        double t = now();
        debug_line("numpy_whatis():Ending checking monotonic property on " + limit + " rows" +
                   "\nelapsed_time(s): " + seconds_since(t));
        debug_line("numpy_whatis():Starting checking contiguous property  on " + limit + " rows");
        t = now();
        debug_line("numpy_whatis():Ending checking contiguous property on " + limit + " rows" +
                   "\nelapsed_time(s): " + seconds_since(t));
        debug_line("numpy_whatis():Ending_\nelapsed_time(s): " + seconds_since(start_time));
    }

    if (!c.want_stats) return py::make_tuple(new_missing, dtype_final);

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
    stats["unique_values_column_flag"] = py::bool_(unique_flag);
    stats["constant_column_flag"] = py::bool_(constant_flag);
    stats["datetime_column_flag"] = datetime_flag;
    stats["monotonic_column_flag"] = py::bool_(false);
    stats["contiguous_column_flag"] = py::bool_(false);
    return py::make_tuple(new_missing, dtype_final, stats);
}

}  // namespace

void def_numpy_whatis(py::module_ &m) {
    def(m, "numpy_whatis",
        {"X"_p.ann("np.ndarray"), "missing_values_reference_list"_p = py::none(),
         "stop_at_one_missing_value_flag"_p = false, "debug"_p = false, "use_dtype_str1_flag"_p = true,
         "return_stats_flag"_p = false},
        numpy_whatis);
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
                bool is_int = is_original("isint", kernels().isint) ? value_isint(x.ptr()) : truthy(global("isint")(x));
                if (is_int) result = false;
            }
            return py::bool_(result);
        });
}

}  // namespace kx::drimosa
