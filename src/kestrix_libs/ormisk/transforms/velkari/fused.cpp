// Fused element-wise kernels of ZAV and QIR: for numpy ufuncs whose results
// are correctly rounded (so bit for bit numpy's, in float64 and float32
// alike), the new columns are
// computed, cleaned of NaN and infinities and written into the assembled
// output in one pass, instead of one array per column joined at the end.
#include <algorithm>
#include <array>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <vector>

#include "appliers.hpp"
#include "kx/cpu.hpp"
#include "kx/numpy.hpp"
#include "lanes.hpp"

namespace kx::velkari {

namespace {

// The bits of a float of type T: exponent mask and quiet-NaN bit.
template <class T>
struct Bits;
template <>
struct Bits<double> {
    using U = uint64_t;
    static constexpr U exp = 0x7ff0000000000000ULL, frac = 0x000fffffffffffffULL, quiet = 0x0008000000000000ULL;
};
template <>
struct Bits<float> {
    using U = uint32_t;
    static constexpr U exp = 0x7f800000U, frac = 0x007fffffU, quiet = 0x00400000U;
};

template <class T>
inline bool non_finite(T v) {
    typename Bits<T>::U u;
    std::memcpy(&u, &v, sizeof u);
    return (u & Bits<T>::exp) == Bits<T>::exp;
}

template <class T>
inline bool signalling(T v) {
    typename Bits<T>::U u;
    std::memcpy(&u, &v, sizeof u);
    return (u & Bits<T>::exp) == Bits<T>::exp && (u & Bits<T>::frac) && !(u & Bits<T>::quiet);
}

// numpy's fmin/fmax: the second operand on ties (signed zeros included) and
// whenever it is NaN... unless the first is the NaN.
// Written without branches: on unordered data a branch is mispredicted half
// the time.
template <class T>
inline T op_fmin(T a, T b) {
    const T m = a < b ? a : b;  // one minsd: b on ties and NaN
    return b != b ? a : m;
}
template <class T>
inline T op_fmax(T a, T b) {
    const T m = a > b ? a : b;
    return b != b ? a : m;
}

}  // namespace

// numpy's rint: the nearest whole value in the current rounding mode, ties
// to even by default. Adding and taking away 2^52 (2^23 for float) rounds
// to a whole value in that mode, branch-free (nearbyint is a library call
// per element); the sign is the input's, as rint keeps it (-0.3 gives -0.0).
template <class T>
inline T op_rint(T a) {
    constexpr T big = sizeof(T) == 8 ? T(4503599627370496.0) : T(8388608.0f);
    const T s = std::copysign(big, a);
    const T r = std::copysign((a + s) - s, a);
    return std::fabs(a) < big ? r : a;  // NaN, infinities and larger values are whole already
}

// The ops with a vector loop (lanes.hpp), named so the loops can find them.
struct SqrtOp {
    template <class T>
    T operator()(T a, T) const { return std::sqrt(a); }
};
struct RintOp {
    template <class T>
    T operator()(T a, T) const { return op_rint(a); }
};
struct AbsOp {
    template <class T>
    T operator()(T a, T) const { return std::fabs(a); }
};
struct SquareOp {
    template <class T>
    T operator()(T a, T) const { return a * a; }
};
struct CubeOp {
    template <class T>
    T operator()(T a, T) const { return a * a * a; }
};
struct DivideOp {
    template <class T>
    T operator()(T a, T b) const { return a / b; }
};
// The lane op of Fn; `given` (no lane op) for the ops without a vector loop.
template <class Fn>
constexpr LaneOp lane_op() {
    if constexpr (std::is_same_v<Fn, SqrtOp>) return LaneOp::sqrt;
    else if constexpr (std::is_same_v<Fn, RintOp>) return LaneOp::round;
    else if constexpr (std::is_same_v<Fn, AbsOp>) return LaneOp::absolute;
    else if constexpr (std::is_same_v<Fn, SquareOp>) return LaneOp::square;
    else if constexpr (std::is_same_v<Fn, CubeOp>) return LaneOp::cube;
    else return LaneOp::given;
}
template <class Fn>
constexpr bool has_lanes = lane_op<Fn>() != LaneOp::given;

// Where a kernel reads X and writes the output.
struct FusedLayout {
    const char *x;
    py::ssize_t rows, cols, rs, cs;
    void *out;  // of X's dtype
    py::ssize_t out_cols, offset;  // new column k goes to out[r, offset + k]
    bool copy_x;
    bool track_under;  // the error state reports underflow
};
using Layout = FusedLayout;

// One new column beside a one-column X, or alone: the run goes down the
// column (run_one_column), not along rows too short for a vector.
inline bool down_the_column(const Layout &L, size_t m, int arity) {
    return arity == 1 && m == 1 && (!L.copy_x || L.cols == 1);
}
using Kernel = void (*)(const Layout &, const int64_t *, const int64_t *, size_t, unsigned *, const FusedOp &);
// The underflow pass alone (mark_underflows), for columns whose reports
// come to need it after the run.
using UnderPass = void (*)(const Layout &, const int64_t *, const int64_t *, size_t, unsigned *);
// A kernel per float type of X; for the ops whose numpy loop for integers
// is the float64 one (it casts both operands), a float64 kernel per integer
// type of X too (int8, uint8, int16, uint16, int32, uint32, int64, uint64),
// empty for the others.
struct Kernels {
    Kernel f64, f32;
    UnderPass under64, under32;
    Kernel from_int[8];
};

// What the table knows of an op: how numpy's loop reports on the results
// that are not finite, and whether its results may underflow.
struct FusedOp {
    const char *name;  // the function's name in its module
    bool plavik;       // a function of plavik (the registry's own), not a numpy ufunc
    int arity;
    Kernels kernel;
    bool quiet_nan;      // a NaN operand, even a signalling one, reports nothing
    bool may_underflow;  // results may underflow: read from the FP flags when the state reports it
    bool zero_divides;   // a finite operand over zero is numpy's "divide by zero"
    bool silent;         // reports nothing at all (plavik.cube's own loop)
};

namespace {

// What numpy's floating-point checks would report for a result that is not
// finite, in numpy's bits: 1 divide by zero, 2 overflow, 8 invalid.
template <class T>
inline unsigned classify(const FusedOp &op, T x, T y, T v) {
    if (op.silent) return 0u;
    if (std::isnan(v)) {
        // A signalling NaN operand is invalid for the arithmetic loops too.
        bool fresh = !std::isnan(x) && !std::isnan(y);
        return (fresh || (!op.quiet_nan && (signalling(x) || signalling(y)))) ? 8u : 0u;
    }
    if (!std::isfinite(x) || !std::isfinite(y)) return 0u;
    return (op.zero_divides && y == T(0)) ? 1u : 2u;
}

// The columns whose results underflow, read from the FP flags as numpy
// reads them after its loop: a second pass, column by column, once the
// whole run raised the flag (rare: results below the smallest normal).
template <class T, class Fn, int Arity>
void mark_underflows(const Layout &L, const int64_t *a, const int64_t *b, size_t m, unsigned *flags) {
    for (size_t k = 0; k < m; ++k) {
        std::feclearexcept(FE_UNDERFLOW);
        const char *xa = L.x + a[k] * L.cs, *xb = Arity == 1 ? xa : L.x + b[k] * L.cs;
        for (py::ssize_t r = 0; r < L.rows; ++r) {
            T x, y = T(0);
            std::memcpy(&x, xa + r * L.rs, sizeof x);
            if (Arity == 2) std::memcpy(&y, xb + r * L.rs, sizeof y);
            volatile T v = Fn{}(x, y);  // computed before the flags are read
            (void)v;
        }
        if (std::fetestexcept(FE_UNDERFLOW)) flags[k] |= 4u;
    }
}

// One column of X (any row stride) into an output of one new column, after
// X's own when it is assembled: the rows are walked down the column in
// blocks, a vector of rows at a time where X's column is contiguous, and a
// block with a result that is not finite (rare) is cleaned after it.
template <class T, class Fn>
void run_one_column(const Layout &L, py::ssize_t col, unsigned *flags, const FusedOp &op) {
    const char *xc = L.x + col * L.cs;
    T *out = static_cast<T *>(L.out);
    const size_t w = static_cast<size_t>(L.out_cols);  // 2 with X's column, 1 without
    const bool pairs = L.copy_x;
    auto at = [&](py::ssize_t r) {
        T v;
        std::memcpy(&v, xc + r * L.rs, sizeof v);
        return v;
    };
    [[maybe_unused]] const bool wide = cpu::avx512(), narrow = cpu::avx2();
    [[maybe_unused]] const bool contiguous = L.rs == static_cast<py::ssize_t>(sizeof(T));
    constexpr bool vector_op = KX_X86 && has_lanes<Fn>;
    constexpr py::ssize_t kBlock = 4096;
    // The rows from r0 to r1 without the vector loops (two loops, each of
    // which the compiler may turn into vector code).
    auto scalar = [&](py::ssize_t r0, py::ssize_t r1, unsigned &bad) {
        if (pairs) {
            for (py::ssize_t r = r0; r < r1; ++r) {
                const T x = at(r);
                const T v = Fn{}(x, T(0));
                out[2 * r] = x;
                out[2 * r + 1] = v;
                bad |= non_finite(v) ? 1u : 0u;
            }
        } else {
            for (py::ssize_t r = r0; r < r1; ++r) {
                const T v = Fn{}(at(r), T(0));
                out[r] = v;
                bad |= non_finite(v) ? 1u : 0u;
            }
        }
    };
    for (py::ssize_t b0 = 0; b0 < L.rows; b0 += kBlock) {
        const py::ssize_t b1 = std::min(L.rows, b0 + kBlock);
        unsigned bad = 0;
        py::ssize_t r = b0;
#if KX_X86
        if constexpr (vector_op) {
            if (contiguous && (wide || narrow)) {
                // The vector stores start on a cache line: a store across
                // two lines costs two.
                const uintptr_t line = wide ? 64 : 32;
                while (r < b1 && reinterpret_cast<uintptr_t>(out + static_cast<size_t>(r) * w) % line) ++r;
                scalar(b0, r, bad);
                constexpr LaneOp lop = lane_op<Fn>();
                const T *in = reinterpret_cast<const T *>(xc) + r;
                T *o = out + static_cast<size_t>(r) * w;
                const size_t n = static_cast<size_t>(b1 - r);
                r += static_cast<py::ssize_t>(simd::dispatch(
                    [&]<class Lv>(Lv) {
                        return pairs ? column_lanes<Lv, T, lop, true>(in, nullptr, o, n, bad)
                                     : column_lanes<Lv, T, lop, false>(in, nullptr, o, n, bad);
                    },
                    size_t{0}));
            }
        }
#endif
        scalar(r, b1, bad);
        if (__builtin_expect(bad != 0, 0)) {
            for (py::ssize_t k = b0; k < b1; ++k) {
                T &o = out[static_cast<size_t>(k) * w + (w - 1)];
                if (!non_finite(o)) continue;
                flags[0] |= classify(op, at(k), T(0), o);
                o = T(0);
            }
        }
    }
}

// One function of consecutive columns of rows stored contiguously (ZAV over
// a C-ordered block, the common case): no gather, and a loop over the row
// with the cleaning test folded into one flag, which the compiler turns into
// vector code. A row with a result that is not finite (rare) is cleaned
// after it, element by element.
template <class T, class Fn>
void run_contiguous_rows(const Layout &L, py::ssize_t first, size_t m, unsigned *flags, const FusedOp &op) {
    // X is read through memcpy: its rows need not be aligned.
    auto at = [](const char *p, size_t k) {
        T v;
        std::memcpy(&v, p + k * sizeof(T), sizeof v);
        return v;
    };
    // A run shorter than a vector takes the scalar loop: no lane would do any of it.
    [[maybe_unused]] const bool wide = cpu::avx512() && m >= 64 / sizeof(T);
    [[maybe_unused]] const bool narrow = !wide && cpu::avx2() && m >= 32 / sizeof(T);
    constexpr bool vector_op = KX_X86 && has_lanes<Fn>;
    // The vector loops copy the run's own part of X as they read it; the
    // rest of the row is copied here.
    const bool fused_copy = vector_op && L.copy_x && (wide || narrow);
    const size_t before = static_cast<size_t>(first), after = static_cast<size_t>(L.cols) - before - m;
    // Every row in one call at the vector level (a call per row cost as much
    // as a 20-float row's work); Plain: no vector level.
    struct Plain {};
    auto rows = [&]<class Lv>(Lv) {
        for (py::ssize_t r = 0; r < L.rows; ++r) {
            const char *__restrict xr = L.x + r * L.rs;
            T *__restrict row = static_cast<T *>(L.out) + r * L.out_cols;
            T *__restrict o = row + L.offset;
            const char *__restrict xs = xr + first * static_cast<py::ssize_t>(sizeof(T));
            if (fused_copy) {
                if (before) std::memcpy(row, xr, sizeof(T) * before);
                if (after) std::memcpy(row + before + m, xs + m * sizeof(T), sizeof(T) * after);
            } else if (L.copy_x && L.cols) {
                std::memcpy(row, xr, sizeof(T) * L.cols);
            }
            unsigned bad = 0;
            size_t k = 0;
            // The copy of X's part goes to cp (null: none), the tail's by the loop below.
            T *const cp = fused_copy ? row + before : nullptr;
            if constexpr (vector_op && !std::is_same_v<Lv, Plain>) {
                constexpr LaneOp lop = lane_op<Fn>();
                const T *in = reinterpret_cast<const T *>(xs);
                k = cp ? row_lanes<Lv, T, lop, true>(in, o, m, bad, cp) : row_lanes<Lv, T, lop>(in, o, m, bad);
            }
            for (; k < m; ++k) {
                const T x = at(xs, k);
                if (cp) cp[k] = x;
                const T v = Fn{}(x, T(0));
                o[k] = v;
                bad |= non_finite(v) ? 1u : 0u;
            }
            if (__builtin_expect(bad != 0, 0)) {
                for (size_t k = 0; k < m; ++k) {
                    if (!non_finite(o[k])) continue;
                    flags[k] |= classify(op, at(xs, k), T(0), o[k]);
                    o[k] = T(0);
                }
            }
        }
    };
#if KX_X86
    if constexpr (vector_op) {
        if (wide) return simd::at(simd::Avx512{}, rows);
        if (narrow) return simd::at(simd::Avx2{}, rows);
    }
#endif
    rows(Plain{});
}

// Row by row: the input row is gathered once (any strides), copied to the
// output when it is assembled, and every new column of the row is written
// next to it, so the output is written in order. Results that are not
// finite (rare) become 0 and record what numpy would report for them.
// S: X's element type, converted to T as numpy's cast converts it (C's
// conversion); T itself for float X.
template <class T, class S, class Fn, int Arity>
void run(const Layout &L, const int64_t *a, const int64_t *b, size_t m, unsigned *flags, const FusedOp &op) {
    // Integers converted to float64 never underflow in the ops that take them
    // (a quotient of integers is 0 or at least 2^-64).
    const bool under = std::is_same_v<S, T> && L.track_under && op.may_underflow;
    if (under) std::feclearexcept(FE_UNDERFLOW);
    if constexpr (Arity == 1 && std::is_same_v<S, T>) {
        if (down_the_column(L, m, Arity)) {
            run_one_column<T, Fn>(L, a[0], flags, op);
            if (under && std::fetestexcept(FE_UNDERFLOW)) mark_underflows<T, Fn, Arity>(L, a, b, m, flags);
            return;
        }
        bool consecutive = L.cs == static_cast<py::ssize_t>(sizeof(T));
        for (size_t k = 1; consecutive && k < m; ++k) consecutive = a[k] == a[0] + static_cast<int64_t>(k);
        if (consecutive && m) {
            run_contiguous_rows<T, Fn>(L, a[0], m, flags, op);
            if (under && std::fetestexcept(FE_UNDERFLOW)) mark_underflows<T, Fn, Arity>(L, a, b, m, flags);
            return;
        }
    }
    std::vector<T> row(static_cast<size_t>(L.cols));
    for (py::ssize_t r = 0; r < L.rows; ++r) {
        const char *xr = L.x + r * L.rs;
        for (py::ssize_t c = 0; c < L.cols; ++c) {
            S v;
            std::memcpy(&v, xr + c * L.cs, sizeof v);
            row[c] = static_cast<T>(v);
        }
        T *o = static_cast<T *>(L.out) + r * L.out_cols;
        if (L.copy_x && L.cols) std::memcpy(o, row.data(), sizeof(T) * L.cols);
        o += L.offset;
        for (size_t k = 0; k < m; ++k) {
            T x = row[a[k]], y = Arity == 1 ? T(0) : row[b[k]];
            T v = Fn{}(x, y);
            if (__builtin_expect(non_finite(v), 0)) {
                flags[k] |= classify(op, x, y, v);
                v = T(0);
            }
            o[k] = v;
        }
    }
    if constexpr (std::is_same_v<S, T>)
        if (under && std::fetestexcept(FE_UNDERFLOW)) mark_underflows<T, Fn, Arity>(L, a, b, m, flags);
}

// The fused ops, one row each; a new op is one row here (its numpy name, its
// arity, the element function, how numpy's loop reports). Only functions
// whose numpy loops (float64 and float32) give correctly rounded results
// belong here: the kernels must give numpy's bits, in X's own float type.
template <class Fn, int Arity, bool Ints = false>
constexpr Kernels kernels() {
    Kernels k{&run<double, double, Fn, Arity>, &run<float, float, Fn, Arity>, &mark_underflows<double, Fn, Arity>,
              &mark_underflows<float, Fn, Arity>, {}};
    if constexpr (Ints) {
        k.from_int[0] = &run<double, int8_t, Fn, Arity>;
        k.from_int[1] = &run<double, uint8_t, Fn, Arity>;
        k.from_int[2] = &run<double, int16_t, Fn, Arity>;
        k.from_int[3] = &run<double, uint16_t, Fn, Arity>;
        k.from_int[4] = &run<double, int32_t, Fn, Arity>;
        k.from_int[5] = &run<double, uint32_t, Fn, Arity>;
        k.from_int[6] = &run<double, int64_t, Fn, Arity>;
        k.from_int[7] = &run<double, uint64_t, Fn, Arity>;
    }
    return k;
}
#define KX_OP(arity, expr) kernels<decltype([](auto a, auto b) { return expr; }), arity>()
constexpr FusedOp kOps[] = {
    // name        plavik arity kernel                                 quiet  underflow zero_div silent
    {"sqrt",        false, 1, kernels<SqrtOp, 1>(),                   false, false,    false,   false},
    {"square",      false, 1, kernels<SquareOp, 1>(),                 false, true,     false,   false},
    {"absolute",    false, 1, kernels<AbsOp, 1>(),                    true,  false,    false,   false},
    {"rint",        false, 1, kernels<RintOp, 1>(),                   false, false,    false,   false},
    {"cube",        true,  1, kernels<CubeOp, 1>(),                   false, false,    false,   true},
    {"add",         false, 2, KX_OP(2, a + b),                        false, true,     false,   false},
    {"subtract",    false, 2, KX_OP(2, a - b),                        false, true,     false,   false},
    {"multiply",    false, 2, KX_OP(2, a * b),                        false, true,     false,   false},
    {"true_divide", false, 2, kernels<DivideOp, 2, true>(),           false, true,     true,    false},
    {"fmin",        false, 2, KX_OP(2, op_fmin(a, b)),                true,  false,    false,   false},
    {"fmax",        false, 2, KX_OP(2, op_fmax(a, b)),                true,  false,    false,   false},
};
#undef KX_OP

// The function of each row as kept at import (row i at entry i).
AttrSnapshot *g_ops = nullptr;

Road g_column_road("fused column");

}  // namespace

py::tuple keep_fused_ops(py::handle numpy, py::handle plavik) {
    auto *ops = new AttrSnapshot;
    py::tuple rows(std::size(kOps));
    for (size_t i = 0; i < std::size(kOps); ++i) {
        ops->keep(kOps[i].plavik ? plavik : numpy, kOps[i].name);
        rows[i] = py::make_tuple(ops->kept(i), kOps[i].arity);
    }
    g_ops = ops;
    return rows;
}

const FusedOp *fused_op_of(py::handle fun, int arity) {
    for (size_t i = 0; i < std::size(kOps); ++i)
        if (fun.ptr() == g_ops->kept(i).ptr() && kOps[i].arity == arity) return &kOps[i];
    return nullptr;
}

bool fused_takes_ints(const FusedOp &op) { return op.kernel.from_int[0] != nullptr; }

namespace {

// The kernel of op for integer X of element type e, or null.
Kernel int_kernel(const FusedOp &op, np::Elem e) {
    switch (e) {
        case np::Elem::i1: return op.kernel.from_int[0];
        case np::Elem::u1: return op.kernel.from_int[1];
        case np::Elem::i2: return op.kernel.from_int[2];
        case np::Elem::u2: return op.kernel.from_int[3];
        case np::Elem::i4: return op.kernel.from_int[4];
        case np::Elem::u4: return op.kernel.from_int[5];
        case np::Elem::i8: return op.kernel.from_int[6];
        case np::Elem::u8: return op.kernel.from_int[7];
        default: return nullptr;
    }
}

}  // namespace

py::object fused_columns(const NativeRun &run) {
    const py::array &arr = run.X;
    const bool new_only = run.new_only;
    const py::ssize_t rows = arr.shape(0), cols = arr.shape(1);
    const py::ssize_t m = static_cast<py::ssize_t>(run.a.size());
    const py::ssize_t out_cols = new_only ? m : cols + m;
    const np::Elem e = np::elem(arr);
    const bool f32 = e == np::Elem::f4;
    const FusedOp &op = *run.op;
    // Integer X: float64 results, X's own columns converted beside them.
    const Kernel from_int = e == np::Elem::f8 || f32 ? nullptr : int_kernel(op, e);
    if (!from_int && e != np::Elem::f8 && !f32) throw std::logic_error("fused kernel without a loop for X's dtype");
    py::array out(from_int ? py::dtype::of<double>() : arr.dtype(), std::vector<py::ssize_t>{rows, out_cols});
    Layout L{static_cast<const char *>(arr.data()),
             rows,
             cols,
             arr.strides(0),
             arr.strides(1),
             out.mutable_data(),
             out_cols,
             new_only ? 0 : cols,
             !new_only,
             run.state.wants_under()};
    const size_t n = run.a.size();
    std::vector<unsigned> flags(n, 0);
    if (down_the_column(L, n, op.arity)) g_column_road.taken();
    run.buffer.check();  // the admission ran Python code after the view was taken
    {
        py::gil_scoped_release release;
        (from_int ? from_int : f32 ? op.kernel.f32 : op.kernel.f64)(L, run.a.data(), run.b.data(), n, flags.data(), op);
    }
    py::object name;  // read for a column that met a condition only (most meet none)
    FpState state = run.state;
    bool tracked = L.track_under || !op.may_underflow || from_int;  // integers' quotients never underflow
    for (size_t k = 0; k < n; ++k) {
        if (!tracked && state.wants_under()) {
            // A report before changed the state to one that needs them.
            run.buffer.check();  // which ran Python code
            const int64_t *b = run.b.empty() ? nullptr : run.b.data() + k;
            py::gil_scoped_release release;
            (f32 ? op.kernel.under32 : op.kernel.under64)(L, run.a.data() + k, b, n - k, flags.data() + k);
            tracked = true;
        }
        if (flags[k] && !name) name = run.fun.attr("__name__"_id);
        report_fp(state, flags[k], name);
    }
    return out;
}

}  // namespace kx::velkari
