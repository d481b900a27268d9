// The native runs of ZAV and QIR: numpy's error state, the choice between the
// fused kernels and the blocked path, and the blocked path itself, which
// serves every other numpy ufunc: numpy computes each row block of each
// column into a small buffer that stays in cache, and the block is cleaned
// as it is copied into the one output array. Integer and bool columns go to
// numpy as they are; its own cast feeds the loop, on a block as on a column.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "appliers.hpp"
#include "kx/numpy.hpp"

namespace kx::velkari {

namespace {

// plavik's functions and its numpy as imported: the native runs stand in
// for these objects only.
AttrSnapshot *g_plavik = nullptr;
constexpr size_t kCube = 0, kSigmoid = 1, kPlavikNp = 2;

// numpy's names as imported. The native runs call these objects, never what
// numpy's namespace holds at call time; the names the per-column road reads
// at call time (the ufuncs plavik.sigmoid calls, the join's concatenate and
// the cleaning's may_share_memory, through the modules that read them) must
// still be these objects, or the run takes that road.
AttrSnapshot *g_numpy = nullptr;
size_t g_copyto, g_result_type, g_geterr, g_errstate, g_ufunc;
size_t g_sigmoid_steps[4];  // negative, exp, add, reciprocal
std::vector<size_t> g_read_by_road;
// Every ufunc of numpy's namespace at import.
std::unordered_set<PyObject *> *g_numpy_ufuncs = nullptr;

py::handle np_kept(size_t i) {
    return g_numpy->kept(i);
}

bool numpy_road_intact() {
    for (size_t i : g_read_by_road)
        if (!g_numpy->intact(i)) return false;
    return true;
}

FpState::Mode mode_of(py::handle text) {
    std::string t = str(text);
    if (t == "ignore") return FpState::ignore;
    if (t == "warn") return FpState::warn;
    if (t == "raise") return FpState::raise;
    return FpState::other;
}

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
    auto step = [](size_t i) { return py::reinterpret_borrow<py::object>(np_kept(g_sigmoid_steps[i])); };
    return {{step(0), Operand::x, Operand::none, Operand::scratch},
            {step(1), Operand::scratch, Operand::none, Operand::result},
            {step(2), Operand::one, Operand::result, Operand::result},
            {step(3), Operand::result, Operand::none, Operand::result}};
}

bool is_exact_ufunc(py::handle fun) {
    return Py_TYPE(fun.ptr()) == reinterpret_cast<PyTypeObject *>(np_kept(g_ufunc).ptr());
}

// A ufunc of numpy's namespace with one output and a loop for X's dtype: the
// dtype of that output, or None. For float X the loop must take and give X's
// dtype (no casting, so a call on a block runs the loop a call on the column
// runs). Integer and bool X are passed to numpy as they are: numpy casts a
// strided operand chunk by chunk into a contiguous buffer of the loop's input
// dtype before each inner loop, on a block as on the whole column.
py::object loop_output(py::handle fun, int arity, const py::dtype &dt, bool same_only) {
    if (!is_exact_ufunc(fun)) return py::none();
    if (py::cast<int>(fun.attr("nin")) != arity || py::cast<int>(fun.attr("nout")) != 1) return py::none();
    if (!py::object(fun.attr("signature")).is_none()) return py::none();
    if (!g_numpy_ufuncs->count(fun.ptr())) return py::none();
    py::tuple types =
        arity == 1 ? py::tuple(py::make_tuple(dt, py::none())) : py::tuple(py::make_tuple(dt, dt, py::none()));
    py::tuple resolved;
    try {
        resolved = fun.attr("resolve_dtypes")(types);
    } catch (py::error_already_set &) {
        return py::none();  // no loop: the per-column road raises numpy's error
    }
    if (same_only) {
        for (py::handle d : resolved)
            if (!compare(d, dt, Py_EQ)) return py::none();
        return py::reinterpret_borrow<py::object>(dt);
    }
    py::object out = resolved[resolved.size() - 1];
    // Outputs the blocks are placed from: bool, integers and real floats.
    auto od = py::reinterpret_borrow<py::dtype>(out);
    const char k = od.kind();
    const bool real = k == 'b' || k == 'i' || k == 'u' || (k == 'f' && od.itemsize() <= 8);
    if (!real || od.byteorder() == '>' || !py::object(od.attr("fields")).is_none()) return py::none();
    return out;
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
    py::handle copyto = np_kept(g_copyto);
    const py::ssize_t rows = arr.shape(0), cols = arr.shape(1), rs = arr.strides(0), cs = arr.strides(1);
    const py::ssize_t out_cols = out.shape(1), offset = new_only ? 0 : cols;
    const char *x = static_cast<const char *>(arr.data());
    T *o = static_cast<T *>(out.mutable_data());
    const size_t m = a.size(), nsteps = steps.size();
    const py::ssize_t B = std::min(rows, kBlockRows);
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

bool FpState::native() const {
    return std::all_of(modes.begin(), modes.end(), [](Mode m) { return m != other; });
}

FpState read_fp_state() {
    py::dict err = np_kept(g_geterr)();
    FpState s;
    const char *keys[] = {"divide", "over", "under", "invalid"};
    for (size_t i = 0; i < 4; ++i) {
        py::object v = err.contains(keys[i]) ? py::object(err[keys[i]]) : py::object(py::none());
        s.modes[i] = mode_of(v);
    }
    return s;
}

void report_fp(const FpState &state, unsigned flags, py::handle name) {
    if (!flags) return;
    static const char *const texts[] = {"divide by zero", "overflow", "underflow", "invalid value"};
    for (size_t i = 0; i < 4; ++i) {
        if (!(flags & (1u << i)) || state.modes[i] == FpState::ignore) continue;
        std::string msg = std::string(texts[i]) + " encountered in " + str(name);
        if (state.modes[i] == FpState::raise) {
            PyErr_SetString(PyExc_FloatingPointError, msg.c_str());
            throw py::error_already_set();
        }
        if (PyErr_WarnEx(PyExc_RuntimeWarning, msg.c_str(), 1) < 0) throw py::error_already_set();
    }
}

bool is_plavik_cube(py::handle fun) {
    return g_plavik && fun.ptr() == g_plavik->kept(kCube).ptr();
}

BlockedFun blocked_fun(py::handle fun, py::handle X, int arity, const FpState &state) {
    if (!state.native() || !np::is_exact_ndarray(X)) return {};
    auto arr = py::reinterpret_borrow<py::array>(X);
    if (arr.ndim() != 2) return {};
    np::Elem e = np::elem(arr);
    const bool floats = e == np::Elem::f8 || e == np::Elem::f4;
    if (!floats && (e == np::Elem::none || !np::is_native_byte_order(arr))) return {};
    if (floats && arity == 1 && g_plavik && fun.ptr() == g_plavik->kept(kSigmoid).ptr()) {
        // plavik reads numpy's functions through its own global at each call.
        if (!g_plavik->intact(kPlavikNp) || g_plavik->kept(kPlavikNp).ptr() != import_kept("numpy").ptr()) return {};
        for (size_t i : g_sigmoid_steps)
            if (!g_numpy->intact(i)) return {};
        return {BlockedFun::sigmoid, py::reinterpret_borrow<py::object>(fun), arr.dtype()};
    }
    py::object od = loop_output(fun, arity, arr.dtype(), floats);
    if (od.is_none()) return {};
    return {BlockedFun::ufunc, py::reinterpret_borrow<py::object>(fun), od};
}

py::object blocked_columns(const BlockedFun &f, const FpState &state, py::handle X, const std::vector<int64_t> &a,
                           const std::vector<int64_t> &b, bool new_only) {
    auto arr = py::reinterpret_borrow<py::array>(X);
    const py::ssize_t rows = arr.shape(0), cols = arr.shape(1);
    const int arity = b.empty() ? 1 : 2;
    for (size_t k = 0; k < a.size(); ++k)
        if (a[k] < 0 || a[k] >= cols || (arity == 2 && (b[k] < 0 || b[k] >= cols)))
            return py::object();  // numpy's own indexing decides
    const py::ssize_t m = static_cast<py::ssize_t>(a.size());
    auto odt = py::reinterpret_borrow<py::dtype>(f.out_dtype);
    // The join with X must keep the loop's output dtype, as numpy's
    // concatenation of the per-column road would give it.
    if (!new_only &&
        !compare(np_kept(g_result_type)(arr.dtype(), odt), odt, Py_EQ))
        return py::object();
    py::array out(odt, {rows, new_only ? m : cols + m});
    const std::vector<Step> steps = steps_of(f, arity);

    // numpy hands every condition it meets to this callback instead of
    // reporting it, so each column's conditions are known after all blocks.
    auto seen = std::make_shared<Collected>();
    seen->flags.assign(a.size() * steps.size(), 0);
    py::cpp_function collect([seen](py::handle, py::handle status) {
        seen->flags[seen->at] |= static_cast<unsigned>(PyLong_AsUnsignedLongMask(status.ptr()));
    });
    py::object errstate = np_kept(g_errstate)(py::arg("call") = collect, py::arg("all") = "call");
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
    for (size_t i = 0; i < seen->flags.size(); ++i) report_fp(state, seen->flags[i], names[i % steps.size()]);
    return out;
}

NativeRun native_run(py::handle self, const std::shared_ptr<py::object> &cls, size_t m, py::handle X, int arity) {
    NativeRun run;
    if (pool_mode(self) || m == 0 || Py_TYPE(self.ptr()) != reinterpret_cast<PyTypeObject *>(cls->ptr()) ||
        !own_replace() || !numpy_road_intact())
        return run;
    run.fun = self.attr("fun");
    run.state = read_fp_state();
    run.op = fused_op(run.fun, X, arity, run.state);
    if (run.op == FusedOp::none) run.blocked = blocked_fun(run.fun, X, arity, run.state);
    return run;
}

py::object native_columns(const NativeRun &run, py::handle X, const std::vector<int64_t> &a,
                          const std::vector<int64_t> &b, bool new_only) {
    if (run.op != FusedOp::none) return fused_columns(run.op, run.fun, run.state, X, a, b, new_only);
    return blocked_columns(run.blocked, run.state, X, a, b, new_only);
}

void def_native_runs(py::module_ &m) {
    py::handle numpy = import_kept("numpy");
    auto *np = new AttrSnapshot;
    g_copyto = np->keep(numpy, "copyto");
    g_result_type = np->keep(numpy, "result_type");
    g_geterr = np->keep(numpy, "geterr");
    g_errstate = np->keep(numpy, "errstate");
    g_ufunc = np->keep(numpy, "ufunc");
    const char *steps[] = {"negative", "exp", "add", "reciprocal"};
    for (size_t i = 0; i < 4; ++i) g_sigmoid_steps[i] = np->keep(numpy, steps[i]);
    // The per-column road: exec_tr's cleaning reads this module's np, the
    // join reads harnic's numpy.
    g_read_by_road = {np->keep(m, "np"), np->keep(numpy, "may_share_memory"),
                      np->keep(import_kept("kestrix_libs.ormisk.transforms.harnic"), "numpy"),
                      np->keep(numpy, "concatenate")};
    auto *ufuncs = new std::unordered_set<PyObject *>;
    py::handle ufunc_type = np->kept(g_ufunc);
    for (auto [name, v] : py::reinterpret_borrow<py::dict>(PyModule_GetDict(numpy.ptr())))
        if (Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject *>(ufunc_type.ptr()) && ufuncs->insert(v.ptr()).second)
            v.inc_ref();  // kept for the life of the process
    g_numpy = np;
    g_numpy_ufuncs = ufuncs;
    keep_fused_ops(numpy);

    auto *kept = new AttrSnapshot;
    py::object plavik = module_global("plavik");
    kept->keep(plavik, "cube");
    kept->keep(plavik, "sigmoid");
    kept->keep(plavik, "np");
    g_plavik = kept;
}

}  // namespace kx::velkari
