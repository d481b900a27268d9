// One native pass for membership masks of numeric columns.
//
// numpy_isin hands every element of a numeric column to a set test as a fresh
// float or int, and finds nulls with pandas' isnull (NaN for floats, nothing
// for integers). For markers whose equality with such a number is plain
// arithmetic (float, int, bool, None, str and their numpy scalar forms) the
// mask is one comparison loop over the buffer. Anything else, and any module
// function replaced by the caller, takes the generic road.
#include "fused.hpp"

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

#include "kx/numpy.hpp"

namespace kx::drimosa {

namespace {

// Strong references to the module's own functions, taken at import.
std::unordered_map<std::string, PyObject *> &own_functions() {
    static auto *m = new std::unordered_map<std::string, PyObject *>();
    return *m;
}


// np.floating / np.integer / np.bool_ / np.str_ scalar types, read once.
struct ScalarTypes {
    PyObject *float64, *integer, *bool_, *str_;
};

const ScalarTypes &scalar_types() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<ScalarTypes> store;
    return store
        .call_once_and_store_result([] {
            py::module_ np = py::module_::import("numpy");
            auto keep = [&](const char *name) { return py::object(np.attr(name)).release().ptr(); };
            return ScalarTypes{keep("float64"), keep("integer"), keep("bool_"), keep("str_")};
        })
        .get_stored();
}

enum class MarkerKind { Null, Number, Text, NoneValue, Unknown };

struct Marker {
    MarkerKind kind = MarkerKind::Unknown;
    double value = 0;  // for Number: exact, never NaN
};

bool small_int(PyObject *as_int, double *out) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(as_int, &overflow);
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    constexpr long long limit = 1LL << 53;  // every int up to here is an exact double
    if (overflow || v > limit || v < -limit) return false;
    *out = static_cast<double>(v);
    return true;
}

Marker classify(PyObject *o) {
    Marker m;
    const ScalarTypes &t = scalar_types();
    PyTypeObject *type = Py_TYPE(o);
    if (o == Py_None) {
        m.kind = MarkerKind::NoneValue;
    } else if (PyFloat_CheckExact(o) || type == reinterpret_cast<PyTypeObject *>(t.float64)) {
        const double d = PyFloat_AS_DOUBLE(o);
        if (std::isnan(d)) {
            m.kind = MarkerKind::Null;
        } else {
            m.kind = MarkerKind::Number;
            m.value = d == 0 ? 0.0 : d;
        }
    } else if (PyBool_Check(o) || type == reinterpret_cast<PyTypeObject *>(t.bool_)) {
        const int truth = PyObject_IsTrue(o);
        if (truth < 0) throw py::error_already_set();
        m.kind = MarkerKind::Number;
        m.value = truth ? 1.0 : 0.0;
    } else if (PyLong_CheckExact(o)) {
        if (small_int(o, &m.value)) m.kind = MarkerKind::Number;
    } else if (PyUnicode_CheckExact(o) || type == reinterpret_cast<PyTypeObject *>(t.str_)) {
        m.kind = MarkerKind::Text;
    } else if (PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject *>(t.integer))) {
        py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Index(o));
        if (!as_int) throw py::error_already_set();
        if (small_int(as_int.ptr(), &m.value)) m.kind = MarkerKind::Number;
    }
    return m;
}

// What the markers of one reference list match in a numeric column.
struct NumericTest {
    bool null = false;
    std::vector<double> numbers;
};

// numpy_isin's reading of a reference list, or false for a list it must
// leave to the generic road. With a null marker the other markers come out
// of np.asarray(list): a str among them (and no None) turns them all into
// strings, which no number equals.
bool numeric_test(py::handle refs, NumericTest &test) {
    if (!PyList_CheckExact(refs.ptr())) return false;
    const py::ssize_t n = PyList_GET_SIZE(refs.ptr());
    std::vector<Marker> markers;
    markers.reserve(static_cast<size_t>(n));
    bool any_null = false, any_text = false, any_none = false;
    for (py::ssize_t i = 0; i < n; ++i) {
        Marker m = classify(PyList_GET_ITEM(refs.ptr(), i));
        if (m.kind == MarkerKind::Unknown) return false;
        any_null |= m.kind == MarkerKind::Null || m.kind == MarkerKind::NoneValue;
        any_text |= m.kind == MarkerKind::Text;
        any_none |= m.kind == MarkerKind::NoneValue;
        markers.push_back(m);
    }
    test.null = any_null;
    const bool numbers_become_text = any_null && any_text && !any_none;
    if (!numbers_become_text)
        for (const Marker &m : markers)
            if (m.kind == MarkerKind::Number) test.numbers.push_back(m.value);
    return true;
}

template <class T>
T load(const char *p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// Integer markers per element kind: a fresh int equals a number only when
// that number is integral and the same value.
template <class I>
std::vector<I> integral_numbers(const std::vector<double> &numbers) {
    std::vector<I> out;
    for (double d : numbers) {
        if (std::floor(d) != d) continue;
        if constexpr (std::is_signed_v<I>) {
            if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) continue;
        } else {
            if (d < 0 || d >= 18446744073709551616.0) continue;
        }
        out.push_back(static_cast<I>(d));
    }
    return out;
}

// K markers known at compile time and a contiguous buffer let the compiler
// vectorise the loop; any other shape takes the general loop. The tests run
// on the bits: NaN is an exponent of ones with a non-zero fraction, and a
// non-NaN marker equals exactly its own bit pattern, zero matching both signs.
template <class T>
struct FloatBits;
template <>
struct FloatBits<double> {
    using U = uint64_t;
    static constexpr U abs = 0x7fffffffffffffffULL, inf = 0x7ff0000000000000ULL;
};
template <>
struct FloatBits<float> {
    using U = uint32_t;
    static constexpr U abs = 0x7fffffffU, inf = 0x7f800000U;
};

template <class T, size_t K>
void float_loop_fixed(const T *p, py::ssize_t n, bool null, const double *vs, bool *out) {
    using B = FloatBits<T>;
    using U = typename B::U;
    U mask[K > 0 ? K : 1] = {}, target[K > 0 ? K : 1] = {};
    size_t k = 0;
    for (size_t j = 0; j < K; ++j) {
        const T t = static_cast<T>(vs[j]);
        if (static_cast<double>(t) != vs[j]) continue;  // no element of this type equals it
        U bits;
        std::memcpy(&bits, &t, sizeof bits);
        mask[k] = vs[j] == 0 ? B::abs : ~U(0);
        target[k] = bits & mask[k];
        ++k;
    }
    for (size_t j = k; j < K; ++j) mask[j] = 0, target[j] = ~U(0);  // never matches
    const U null_inf = null ? B::inf : ~U(0);
    const U *bits = reinterpret_cast<const U *>(p);
    unsigned char *o = reinterpret_cast<unsigned char *>(out);
    for (py::ssize_t i = 0; i < n; ++i) {
        const U u = bits[i];
        unsigned char r = (u & B::abs) > null_inf;
        for (size_t j = 0; j < K; ++j) r |= (u & mask[j]) == target[j];
        o[i] = r;
    }
}

template <class T>
void float_loop(const char *data, py::ssize_t n, py::ssize_t st, bool null, const std::vector<double> &vals,
                       bool *out) {
    const size_t k = vals.size();
    if (st == static_cast<py::ssize_t>(sizeof(T)) && reinterpret_cast<uintptr_t>(data) % alignof(T) == 0) {
        const T *p = reinterpret_cast<const T *>(data);
        switch (k) {
            case 0:
                return float_loop_fixed<T, 0>(p, n, null, vals.data(), out);
            case 1:
                return float_loop_fixed<T, 1>(p, n, null, vals.data(), out);
            case 2:
                return float_loop_fixed<T, 2>(p, n, null, vals.data(), out);
            case 3:
                return float_loop_fixed<T, 3>(p, n, null, vals.data(), out);
            default:
                break;
        }
    }
    const double *vs = vals.data();
    for (py::ssize_t i = 0; i < n; ++i) {
        const double v = static_cast<double>(load<T>(data + i * st));
        bool r = null && v != v;
        for (size_t j = 0; j < k; ++j) r |= v == vs[j];
        out[i] = r;
    }
}

template <class T, class I, size_t K>
void int_loop_fixed(const T *p, py::ssize_t n, const I *vs, bool *out) {
    I d[K > 0 ? K : 1] = {};
    for (size_t j = 0; j < K; ++j) d[j] = vs[j];
    unsigned char *o = reinterpret_cast<unsigned char *>(out);
    for (py::ssize_t i = 0; i < n; ++i) {
        const I v = static_cast<I>(p[i]);
        unsigned char r = 0;
        for (size_t j = 0; j < K; ++j) r |= v == d[j];
        o[i] = r;
    }
}

template <class T, class I>
void int_loop(const char *data, py::ssize_t n, py::ssize_t st, const std::vector<I> &vals, bool *out) {
    const size_t k = vals.size();
    if (st == static_cast<py::ssize_t>(sizeof(T)) && reinterpret_cast<uintptr_t>(data) % alignof(T) == 0) {
        const T *p = reinterpret_cast<const T *>(data);
        switch (k) {
            case 0:
                std::fill(out, out + n, false);
                return;
            case 1:
                return int_loop_fixed<T, I, 1>(p, n, vals.data(), out);
            case 2:
                return int_loop_fixed<T, I, 2>(p, n, vals.data(), out);
            default:
                break;
        }
    }
    const I *vs = vals.data();
    for (py::ssize_t i = 0; i < n; ++i) {
        const I v = static_cast<I>(load<T>(data + i * st));
        bool r = false;
        for (size_t j = 0; j < k; ++j) r |= v == vs[j];
        out[i] = r;
    }
}

// Fill out[0..n); false for an element type left to the generic road.
bool fill(const py::array &a, const NumericTest &test, bool *out) {
    const char *data = static_cast<const char *>(a.data());
    const py::ssize_t n = a.shape(0), st = a.strides(0), size = a.itemsize();
    const char k = np::kind(a);
    if (k == 'f') {
        if (size == 8) float_loop<double>(data, n, st, test.null, test.numbers, out);
        else if (size == 4) float_loop<float>(data, n, st, test.null, test.numbers, out);
        else return false;
        return true;
    }
    if (k == 'i') {
        const auto vals = integral_numbers<int64_t>(test.numbers);
        if (size == 8) int_loop<int64_t>(data, n, st, vals, out);
        else if (size == 4) int_loop<int32_t>(data, n, st, vals, out);
        else if (size == 2) int_loop<int16_t>(data, n, st, vals, out);
        else if (size == 1) int_loop<int8_t>(data, n, st, vals, out);
        else return false;
        return true;
    }
    if (k == 'u') {
        const auto vals = integral_numbers<uint64_t>(test.numbers);
        if (size == 8) int_loop<uint64_t>(data, n, st, vals, out);
        else if (size == 4) int_loop<uint32_t>(data, n, st, vals, out);
        else if (size == 2) int_loop<uint16_t>(data, n, st, vals, out);
        else if (size == 1) int_loop<uint8_t>(data, n, st, vals, out);
        else return false;
        return true;
    }
    return false;
}

// A one-dimensional, non-empty, plain ndarray of a kind the loops read.
bool numeric_column(py::handle X) {
    if (Py_TYPE(X.ptr()) != reinterpret_cast<PyTypeObject *>(py::detail::npy_api::get().PyArray_Type_)) return false;
    auto a = py::reinterpret_borrow<py::array>(X);
    if (a.ndim() != 1 || a.shape(0) == 0) return false;
    const char k = np::kind(a);
    if (k == 'f') return a.itemsize() == 8 || a.itemsize() == 4;
    return (k == 'i' || k == 'u') && a.itemsize() <= 8;
}

}  // namespace

void remember_own_functions(py::module_ &m) {
    for (const char *name : {"numpy_isin", "numpy_flatten_column", "indicator_mask"})
        own_functions()[name] = py::object(m.attr(name)).release().ptr();
}

bool is_own(const char *name) {
    auto &own = own_functions();
    auto it = own.find(name);
    if (it == own.end()) return false;
    return global(name).ptr() == it->second;
}

std::optional<FusedMask> fused_isin(py::handle X, py::handle refs) {
    if (!numeric_column(X)) return std::nullopt;
    NumericTest test;
    if (!numeric_test(refs, test)) return std::nullopt;
    if (!is_own("numpy_flatten_column") || !is_own("indicator_mask")) return std::nullopt;
    py::array a = np::native(py::reinterpret_borrow<py::array>(X));
    const py::ssize_t n = a.shape(0);
    py::array_t<bool> out(n);
    FusedMask r;
    bool *data = out.mutable_data();
    if (!fill(a, test, data)) return std::nullopt;
    r.any = std::memchr(data, 1, static_cast<size_t>(n)) != nullptr;
    r.mask = std::move(out);
    return r;
}

std::optional<bool> fused_can_match(py::handle X, py::handle refs) {
    if (!numeric_column(X)) return std::nullopt;
    NumericTest test;
    if (!numeric_test(refs, test)) return std::nullopt;
    if (!is_own("numpy_flatten_column") || !is_own("indicator_mask")) return std::nullopt;
    const char k = np::kind(py::reinterpret_borrow<py::array>(X));
    if (test.null && k == 'f') return true;
    if (k == 'f') return !test.numbers.empty();
    return k == 'i' ? !integral_numbers<int64_t>(test.numbers).empty()
                    : !integral_numbers<uint64_t>(test.numbers).empty();
}

}  // namespace kx::drimosa

namespace kx::drimosa {

namespace {

// The str members of a set whose members are all plain str, int, float,
// bool, bytes or None: an exact str cell is in such a set exactly when its
// text equals one of the str members. False for any other container.
bool plain_text_members(PyObject *container, std::vector<py::object> &texts) {
    if (!PySet_CheckExact(container) && !PyFrozenSet_CheckExact(container)) return false;
    Py_ssize_t pos = 0;
    PyObject *key;
    Py_hash_t hash;
    while (_PySet_NextEntry(container, &pos, &key, &hash)) {
        if (PyUnicode_CheckExact(key)) {
            texts.push_back(py::reinterpret_borrow<py::object>(key));
        } else if (!(key == Py_None || PyLong_CheckExact(key) || PyFloat_CheckExact(key) || PyBool_Check(key) ||
                     PyBytes_CheckExact(key))) {
            return false;
        }
    }
    return texts.size() <= 8;  // a longer list is slower than the set's own lookup
}

bool same_text(PyObject *a, PyObject *b) {
    if (a == b) return true;
    const Py_ssize_t len = PyUnicode_GET_LENGTH(a);
    if (len != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(len) * PyUnicode_KIND(a)) == 0;
}

}  // namespace

bool fill_object_mask_by_text(PyObject *container, const char *data, py::ssize_t n, py::ssize_t stride, bool *out) {
    std::vector<py::object> texts;  // held: a cell's own test may change the set
    if (!plain_text_members(container, texts)) return false;
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject *v;
        std::memcpy(&v, data + i * stride, sizeof v);
        if (v && PyUnicode_CheckExact(v)) {
            bool hit = false;
            for (const py::object &t : texts) hit = hit || same_text(v, t.ptr());
            out[i] = hit;
            continue;
        }
        // Any other cell takes the set's own test, held meanwhile.
        py::object cell = py::reinterpret_borrow<py::object>(v ? v : Py_None);
        out[i] = contains(container, cell.ptr());
    }
    return true;
}

}  // namespace kx::drimosa
