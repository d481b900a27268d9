// The markers of a numeric column for type inference, and the pass that
// finds them with the words of the kept rows. Included by whatis_numeric.hpp.
#pragma once

#include <cmath>
#include <optional>
#include <type_traits>

#include "kx/simd.hpp"

#include "whatis_steps.hpp"

namespace kx::drimosa::whatis {

namespace {

// What `x in {marker}` answers for the values of a numeric column.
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

// The one value of W a marker can equal (Python's == of a float and an int
// made exact), or nothing when no value of W equals it.
template <class W>
std::optional<W> target_of(const NumMarker &m) {
    if constexpr (std::is_floating_point_v<W>) {
        if (m.kind == NumMarker::real) return m.dv;
        if (m.kind == NumMarker::integer) {
            const double d = static_cast<double>(m.iv);
            if (d >= -kTwo63 && d < kTwo63 && static_cast<long long>(d) == m.iv) return d;
        }
    } else if constexpr (std::is_same_v<W, uint64_t>) {
        if (m.kind == NumMarker::integer && m.iv >= 0) return static_cast<uint64_t>(m.iv);
        if (m.kind == NumMarker::real && integral(m.dv) && m.dv >= 0 && m.dv < kTwo64)
            return static_cast<uint64_t>(m.dv);
    } else {
        if (m.kind == NumMarker::integer) return static_cast<int64_t>(m.iv);
        if (m.kind == NumMarker::real && integral(m.dv) && m.dv >= -kTwo63 && m.dv < kTwo63)
            return static_cast<int64_t>(m.dv);
    }
    return std::nullopt;
}

// What one pass over the rows finds when only the words are needed.
constexpr size_t kMaxTargets = 8;
struct Sweep {
    Py_ssize_t masked = 0;
    uint32_t present = 0;  // bit t: a row equals target t
    bool nan = false, kept = false, seen_int = false, seen_frac = false;
};

// The rows a marker masks: equal to a target, or NaN with a null marker.
// Without markers NaN rows are neither masked nor typed.
template <class W, class Read>
void sweep_rows(Read &&read, Py_ssize_t begin, Py_ssize_t end, const W *targets, size_t nt, bool has_null,
                bool have_markers, Sweep &o) {
    for (Py_ssize_t i = begin; i < end; ++i) {
        const W x = read(i);
        uint32_t hits = 0;
        for (size_t t = 0; t < nt; ++t) hits |= static_cast<uint32_t>(x == targets[t]) << t;
        o.present |= hits;
        bool nan = false;
        if constexpr (std::is_floating_point_v<W>) nan = std::isnan(x);
        o.nan |= nan;
        const bool masked = hits != 0 || (nan && has_null);
        o.masked += masked;
        if (masked || (nan && !have_markers)) continue;
        o.kept = true;
        if constexpr (std::is_floating_point_v<W>) (integral(x) ? o.seen_int : o.seen_frac) = true;
    }
}

// sweep_rows over a contiguous, aligned float64 buffer, a vector of rows a
// step; returns the rows done (the caller sweeps the rest).
template <class Lv>
Py_ssize_t sweep_f64_lanes(const double *p, Py_ssize_t n, const double *targets, size_t nt, bool has_null,
                           bool have_markers, Sweep *out) {
    using L = typename Lv::template L<double>;
    using V = typename L::V;
    using M = typename L::M;
    constexpr Py_ssize_t w = static_cast<Py_ssize_t>(L::n);
    V tv[kMaxTargets];
    M pres[kMaxTargets];
    for (size_t t = 0; t < nt; ++t) tv[t] = L::bcast(targets[t]), pres[t] = L::none();
    const M ones = L::eq(L::zero(), L::zero());
    const M null_on = has_null ? ones : L::none();
    const M nan_drops = have_markers ? L::none() : ones;
    M any_nan = L::none(), any_int = any_nan, any_frac = any_nan;
    typename L::Count masked = L::no_count();
    Py_ssize_t i = 0;
    for (; i + w <= n; i += w) {
        const V x = L::load(p + i);
        const M nan = L::unordered(x, x);
        M hit = L::both(nan, null_on);
        for (size_t t = 0; t < nt; ++t) {
            const M h = L::eq(x, tv[t]);
            pres[t] = L::either(pres[t], h);
            hit = L::either(hit, h);
        }
        masked = L::tally(masked, hit);
        any_nan = L::either(any_nan, nan);
        const M dropped = L::either(hit, L::both(nan, nan_drops));
        // A whole number: its own truncation, and neither infinite nor NaN.
        const M whole = L::but_not(L::eq(x, L::trunc(x)), L::special(x));
        any_int = L::either(any_int, L::but_not(whole, dropped));
        any_frac = L::either(any_frac, L::but_not(ones, L::either(dropped, whole)));
    }
    Sweep &o = *out;
    o.masked += static_cast<Py_ssize_t>(L::total(masked));
    for (size_t t = 0; t < nt; ++t)
        if (L::any(pres[t])) o.present |= uint32_t{1} << t;
    o.nan |= L::any(any_nan);
    o.seen_int |= L::any(any_int);
    o.seen_frac |= L::any(any_frac);
    o.kept |= o.seen_int || o.seen_frac;
    return i;
}

}  // namespace

}  // namespace kx::drimosa::whatis
