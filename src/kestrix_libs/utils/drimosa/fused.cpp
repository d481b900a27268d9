// One native pass for membership masks of numeric columns.
//
// numpy_isin hands every element of a numeric column to a set test as a fresh
// float or int, and finds nulls with pandas' isnull (NaN for floats, nothing
// for integers). For markers whose equality with such a number is plain
// arithmetic (float, int, bool, None, str and their numpy scalar forms) the
// mask is one comparison loop over the buffer. Anything else, and any module
// function replaced by the caller, takes the generic road.
#include "fused.hpp"
#include "membership.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "kx/cpython.hpp"
#include "kx/objects.hpp"
#include "kx/numpy.hpp"

#include "kx/cpu.hpp"

namespace kx::drimosa {

namespace {

// The module's own functions, kept at import: the fused passes stand in for
// them only while the module still holds them.
constexpr const char *kOwnNames[] = {"numpy_isin", "numpy_flatten_column", "indicator_mask"};
AttrSnapshot *g_own = nullptr;

bool own_at(size_t i) {
    return g_own && g_own->intact(i);
}

// A new, uninitialised 1-D bool array of n entries (np.empty(n, dtype=bool)).
py::array_t<bool> empty_mask(py::ssize_t n) {
    auto &api = py::detail::npy_api::get();
    PyObject *descr = api.PyArray_DescrFromType_(py::detail::npy_api::NPY_BOOL_);
    if (!descr) throw py::error_already_set();
    Py_intptr_t dims[1] = {n};
    PyObject *arr = api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, 1, dims, nullptr, nullptr, 0, nullptr);
    if (!arr) throw py::error_already_set();
    return py::reinterpret_steal<py::array_t<bool>>(arr);
}

// np.floating / np.integer / np.bool_ / np.str_ scalar types, read once.
struct ScalarTypes {
    PyObject *float64, *integer, *bool_, *str_;
};

const ScalarTypes &scalar_types() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<ScalarTypes> store;
    return store
        .call_once_and_store_result([] {
            py::object np = import_module("numpy");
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
    bool any_null = false, any_text = false, any_none = false;
    for (py::ssize_t i = 0; i < n; ++i) {
        const Marker m = classify(PyList_GET_ITEM(refs.ptr(), i));
        if (m.kind == MarkerKind::Unknown) return false;
        any_null |= m.kind == MarkerKind::Null || m.kind == MarkerKind::NoneValue;
        any_text |= m.kind == MarkerKind::Text;
        any_none |= m.kind == MarkerKind::NoneValue;
        if (m.kind == MarkerKind::Number) test.numbers.push_back(m.value);
    }
    test.null = any_null;
    const bool numbers_become_text = any_null && any_text && !any_none;
    if (numbers_become_text) test.numbers.clear();
    return true;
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
        const double v = static_cast<double>(np::load<T>(data + i * st));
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
        const I v = static_cast<I>(np::load<T>(data + i * st));
        bool r = false;
        for (size_t j = 0; j < k; ++j) r |= v == vs[j];
        out[i] = r;
    }
}

// ---- Wide kernels --------------------------------------------------------
//
// One test per lane: an element matches lane j when it is NaN and the lane
// takes nulls, or when it equals the lane's target (a target no element can
// equal is dropped before; a lane with nulls only has a NaN target, which
// equals nothing). Masks are built eight elements at a time as eight bits,
// then spread to eight bytes of 0/1 through a table.

constexpr size_t kMaxLanes = 4;

template <class T>
struct Lanes {
    size_t m = 0;
    T target[kMaxLanes] = {};
    unsigned nulls[kMaxLanes] = {};  // 0xff where the lane takes NaN
};

constexpr std::array<uint64_t, 256> make_spread() {
    std::array<uint64_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned j = 0; j < 8; ++j)
            if (b >> j & 1) t[b] |= uint64_t{1} << (8 * j);
    return t;
}
alignas(64) constexpr std::array<uint64_t, 256> kSpread = make_spread();

inline void put8(unsigned char *o, unsigned bits) {
    std::memcpy(o, &kSpread[bits], 8);
}

template <class T>
bool is_nan_value(T v) {
    if constexpr (std::is_floating_point_v<T>)
        return v != v;
    else
        return false;
}

// The lane's target as an element of type T, or false when no element of
// that type equals the number.
template <class T>
bool as_element(double d, T *out) {
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<T>::max())) return false;
        const T t = static_cast<T>(d);
        if (static_cast<double>(t) != d) return false;
        *out = t;
        return true;
    } else {
        if (std::floor(d) != d) return false;
        if constexpr (std::is_signed_v<T>) {
            if (d < static_cast<double>(std::numeric_limits<T>::min()) ||
                d >= -static_cast<double>(std::numeric_limits<T>::min()))
                return false;
        } else {
            if (d < 0 || d >= 2.0 * (static_cast<double>(std::numeric_limits<T>::max() / 2) + 1)) return false;
        }
        *out = static_cast<T>(d);
        return true;
    }
}

// Any stride, any element type: one output per lane (and their union in
// `cum` when there are several), or every lane into outs[0]. Returns the
// lanes that matched somewhere, as bits (bit 0 alone when combined).
template <class T, bool Separate>
unsigned lanes_portable(const char *data, py::ssize_t n, py::ssize_t st, const Lanes<T> &L, unsigned char *const *outs,
                        unsigned char *cum) {
    unsigned any = 0;
    for (py::ssize_t i = 0; i < n; ++i) {
        const T v = np::load<T>(data + i * st);
        const unsigned nan = is_nan_value(v) ? 0xffu : 0u;
        unsigned c = 0;
        for (size_t j = 0; j < L.m; ++j) {
            const unsigned b = ((nan & L.nulls[j]) | (v == L.target[j] ? 1u : 0u)) & 1u;
            if constexpr (Separate) {
                outs[j][i] = static_cast<unsigned char>(b);
                any |= b << j;
            }
            c |= b;
        }
        if constexpr (Separate) {
            if (cum) cum[i] = static_cast<unsigned char>(c);
        } else {
            outs[0][i] = static_cast<unsigned char>(c);
            any |= c;
        }
    }
    return any;
}

// The elements from i on, past the last whole vector, by the portable loop.
template <class T, bool Separate, size_t M>
unsigned lanes_tail(const T *p, py::ssize_t i, py::ssize_t n, const Lanes<T> &L, unsigned char *const *outs,
                    unsigned char *cum) {
    if (i >= n) return 0;
    unsigned char *tail_outs[kMaxLanes] = {};
    for (size_t j = 0; j < (Separate ? M : 1); ++j) tail_outs[j] = outs[j] + i;
    return lanes_portable<T, Separate>(reinterpret_cast<const char *>(p + i), n - i, sizeof(T), L, tail_outs,
                                       cum ? cum + i : nullptr);
}

#if KX_X86
#define KX_AVX2 1

template <class T>
struct Avx;

#define KX_AVX2_FN __attribute__((target("avx2"), always_inline)) static inline

template <>
struct Avx<double> {
    using V = __m256d;
    struct B {
        __m256d a, b;
    };
    KX_AVX2_FN V bcast(double t) { return _mm256_set1_pd(t); }
    KX_AVX2_FN B load(const double *p) { return {_mm256_loadu_pd(p), _mm256_loadu_pd(p + 4)}; }
    KX_AVX2_FN unsigned nan(const B &x) {
        return static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(x.a, x.a, _CMP_UNORD_Q)) |
                                     (_mm256_movemask_pd(_mm256_cmp_pd(x.b, x.b, _CMP_UNORD_Q)) << 4));
    }
    KX_AVX2_FN unsigned eq(const B &x, V t) {
        return static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(x.a, t, _CMP_EQ_OQ)) |
                                     (_mm256_movemask_pd(_mm256_cmp_pd(x.b, t, _CMP_EQ_OQ)) << 4));
    }
};

template <>
struct Avx<float> {
    using V = __m256;
    using B = __m256;
    KX_AVX2_FN V bcast(float t) { return _mm256_set1_ps(t); }
    KX_AVX2_FN B load(const float *p) { return _mm256_loadu_ps(p); }
    KX_AVX2_FN unsigned nan(const B &x) {
        return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(x, x, _CMP_UNORD_Q)));
    }
    KX_AVX2_FN unsigned eq(const B &x, V t) {
        return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(x, t, _CMP_EQ_OQ)));
    }
};

template <class I>
struct Avx64 {
    using V = __m256i;
    struct B {
        __m256i a, b;
    };
    KX_AVX2_FN V bcast(I t) { return _mm256_set1_epi64x(static_cast<long long>(t)); }
    KX_AVX2_FN B load(const I *p) {
        return {_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)),
                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 4))};
    }
    KX_AVX2_FN unsigned nan(const B &) { return 0; }
    KX_AVX2_FN unsigned eq(const B &x, V t) {
        return static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(x.a, t))) |
                                     (_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(x.b, t))) << 4));
    }
};
template <>
struct Avx<int64_t> : Avx64<int64_t> {};
template <>
struct Avx<uint64_t> : Avx64<uint64_t> {};

template <class I>
struct Avx32 {
    using V = __m256i;
    using B = __m256i;
    KX_AVX2_FN V bcast(I t) { return _mm256_set1_epi32(static_cast<int>(t)); }
    KX_AVX2_FN B load(const I *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
    KX_AVX2_FN unsigned nan(const B &) { return 0; }
    KX_AVX2_FN unsigned eq(const B &x, V t) {
        return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(x, t))));
    }
};
template <>
struct Avx<int32_t> : Avx32<int32_t> {};
template <>
struct Avx<uint32_t> : Avx32<uint32_t> {};

template <class T, bool Separate, size_t M>
__attribute__((target("avx2"))) unsigned lanes_avx2(const T *p, py::ssize_t n, const Lanes<T> &L,
                                                    unsigned char *const *outs, unsigned char *cum) {
    using A = Avx<T>;
    typename A::V tv[M];
    unsigned nulls[M];
    unsigned any_null = 0;
    for (size_t j = 0; j < M; ++j) {
        tv[j] = A::bcast(L.target[j]);
        nulls[j] = L.nulls[j];
        any_null |= nulls[j];
    }
    unsigned any = 0;
    py::ssize_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const auto x = A::load(p + i);
        const unsigned nan = any_null ? A::nan(x) : 0u;
        unsigned c = 0;
        for (size_t j = 0; j < M; ++j) {
            const unsigned b = (nan & nulls[j]) | A::eq(x, tv[j]);
            if constexpr (Separate) {
                put8(outs[j] + i, b);
                any |= (b ? 1u : 0u) << j;
            }
            c |= b;
        }
        if constexpr (Separate) {
            if (cum) put8(cum + i, c);
        } else {
            put8(outs[0] + i, c);
            any |= c ? 1u : 0u;
        }
    }
    return any | lanes_tail<T, Separate, M>(p, i, n, L, outs, cum);
}

bool has_avx2() {
    return cpu::avx2();
}

template <class T>
constexpr bool kWide = std::is_same_v<T, double> || std::is_same_v<T, float> || std::is_same_v<T, int64_t> ||
                       std::is_same_v<T, uint64_t> || std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t>;

// ---- 512-bit kernels -----------------------------------------------------
//
// Sixty-four elements per step: every lane's test comes out as one 64-bit
// mask, written as 64 bytes of 0/1 in one masked move. numpy's own compare
// loops run at this width on such CPUs.

#define KX_AVX512_TARGET "avx512f,avx512bw,avx512vl,avx512dq"
#define KX_AVX512_FN __attribute__((target(KX_AVX512_TARGET), always_inline)) static inline

template <class T>
struct Zmm;

// Q per-vector masks of W elements each joined into one 64-bit mask without
// leaving the mask registers.
KX_AVX512_FN __mmask64 join(const __mmask8 (&m)[8]) {
    const __mmask16 a = _mm512_kunpackb(m[1], m[0]), b = _mm512_kunpackb(m[3], m[2]);
    const __mmask16 c = _mm512_kunpackb(m[5], m[4]), d = _mm512_kunpackb(m[7], m[6]);
    return _mm512_kunpackd(_mm512_kunpackw(d, c), _mm512_kunpackw(b, a));
}
KX_AVX512_FN __mmask64 join(const __mmask16 (&m)[4]) {
    return _mm512_kunpackd(_mm512_kunpackw(m[3], m[2]), _mm512_kunpackw(m[1], m[0]));
}
KX_AVX512_FN __mmask64 join(const __mmask32 (&m)[2]) {
    return _mm512_kunpackd(m[1], m[0]);
}
KX_AVX512_FN __mmask64 join(const __mmask64 (&m)[1]) {
    return m[0];
}

template <>
struct Zmm<double> {
    using V = __m512d;
    using K = __mmask8;
    static constexpr size_t W = 8;
    KX_AVX512_FN V bcast(double t) { return _mm512_set1_pd(t); }
    KX_AVX512_FN V load(const double *p) { return _mm512_loadu_pd(p); }
    KX_AVX512_FN K nan(V x) { return _mm512_cmp_pd_mask(x, x, _CMP_UNORD_Q); }
    KX_AVX512_FN K eq(V x, V t) { return _mm512_cmp_pd_mask(x, t, _CMP_EQ_OQ); }
};

template <>
struct Zmm<float> {
    using V = __m512;
    using K = __mmask16;
    static constexpr size_t W = 16;
    KX_AVX512_FN V bcast(float t) { return _mm512_set1_ps(t); }
    KX_AVX512_FN V load(const float *p) { return _mm512_loadu_ps(p); }
    KX_AVX512_FN K nan(V x) { return _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q); }
    KX_AVX512_FN K eq(V x, V t) { return _mm512_cmp_ps_mask(x, t, _CMP_EQ_OQ); }
};

template <class I>
struct ZmmInt {
    using V = __m512i;
    static constexpr size_t W = 64 / sizeof(I);
    using K = std::conditional_t<W == 8, __mmask8,
                                 std::conditional_t<W == 16, __mmask16, std::conditional_t<W == 32, __mmask32, __mmask64>>>;
    KX_AVX512_FN V bcast(I t) {
        if constexpr (sizeof(I) == 8)
            return _mm512_set1_epi64(static_cast<long long>(t));
        else if constexpr (sizeof(I) == 4)
            return _mm512_set1_epi32(static_cast<int>(t));
        else if constexpr (sizeof(I) == 2)
            return _mm512_set1_epi16(static_cast<short>(t));
        else
            return _mm512_set1_epi8(static_cast<char>(t));
    }
    KX_AVX512_FN V load(const I *p) { return _mm512_loadu_si512(p); }
    KX_AVX512_FN K nan(V) { return 0; }
    KX_AVX512_FN K eq(V x, V t) {
        if constexpr (sizeof(I) == 8)
            return _mm512_cmpeq_epi64_mask(x, t);
        else if constexpr (sizeof(I) == 4)
            return _mm512_cmpeq_epi32_mask(x, t);
        else if constexpr (sizeof(I) == 2)
            return _mm512_cmpeq_epi16_mask(x, t);
        else
            return _mm512_cmpeq_epi8_mask(x, t);
    }
};
template <>
struct Zmm<int64_t> : ZmmInt<int64_t> {};
template <>
struct Zmm<uint64_t> : ZmmInt<uint64_t> {};
template <>
struct Zmm<int32_t> : ZmmInt<int32_t> {};
template <>
struct Zmm<uint32_t> : ZmmInt<uint32_t> {};
template <>
struct Zmm<int16_t> : ZmmInt<int16_t> {};
template <>
struct Zmm<uint16_t> : ZmmInt<uint16_t> {};
template <>
struct Zmm<int8_t> : ZmmInt<int8_t> {};
template <>
struct Zmm<uint8_t> : ZmmInt<uint8_t> {};

// numpy bools are bytes and any nonzero byte is true: bytes clamp to 0/1 first.
template <>
struct Zmm<bool> {
    using V = __m512i;
    using K = __mmask64;
    static constexpr size_t W = 64;
    KX_AVX512_FN V bcast(bool t) { return _mm512_set1_epi8(t ? 1 : 0); }
    KX_AVX512_FN V load(const bool *p) { return _mm512_min_epu8(_mm512_loadu_si512(p), _mm512_set1_epi8(1)); }
    KX_AVX512_FN K nan(V) { return 0; }
    KX_AVX512_FN K eq(V x, V t) { return _mm512_cmpeq_epi8_mask(x, t); }
};

KX_AVX512_FN void put64(unsigned char *o, __mmask64 bits) {
    _mm512_storeu_si512(o, _mm512_maskz_mov_epi8(bits, _mm512_set1_epi8(1)));
}

// NaN tests and equality tests of one step of 64 elements, each as one mask.
template <class T>
KX_AVX512_FN __mmask64 nan64(const typename Zmm<T>::V (&x)[64 / Zmm<T>::W]) {
    using A = Zmm<T>;
    typename A::K m[64 / A::W];
    for (size_t q = 0; q < 64 / A::W; ++q) m[q] = A::nan(x[q]);
    return join(m);
}
template <class T>
KX_AVX512_FN __mmask64 eq64(const typename Zmm<T>::V (&x)[64 / Zmm<T>::W], typename Zmm<T>::V t) {
    using A = Zmm<T>;
    typename A::K m[64 / A::W];
    for (size_t q = 0; q < 64 / A::W; ++q) m[q] = A::eq(x[q], t);
    return join(m);
}

template <class T, bool Separate, size_t M>
__attribute__((target(KX_AVX512_TARGET))) unsigned lanes_avx512(const T *p, py::ssize_t n, const Lanes<T> &L,
                                                                 unsigned char *const *outs, unsigned char *cum) {
    using A = Zmm<T>;
    constexpr size_t W = A::W, Q = 64 / W;  // elements per vector, vectors per step
    typename A::V tv[M];
    bool nulls[M], tests_eq[M];
    __mmask64 seen[M] = {};
    bool any_null = false;
    for (size_t j = 0; j < M; ++j) {
        tv[j] = A::bcast(L.target[j]);
        nulls[j] = L.nulls[j] != 0;
        tests_eq[j] = !is_nan_value(L.target[j]);  // a NaN target (nulls only) equals nothing
        any_null |= nulls[j];
    }
    __mmask64 seen_c = 0;
    // Up to the first 64-byte boundary element by element: a load that
    // straddles two cache lines costs two.
    py::ssize_t i = std::min<py::ssize_t>(n, ((64 - reinterpret_cast<uintptr_t>(p) % 64) % 64) / sizeof(T));
    unsigned any = i ? lanes_portable<T, Separate>(reinterpret_cast<const char *>(p), i, sizeof(T), L, outs, cum) : 0u;
    for (; i + 64 <= n; i += 64) {
        typename A::V x[Q];
        for (size_t q = 0; q < Q; ++q) x[q] = A::load(p + i + q * W);
        const __mmask64 nan = any_null ? nan64<T>(x) : 0;
        __mmask64 c = 0;
        for (size_t j = 0; j < M; ++j) {
            __mmask64 b = nulls[j] ? nan : 0;
            if (tests_eq[j]) b |= eq64<T>(x, tv[j]);
            if constexpr (Separate) {
                put64(outs[j] + i, b);
                seen[j] |= b;
            }
            c |= b;
        }
        if constexpr (Separate) {
            if (cum) put64(cum + i, c);
        } else {
            put64(outs[0] + i, c);
            seen_c |= c;
        }
    }
    if constexpr (Separate) {
        for (size_t j = 0; j < M; ++j) any |= (seen[j] ? 1u : 0u) << j;
    } else {
        any |= seen_c ? 1u : 0u;
    }
    return any | lanes_tail<T, Separate, M>(p, i, n, L, outs, cum);
}

bool has_avx512() {
    return cpu::avx512();
}
#endif

// The lanes over a buffer: the wide kernel for a contiguous buffer of a type
// it reads on a CPU that has it, the portable loop otherwise.
template <class T, bool Separate>
unsigned run_lanes(const char *data, py::ssize_t n, py::ssize_t st, const Lanes<T> &L, unsigned char *const *outs,
                   unsigned char *cum) {
#ifdef KX_AVX2
    const bool contiguous =
        st == static_cast<py::ssize_t>(sizeof(T)) && reinterpret_cast<uintptr_t>(data) % alignof(T) == 0;
    if (contiguous && n >= 64 && has_avx512()) {
        const T *p = reinterpret_cast<const T *>(data);
        switch (L.m) {
            case 1:
                return lanes_avx512<T, Separate, 1>(p, n, L, outs, cum);
            case 2:
                return lanes_avx512<T, Separate, 2>(p, n, L, outs, cum);
            case 3:
                return lanes_avx512<T, Separate, 3>(p, n, L, outs, cum);
            case 4:
                return lanes_avx512<T, Separate, 4>(p, n, L, outs, cum);
            default:
                break;
        }
    }
    if constexpr (kWide<T>) {
        if (contiguous && has_avx2()) {
            const T *p = reinterpret_cast<const T *>(data);
            switch (L.m) {
                case 1:
                    return lanes_avx2<T, Separate, 1>(p, n, L, outs, cum);
                case 2:
                    return lanes_avx2<T, Separate, 2>(p, n, L, outs, cum);
                case 3:
                    return lanes_avx2<T, Separate, 3>(p, n, L, outs, cum);
                case 4:
                    return lanes_avx2<T, Separate, 4>(p, n, L, outs, cum);
                default:
                    break;
            }
        }
    }
#endif
    return lanes_portable<T, Separate>(data, n, st, L, outs, cum);
}

// f() with the GIL released when the column is long enough to repay it.
template <class F>
auto released_for(py::ssize_t n, F f) {
    if (n < (py::ssize_t{1} << 16)) return f();
    py::gil_scoped_release release;
    return f();
}

// Adds a lane testing NaN (when `null`, and T has NaN) and/or equality with
// `number` (when given, and T holds it): 1 when added, 0 when the lane can
// match nothing, -1 when the lanes are full.
template <class T>
int add_lane(Lanes<T> &L, bool null, const double *number) {
    T t{};
    const bool nan_ok = null && std::is_floating_point_v<T>;
    const bool eq_ok = number && as_element<T>(*number, &t);
    if (!nan_ok && !eq_ok) return 0;
    if (L.m == kMaxLanes) return -1;
    if (!eq_ok) {
        if constexpr (std::is_floating_point_v<T>) t = std::numeric_limits<T>::quiet_NaN();
    }
    L.target[L.m] = t;
    L.nulls[L.m] = nan_ok ? 0xffu : 0u;
    ++L.m;
    return 1;
}

// Fill out[0..n); false for an element type left to the generic road.
bool fill(const py::array &a, const NumericTest &test, bool *out, bool *any) {
    const char *data = static_cast<const char *>(a.data());
    const py::ssize_t n = a.shape(0), st = a.strides(0);
    bool done = false;
    np::dispatch(a, [&]<class T>(std::type_identity<T>) {
        Lanes<T> L;
        if (test.null && add_lane(L, true, nullptr) < 0) return;
        for (const double &d : test.numbers) {
            T t{};
            if (!as_element<T>(d, &t) || std::find(L.target, L.target + L.m, t) != L.target + L.m) continue;
            if (add_lane(L, false, &d) < 0) return;
        }
        unsigned char *outs[1] = {reinterpret_cast<unsigned char *>(out)};
        if (L.m == 0) {
            std::memset(out, 0, static_cast<size_t>(n));
            *any = false;
        } else {
            *any = released_for(n, [&] { return run_lanes<T, false>(data, n, st, L, outs, nullptr); }) != 0;
        }
        done = true;
    });
    if (done) return true;
    const bool filled = np::dispatch<np::NonBool>(a, [&]<class T>(std::type_identity<T>) {
        if constexpr (std::is_floating_point_v<T>) {
            float_loop<T>(data, n, st, test.null, test.numbers, out);
        } else {
            using Wide = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
            int_loop<T>(data, n, st, integral_numbers<Wide>(test.numbers), out);
        }
    });
    *any = filled && std::memchr(out, 1, static_cast<size_t>(n)) != nullptr;
    return filled;
}

// [obj] * n: the items written in one sweep and the reference count raised
// once, not n times in a chain of dependent increments.
py::list repeated(PyObject *obj, py::ssize_t n) {
    return py::reinterpret_steal<py::list>(steal(cpython::repeated_list(obj, n)).release());
}

// A one-dimensional, non-empty, plain ndarray of a kind the loops read.
bool numeric_column(py::handle X) {
    if (!np::is_exact_ndarray(X)) return false;
    auto a = py::reinterpret_borrow<py::array>(X);
    if (a.ndim() != 1 || a.shape(0) == 0) return false;
    const char k = np::kind(a);
    if (k == 'f') return a.itemsize() == 8 || a.itemsize() == 4;
    return k == 'b' || ((k == 'i' || k == 'u') && a.itemsize() <= 8);
}

}  // namespace

void remember_own_functions(py::module_ &m) {
    auto *own = new AttrSnapshot;
    for (const char *name : kOwnNames) own->keep(m, name);
    g_own = own;
}

bool is_own(const char *name) {
    for (size_t i = 0; i < 3; ++i)
        if (std::strcmp(name, kOwnNames[i]) == 0) return own_at(i);
    return false;
}

std::optional<FusedMask> fused_isin(py::handle X, py::handle refs) {
    if (!numeric_column(X)) return std::nullopt;
    NumericTest test;
    if (!numeric_test(refs, test)) return std::nullopt;
    if (!own_at(1) || !own_at(2)) return std::nullopt;
    py::array a = np::native(py::reinterpret_borrow<py::array>(X));
    const py::ssize_t n = a.shape(0);
    py::array_t<bool> out = empty_mask(n);
    FusedMask r;
    bool *data = out.mutable_data();
    bool any = true;
    if (!fill(a, test, data, &any)) return std::nullopt;
    r.any = any;
    r.mask = std::move(out);
    return r;
}

std::optional<py::tuple> fused_indicator(py::handle X, py::handle markers, bool stop_at_one) {
    PyObject *seq = markers.ptr();
    if (!PyList_CheckExact(seq) && !PyTuple_CheckExact(seq)) return std::nullopt;
    if (!numeric_column(X)) return std::nullopt;
    if (!own_at(0) || !own_at(1) || !own_at(2)) return std::nullopt;
    py::array a = np::native(py::reinterpret_borrow<py::array>(X));
    const py::ssize_t n = a.shape(0);
    std::optional<py::tuple> result;
    np::dispatch(a, [&]<class T>(std::type_identity<T>) {
        // A one-entry list [marker]: a null marker tests nulls only, a number
        // equality only, and a str matches no number. The markers are read
        // before anything is allocated (an allocation may run a collection).
        Lanes<T> L;
        py::object lane_marker[kMaxLanes];  // held for the results
        const py::ssize_t count = PySequence_Fast_GET_SIZE(seq);
        for (py::ssize_t i = 0; i < count; ++i) {
            PyObject *item = PySequence_Fast_GET_ITEM(seq, i);
            const Marker m = classify(item);
            if (m.kind == MarkerKind::Unknown) return;
            const bool null = m.kind == MarkerKind::Null || m.kind == MarkerKind::NoneValue;
            const int added = add_lane(L, null, m.kind == MarkerKind::Number ? &m.value : nullptr);
            if (added < 0) return;
            if (added > 0) lane_marker[L.m - 1] = py::reinterpret_borrow<py::object>(item);
        }
        py::object masks[kMaxLanes];  // null handles: a default array_t would allocate
        unsigned char *outs[kMaxLanes];
        for (size_t j = 0; j < L.m; ++j) {
            py::array_t<bool> mask = empty_mask(n);
            outs[j] = reinterpret_cast<unsigned char *>(mask.mutable_data());
            masks[j] = std::move(mask);
        }
        py::object cum;
        unsigned char *cum_data = nullptr;
        if (L.m > 1 && !stop_at_one) {
            py::array_t<bool> c = empty_mask(n);
            cum_data = reinterpret_cast<unsigned char *>(c.mutable_data());
            cum = std::move(c);
        }
        const char *data = static_cast<const char *>(a.data());
        const py::ssize_t st = a.strides(0);
        unsigned any = L.m ? released_for(n, [&] { return run_lanes<T, true>(data, n, st, L, outs, cum_data); }) : 0u;
        if (stop_at_one) any &= ~any + 1;  // the first found lane alone
        const py::ssize_t k = std::popcount(any);
        if (k == 0) {
            // np.zeros((n,), dtype=bool) and the list of its n numpy False scalars.
            py::object zeros = masks[0];
            if (!L.m) {
                py::array_t<bool> z = empty_mask(n);
                std::memset(z.mutable_data(), 0, static_cast<size_t>(n));
                zeros = std::move(z);
            }
            result = py::make_tuple(zeros, repeated(kept<"numpy", "False_">().ptr(), n), py::list());
            return;
        }
        py::list found(k), kept_masks(k);
        for (size_t j = 0, at = 0; j < L.m; ++j) {
            if (!(any >> j & 1)) continue;
            PyList_SET_ITEM(found.ptr(), at, lane_marker[j].inc_ref().ptr());
            PyList_SET_ITEM(kept_masks.ptr(), at, masks[j].inc_ref().ptr());
            ++at;
        }
        // One found marker: its mask is the union itself. Markers not found
        // added nothing to the union.
        py::object &first = masks[std::countr_zero(any)];
        result = py::make_tuple(k == 1 ? first : cum, kept_masks, found);
    });
    return result;
}

std::optional<py::object> fused_object_isin(py::handle X, py::handle refs) {
    if (!np::is_exact_ndarray(X) || !PyList_CheckExact(refs.ptr())) return std::nullopt;
    auto a = py::reinterpret_borrow<py::array>(X);
    if (a.ndim() != 1 || a.shape(0) == 0 || np::kind(a) != 'O') return std::nullopt;
    const py::ssize_t n = PyList_GET_SIZE(refs.ptr());
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject *o = PyList_GET_ITEM(refs.ptr(), i);
        const bool plain = PyUnicode_CheckExact(o) || PyBytes_CheckExact(o) || PyLong_CheckExact(o) ||
                           (PyFloat_CheckExact(o) && !std::isnan(PyFloat_AS_DOUBLE(o)));
        if (!plain) return std::nullopt;
    }
    if (!own_at(1) || !own_at(2)) return std::nullopt;
    py::object set = py::reinterpret_steal<py::object>(PySet_New(refs.ptr()));
    if (!set) throw py::error_already_set();
    return contains_each(set, X);
}

std::optional<bool> fused_can_match(py::handle X, py::handle refs) {
    if (!numeric_column(X)) return std::nullopt;
    NumericTest test;
    if (!numeric_test(refs, test)) return std::nullopt;
    if (!own_at(1) || !own_at(2)) return std::nullopt;
    const char k = np::kind(py::reinterpret_borrow<py::array>(X));
    if (test.null && k == 'f') return true;
    if (k == 'f') return !test.numbers.empty();
    return k == 'i' ? !integral_numbers<int64_t>(test.numbers).empty()
                    : !integral_numbers<uint64_t>(test.numbers).empty();
}

// ---- Booleans to floats --------------------------------------------------

namespace {

#ifdef KX_AVX2
// Sixty-four bools per step, each group of eight written as one vector of
// the two values. Streaming stores measured slower, even for results far
// beyond the caches.
__attribute__((target(KX_AVX512_TARGET))) void bools_avx512(const unsigned char *p, size_t n, double if_false,
                                                            double if_true, double *out) {
    const __m512d vf = _mm512_set1_pd(if_false), vt = _mm512_set1_pd(if_true);
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i x = _mm512_loadu_si512(p + i);
        const uint64_t k = _mm512_test_epi8_mask(x, x);
        for (size_t q = 0; q < 8; ++q)
            _mm512_storeu_pd(out + i + 8 * q, _mm512_mask_blend_pd(static_cast<__mmask8>(k >> (8 * q)), vf, vt));
    }
    for (; i < n; ++i) out[i] = p[i] ? if_true : if_false;
}
#endif

// out[i] = if_true where bool element i is set, else if_false.
void bools_to_doubles(const char *data, py::ssize_t n, py::ssize_t st, double if_false, double if_true, double *out) {
#ifdef KX_AVX2
    if (st == 1 && has_avx512()) {
        bools_avx512(reinterpret_cast<const unsigned char *>(data), static_cast<size_t>(n), if_false, if_true, out);
        return;
    }
#endif
    for (py::ssize_t i = 0; i < n; ++i) out[i] = np::load<bool>(data + i * st) ? if_true : if_false;
}

// A new float64 array of a's shape in a's memory order (C, or Fortran when
// only that holds), as astype's default order gives it.
py::array new_doubles_like(const py::array &a, bool fortran) {
    auto &api = py::detail::npy_api::get();
    PyObject *descr = api.PyArray_DescrFromType_(py::detail::npy_api::NPY_DOUBLE_);
    if (!descr) throw py::error_already_set();
    Py_intptr_t dims[32];  // numpy's own limit on dimensions
    std::copy(a.shape(), a.shape() + a.ndim(), dims);
    PyObject *arr =
        api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, static_cast<int>(a.ndim()), dims, nullptr, nullptr,
                                  fortran ? py::detail::npy_api::NPY_ARRAY_F_CONTIGUOUS_ : 0, nullptr);
    if (!arr) throw py::error_already_set();
    return py::reinterpret_steal<py::array>(arr);
}

}  // namespace

std::optional<py::object> fused_thornel(py::handle X, py::handle refs) {
    if (!np::is_exact_ndarray(X)) return std::nullopt;
    auto a = py::reinterpret_borrow<py::array>(X);
    if (np::elem(a) != np::Elem::b1 || a.ndim() > 32) return std::nullopt;
    const int flags = py::detail::array_proxy(a.ptr())->flags;
    const bool c_order = flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_;
    const bool f_order = !c_order && (flags & py::detail::npy_api::NPY_ARRAY_F_CONTIGUOUS_);
    if (!c_order && !f_order && a.ndim() != 1) return std::nullopt;
    double if_false = 0.0, if_true = 1.0;
    if (!refs.is_none()) {
        // numpy_isin's mask of a bool column: a marker equal to 0 flags every
        // false entry, one equal to 1 every true entry, nulls flag nothing.
        if (!numeric_column(X)) return std::nullopt;
        NumericTest test;
        if (!numeric_test(refs, test)) return std::nullopt;
        if (!own_at(0) || !own_at(1) || !own_at(2)) return std::nullopt;
        constexpr double nan = std::numeric_limits<double>::quiet_NaN();
        for (double d : test.numbers) {
            bool t;
            if (as_element<bool>(d, &t)) (t ? if_true : if_false) = nan;
        }
    }
    py::array out = new_doubles_like(a, f_order);
    const py::ssize_t n = a.size();
    const py::ssize_t st = a.ndim() == 1 ? a.strides(0) : 1;
    double *o = static_cast<double *>(out.mutable_data());
    const char *data = static_cast<const char *>(a.data());
    released_for(n, [&] { bools_to_doubles(data, n, st, if_false, if_true, o); });
    return out;
}

}  // namespace kx::drimosa

namespace kx::drimosa {

namespace {

// The str members of a set whose members are all plain str, int, float,
// bool, bytes or None: an exact str cell is in such a set exactly when its
// text equals one of the str members. False for any other container.
bool plain_text_members(PyObject *container, std::vector<py::object> &texts) {
    if (!PySet_CheckExact(container) && !PyFrozenSet_CheckExact(container)) return false;
    py::object members = steal(PyObject_GetIter(container));
    while (PyObject *next = PyIter_Next(members.ptr())) {
        py::object held = py::reinterpret_steal<py::object>(next);
        PyObject *key = next;
        if (PyUnicode_CheckExact(key)) {
            texts.push_back(py::reinterpret_borrow<py::object>(key));
        } else if (!(key == Py_None || PyLong_CheckExact(key) || PyFloat_CheckExact(key) || PyBool_Check(key) ||
                     PyBytes_CheckExact(key))) {
            return false;
        }
    }
    if (PyErr_Occurred()) throw py::error_already_set();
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
