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
Snapshot<Np> *g_numpy = nullptr;
constexpr Np kSigmoidSteps[] = {Np::negative, Np::exp, Np::add, Np::reciprocal};
// Every ufunc of numpy's namespace at import.
std::unordered_set<PyObject *> *g_numpy_ufuncs = nullptr;

// The calls admitted, by the kernel that runs them.
Road g_fused_road("fused"), g_blocked_road("blocked");

// plavik's sigmoid and its numpy as imported.
enum class Plavik { sigmoid, np, count };
Snapshot<Plavik> *g_plavik = nullptr;

py::handle np_kept(Np which) {
    return g_numpy->kept(which);
}

FpState::Mode mode_of(py::handle text) {
    // numpy answers exact str; anything else is read through its text.
    std::string t = PyUnicode_CheckExact(text.ptr()) ? std::string() : str(text);
    auto is = [&](const char *mode) {
        return t.empty() ? PyUnicode_CompareWithASCIIString(text.ptr(), mode) == 0 : t == mode;
    };
    if (is("ignore")) return FpState::ignore;
    if (is("warn")) return FpState::warn;
    if (is("raise")) return FpState::raise;
    if (is("call")) return FpState::call;
    if (is("print")) return FpState::print;
    if (is("log")) return FpState::log;
    return FpState::other;
}

// numpy 1.x: geterr and geterrcall as kept are its _ufunc_config's, which
// read one list, umath.geterrobj() (buffer size, mode bits, callback), and
// name the mode bits through _errdict_rev. Read here in one call while the
// names those functions read are the ones kept at import.
enum class ErrObj { umath, errdict_rev, geterrobj, count };
Snapshot<ErrObj> *g_errobj = nullptr;
int g_shifts[4];                   // divide, over, under, invalid

bool read_errobj(FpState &s) {
    if (!g_errobj || !g_errobj->intact()) return false;
    py::object obj = g_errobj->kept(ErrObj::geterrobj)();
    if (!PyList_CheckExact(obj.ptr()) || PyList_GET_SIZE(obj.ptr()) != 3) return false;
    PyObject *mask = PyList_GET_ITEM(obj.ptr(), 1);
    if (!PyLong_CheckExact(mask)) return false;
    const long bits = PyLong_AsLong(mask);
    if (bits == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    static const FpState::Mode named[] = {FpState::ignore, FpState::warn, FpState::raise,
                                          FpState::call,   FpState::print, FpState::log};
    for (size_t i = 0; i < 4; ++i) {
        const long m = (bits >> g_shifts[i]) & 7;
        if (m > 5) return false;  // geterr's own lookup fails on it: its road raises
        s.modes[i] = named[m];
    }
    s.errcall = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(obj.ptr(), 2));
    return true;
}

// Keeps what read_errobj reads, when numpy's geterr and geterrcall are those
// of a _ufunc_config that reads umath.geterrobj (else the two are called).
void keep_errobj(py::handle numpy) {
    try {
        py::object config = import_module("numpy.core._ufunc_config");
        if (!py::hasattr(config, "geterr"_id) || !py::hasattr(config, "umath"_id)) return;
        if (numpy.attr("geterr"_id).ptr() != config.attr("geterr"_id).ptr() ||
            numpy.attr("geterrcall"_id).ptr() != config.attr("geterrcall"_id).ptr())
            return;
        py::object umath = config.attr("umath"_id);
        if (!py::hasattr(umath, "geterrobj"_id)) return;
        py::dict names = config.attr("_errdict_rev"_id);
        const char *expected[] = {"ignore", "warn", "raise", "call", "print", "log"};
        if (names.size() != 6) return;
        for (int i = 0; i < 6; ++i)
            if (!names.contains(py::int_(i)) || !equals(names[py::int_(i)], expected[i])) return;
        const char *shifts[] = {"SHIFT_DIVIDEBYZERO", "SHIFT_OVERFLOW", "SHIFT_UNDERFLOW", "SHIFT_INVALID"};
        for (int i = 0; i < 4; ++i) g_shifts[i] = py::cast<int>(config.attr(shifts[i]));
        g_errobj = new Snapshot<ErrObj>({{ErrObj::umath, config, "umath"},
                                         {ErrObj::errdict_rev, config, "_errdict_rev"},
                                         {ErrObj::geterrobj, umath, "geterrobj"}});
    } catch (py::error_already_set &) {
        // another numpy: geterr and geterrcall are called
    }
}

FpState read_fp_state() {
    FpState s;
    if (read_errobj(s)) return s;
    py::dict err = np_kept(Np::geterr)();
    static const py::str *keys = new py::str[4]{py::str("divide"), py::str("over"), py::str("under"), py::str("invalid")};
    for (size_t i = 0; i < 4; ++i) {
        py::object v = err.contains(keys[i]) ? py::object(err[keys[i]]) : py::object(py::none());
        s.modes[i] = mode_of(v);
    }
    s.errcall = np_kept(Np::geterrcall)();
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
    if (py::cast<int>(fun.attr("nin"_id)) != arity || py::cast<int>(fun.attr("nout"_id)) != 1) return py::none();
    if (!py::object(fun.attr("signature"_id)).is_none()) return py::none();
    py::tuple types =
        arity == 1 ? py::tuple(py::make_tuple(dt, py::none())) : py::tuple(py::make_tuple(dt, dt, py::none()));
    py::tuple resolved;
    try {
        resolved = fun.attr("resolve_dtypes"_id)(types);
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
    if (!real || od.byteorder() == '>' || !py::object(od.attr("fields"_id)).is_none()) return py::none();
    return out;
}

// plavik.sigmoid as imported, its numpy and the ufuncs it calls as kept.
bool is_own_sigmoid(py::handle fun) {
    if (!g_plavik || fun.ptr() != g_plavik->kept(Plavik::sigmoid).ptr()) return false;
    if (!g_plavik->intact(Plavik::np) || g_plavik->kept(Plavik::np).ptr() != import_kept("numpy").ptr()) return false;
    return g_numpy->intact(Np::negative, Np::exp, Np::add, Np::reciprocal);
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
                state.errcall.attr("write"_id)(py::str("Warning: " + msg + "\n"));
                break;
            default:
                break;
        }
    }
    // numpy reads the state at each call: what this report ran may have
    // changed it for the next.
    if (ran_python) state = read_fp_state();
}

const Snapshot<Np> &numpy_kept() {
    return *g_numpy;
}

std::vector<py::object> sigmoid_steps() {
    std::vector<py::object> steps;
    for (Np step : kSigmoidSteps) steps.push_back(py::reinterpret_borrow<py::object>(np_kept(step)));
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
    if (!road.own_exec_tr(self)) return {};  // 2
    if (pool_mode(self)) return {};  // 3
    if (!own_replace() || !g_numpy->intact(Np::velkari_np, Np::may_share_memory, Np::harnic_numpy, Np::concatenate))
        return {};  // 4
    if (candidates.empty()) return {};  // 5
    if (!np::is_exact_ndarray(X)) return {};  // 7
    NativeRun run{.X = np::private_view(X)};  // no placeholder array made first
    if (run.X.ndim() != 2) return {};
    if (!read_positions(candidates, arity, run.X.shape(1), run)) return {};  // 6
    const np::Elem e = np::elem(run.X);
    const bool floats = e == np::Elem::f8 || e == np::Elem::f4;
    if (!floats && (e == np::Elem::none || !np::is_native_byte_order(run.X))) return {};  // 8
    run.state = read_fp_state();
    if (!run.state.native()) return {};  // 9
    run.fun = attr_of(self, "fun");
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
        if (!compare(np_kept(Np::result_type)(run.X.dtype(), odt), odt, Py_EQ)) return {};
    }
    (run.op ? g_fused_road : g_blocked_road).taken();
    return run;
}

py::object run_native(const NativeRun &run) {
    return run.op ? fused_columns(run) : blocked_columns(run);
}

void def_native_runs(py::module_ &m) {
    py::handle numpy = import_kept("numpy");
    // The per-column road: exec_tr's cleaning reads this module's np, the
    // join reads harnic's numpy.
    auto *np = new Snapshot<Np>({
        {Np::geterr, numpy, "geterr"},
        {Np::geterrcall, numpy, "geterrcall"},
        {Np::ufunc, numpy, "ufunc"},
        {Np::result_type, numpy, "result_type"},
        {Np::copyto, numpy, "copyto"},
        {Np::errstate, numpy, "errstate"},
        {Np::negative, numpy, "negative"},
        {Np::exp, numpy, "exp"},
        {Np::add, numpy, "add"},
        {Np::reciprocal, numpy, "reciprocal"},
        {Np::velkari_np, m, "np"},
        {Np::may_share_memory, numpy, "may_share_memory"},
        {Np::harnic_numpy, import_kept("kestrix_libs.ormisk.transforms.harnic"), "numpy"},
        {Np::concatenate, numpy, "concatenate"},
    });
    auto *ufuncs = new std::unordered_set<PyObject *>;
    py::handle ufunc_type = np->kept(Np::ufunc);
    for (auto [name, v] : py::reinterpret_borrow<py::dict>(PyModule_GetDict(numpy.ptr())))
        if (Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject *>(ufunc_type.ptr()) && ufuncs->insert(v.ptr()).second)
            v.inc_ref();  // kept for the life of the process
    g_numpy = np;
    g_numpy_ufuncs = ufuncs;
    keep_errobj(numpy);

    py::object plavik = module_global("plavik"_id);
    g_plavik = new Snapshot<Plavik>({{Plavik::sigmoid, plavik, "sigmoid"}, {Plavik::np, plavik, "np"}});
    // The table's rows, for the tests: each is tested, and seen fused, as it is added.
    m.attr("_fused_ops"_id) = keep_fused_ops(numpy, plavik);
}

}  // namespace kx::velkari
