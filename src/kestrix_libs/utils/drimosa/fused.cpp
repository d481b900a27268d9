// One native pass for membership masks of numeric columns.
//
// numpy_isin hands every element of a numeric column to a set test as a fresh
// float or int, and finds nulls with pandas' isnull (NaN for floats, nothing
// for integers). For markers whose equality with such a number is plain
// arithmetic (float, int, bool, None, str and their numpy scalar forms) the
// mask is one comparison loop over the buffer. Anything else, and any module
// function replaced by the caller, takes the generic road.
#include "fused.hpp"
#include "lanes.hpp"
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

#include "kx/simd.hpp"

namespace kx::drimosa {

namespace {

// The module's own functions, kept at import: the fused passes stand in for
// them only while the module still holds them.
Snapshot<Kernel> *g_own = nullptr;

// The indicator over a float16 column, and over any other one that is not
// contiguous (blocks, gathers or whole lines packed).
Road g_half_indicator("indicator float16");
Road g_strided_indicator("indicator strided");
// ...of which every 2nd, 4th or 8th float read by whole cache lines, and
// floats of a stride no shuffle serves read element by element into vectors.
Road g_lines_indicator("indicator strided lines");
Road g_elements_indicator("indicator strided elements");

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

using namespace lanes;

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
        // The null test rides on the first number's lane: one test per
        // element instead of two.
        Lanes<T> L;
        bool null = test.null;
        for (const double &d : test.numbers) {
            T t{};
            if (!as_element<T>(d, &t) || std::find(L.target, L.target + L.m, t) != L.target + L.m) continue;
            if (add_lane(L, null, &d) < 0) return;
            null = false;
        }
        if (null && add_lane(L, true, nullptr) < 0) return;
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
    auto a = np::gate<np::Numeric, np::Order::any, np::Bytes::any>(X, 1);
    return a && a->shape(0) > 0;
}

// A one-dimensional, non-empty, plain float16 ndarray.
bool half_column(py::handle X) {
    // float16 is outside the gate's element types: the test by kind and size.
    auto a = np::gate<np::Any>(X, 1);
    return a && a->shape(0) > 0 && np::kind(*a) == 'f' && a->itemsize() == 2;
}

}  // namespace

void remember_own_functions(py::module_ &m) {
    g_own = new Snapshot<Kernel>({{Kernel::isin, m, "numpy_isin"},
                                  {Kernel::flatten_column, m, "numpy_flatten_column"},
                                  {Kernel::indicator_mask, m, "indicator_mask"}});
}

bool is_own(Kernel which) {
    return g_own && g_own->intact(which);
}

std::optional<FusedMask> fused_isin(py::handle X, py::handle refs) {
    if (!numeric_column(X)) return std::nullopt;
    NumericTest test;
    if (!numeric_test(refs, test)) return std::nullopt;
    if (!is_own(Kernel::flatten_column, Kernel::indicator_mask)) return std::nullopt;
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

namespace {

// The markers of a list or tuple as lanes: a null marker tests nulls only, a
// number equality only, and a str matches no number; each lane's marker held
// for the results. False for a marker the lanes cannot test. The markers are
// read before anything is allocated (an allocation may run a collection).
template <class T>
bool marker_lanes(PyObject *seq, Lanes<T> &L, py::object (&lane_marker)[kMaxLanes]) {
    const py::ssize_t count = PySequence_Fast_GET_SIZE(seq);
    for (py::ssize_t i = 0; i < count; ++i) {
        PyObject *item = PySequence_Fast_GET_ITEM(seq, i);
        const Marker m = classify(item);
        if (m.kind == MarkerKind::Unknown) return false;
        const bool null = m.kind == MarkerKind::Null || m.kind == MarkerKind::NoneValue;
        const int added = add_lane(L, null, m.kind == MarkerKind::Number ? &m.value : nullptr);
        if (added < 0) return false;
        if (added > 0) lane_marker[L.m - 1] = py::reinterpret_borrow<py::object>(item);
    }
    return true;
}

// The roads a column's indicator takes, recorded.
template <class T>
void note_indicator_roads(bool half, const char *data, py::ssize_t n, py::ssize_t st, size_t lanes) {
    if (half)
        g_half_indicator.taken();
    else if (st != static_cast<py::ssize_t>(sizeof(T)))
        g_strided_indicator.taken();
    if (!half && lanes) {
        const Walk walk = walk_of<T>(data, n, st);
        if (walk == Walk::lines) g_lines_indicator.taken();
        if (walk == Walk::elements) g_elements_indicator.taken();
    }
}

// (the union mask, the masks of the markers found, those markers) from the
// lanes found (`any`, a bit a lane) of m lanes; cum is the union of several.
py::tuple indicator_result(unsigned any, size_t m, py::ssize_t n, py::object (&masks)[kMaxLanes],
                           py::object (&lane_marker)[kMaxLanes], py::object &cum) {
    const py::ssize_t k = std::popcount(any);
    if (k == 0) {
        // np.zeros((n,), dtype=bool) and the list of its n numpy False scalars.
        py::object zeros = masks[0];
        if (!m) {
            py::array_t<bool> z = empty_mask(n);
            std::memset(z.mutable_data(), 0, static_cast<size_t>(n));
            zeros = std::move(z);
        }
        return py::make_tuple(zeros, repeated(kept<"numpy", "False_">().ptr(), n), py::list());
    }
    py::list found(k), kept_masks(k);
    for (size_t j = 0, at = 0; j < m; ++j) {
        if (!(any >> j & 1)) continue;
        PyList_SET_ITEM(found.ptr(), at, lane_marker[j].inc_ref().ptr());
        PyList_SET_ITEM(kept_masks.ptr(), at, masks[j].inc_ref().ptr());
        ++at;
    }
    // One found marker: its mask is the union itself. Markers not found
    // added nothing to the union.
    py::object &first = masks[std::countr_zero(any)];
    return py::make_tuple(k == 1 ? first : cum, kept_masks, found);
}

}  // namespace

std::optional<py::tuple> fused_indicator(py::handle X, py::handle markers, bool stop_at_one) {
    PyObject *seq = markers.ptr();
    if (!PyList_CheckExact(seq) && !PyTuple_CheckExact(seq)) return std::nullopt;
    const bool half = half_column(X);
    if (!half && !numeric_column(X)) return std::nullopt;
    if (!is_own(Kernel::isin, Kernel::flatten_column, Kernel::indicator_mask)) return std::nullopt;
    py::array a = np::native(py::reinterpret_borrow<py::array>(X));
    const py::ssize_t n = a.shape(0);
    std::optional<py::tuple> result;
    // float16 elements are tested as the float32 values they widen to.
    auto body = [&]<class T>(std::type_identity<T>) {
        Lanes<T> L;
        py::object lane_marker[kMaxLanes];  // held for the results
        if (!marker_lanes(seq, L, lane_marker)) return;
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
        // A marker's __index__ may have resized X since its length was read.
        if (a.ndim() != 1 || a.shape(0) != n) return;
        const char *data = static_cast<const char *>(a.data());
        const py::ssize_t st = a.strides(0);
        note_indicator_roads<T>(half, data, n, st, L.m);
        auto run = [&] {
            if constexpr (std::is_same_v<T, float>)
                if (half) return run_lanes_half<true>(data, n, st, L, outs, cum_data);
            return run_lanes_any<T, true>(data, n, st, L, outs, cum_data);
        };
        unsigned any = L.m ? released_for(n, run) : 0u;
        if (stop_at_one) any &= ~any + 1;  // the first found lane alone
        result = indicator_result(any, L.m, n, masks, lane_marker, cum);
    };
    if (half)
        body(std::type_identity<float>{});
    else
        np::dispatch(a, body);
    return result;
}

std::optional<py::object> fused_object_isin(py::handle X, py::handle refs) {
    const auto cells = np::gate_view<PyObject *, 1>(X);
    if (!cells || cells->size() == 0 || !PyList_CheckExact(refs.ptr())) return std::nullopt;
    const py::ssize_t n = PyList_GET_SIZE(refs.ptr());
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject *o = PyList_GET_ITEM(refs.ptr(), i);
        const bool plain = PyUnicode_CheckExact(o) || PyBytes_CheckExact(o) || PyLong_CheckExact(o) ||
                           (PyFloat_CheckExact(o) && !std::isnan(PyFloat_AS_DOUBLE(o)));
        if (!plain) return std::nullopt;
    }
    if (!is_own(Kernel::flatten_column, Kernel::indicator_mask)) return std::nullopt;
    py::object set = py::reinterpret_steal<py::object>(PySet_New(refs.ptr()));
    if (!set) throw py::error_already_set();
    return contains_each(set, X);
}

std::optional<bool> fused_can_match(py::handle X, py::handle refs) {
    if (!numeric_column(X)) return std::nullopt;
    NumericTest test;
    if (!numeric_test(refs, test)) return std::nullopt;
    if (!is_own(Kernel::flatten_column, Kernel::indicator_mask)) return std::nullopt;
    const char k = np::kind(py::reinterpret_borrow<py::array>(X));
    if (test.null && k == 'f') return true;
    if (k == 'f') return !test.numbers.empty();
    return k == 'i' ? !integral_numbers<int64_t>(test.numbers).empty()
                    : !integral_numbers<uint64_t>(test.numbers).empty();
}

// ---- Booleans to floats --------------------------------------------------

namespace {

// Four vectors of bools per step, each vector of doubles blended from the
// two values by its bools. Streaming stores measured slower, even for results
// far beyond the caches.
template <class Lv>
void bools_lanes(const unsigned char *p, size_t n, double if_false, double if_true, double *out) {
    using L = typename Lv::template L<double>;
    const typename L::V vf = L::bcast(if_false), vt = L::bcast(if_true);
    // Up to a vector boundary of the output one by one: a store across two
    // cache lines costs two.
    constexpr size_t b = Lv::bytes;
    size_t i = std::min<size_t>(n, (b - reinterpret_cast<uintptr_t>(out) % b) % b / sizeof(double));
    for (size_t k = 0; k < i; ++k) out[k] = p[k] ? if_true : if_false;
    constexpr size_t step = 4 * L::n;
    for (; i + step <= n; i += step)
        for (size_t q = 0; q < step; q += L::n) L::store(out + i + q, L::blend(L::zero_bytes(p + i + q), vt, vf));
    for (; i < n; ++i) out[i] = p[i] ? if_true : if_false;
}

// out[i] = if_true where bool element i is set, else if_false.
void bools_to_doubles(const char *data, py::ssize_t n, py::ssize_t st, double if_false, double if_true, double *out) {
    auto lanes = []<class Lv>(Lv, const unsigned char *p, size_t n, double if_false, double if_true, double *out) {
        bools_lanes<Lv>(p, n, if_false, if_true, out);
        return true;
    };
    if (st == 1 && simd::dispatch(lanes, false, reinterpret_cast<const unsigned char *>(data), static_cast<size_t>(n),
                                  if_false, if_true, out))
        return;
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
    auto gated = np::gate<np::Types<bool>>(X, np::any_ndim);
    if (!gated || gated->ndim() > 32) return std::nullopt;
    py::array a = *gated;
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
        if (!is_own(Kernel::isin, Kernel::flatten_column, Kernel::indicator_mask)) return std::nullopt;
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

bool fill_object_mask_by_text(PyObject *container, const char *data, py::ssize_t n, py::ssize_t stride, bool *out,
                              const np::Unmoved &unmoved) {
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
        unmoved.check();
    }
    return true;
}

}  // namespace kx::drimosa
