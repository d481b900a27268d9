// Fused element-wise kernels of ZAV and QIR: for numpy ufuncs whose float64
// results are correctly rounded (so bit for bit numpy's), the new columns are
// computed, cleaned of NaN and infinities and written into the assembled
// output in one pass, instead of one array per column joined at the end.
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "appliers.hpp"
#include "kx/numpy.hpp"

namespace kx::velkari {

namespace {

constexpr uint64_t kExpMask = 0x7ff0000000000000ULL;

inline bool non_finite(double v) {
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return (u & kExpMask) == kExpMask;
}

inline bool signalling(double v) {
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return (u & kExpMask) == kExpMask && (u & 0x000fffffffffffffULL) && !(u & 0x0008000000000000ULL);
}

// numpy's fmin/fmax: the second operand on ties (signed zeros included) and
// whenever it is NaN... unless the first is the NaN.
inline double op_fmin(double a, double b) {
    return (a < b || std::isnan(b)) ? a : b;
}
inline double op_fmax(double a, double b) {
    return (a > b || std::isnan(b)) ? a : b;
}

template <FusedOp Op>
inline double apply(double a, double b) {
    if constexpr (Op == FusedOp::sqrt) return std::sqrt(a);
    if constexpr (Op == FusedOp::square) return a * a;
    if constexpr (Op == FusedOp::absolute) return std::fabs(a);
    if constexpr (Op == FusedOp::rint) return std::nearbyint(a);
    if constexpr (Op == FusedOp::cube) return a * a * a;
    if constexpr (Op == FusedOp::add) return a + b;
    if constexpr (Op == FusedOp::subtract) return a - b;
    if constexpr (Op == FusedOp::multiply) return a * b;
    if constexpr (Op == FusedOp::divide) return a / b;
    if constexpr (Op == FusedOp::fmin) return op_fmin(a, b);
    if constexpr (Op == FusedOp::fmax) return op_fmax(a, b);
    return 0.0;
}

constexpr bool is_unary(FusedOp op) {
    return op == FusedOp::sqrt || op == FusedOp::square || op == FusedOp::absolute || op == FusedOp::rint ||
           op == FusedOp::cube;
}

// Ops whose hardware results may underflow, which the kernels do not track:
// under an error state that reports underflow they take the blocked path.
constexpr bool may_underflow(FusedOp op) {
    return op == FusedOp::square || op == FusedOp::add || op == FusedOp::subtract || op == FusedOp::multiply ||
           op == FusedOp::divide;
}

struct Layout {
    const char *x;
    py::ssize_t rows, cols, rs, cs;
    double *out;
    py::ssize_t out_cols, offset;  // new column k goes to out[r, offset + k]
    bool copy_x;
};

// What numpy's floating-point checks would report for a result that is not
// finite, in numpy's bits: 1 divide by zero, 2 overflow, 8 invalid.
template <FusedOp Op>
inline unsigned classify(double x, double y, double v) {
    if constexpr (Op == FusedOp::cube) return 0u;  // plavik's loop reports nothing
    if (std::isnan(v)) {
        // A signalling NaN operand is invalid for the arithmetic loops too;
        // absolute and fmin/fmax only move bits and compare quietly.
        constexpr bool quiet = Op == FusedOp::absolute || Op == FusedOp::fmin || Op == FusedOp::fmax;
        bool fresh = !std::isnan(x) && !std::isnan(y);
        return (fresh || (!quiet && (signalling(x) || signalling(y)))) ? 8u : 0u;
    }
    if (!std::isfinite(x) || !std::isfinite(y)) return 0u;
    return (Op == FusedOp::divide && y == 0.0) ? 1u : 2u;
}

// Row by row: the input row is gathered once (any strides), copied to the
// output when it is assembled, and every new column of the row is written
// next to it, so the output is written in order. Results that are not
// finite (rare) become 0 and record what numpy would report for them.
template <FusedOp Op>
void run(const Layout &L, const int64_t *a, const int64_t *b, size_t m, unsigned *flags) {
    std::vector<double> row(static_cast<size_t>(L.cols));
    for (py::ssize_t r = 0; r < L.rows; ++r) {
        const char *xr = L.x + r * L.rs;
        for (py::ssize_t c = 0; c < L.cols; ++c) std::memcpy(&row[c], xr + c * L.cs, sizeof(double));
        double *o = L.out + r * L.out_cols;
        if (L.copy_x && L.cols) std::memcpy(o, row.data(), sizeof(double) * L.cols);
        o += L.offset;
        for (size_t k = 0; k < m; ++k) {
            double x = row[a[k]], y = is_unary(Op) ? 0.0 : row[b[k]];
            double v = apply<Op>(x, y);
            if (__builtin_expect(non_finite(v), 0)) {
                flags[k] |= classify<Op>(x, y, v);
                v = 0.0;
            }
            o[k] = v;
        }
    }
}

// run<Op> for every op, indexed by the op's value.
template <size_t... I>
constexpr auto run_table(std::index_sequence<I...>) {
    using Run = void (*)(const Layout &, const int64_t *, const int64_t *, size_t, unsigned *);
    return std::array<Run, sizeof...(I)>{&run<static_cast<FusedOp>(I)>...};
}

void run_op(FusedOp op, const Layout &L, const std::vector<int64_t> &a, const std::vector<int64_t> &b,
            std::vector<unsigned> &flags) {
    static constexpr auto table = run_table(std::make_index_sequence<static_cast<size_t>(FusedOp::fmax) + 1>{});
    if (op == FusedOp::none || static_cast<size_t>(op) >= table.size()) return;
    table[static_cast<size_t>(op)](L, a.data(), b.data(), a.size(), flags.data());
}

// The ufuncs of the ops, as numpy had them at import: the op of a function is
// decided by the object itself, whatever numpy's namespace holds now.
constexpr std::pair<const char *, FusedOp> kUfuncOps[] = {
    {"sqrt", FusedOp::sqrt},         {"square", FusedOp::square},     {"absolute", FusedOp::absolute},
    {"rint", FusedOp::rint},         {"add", FusedOp::add},           {"subtract", FusedOp::subtract},
    {"multiply", FusedOp::multiply}, {"true_divide", FusedOp::divide}, {"fmin", FusedOp::fmin},
    {"fmax", FusedOp::fmax}};
AttrSnapshot *g_ops = nullptr;

}  // namespace

void keep_fused_ops(py::handle numpy) {
    auto *ops = new AttrSnapshot;
    for (auto [name, op] : kUfuncOps) ops->keep(numpy, name);
    g_ops = ops;
}

FusedOp fused_op(py::handle fun, py::handle X, int arity, const FpState &state) {
    if (!np::is_exact_ndarray(X) || !state.native()) return FusedOp::none;
    auto arr = py::reinterpret_borrow<py::array>(X);
    if (arr.ndim() != 2 || np::elem(arr) != np::Elem::f8) return FusedOp::none;
    FusedOp op = FusedOp::none;
    for (size_t i = 0; i < std::size(kUfuncOps); ++i)
        if (fun.ptr() == g_ops->kept(i).ptr()) op = kUfuncOps[i].second;
    if (is_plavik_cube(fun)) op = FusedOp::cube;
    if (op != FusedOp::none && is_unary(op) != (arity == 1)) return FusedOp::none;
    if (may_underflow(op) && state.under() != FpState::ignore) return FusedOp::none;
    return op;
}

py::object fused_columns(FusedOp op, py::handle fun, const FpState &state, py::handle X,
                         const std::vector<int64_t> &a, const std::vector<int64_t> &b, bool new_only) {
    auto arr = py::reinterpret_borrow<py::array>(X);
    py::ssize_t rows = arr.shape(0), cols = arr.shape(1);
    py::ssize_t m = static_cast<py::ssize_t>(a.size());
    for (size_t k = 0; k < a.size(); ++k)
        if (a[k] < 0 || a[k] >= cols || (!is_unary(op) && (b[k] < 0 || b[k] >= cols)))
            return py::object();  // numpy's own indexing decides
    py::ssize_t out_cols = new_only ? m : cols + m;
    py::array_t<double> out({rows, out_cols});
    Layout L{static_cast<const char *>(arr.data()),
             rows,
             cols,
             arr.strides(0),
             arr.strides(1),
             out.mutable_data(),
             out_cols,
             new_only ? 0 : cols,
             !new_only};
    std::vector<unsigned> flags(a.size(), 0);
    {
        py::gil_scoped_release release;
        run_op(op, L, a, b, flags);
    }
    py::object name = fun.attr("__name__");
    for (unsigned f : flags) report_fp(state, f, name);
    return out;
}

}  // namespace kx::velkari
