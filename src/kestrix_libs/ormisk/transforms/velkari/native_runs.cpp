// The native runs of ZAV and QIR: which calls they take (one admission
// test), numpy's error state and its reports, and the objects kept at import
// that the runs call or stand in for.
#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "appliers.hpp"
#include "kx/numpy.hpp"

namespace kx::velkari {

namespace {

// numpy's names as imported. The native runs call these objects, never what
// numpy's namespace holds at call time; the names the per-column road reads
// at call time (the ufuncs plavik.sigmoid calls, the join's concatenate and
// the cleaning's may_share_memory, through the modules that read them) must
// still be these objects, or the run takes that road.
AttrSnapshot *g_numpy = nullptr;
size_t g_geterr, g_geterrcall, g_ufunc, g_result_type;
size_t g_sigmoid_steps[4];  // negative, exp, add, reciprocal
std::vector<size_t> g_read_by_road;
// Every ufunc of numpy's namespace at import.
std::unordered_set<PyObject *> *g_numpy_ufuncs = nullptr;

// plavik's sigmoid and its numpy as imported.
AttrSnapshot *g_plavik = nullptr;
constexpr size_t kSigmoid = 0, kPlavikNp = 1;

py::handle np_kept(size_t i) {
    return g_numpy->kept(i);
}

bool intact(const std::vector<size_t> &entries) {
    for (size_t i : entries)
        if (!g_numpy->intact(i)) return false;
    return true;
}

FpState::Mode mode_of(py::handle text) {
    std::string t = str(text);
    if (t == "ignore") return FpState::ignore;
    if (t == "warn") return FpState::warn;
    if (t == "raise") return FpState::raise;
    if (t == "call") return FpState::call;
    if (t == "print") return FpState::print;
    if (t == "log") return FpState::log;
    return FpState::other;
}

FpState read_fp_state() {
    py::dict err = np_kept(g_geterr)();
    FpState s;
    const char *keys[] = {"divide", "over", "under", "invalid"};
    for (size_t i = 0; i < 4; ++i) {
        py::object v = err.contains(keys[i]) ? py::object(err[keys[i]]) : py::object(py::none());
        s.modes[i] = mode_of(v);
    }
    s.errcall = np_kept(g_geterrcall)();
    return s;
}

// The candidates as column positions within X's `cols` columns: plain ints
// (one argument) or tuples of two plain ints (two arguments).
bool read_positions(const py::list &candidates, int arity, py::ssize_t cols, NativeRun &run) {
    auto within = [&](py::handle o, int64_t &v) { return read_index(o, v) && v >= 0 && v < cols; };
    for (py::handle c : candidates) {
        int64_t x, y;
        if (arity == 1) {
            if (!within(c, x)) return false;
            run.a.push_back(x);
            continue;
        }
        if (!PyTuple_CheckExact(c.ptr()) || PyTuple_GET_SIZE(c.ptr()) != 2) return false;
        if (!within(PyTuple_GET_ITEM(c.ptr(), 0), x) || !within(PyTuple_GET_ITEM(c.ptr(), 1), y)) return false;
        run.a.push_back(x);
        run.b.push_back(y);
    }
    return true;
}

// The dtype of the one output of numpy's loop of `fun` for X's dtype, or
// None (see conditions 11 and 12 of admit_native_run).
py::object loop_output(py::handle fun, int arity, const py::dtype &dt, bool same_only) {
    if (!g_numpy_ufuncs->count(fun.ptr())) return py::none();
    if (py::cast<int>(fun.attr("nin")) != arity || py::cast<int>(fun.attr("nout")) != 1) return py::none();
    if (!py::object(fun.attr("signature")).is_none()) return py::none();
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
    auto od = py::reinterpret_borrow<py::dtype>(out);
    const char k = od.kind();
    const bool real = k == 'b' || k == 'i' || k == 'u' || (k == 'f' && od.itemsize() <= 8);
    if (!real || od.byteorder() == '>' || !py::object(od.attr("fields")).is_none()) return py::none();
    return out;
}

// A new view of X that no other code holds. numpy lets X's shape (and
// strides) be set in place by any Python code the run calls into (a gc
// callback, a __del__, another thread): the run reads the view's, which
// stay as they were here, and the view keeps X's buffer alive.
py::array private_view(py::handle X) {
    PyObject *v = py::detail::npy_api::get().PyArray_View_(X.ptr(), nullptr, nullptr);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::array>(v);
}

// plavik.sigmoid as imported, its numpy and the ufuncs it calls as kept.
bool is_own_sigmoid(py::handle fun) {
    if (!g_plavik || fun.ptr() != g_plavik->kept(kSigmoid).ptr()) return false;
    if (!g_plavik->intact(kPlavikNp) || g_plavik->kept(kPlavikNp).ptr() != import_kept("numpy").ptr()) return false;
    for (size_t i : g_sigmoid_steps)
        if (!g_numpy->intact(i)) return false;
    return true;
}

[[noreturn]] void raise_name_error(const std::string &text) {
    PyErr_SetString(PyExc_NameError, text.c_str());
    throw py::error_already_set();
}

}  // namespace

bool FpState::native() const {
    for (Mode m : modes)
        if (m == other || ((m == call || m == log) && errcall.is_none())) return false;
    return true;
}

bool FpState::wants_under() const {
    if (modes[2] != ignore) return true;
    return std::find(modes.begin(), modes.end(), call) != modes.end();  // the callback gets the whole word
}

void report_fp(FpState &state, unsigned flags, py::handle name) {
    if (!flags) return;
    static const char *const texts[] = {"divide by zero", "overflow", "underflow", "invalid value"};
    bool first = true;  // "print" writes the first condition of a call only, after no "log"
    bool ran_python = false;
    for (size_t i = 0; i < 4; ++i) {
        if (!(flags & (1u << i)) || state.modes[i] == FpState::ignore) continue;
        const std::string msg = std::string(texts[i]) + " encountered in " + str(name);
        const bool no_callback = state.errcall.is_none();
        switch (state.modes[i]) {
            case FpState::raise:
                PyErr_SetString(PyExc_FloatingPointError, msg.c_str());
                throw py::error_already_set();
            case FpState::warn:
                ran_python = true;  // warnings may run Python code (showwarning, filters)
                if (PyErr_WarnEx(PyExc_RuntimeWarning, msg.c_str(), 1) < 0) throw py::error_already_set();
                break;
            case FpState::call:
                // A callback removed by an earlier call's report: numpy's
                // NameError, worded as numpy words it.
                if (no_callback)
                    raise_name_error(std::string("python callback specified for ") + texts[i] + " (in  " + str(name) +
                                     ") but no function found.");
                ran_python = true;
                state.errcall(py::str(texts[i]), py::int_(flags));
                break;
            case FpState::print:
                if (first) std::fprintf(stderr, "Warning: %s\n", msg.c_str());
                first = false;
                break;
            case FpState::log:
                if (no_callback)
                    raise_name_error(std::string("log specified for ") + texts[i] + " (in " + str(name) +
                                     ") but no object with write method found.");
                first = false;
                ran_python = true;
                state.errcall.attr("write")(py::str("Warning: " + msg + "\n"));
                break;
            default:
                break;
        }
    }
    // numpy reads the state at each call: what this report ran may have
    // changed it for the next.
    if (ran_python) state = read_fp_state();
}

std::vector<py::object> sigmoid_steps() {
    std::vector<py::object> steps;
    for (size_t i : g_sigmoid_steps) steps.push_back(py::reinterpret_borrow<py::object>(np_kept(i)));
    return steps;
}

// A transform call runs natively when all of these hold; any other call takes
// the per-column road, which the run must equal bit for bit (values, dtypes,
// warnings, errors):
//   the object
//    1. self is exactly of the class (a subclass's methods take effect);
//    2. self.exec_tr is the class's own, bound to self, and the class still
//       holds it (no instance attribute, no rebinding);
//    3. no worker pool (tgraph.multiprocessing false);
//    4. the cleaning (Vortane.replace_nan_and_inf) and the numpy names the
//       road reads at call time are those kept at import;
//   the candidates
//    5. at least one;
//    6. plain ints (QIR: tuples of two) within X's columns (numpy's own
//       indexing decides the others);
//   the input
//    7. X an exact 2-D ndarray (subclasses keep numpy's semantics), read
//       from here on through a private view of it (its shape, strides and
//       data as they are now);
//    8. of float64 or float32, or of a native-order integer or bool dtype;
//   the error state
//    9. every mode of the error state one numpy has, and a callback given
//       for "call" and "log" (numpy raises NameError without one);
//   the function, for a fused kernel
//   10. a row of the fused-op table of the call's arity, on float X;
//   otherwise, for numpy on row blocks
//   11. an exact ufunc of numpy's namespace as imported, with one output, no
//       signature and the call's arity,
//   12. with a loop for X's dtype: X's own dtype throughout for float X, a
//       real output (bool, integer, float up to 8 bytes, native order) else;
//   13. or plavik.sigmoid as imported on float X, plavik's numpy and the
//       ufuncs it calls still those kept at import;
//   14. joined with X, the output keeps the loop's dtype (as numpy's
//       concatenation of the road's columns would).
std::optional<NativeRun> admit_native_run(py::handle self, const OwnRoad &road, const py::list &candidates,
                                          py::handle X, py::handle new_only) {
    const int arity = road.arity;
    if (Py_TYPE(self.ptr()) != reinterpret_cast<PyTypeObject *>(road.cls->ptr())) return {};  // 1
    if (!road.exec_tr.intact() || !bound_method_is(self, "exec_tr", road.exec_tr.kept(0))) return {};  // 2
    if (pool_mode(self)) return {};  // 3
    if (!own_replace() || !intact(g_read_by_road)) return {};  // 4
    if (candidates.empty()) return {};  // 5
    if (!np::is_exact_ndarray(X)) return {};  // 7
    NativeRun run;
    run.X = private_view(X);
    if (run.X.ndim() != 2) return {};
    if (!read_positions(candidates, arity, run.X.shape(1), run)) return {};  // 6
    const np::Elem e = np::elem(run.X);
    const bool floats = e == np::Elem::f8 || e == np::Elem::f4;
    if (!floats && (e == np::Elem::none || !np::is_native_byte_order(run.X))) return {};  // 8
    run.state = read_fp_state();
    if (!run.state.native()) return {};  // 9
    run.fun = self.attr("fun");
    run.op = floats ? fused_op_of(run.fun, arity) : nullptr;  // 10
    if (!run.op) {
        if (floats && arity == 1 && is_own_sigmoid(run.fun)) {  // 13
            run.blocked = {BlockedFun::sigmoid, run.fun, run.X.dtype()};
        } else {
            py::object od = loop_output(run.fun, arity, run.X.dtype(), floats);  // 11, 12
            if (od.is_none()) return {};
            run.blocked = {BlockedFun::ufunc, run.fun, od};
        }
    }
    run.new_only = truthy(new_only);
    if (!run.op && !run.new_only) {  // 14
        py::handle odt = run.blocked.out_dtype;
        if (!compare(np_kept(g_result_type)(run.X.dtype(), odt), odt, Py_EQ)) return {};
    }
    return run;
}

py::object run_native(const NativeRun &run) {
    return run.op ? fused_columns(run) : blocked_columns(run);
}

void def_native_runs(py::module_ &m) {
    py::handle numpy = import_kept("numpy");
    auto *np = new AttrSnapshot;
    g_geterr = np->keep(numpy, "geterr");
    g_geterrcall = np->keep(numpy, "geterrcall");
    g_ufunc = np->keep(numpy, "ufunc");
    g_result_type = np->keep(numpy, "result_type");
    keep_blocked_names(*np, numpy);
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

    py::object plavik = module_global("plavik");
    auto *kept = new AttrSnapshot;
    kept->keep(plavik, "sigmoid");
    kept->keep(plavik, "np");
    g_plavik = kept;
    keep_fused_ops(numpy, plavik);
}

}  // namespace kx::velkari
