// The blocked path of the native runs of ZAV and QIR, which serves every
// admitted function without a fused kernel: numpy computes each row block of each
// column into a small buffer that stays in cache, and the block is cleaned
// as it is copied into the one output array. Integer and bool columns go to
// numpy as they are; its own cast feeds the loop, on a block as on a column.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "appliers.hpp"
#include "kx/numpy.hpp"

namespace kx::velkari {

namespace {

// numpy's copyto and errstate as imported.
const AttrSnapshot *g_numpy = nullptr;
size_t g_copyto, g_errstate;

// Rows per block and columns per group: a group's results (8 x 2048
// doubles, 128 KiB) stay in cache between numpy's pass and the copy, and
// the copy writes whole cache lines of the output (measured best of
// 1024..8192 rows and 8 or 16 columns).
constexpr py::ssize_t kBlockRows = 2048;
constexpr size_t kGroup = 8;

// Operands of one step of a blocked function.
enum class Operand { none, x, y, scratch, result, one };

struct Step {
    py::object fun;
    Operand in1, in2, out;
};

// The steps of f: the ufunc itself, or plavik.sigmoid as the calls it makes
// (reciprocal(add(1, exp(negative(x))))). Each step writes a buffer of its own
// or the result in place, as numpy's loops allow.
std::vector<Step> steps_of(const BlockedFun &f, int arity) {
    if (f.kind == BlockedFun::ufunc)
        return {{f.fun, Operand::x, arity == 2 ? Operand::y : Operand::none, Operand::result}};
    std::vector<py::object> s = sigmoid_steps();
    return {{s[0], Operand::x, Operand::none, Operand::scratch},
            {s[1], Operand::scratch, Operand::none, Operand::result},
            {s[2], Operand::one, Operand::result, Operand::result},
            {s[3], Operand::result, Operand::none, Operand::result}};
}

// Copies rows [r0, r1) of X into the first columns of the output.
template <class T>
void copy_rows(const char *x, py::ssize_t rs, py::ssize_t cs, py::ssize_t cols, py::ssize_t r0, py::ssize_t r1,
               T *out, py::ssize_t out_cols) {
    for (py::ssize_t r = r0; r < r1; ++r) {
        const char *xr = x + r * rs;
        T *o = out + r * out_cols;
        if (cs == static_cast<py::ssize_t>(sizeof(T)))
            std::memcpy(o, xr, sizeof(T) * cols);
        else
            for (py::ssize_t c = 0; c < cols; ++c) std::memcpy(o + c, xr + c * cs, sizeof(T));
    }
}

// Writes g result rows of `len` values (row j at res + j * ld) as the
// columns of output rows from `out` on, through `clean` (NaN and infinities
// as 0 for floats).
template <class S, class Clean>
void place_group(const S *res, py::ssize_t ld, size_t g, py::ssize_t len, S *out, py::ssize_t out_cols, Clean clean) {
    for (py::ssize_t r = 0; r < len; ++r) {
        S *o = out + r * out_cols;
        for (size_t j = 0; j < g; ++j) o[j] = clean(res[j * ld + r]);
    }
}

// numpy's vector loops take the span of a strided operand as stride x count,
// which runs up to a stride past its last element, and fall back to scalar
// code (other bits) when an output starts in it. The buffers numpy writes are
// kept clear of X's bytes widened by a row and a column on both sides, so
// the vector loops run as they do on a column and a fresh output.
struct Span {
    uintptr_t lo, hi;
    bool meets(const py::array &buf) const {
        auto b = reinterpret_cast<uintptr_t>(buf.data());
        return b < hi && lo < b + static_cast<uintptr_t>(buf.nbytes());
    }
};

Span widened_span(const py::array &arr) {
    auto lo = reinterpret_cast<uintptr_t>(arr.data()), hi = lo;
    uintptr_t margin = 0;
    for (py::ssize_t d = 0; d < arr.ndim(); ++d) {
        py::ssize_t reach = (arr.shape(d) - 1) * arr.strides(d);
        if (reach < 0) lo -= static_cast<uintptr_t>(-reach);
        else hi += static_cast<uintptr_t>(reach);
        margin += static_cast<uintptr_t>(std::abs(arr.strides(d)));
    }
    return {lo - std::min(lo, margin), hi + static_cast<uintptr_t>(arr.itemsize()) + margin};
}

// A new C-contiguous buffer clear of `span` (the ones that were not stay
// alive in `held` until the run ends, so the allocator cannot hand them back).
py::array clear_buffer(const py::dtype &dt, std::vector<py::ssize_t> shape, const Span &span,
                       std::vector<py::object> &held) {
    py::array buf(dt, shape);
    for (int tries = 0; tries < 4 && span.meets(buf); ++tries) {
        held.push_back(buf);
        buf = py::array(dt, shape);
    }
    return buf;
}

// The conditions numpy reports through the error callback, by (column, step).
struct Collected {
    std::vector<unsigned> flags;
    size_t at = 0;
};

py::object call_ufunc(py::handle fun, PyObject *const *args, size_t n) {
    PyObject *r = PyObject_Vectorcall(fun.ptr(), args, n, nullptr);
    if (!r) throw py::error_already_set();
    return steal(r);
}

// T: the output's element storage; clean: what a result becomes in place.
template <class T, class Clean>
void run_blocks(const std::vector<Step> &steps, const py::array &arr, const std::vector<int64_t> &a,
                const std::vector<int64_t> &b, py::array &out, bool new_only, Collected &seen, Clean clean) {
    const py::dtype dt = arr.dtype(), odt = out.dtype();
    // X's own columns go into the output as they are, or through numpy's
    // cast (the one the join of the per-column road makes).
    const bool same = compare(dt, odt, Py_EQ);
    py::handle copyto = g_numpy->kept(g_copyto);
    const py::ssize_t rows = arr.shape(0), cols = arr.shape(1), rs = arr.strides(0), cs = arr.strides(1);
    const py::ssize_t out_cols = out.shape(1), offset = new_only ? 0 : cols;
    const char *x = static_cast<const char *>(arr.data());
    T *o = static_cast<T *>(out.mutable_data());
    const size_t m = a.size(), nsteps = steps.size();
    // The same bytes per block whatever the element size: narrower results
    // take longer blocks, and fewer calls of numpy per column.
    const py::ssize_t B = std::min(rows, kBlockRows * static_cast<py::ssize_t>(std::max<size_t>(1, 8 / sizeof(T))));
    const Span span = widened_span(arr);
    std::vector<py::object> held;
    py::array results = clear_buffer(odt, {static_cast<py::ssize_t>(kGroup), B}, span, held);
    py::array scratch = clear_buffer(odt, {B}, span, held);
    T *res = static_cast<T *>(results.mutable_data());
    py::int_ one(1);
    // Views of the buffers for full blocks, made once; the last block makes its own.
    auto buffer_views = [&](py::ssize_t len) {
        std::vector<py::array> v;
        const py::ssize_t item = sizeof(T);
        for (size_t j = 0; j < kGroup; ++j) v.push_back(py::array(odt, {len}, {item}, res + j * B, results));
        v.push_back(py::array(odt, {len}, {item}, scratch.mutable_data(), scratch));
        return v;
    };
    std::vector<py::array> full = buffer_views(B), views;
    for (py::ssize_t r0 = 0; r0 < rows; r0 += B) {
        const py::ssize_t len = std::min(B, rows - r0);
        const std::vector<py::array> &buf = len == B ? full : (views = buffer_views(len));
        if (!new_only && same) {
            py::gil_scoped_release release;
            copy_rows<T>(x, rs, cs, cols, r0, r0 + len, o, out_cols);
        } else if (!new_only) {
            const py::ssize_t item = sizeof(T);
            py::array dst(odt, {len, cols}, {out_cols * item, item}, o + r0 * out_cols, out);
            py::array src(dt, {len, cols}, {rs, cs}, x + r0 * rs, arr);
            copyto(dst, src);
        }
        for (size_t k0 = 0; k0 < m; k0 += kGroup) {
            const size_t g = std::min(kGroup, m - k0);
            for (size_t j = 0; j < g; ++j) {
                const size_t k = k0 + j;
                py::array xin(dt, {len}, {rs}, x + r0 * rs + a[k] * cs, arr);
                py::array yin;
                if (!b.empty()) yin = py::array(dt, {len}, {rs}, x + r0 * rs + b[k] * cs, arr);
                auto pick = [&](Operand op) -> PyObject * {
                    switch (op) {
                        case Operand::x: return xin.ptr();
                        case Operand::y: return yin.ptr();
                        case Operand::scratch: return buf[kGroup].ptr();
                        case Operand::result: return buf[j].ptr();
                        case Operand::one: return one.ptr();
                        default: return nullptr;
                    }
                };
                for (size_t s = 0; s < nsteps; ++s) {
                    const Step &st = steps[s];
                    PyObject *args[3];
                    size_t n = 0;
                    args[n++] = pick(st.in1);
                    if (st.in2 != Operand::none) args[n++] = pick(st.in2);
                    args[n++] = pick(st.out);  // out, passed by position
                    seen.at = k * nsteps + s;
                    call_ufunc(st.fun, args, n);
                }
            }
            py::gil_scoped_release release;
            place_group<T>(res, B, g, len, o + r0 * out_cols + offset + k0, out_cols, clean);
        }
    }
}

// run_blocks for the output's dtype: floats cleaned of NaN and infinities
// (float16 by its bits), bool and integers placed as they are.
void run_typed(const std::vector<Step> &steps, const py::array &arr, const std::vector<int64_t> &a,
               const std::vector<int64_t> &b, py::array &out, bool new_only, Collected &seen) {
    const py::dtype odt = out.dtype();
    auto finite = []<class F>(F v) { return std::isfinite(v) ? v : F(0); };
    auto as_is = []<class S>(S v) { return v; };
    if (odt.kind() == 'f') {
        switch (odt.itemsize()) {
            case 8: return run_blocks<double>(steps, arr, a, b, out, new_only, seen, finite);
            case 4: return run_blocks<float>(steps, arr, a, b, out, new_only, seen, finite);
            default:
                return run_blocks<uint16_t>(steps, arr, a, b, out, new_only, seen, [](uint16_t h) {
                    return (h & 0x7c00) == 0x7c00 ? uint16_t(0) : h;
                });
        }
    }
    switch (odt.itemsize()) {
        case 1: return run_blocks<uint8_t>(steps, arr, a, b, out, new_only, seen, as_is);
        case 2: return run_blocks<uint16_t>(steps, arr, a, b, out, new_only, seen, as_is);
        case 4: return run_blocks<uint32_t>(steps, arr, a, b, out, new_only, seen, as_is);
        default: return run_blocks<uint64_t>(steps, arr, a, b, out, new_only, seen, as_is);
    }
}

}  // namespace

py::object blocked_columns(const NativeRun &run) {
    const py::array &arr = run.X;
    const std::vector<int64_t> &a = run.a, &b = run.b;
    const bool new_only = run.new_only;
    const py::ssize_t rows = arr.shape(0), cols = arr.shape(1);
    const int arity = b.empty() ? 1 : 2;
    const py::ssize_t m = static_cast<py::ssize_t>(a.size());
    auto odt = py::reinterpret_borrow<py::dtype>(run.blocked.out_dtype);
    py::array out(odt, {rows, new_only ? m : cols + m});
    const std::vector<Step> steps = steps_of(run.blocked, arity);

    // numpy hands every condition it meets to this callback instead of
    // reporting it, so each column's conditions are known after all blocks.
    auto seen = std::make_shared<Collected>();
    seen->flags.assign(a.size() * steps.size(), 0);
    py::cpp_function collect([seen](py::handle, py::handle status) {
        seen->flags[seen->at] |= static_cast<unsigned>(PyLong_AsUnsignedLongMask(status.ptr()));
    });
    py::object errstate = g_numpy->kept(g_errstate)(py::arg("call") = collect, py::arg("all") = "call");
    errstate.attr("__enter__")();
    try {
        run_typed(steps, arr, a, b, out, new_only, *seen);
    } catch (py::error_already_set &e) {
        py::object trace = e.trace() ? py::object(e.trace()) : py::object(py::none());
        errstate.attr("__exit__")(e.type(), e.value(), trace);
        // numpy's own errors (an integer to a negative power, ...): the
        // per-column road raises them after the warnings of the columns
        // before, so it runs again from the start.
        if (e.matches(PyExc_Exception) && !e.matches(PyExc_MemoryError)) return py::object();
        throw;
    } catch (...) {
        errstate.attr("__exit__")(py::none(), py::none(), py::none());  // the caller's state back first
        throw;
    }
    errstate.attr("__exit__")(py::none(), py::none(), py::none());

    std::vector<py::object> names;
    for (const Step &s : steps) names.push_back(s.fun.attr("__name__"));
    FpState state = run.state;
    for (size_t i = 0; i < seen->flags.size(); ++i) report_fp(state, seen->flags[i], names[i % steps.size()]);
    return out;
}

void keep_blocked_names(AttrSnapshot &snapshot, py::handle numpy) {
    g_copyto = snapshot.keep(numpy, "copyto");
    g_errstate = snapshot.keep(numpy, "errstate");
    g_numpy = &snapshot;
}

}  // namespace kx::velkari
