// The blocked path of the native runs of ZAV and QIR, which serves every
// admitted function without a fused kernel: the operands of the columns of
// a row block (a group of them when there are many) are one contiguous run
// that stays in cache, numpy computes the run in one call (its fastest
// loops), and the results are cleaned as they are copied into the one
// output array. Integer columns under a function numpy runs in float are
// converted here, as numpy's cast converts them (run_direct_cast); other
// integer and bool columns go to numpy as they are, and its own cast feeds
// the loop, on a run as on a column.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <type_traits>

#include "appliers.hpp"
#include "kx/cpu.hpp"
#include "kx/numpy.hpp"
#include "lanes.hpp"
#include "ufunc_loops.hpp"

namespace kx::velkari {

namespace {

// Values per group (the columns of a row block numpy computes in one call):
// a group's operands and results (256 KiB each in float64) stay in cache
// between the gather, numpy's pass and the copy. A block has at least
// kMinRows rows (when X has them), so that a group that met a condition is
// called again column by column over that many rows at least. Narrower
// values take as many bytes.
constexpr py::ssize_t kGroupValues = 32768, kMinRows = 2048;

Road g_down_column_road("blocked column");
Road g_cast_road("blocked cast");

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

// numpy's vector loops take the span of a strided operand as stride x count,
// which runs up to a stride past its last element, and fall back to scalar
// code (other bits) when an output starts in it. The buffers numpy writes are
// kept clear of X's bytes widened by a row and a column on both sides, so
// the vector loops run as they do on a column and a fresh output.
struct Span {
    uintptr_t lo, hi;
    bool meets(const void *data, size_t bytes) const {
        auto b = reinterpret_cast<uintptr_t>(data);
        return b < hi && lo < b + static_cast<uintptr_t>(bytes);
    }
    bool meets(const py::array &buf) const { return meets(buf.data(), static_cast<size_t>(buf.nbytes())); }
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
    size_t calls = 0;  // that met a condition
};

// The run in progress on this thread: numpy calls the error callback on the
// thread of the ufunc call, after its loop, so a run on another thread (while
// this one is in a loop without the GIL) keeps its own.
thread_local Collected *t_seen = nullptr;

// Makes `seen` the run in progress for its scope.
class Collecting {
 public:
    explicit Collecting(Collected &seen) : before_(t_seen) { t_seen = &seen; }
    ~Collecting() { t_seen = before_; }

 private:
    Collected *before_;
};

// The error callback: the conditions of a call, into the slot of the run in
// progress that the call is made for. Made once.
py::handle collector() {
    static py::object *f = new py::object(py::cpp_function([](py::handle, py::handle status) {
        if (!t_seen) return;
        t_seen->flags[t_seen->at] |= static_cast<unsigned>(PyLong_AsUnsignedLongMask(status.ptr()));
        ++t_seen->calls;
    }));
    return *f;
}

// args: the n inputs, then the output, passed as out= (numpy 2 deprecates
// an output by position for np.maximum and np.minimum; both releases take
// the keyword).
py::object call_ufunc(py::handle fun, PyObject *const *args, size_t n) {
    static py::object *out_name = new py::object(py::make_tuple("out"_id));
    PyObject *r = PyObject_Vectorcall(fun.ptr(), args, n, out_name->ptr());
    if (!r) throw py::error_already_set();
    return steal(r);
}

// Gathers columns cols[0..g) of rows [r0, r0 + len) of X (values of `Size`
// bytes) into dst, row after row (row r's values from dst + r * g).
template <size_t Size>
void gather_rows(const char *x, py::ssize_t rs, py::ssize_t cs, const int64_t *cols, size_t g, py::ssize_t r0,
                 py::ssize_t len, char *dst) {
    for (py::ssize_t r = 0; r < len; ++r) {
        const char *xr = x + (r0 + r) * rs;
        char *d = dst + static_cast<size_t>(r) * g * Size;
        for (size_t j = 0; j < g; ++j) std::memcpy(d + j * Size, xr + cols[j] * cs, Size);
    }
}

// values [start, start + n) of the 1-D contiguous buffer `buf`
py::array part(const py::array &buf, py::ssize_t start, py::ssize_t n) {
    const py::ssize_t item = buf.itemsize();
    if (start == 0 && n == buf.size()) return buf;
    return py::array(buf.dtype(), {n}, {item}, static_cast<const char *>(buf.data()) + start * item, buf);
}

// Whether numpy's call on a column of float X hands its loop X's own
// values with a negative stride: rows in reverse order, X aligned (numpy
// copies a misaligned operand into a buffer of its own, in order).
bool numpy_reads_backwards(const py::array &X) {
    const py::ssize_t item = X.itemsize(), rs = X.strides(0), cs = X.strides(1);
    return X.dtype().kind() == 'f' && (item == 8 || item == 4) && rs < 0 && rs % item == 0 && cs % item == 0 &&
           reinterpret_cast<uintptr_t>(X.data()) % static_cast<uintptr_t>(item) == 0;
}

// Float X in reverse row order whose columns are some aligned, some not:
// numpy hands the loop some backwards and copies others in order, so no
// run of several columns reads as each of them does.
bool mixed_alignment(const py::array &X) {
    const py::ssize_t item = X.itemsize(), rs = X.strides(0), cs = X.strides(1);
    return X.dtype().kind() == 'f' && rs < 0 && rs % item == 0 && cs % item != 0;
}

// One operand of numpy's call over a group: the group's columns of the
// block's rows, row after row, as one contiguous run: X's own rows when
// they hold just those columns, else gathered. On such runs numpy's loops
// give the bits and the conditions of its loops over a column of X
// (measured for every float loop numpy has, edge values included, at every
// alignment) and run fastest.
//
// numpy hands its loop an aligned float column of rows in reverse order
// (a negative row stride) as it is, and numpy 2's loops take their scalar
// code, with other bits, for a negative input stride (of any size; numpy
// 1.26's do not): such a run is gathered in reverse and handed over with a
// negative stride too, so the loop takes the road it takes on X's column.
class GroupOperand {
 public:
    GroupOperand(const py::array &X, const std::vector<int64_t> &cols, py::ssize_t values)
        : X_(X), cols_(cols.data()), buf_(X.dtype(), std::vector<py::ssize_t>{values}),
          backwards_(numpy_reads_backwards(X)) {}

    py::array take(size_t k0, size_t g, py::ssize_t r0, py::ssize_t len) {
        const char *x = static_cast<const char *>(X_.data());
        const py::ssize_t rs = X_.strides(0), cs = X_.strides(1), item = X_.itemsize();
        const int64_t *cols = cols_ + k0;
        const py::ssize_t n = static_cast<py::ssize_t>(g) * len, width = static_cast<py::ssize_t>(g) * item;
        bool run = cs == item;
        for (size_t j = 1; run && j < g; ++j) run = cols[j] == cols[0] + static_cast<int64_t>(j);
        if (run && rs == width) return py::array(X_.dtype(), {n}, {item}, x + r0 * rs + cols[0] * cs, X_);
        char *dst = static_cast<char *>(buf_.mutable_data());
        {
            py::gil_scoped_release release;
            if (run) {
                for (py::ssize_t r = 0; r < len; ++r)
                    std::memcpy(dst + r * width, x + (r0 + r) * rs + cols[0] * cs, width);
            } else {
                switch (item) {
                    case 1: gather_rows<1>(x, rs, cs, cols, g, r0, len, dst); break;
                    case 2: gather_rows<2>(x, rs, cs, cols, g, r0, len, dst); break;
                    case 4: gather_rows<4>(x, rs, cs, cols, g, r0, len, dst); break;
                    default: gather_rows<8>(x, rs, cs, cols, g, r0, len, dst); break;
                }
            }
            if (backwards_) {
                if (item == 8) std::reverse(reinterpret_cast<uint64_t *>(dst), reinterpret_cast<uint64_t *>(dst) + n);
                else std::reverse(reinterpret_cast<uint32_t *>(dst), reinterpret_cast<uint32_t *>(dst) + n);
            }
        }
        if (backwards_) return py::array(X_.dtype(), {n}, {-item}, dst + (n - 1) * item, buf_);
        return part(buf_, 0, n);
    }

 private:
    const py::array &X_;
    const int64_t *cols_;
    py::array buf_;
    bool backwards_;
};

// Calls the steps over the operands given, each call's conditions collected
// at slot first + s (per_step) or at first.
void call_steps(const std::vector<Step> &steps, py::handle x, py::handle y, py::handle result, py::handle scratch,
                Collected &seen, size_t first, bool per_step) {
    py::int_ one(1);
    auto pick = [&](Operand op) -> PyObject * {
        switch (op) {
            case Operand::x: return x.ptr();
            case Operand::y: return y.ptr();
            case Operand::scratch: return scratch.ptr();
            case Operand::result: return result.ptr();
            case Operand::one: return one.ptr();
            default: return nullptr;
        }
    };
    for (size_t s = 0; s < steps.size(); ++s) {
        const Step &st = steps[s];
        PyObject *args[3];
        size_t n = 0;
        args[n++] = pick(st.in1);
        if (st.in2 != Operand::none) args[n++] = pick(st.in2);
        args[n] = pick(st.out);
        seen.at = first + (per_step ? s : 0);
        call_ufunc(st.fun, args, n);
    }
}

// Writes `len` rows of g results (row r at res + r * g) as the columns of
// output rows from `out` on, through `clean` (NaN and infinities as 0 for
// floats).
template <class S, class Clean>
void place_rows(const S *res, size_t g, py::ssize_t len, S *out, py::ssize_t out_cols, Clean clean) {
    for (py::ssize_t r = 0; r < len; ++r) {
        S *o = out + r * out_cols;
        const S *v = res + static_cast<size_t>(r) * g;
        for (size_t j = 0; j < g; ++j) o[j] = clean(v[j]);
    }
}

// The same from g columns of `len` results (column j at res + j * len).
template <class S, class Clean>
void place_columns(const S *res, size_t g, py::ssize_t len, S *out, py::ssize_t out_cols, Clean clean) {
    for (py::ssize_t r = 0; r < len; ++r) {
        S *o = out + r * out_cols;
        for (size_t j = 0; j < g; ++j) o[j] = clean(res[j * len + r]);
    }
}

// The calls of one group of columns of a row block, in one of two ways:
// the whole run at once, or column by column over X's own columns as the
// per-column road calls numpy (numpy reports a call's conditions, not a
// column's). A run that met a condition is called again column by column,
// so each condition is known with its column and step, and the groups after
// it are taken column by column until one meets none.
class GroupCalls {
 public:
    GroupCalls(const std::vector<Step> &steps, const py::array &X, const np::HeldBuffer &xbuf,
               const std::vector<int64_t> &a, const std::vector<int64_t> &b, py::ssize_t values, py::ssize_t rows,
               const py::dtype &odt, const Span &span, std::vector<py::object> &held)
        : steps_(steps), X_(X), xbuf_(xbuf), a_(a), b_(b), xa_(X, a, values),
          col_result_(clear_buffer(odt, {rows}, span, held)), col_scratch_(clear_buffer(odt, {rows}, span, held)),
          only_by_column_(mixed_alignment(X)), by_column_(only_by_column_) {
        if (!b.empty()) xb_.emplace(X, b, values);
    }

    // The results of candidates [k0, k0 + g) over rows [r0, r0 + len) into
    // `result`: row after row (true), or column after column.
    bool run(size_t k0, size_t g, py::ssize_t r0, py::ssize_t len, const py::array &result, const py::array &scratch,
             Collected &seen) {
        const py::ssize_t n = static_cast<py::ssize_t>(g) * len;
        py::array res = part(result, 0, n);
        if (!by_column_) {
            xbuf_.check();
            py::array x = xa_.take(k0, g, r0, len);
            std::optional<py::array> y;
            if (xb_) y = xb_->take(k0, g, r0, len);
            const size_t whole = seen.flags.size() - 1;
            call_steps(steps_, x, y ? py::handle(*y) : py::handle(), res, part(scratch, 0, n), seen, whole, false);
            if (!seen.flags[whole]) return true;
            seen.flags[whole] = 0;
        }
        const bool row_major = !by_column_;  // the results are the run's already, else each column's go in
        const size_t before = seen.calls;
        const py::ssize_t rs = X_.strides(0), cs = X_.strides(1);
        const char *x = static_cast<const char *>(X_.data()) + r0 * rs;
        py::array sj = part(col_scratch_, 0, len);
        for (size_t j = 0; j < g; ++j) {
            const size_t k = k0 + j;
            xbuf_.check();  // numpy's calls before ran Python code
            py::array xj(X_.dtype(), {len}, {rs}, x + a_[k] * cs, X_);
            py::object yj = b_.empty() ? py::object() : py::array(X_.dtype(), {len}, {rs}, x + b_[k] * cs, X_);
            py::array rj = row_major ? part(col_result_, 0, len) : part(result, static_cast<py::ssize_t>(j) * len, len);
            call_steps(steps_, xj, yj, rj, sj, seen, k * steps_.size(), true);
        }
        by_column_ = only_by_column_ || seen.calls != before;
        return row_major;
    }

 private:
    const std::vector<Step> &steps_;
    const py::array &X_;
    const np::HeldBuffer &xbuf_;
    const std::vector<int64_t> &a_, &b_;
    GroupOperand xa_;
    std::optional<GroupOperand> xb_;
    py::array col_result_, col_scratch_;  // clear of X, as numpy's loops need
    const bool only_by_column_;
    bool by_column_;
};

// T: the output's element storage; clean: what a result becomes in place.
template <class T, class Clean>
void run_blocks(const std::vector<Step> &steps, const py::array &arr, const np::HeldBuffer &xbuf,
                const std::vector<int64_t> &a, const std::vector<int64_t> &b, py::array &out, bool new_only,
                Collected &seen, Clean clean) {
    const py::dtype dt = arr.dtype(), odt = out.dtype();
    // X's own columns go into the output as they are, or through numpy's
    // cast (the one the join of the per-column road makes).
    const bool same = compare(dt, odt, Py_EQ);
    py::handle copyto = numpy_kept().kept(Np::copyto);
    const py::ssize_t rows = arr.shape(0), cols = arr.shape(1), rs = arr.strides(0), cs = arr.strides(1);
    const py::ssize_t out_cols = out.shape(1), offset = new_only ? 0 : cols, item = sizeof(T);
    const char *x = static_cast<const char *>(arr.data());
    T *o = static_cast<T *>(out.mutable_data());
    const size_t m = a.size();
    const py::ssize_t wide = std::max<py::ssize_t>(1, 8 / item), values = kGroupValues * wide;
    const py::ssize_t B = std::min(rows, std::max(kMinRows * wide, values / static_cast<py::ssize_t>(m)));
    size_t G = static_cast<size_t>(std::max<py::ssize_t>(1, values / std::max<py::ssize_t>(B, 1)));
    if (m <= 2 * G) G = m;  // one group (X's own rows when they are the run) rather than a short one after it
    const py::ssize_t size = static_cast<py::ssize_t>(std::min(G, m)) * B;
    // The buffers numpy writes are kept clear of X (see widened_span).
    const Span span = widened_span(arr);
    std::vector<py::object> held;
    py::array result = clear_buffer(odt, {size}, span, held), scratch = clear_buffer(odt, {size}, span, held);
    GroupCalls calls(steps, arr, xbuf, a, b, size, B, odt, span, held);
    const T *res = static_cast<const T *>(result.data());
    for (py::ssize_t r0 = 0; r0 < rows; r0 += B) {
        const py::ssize_t len = std::min(B, rows - r0);
        xbuf.check();  // Python code ran before: the admission's, numpy's calls of the block before
        if (!new_only && same) {
            py::gil_scoped_release release;
            copy_rows<T>(x, rs, cs, cols, r0, r0 + len, o, out_cols);
        } else if (!new_only) {
            py::array dst(odt, {len, cols}, {out_cols * item, item}, o + r0 * out_cols, out);
            py::array src(dt, {len, cols}, {rs, cs}, x + r0 * rs, arr);
            copyto(dst, src);
        }
        for (size_t k0 = 0; k0 < m; k0 += G) {
            const size_t g = std::min(G, m - k0);
            const bool row_major = calls.run(k0, g, r0, len, result, scratch, seen);
            py::gil_scoped_release release;
            T *dst = o + r0 * out_cols + offset + k0;
            if (row_major) place_rows<T>(res, g, len, dst, out_cols, clean);
            else place_columns<T>(res, g, len, dst, out_cols, clean);
        }
    }
}

// One new column of a one-argument function beside a one-column float X
// (or alone), in X's dtype.
bool goes_down_the_column(const py::array &arr, size_t m, bool unary, bool new_only, const py::dtype &odt) {
    return m == 1 && unary && (new_only || arr.shape(1) == 1) && compare(arr.dtype(), odt, Py_EQ) &&
           odt.kind() == 'f' && (odt.itemsize() == 8 || odt.itemsize() == 4);
}

// v, or 0 when v is NaN or infinite, tested by its bits: a floating-point
// compare of a signalling NaN would raise a condition the run then reports
// as numpy's.
template <class T>
T finite_bits(T v) {
    using Bits = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
    constexpr Bits exponent = sizeof(T) == 8 ? Bits(0x7ff0000000000000ULL) : Bits(0x7f800000U);
    Bits c;
    std::memcpy(&c, &v, sizeof(T));
    if ((c & exponent) == exponent) c = 0;
    std::memcpy(&v, &c, sizeof(T));  // moved by its bits too
    return v;
}

// x[r] and v[r] side by side at o + 2r (Pairs), or v[r] alone at o + r,
// v cleaned of NaN and infinities (finite_bits).
template <class T, bool Pairs>
void place_beside(const T *x, const T *v, T *o, size_t n) {
    constexpr size_t w = Pairs ? 2 : 1;
    auto place = [&](size_t r0, size_t r1) {
        for (size_t r = r0; r < r1; ++r) {
            if constexpr (Pairs) std::memcpy(o + 2 * r, x + r, sizeof(T));  // X need not be aligned
            o[w * r + w - 1] = finite_bits(v[r]);
        }
    };
    size_t r = 0;
#if KX_X86
    // At AVX2 on every CPU that has it: the runs this places sit between
    // calls of numpy's loops, scalar ones among them (float64 sin and cos),
    // and this road ran them at 0.6-0.8x of numpy's own call with 512-bit
    // placing against 0.8-1.06x at AVX2, the placing the one part that
    // differs (512-bit code can lower the core's clock for the scalar code
    // after it); a run of 512 rows in the first-level cache is placed as
    // fast at 256 bits.
    // The vector stores start on a vector boundary: a store across two cache
    // lines costs two.
    if (cpu::avx2()) {
        while (r < n && reinterpret_cast<uintptr_t>(o + w * r) % simd::Avx2::bytes) ++r;
        place(0, r);
        unsigned bad = 0;
        r += simd::at(simd::Avx2{}, [&](simd::Avx2) {
            return column_lanes<simd::Avx2, T, LaneOp::given, Pairs, true>(x + r, v + r, o + w * r, n - r, bad);
        });
    }
#endif
    place(r, n);
}

// The steps down the one column through numpy's inner loops called
// straight (ufunc_loops.hpp): the same loops over the same values, on runs
// of kDirectRows that stay in the first-level cache from the loop to the
// pass that places them, with no per-call cost to make the runs longer.
constexpr py::ssize_t kDirectRows = 512;

struct DirectStep {
    InnerLoop loop;
    Operand in1, in2, out;
};

std::optional<std::vector<DirectStep>> direct_steps(const std::vector<Step> &steps, int typenum) {
    std::vector<DirectStep> direct;
    py::handle ufunc_type = numpy_kept().kept(Np::ufunc);
    for (const Step &s : steps) {
        if (Py_TYPE(s.fun.ptr()) != reinterpret_cast<PyTypeObject *>(ufunc_type.ptr())) return std::nullopt;
        const int nin = s.in2 == Operand::none ? 1 : 2;
        std::optional<InnerLoop> loop = inner_loop(s.fun, nin, typenum);
        if (!loop) return std::nullopt;
        direct.push_back({*loop, s.in1, s.in2, s.out});
    }
    return direct;
}

// The runs of run_direct, kept by each thread for its calls (the runs go
// without the GIL, and no call runs another on its thread meanwhile): a
// short call's cost was a tenth in making a buffer.
constexpr size_t kDirectBytes = 3 * (kDirectRows * 8 + 64);
thread_local std::unique_ptr<char[]> t_direct_runs;

char *direct_runs() {
    if (!t_direct_runs) t_direct_runs.reset(new char[kDirectBytes + 64]);
    auto p = reinterpret_cast<uintptr_t>(t_direct_runs.get());
    return t_direct_runs.get() + (64 - p % 64) % 64;
}

template <class T>
void run_direct(const std::vector<DirectStep> &steps, const py::array &arr, const np::HeldBuffer &xbuf, int64_t col,
                py::array &out, bool new_only, Collected &seen) {
    const py::ssize_t rows = arr.shape(0), rs = arr.strides(0), C = std::min(rows, kDirectRows);
    // The results, a scratch run and X's values gathered, a cache line
    // apart (numpy's loops check their operands' spans for overlap, with a
    // margin) in one buffer clear of X: the thread's own, or a new one where
    // that one lies within X's widened span.
    constexpr py::ssize_t gap = 64 / sizeof(T);
    const size_t bytes = static_cast<size_t>(3 * (C + gap)) * sizeof(T);
    static_assert(3 * (kDirectRows + 64 / sizeof(double)) * sizeof(double) <= kDirectBytes);
    const Span span = widened_span(arr);
    std::vector<py::object> held;
    py::array buffer;
    T *res = reinterpret_cast<T *>(direct_runs());
    if (span.meets(res, bytes)) {
        buffer = clear_buffer(out.dtype(), {3 * (C + gap)}, span, held);
        res = static_cast<T *>(buffer.mutable_data());
    }
    T *scr = res + C + gap, *gat = scr + C + gap;
    const char *x = static_cast<const char *>(arr.data()) + col * arr.strides(1);
    T *o = static_cast<T *>(out.mutable_data());
    const T one = 1;
    // X's own values unless strided or misaligned, as numpy's call would
    // hand its loop an aligned copy; rows in reverse order are handed to the
    // loop as they are, as numpy's call does (see GroupOperand).
    const bool gather = rs != static_cast<py::ssize_t>(sizeof(T)) || reinterpret_cast<uintptr_t>(x) % alignof(T);
    const bool backwards = rs < 0 && rs % static_cast<py::ssize_t>(sizeof(T)) == 0 &&
                           reinterpret_cast<uintptr_t>(x) % alignof(T) == 0;
    xbuf.check();  // the admission ran Python code after the view was taken
    py::gil_scoped_release release;
    clear_fp_conditions();
    for (py::ssize_t r0 = 0; r0 < rows; r0 += C) {
        const py::ssize_t len = std::min(C, rows - r0);
        const T *xs = reinterpret_cast<const T *>(x + r0 * rs);
        if (gather) {
            for (py::ssize_t r = 0; r < len; ++r) std::memcpy(gat + r, x + (r0 + r) * rs, sizeof(T));
            xs = gat;
        }
        auto pick = [&](Operand op) -> T * {
            switch (op) {
                case Operand::x: return const_cast<T *>(xs);
                case Operand::scratch: return scr;
                case Operand::result: return res;
                case Operand::one: return const_cast<T *>(&one);
                default: return nullptr;
            }
        };
        constexpr py::ssize_t item = sizeof(T);
        auto step_of = [&](Operand op) -> py::ssize_t {
            return op == Operand::one ? 0 : op == Operand::x && backwards ? rs : item;
        };
        auto input = [&](Operand op) -> T * {
            return op == Operand::x && backwards ? reinterpret_cast<T *>(const_cast<char *>(x + r0 * rs)) : pick(op);
        };
        for (size_t s = 0; s < steps.size(); ++s) {
            const DirectStep &st = steps[s];
            st.loop(input(st.in1), step_of(st.in1), input(st.in2), step_of(st.in2), pick(st.out), len, item);
            seen.flags[s] |= take_fp_conditions();
        }
        if (new_only) place_beside<T, false>(xs, res, o + r0, static_cast<size_t>(len));
        else place_beside<T, true>(xs, res, o + 2 * r0, static_cast<size_t>(len));
    }
}

// The direct road when every step has a loop that can be called straight.
bool ran_direct(const std::vector<Step> &steps, const py::array &arr, const np::HeldBuffer &xbuf,
                const std::vector<int64_t> &a, const std::vector<int64_t> &b, py::array &out, bool new_only,
                Collected &seen) {
    const py::dtype odt = out.dtype();
    if (!goes_down_the_column(arr, a.size(), b.empty(), new_only, odt)) return false;
    std::optional<std::vector<DirectStep>> direct = direct_steps(steps, odt.num());
    if (!direct) return false;
    g_down_column_road.taken();
    if (odt.itemsize() == 8) run_direct<double>(*direct, arr, xbuf, a[0], out, new_only, seen);
    else run_direct<float>(*direct, arr, xbuf, a[0], out, new_only, seen);
    return true;
}

// Integer columns into float results of one ufunc whose loop numpy picks
// for the integers is the output's float loop: numpy's call casts each
// column to that float type (C's conversion, as here) and runs the loop on
// its cast buffer. Here the columns of a block of rows (kCastRows, or more
// for few columns) are converted a group at a time (kCastValues values,
// which stay in the first-level cache) into runs the loop is called on
// straight, X's own copy is converted as it is placed, and the conditions
// are read per column after each call: no cast through numpy's iterator
// and no call per column and block. A conversion raises "inexact" at most,
// which numpy does not report.
constexpr py::ssize_t kCastRows = 512, kCastValues = 4096;

template <class S, class T>
void run_direct_cast(const DirectStep &st, const py::array &arr, const np::HeldBuffer &xbuf,
                     const std::vector<int64_t> &a, py::array &out, bool new_only, Collected &seen) {
    const py::ssize_t rows = arr.shape(0), cols = arr.shape(1), rs = arr.strides(0), cs = arr.strides(1);
    const size_t m = a.size();
    const py::ssize_t R = std::min(rows, std::max(kCastRows, kCastValues / static_cast<py::ssize_t>(m)));
    const size_t G = std::min(m, static_cast<size_t>(std::max<py::ssize_t>(1, kCastValues / std::max<py::ssize_t>(R, 1))));
    const py::ssize_t out_cols = out.shape(1), offset = new_only ? 0 : cols, values = R * static_cast<py::ssize_t>(G);
    std::vector<py::object> held;
    py::array buffer = clear_buffer(out.dtype(), {2 * values + 64 / static_cast<py::ssize_t>(sizeof(T))},
                                    widened_span(arr), held);
    T *res = static_cast<T *>(buffer.mutable_data()), *run = res + values + 64 / sizeof(T);
    const char *x = static_cast<const char *>(arr.data());
    T *o = static_cast<T *>(out.mutable_data());
    constexpr py::ssize_t item = sizeof(T);
    auto value = [&](const char *p) {
        S v;
        std::memcpy(&v, p, sizeof(S));  // X need not be aligned
        return static_cast<T>(v);
    };
    xbuf.check();  // the admission ran Python code after the view was taken
    py::gil_scoped_release release;
    clear_fp_conditions();
    for (py::ssize_t r0 = 0; r0 < rows; r0 += R) {
        const py::ssize_t len = std::min(R, rows - r0);
        for (size_t k0 = 0; k0 < m; k0 += G) {
            const size_t g = std::min(G, m - k0);
            for (size_t j = 0; j < g; ++j) {
                const char *xc = x + r0 * rs + a[k0 + j] * cs;
                T *dst = run + j * len;
                for (py::ssize_t r = 0; r < len; ++r) dst[r] = value(xc + r * rs);
            }
            for (size_t j = 0; j < g; ++j) {
                st.loop(run + j * len, item, nullptr, 0, res + j * len, len, item);
                seen.flags[k0 + j] |= take_fp_conditions();
            }
            if (m == 1 && (new_only || (cols == 1 && a[0] == 0))) {  // one column: its values are the run's
                if (new_only) place_beside<T, false>(run, res, o + r0, static_cast<size_t>(len));
                else place_beside<T, true>(run, res, o + 2 * r0, static_cast<size_t>(len));
                continue;
            }
            const bool with_x = k0 == 0 && !new_only;  // X's copy in the pass that places the first group
            for (py::ssize_t r = 0; r < len; ++r) {
                T *row = o + (r0 + r) * out_cols;
                if (with_x) {
                    const char *xr = x + (r0 + r) * rs;
                    for (py::ssize_t c = 0; c < cols; ++c) row[c] = value(xr + c * cs);
                }
                row += offset + k0;
                for (size_t j = 0; j < g; ++j) row[j] = finite_bits(res[j * len + r]);
            }
        }
    }
}

// The integer road when X's integers are the kind numpy casts for the
// function's float loop.
bool ran_direct_cast(const BlockedFun &f, const std::vector<Step> &steps, const py::array &arr,
                     const np::HeldBuffer &xbuf, const std::vector<int64_t> &a, const std::vector<int64_t> &b,
                     py::array &out, bool new_only, Collected &seen) {
    const py::dtype dt = arr.dtype(), odt = out.dtype();
    // numpy's choice of loop for X's integers, asked of numpy at admission
    if (!f.loop_of_out || !b.empty() || steps.size() != 1 || a.empty() || (dt.kind() != 'i' && dt.kind() != 'u') ||
        odt.kind() != 'f' || (odt.itemsize() != 8 && odt.itemsize() != 4))
        return false;
    std::optional<std::vector<DirectStep>> direct = direct_steps(steps, odt.num());
    if (!direct) return false;
    auto go = [&]<class S>() {
        if (!compare(dt, py::dtype::of<S>(), Py_EQ)) return false;  // byte-swapped or another layout
        g_cast_road.taken();
        if (odt.itemsize() == 8) run_direct_cast<S, double>((*direct)[0], arr, xbuf, a, out, new_only, seen);
        else run_direct_cast<S, float>((*direct)[0], arr, xbuf, a, out, new_only, seen);
        return true;
    };
    const bool sign = dt.kind() == 'i';
    switch (dt.itemsize()) {
        case 1: return sign ? go.template operator()<int8_t>() : go.template operator()<uint8_t>();
        case 2: return sign ? go.template operator()<int16_t>() : go.template operator()<uint16_t>();
        case 4: return sign ? go.template operator()<int32_t>() : go.template operator()<uint32_t>();
        case 8: return sign ? go.template operator()<int64_t>() : go.template operator()<uint64_t>();
        default: return false;
    }
}

// run_blocks for the output's dtype: floats cleaned of NaN and infinities
// (float16 by its bits), bool and integers placed as they are.
void run_typed(const std::vector<Step> &steps, const py::array &arr, const np::HeldBuffer &xbuf,
               const std::vector<int64_t> &a, const std::vector<int64_t> &b, py::array &out, bool new_only,
               Collected &seen) {
    const py::dtype odt = out.dtype();
    auto finite = []<class F>(F v) { return std::isfinite(v) ? v : F(0); };
    auto as_is = []<class S>(S v) { return v; };
    if (odt.kind() == 'f') {
        switch (odt.itemsize()) {
            case 8: return run_blocks<double>(steps, arr, xbuf, a, b, out, new_only, seen, finite);
            case 4: return run_blocks<float>(steps, arr, xbuf, a, b, out, new_only, seen, finite);
            default:
                return run_blocks<uint16_t>(steps, arr, xbuf, a, b, out, new_only, seen, [](uint16_t h) {
                    return (h & 0x7c00) == 0x7c00 ? uint16_t(0) : h;
                });
        }
    }
    switch (odt.itemsize()) {
        case 1: return run_blocks<uint8_t>(steps, arr, xbuf, a, b, out, new_only, seen, as_is);
        case 2: return run_blocks<uint16_t>(steps, arr, xbuf, a, b, out, new_only, seen, as_is);
        case 4: return run_blocks<uint32_t>(steps, arr, xbuf, a, b, out, new_only, seen, as_is);
        default: return run_blocks<uint64_t>(steps, arr, xbuf, a, b, out, new_only, seen, as_is);
    }
}

// The steps through numpy's calls: numpy hands every condition it meets to
// the callback instead of reporting it, so each column's conditions are
// known after all blocks. False after numpy's own errors (an integer to a
// negative power, ...): the per-column road raises them after the warnings
// of the columns before, so it runs again from the start.
bool ran_called(const std::vector<Step> &steps, const py::array &arr, const np::HeldBuffer &xbuf,
                const std::vector<int64_t> &a, const std::vector<int64_t> &b, py::array &out, bool new_only,
                Collected &seen) {
    Collecting collecting(seen);
    AllCalled calling(collector());
    try {
        run_typed(steps, arr, xbuf, a, b, out, new_only, seen);
    } catch (py::error_already_set &e) {
        py::object trace = e.trace() ? py::object(e.trace()) : py::object(py::none());
        calling.restore(e.type(), e.value(), trace);
        if (e.matches(PyExc_Exception) && !e.matches(PyExc_MemoryError)) return false;
        throw;
    } catch (...) {
        calling.restore(py::none(), py::none(), py::none());  // the caller's state back first
        throw;
    }
    calling.restore(py::none(), py::none(), py::none());
    return true;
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

    Collected seen;
    seen.flags.assign(a.size() * steps.size() + 1, 0);  // and one for the calls over whole blocks
    const np::HeldBuffer &xbuf = run.buffer;
    if (!ran_direct(steps, arr, xbuf, a, b, out, new_only, seen) &&
        !ran_direct_cast(run.blocked, steps, arr, xbuf, a, b, out, new_only, seen) &&
        !ran_called(steps, arr, xbuf, a, b, out, new_only, seen))
        return py::object();

    // The steps' names only for a run that met a condition (most meet none).
    FpState state = run.state;
    for (size_t i = 0; i + 1 < seen.flags.size(); ++i)
        if (seen.flags[i]) report_fp(state, seen.flags[i], steps[i % steps.size()].fun.attr("__name__"_id));
    return out;
}

}  // namespace kx::velkari
