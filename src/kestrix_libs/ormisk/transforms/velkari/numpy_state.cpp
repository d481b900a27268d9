// numpy's names the native runs call or stand in for, kept at import, and
// numpy's floating-point error state: read as numpy reads it, reported as
// numpy reports it.
#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_set>

#include "kx/releases.hpp"
#include "numpy_state.hpp"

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
// names those functions read are the ones kept at import. See DEVELOPING,
// Other libraries' private parts.
enum class ErrObj { umath, errdict_rev, geterrobj, seterrobj, count };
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
        if (!py::hasattr(umath, "geterrobj"_id) || !py::hasattr(umath, "seterrobj"_id)) return;
        py::dict names = config.attr("_errdict_rev"_id);
        const char *expected[] = {"ignore", "warn", "raise", "call", "print", "log"};
        if (names.size() != 6) return;
        for (int i = 0; i < 6; ++i)
            if (!names.contains(py::int_(i)) || !equals(names[py::int_(i)], expected[i])) return;
        const char *shifts[] = {"SHIFT_DIVIDEBYZERO", "SHIFT_OVERFLOW", "SHIFT_UNDERFLOW", "SHIFT_INVALID"};
        for (int i = 0; i < 4; ++i) g_shifts[i] = py::cast<int>(config.attr(shifts[i]));
        g_errobj = new Snapshot<ErrObj>({{ErrObj::umath, config, "umath"},
                                         {ErrObj::errdict_rev, config, "_errdict_rev"},
                                         {ErrObj::geterrobj, umath, "geterrobj"},
                                         {ErrObj::seterrobj, umath, "seterrobj"}});
    } catch (py::error_already_set &) {
        // another numpy: geterr and geterrcall are called
    }
}

// numpy 2: the state is a capsule that a context variable holds (the one
// errstate sets), whose struct holds the mode bits in numpy 1.x's layout,
// the buffer size and the callback. geterr and geterrcall as kept are its
// _ufunc_config's, which read it through umath._get_extobj_dict; the capsule
// is read here directly while those names are the ones kept at import, and
// the layout was checked at import against what _get_extobj_dict answers:
// that check, not a release, decides whether the road is kept.
// See DEVELOPING, Other libraries' private parts.
struct ExtObj {
    int errmask;
    Py_ssize_t bufsize;
    PyObject *pyfunc;
};
constexpr const char *kExtObjName = "numpy.ufunc.extobj";
enum class Ctx { geterr, geterrcall, errstate, get_dict, make, var, count };
Snapshot<Ctx> *g_context = nullptr;

const ExtObj *current_extobj(py::object &holder) {
    PyObject *value = nullptr;
    if (PyContextVar_Get(g_context->kept(Ctx::var).ptr(), nullptr, &value) < 0) {
        PyErr_Clear();
        return nullptr;
    }
    if (!value) return nullptr;
    holder = steal(value);
    if (!PyCapsule_CheckExact(value) || !PyCapsule_IsValid(value, kExtObjName)) return nullptr;
    return static_cast<const ExtObj *>(PyCapsule_GetPointer(value, kExtObjName));
}

bool read_context(FpState &s) {
    if (!g_context || !g_context->intact()) return false;
    py::object holder;
    const ExtObj *e = current_extobj(holder);
    if (!e || !e->pyfunc || (e->errmask & ~0xfff)) return false;
    static const FpState::Mode named[] = {FpState::ignore, FpState::warn, FpState::raise,
                                          FpState::call,   FpState::print, FpState::log};
    for (size_t i = 0; i < 4; ++i) {
        const int m = (e->errmask >> (3 * i)) & 7;
        if (m > 5) return false;
        s.modes[i] = named[m];
    }
    s.errcall = py::reinterpret_borrow<py::object>(e->pyfunc);  // the capsule holds a reference
    return true;
}

// The capsule made for a state reads as _get_extobj_dict reads the same
// state set in the variable, for every mode of every condition.
bool context_layout_holds(py::handle var, py::handle get_dict, py::handle make) {
    const char *conditions[] = {"divide", "over", "under", "invalid"};
    const char *modes[] = {"ignore", "warn", "raise", "call", "print", "log"};
    py::object callback = builtin("print");
    for (int i = 0; i < 4; ++i)
        for (int m = 0; m < 6; ++m) {
            py::dict kw;
            kw["all"] = "ignore";
            kw[conditions[i]] = modes[m];
            if (m == 3 || m == 5) kw["call"] = callback;
            py::object made = make(**kw);
            if (!PyCapsule_CheckExact(made.ptr()) || !PyCapsule_IsValid(made.ptr(), kExtObjName)) return false;
            const auto *e = static_cast<const ExtObj *>(PyCapsule_GetPointer(made.ptr(), kExtObjName));
            py::object token = steal(PyContextVar_Set(var.ptr(), made.ptr()));
            py::object seen;
            try {
                seen = get_dict();
            } catch (...) {
                PyContextVar_Reset(var.ptr(), token.ptr());
                throw;
            }
            if (PyContextVar_Reset(var.ptr(), token.ptr()) < 0) throw py::error_already_set();
            py::object expected_call = (m == 3 || m == 5) ? callback : py::object(py::none());
            if (e->errmask != m << (3 * i) || e->pyfunc != expected_call.ptr()) return false;
            if (!equals(seen[conditions[i]], modes[m]) || seen["call"].ptr() != e->pyfunc ||
                py::cast<Py_ssize_t>(seen["bufsize"]) != e->bufsize)
                return false;
        }
    return true;
}

void keep_context(py::handle numpy) {
    try {
        py::object config = import_module("numpy._core._ufunc_config");
        py::object umath = import_module("numpy._core.umath");
        if (numpy.attr("geterr"_id).ptr() != config.attr("geterr"_id).ptr() ||
            numpy.attr("geterrcall"_id).ptr() != config.attr("geterrcall"_id).ptr() ||
            numpy.attr("errstate"_id).ptr() != config.attr("errstate"_id).ptr())
            return;
        py::object var = config.attr("_extobj_contextvar"_id), get_dict = config.attr("_get_extobj_dict"_id),
                   make = config.attr("_make_extobj"_id);
        if (var.ptr() != umath.attr("_extobj_contextvar"_id).ptr() || !PyContextVar_CheckExact(var.ptr())) return;
        if (!context_layout_holds(var, get_dict, make)) return;
        g_context = new Snapshot<Ctx>({{Ctx::geterr, numpy, "geterr"},
                                       {Ctx::geterrcall, numpy, "geterrcall"},
                                       {Ctx::errstate, numpy, "errstate"},
                                       {Ctx::get_dict, config, "_get_extobj_dict"},
                                       {Ctx::make, config, "_make_extobj"},
                                       {Ctx::var, config, "_extobj_contextvar"}});
    } catch (py::error_already_set &) {
        // another layout: geterr and geterrcall are called
    }
}

// numpy 2's "print" reports every condition of a call (see report_fp).
bool g_print_each = false;

[[noreturn]] void raise_name_error(const std::string &text) {
    PyErr_SetString(PyExc_NameError, text.c_str());
    throw py::error_already_set();
}

}  // namespace

Road g_state_list_road("error state list");
Road g_state_context_road("error state context");

FpState read_fp_state() {
    FpState s;
    if (g_state_list_road.if_taken(read_errobj(s))) return s;
    if (g_state_context_road.if_taken(read_context(s))) return s;
    py::dict err = np_kept(Np::geterr)();
    static const py::str *keys = new py::str[4]{py::str("divide"), py::str("over"), py::str("under"), py::str("invalid")};
    for (size_t i = 0; i < 4; ++i) {
        py::object v = err.contains(keys[i]) ? py::object(err[keys[i]]) : py::object(py::none());
        s.modes[i] = mode_of(v);
    }
    s.errcall = np_kept(Np::geterrcall)();
    return s;
}

AllCalled::AllCalled(py::handle callback) {
    if (g_errobj && g_errobj->intact()) {
        // numpy 1.x: the state is one list, set and put back in one call each
        // (what errstate does through seterr and seterrcall).
        saved_ = g_errobj->kept(ErrObj::geterrobj)();
        if (PyList_CheckExact(saved_.ptr()) && PyList_GET_SIZE(saved_.ptr()) == 3) {
            long mask = 0;
            for (int shift : g_shifts) mask |= static_cast<long>(FpState::call) << shift;
            py::list all;
            all.append(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(saved_.ptr(), 0)));
            all.append(py::int_(mask));
            all.append(callback);
            g_errobj->kept(ErrObj::seterrobj)(all);
            return;
        }
    }
    saved_ = py::object();
    if (g_context && g_context->intact()) {
        // numpy 2: the variable set to a made state and reset, as errstate
        // does without its Python frames.
        py::object made = g_context->kept(Ctx::make)(py::arg("call") = callback, py::arg("all") = "call");
        token_ = steal(PyContextVar_Set(g_context->kept(Ctx::var).ptr(), made.ptr()));
        return;
    }
    context_ = np_kept(Np::errstate)(py::arg("call") = callback, py::arg("all") = "call");
    context_.attr("__enter__"_id)();
}

void AllCalled::restore(py::handle type, py::handle value, py::handle trace) {
    if (context_) context_.attr("__exit__"_id)(type, value, trace);
    else if (token_) {
        if (PyContextVar_Reset(g_context->kept(Ctx::var).ptr(), token_.ptr()) < 0) throw py::error_already_set();
    } else g_errobj->kept(ErrObj::seterrobj)(saved_);
}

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
    // numpy 1.x's "print" writes the first condition of a call only, after
    // no "log"; numpy 2's writes each.
    bool first = true;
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
                if (first || g_print_each) std::fprintf(stderr, "Warning: %s\n", msg.c_str());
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

bool is_numpy_ufunc(py::handle fun) {
    return g_numpy_ufuncs->count(fun.ptr()) != 0;
}

void keep_numpy_names(py::module_ &m) {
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
    g_print_each = releases::numpy_2();
    keep_errobj(numpy);
    keep_context(numpy);
    // The state roads numpy's anatomy admitted at import, for the tests: none
    // where it differs from what was read.
    py::list roads;
    if (g_errobj) roads.append(g_state_list_road.name());
    if (g_context) roads.append(g_state_context_road.name());
    m.attr("_error_state_roads"_id) = py::tuple(roads);
}

}  // namespace kx::velkari
