// The native runs of ZAV and QIR: which calls they take (one admission
// test) and the objects kept at import that it asks after (numpy's are in
// numpy_state.cpp).
#include <algorithm>
#include <vector>

#include "appliers.hpp"
#include "kx/numpy.hpp"

namespace kx::velkari {

namespace {

// The calls admitted, by the kernel that runs them.
Road g_fused_road("fused"), g_blocked_road("blocked");

// plavik's sigmoid and its numpy as imported.
enum class Plavik { sigmoid, np, count };
Snapshot<Plavik> *g_plavik = nullptr;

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
// None (see conditions 11 and 12 of admit_native_run); `inputs_at_out` says
// whether that loop takes its inputs in the output's dtype too.
py::object ask_loop_output(py::handle fun, int arity, const py::dtype &dt, bool same_only, bool &inputs_at_out) {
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
    inputs_at_out = true;
    for (size_t i = 0; i + 1 < resolved.size(); ++i) inputs_at_out = inputs_at_out && compare(resolved[i], out, Py_EQ);
    auto od = py::reinterpret_borrow<py::dtype>(out);
    const char k = od.kind();
    const bool real = k == 'b' || k == 'i' || k == 'u' || (k == 'f' && od.itemsize() <= 8);
    if (!real || od.byteorder() == '>' || !py::object(od.attr("fields"_id)).is_none()) return py::none();
    return out;
}

// loop_output's answers, by the ufunc and dtype objects asked about (held,
// so neither address is reused): a ufunc of numpy's namespace has a fixed
// table of loops, so the answer for one dtype never changes, and asking
// numpy again cost a third of a short call's admission.
struct LoopAnswer {
    py::object fun, dt, out;
    int arity;
    bool same_only, inputs_at_out;
};
std::vector<LoopAnswer> *g_loop_answers = nullptr;  // never freed: the objects outlive no interpreter
constexpr size_t kLoopAnswers = 16;

py::object loop_output(py::handle fun, int arity, const py::dtype &dt, bool same_only, bool &inputs_at_out) {
    if (!is_numpy_ufunc(fun)) return py::none();
    if (!g_loop_answers) g_loop_answers = new std::vector<LoopAnswer>();
    for (const LoopAnswer &a : *g_loop_answers) {
        if (a.fun.ptr() == fun.ptr() && a.dt.ptr() == dt.ptr() && a.arity == arity && a.same_only == same_only) {
            inputs_at_out = a.inputs_at_out;
            return a.out;
        }
    }
    bool at_out = false;
    py::object out = ask_loop_output(fun, arity, dt, same_only, at_out);
    if (out.is_none()) return out;  // the per-column road: no hurry there
    if (g_loop_answers->size() == kLoopAnswers) g_loop_answers->erase(g_loop_answers->begin());  // the oldest
    g_loop_answers->push_back({py::reinterpret_borrow<py::object>(fun), dt, out, arity, same_only, at_out});
    inputs_at_out = at_out;
    return out;
}

// plavik.sigmoid as imported, its numpy and the ufuncs it calls as kept.
bool is_own_sigmoid(py::handle fun) {
    if (!g_plavik || fun.ptr() != g_plavik->kept(Plavik::sigmoid).ptr()) return false;
    if (!g_plavik->intact(Plavik::np) || g_plavik->kept(Plavik::np).ptr() != import_kept("numpy").ptr()) return false;
    return numpy_kept().intact(Np::negative, Np::exp, Np::add, Np::reciprocal);
}

}  // namespace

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
//   10. a row of the fused-op table of the call's arity, on float X, or on
//       integer X for a row with integer kernels when numpy's loop for X's
//       integers is the float64 one;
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
    if (!own_replace() || !numpy_kept().intact(Np::velkari_np, Np::may_share_memory, Np::harnic_numpy, Np::concatenate))
        return {};  // 4
    if (candidates.empty()) return {};  // 5
    // Any array: its shape and dtype are read once, off the private view.
    if (!np::is_exact_ndarray(X)) return {};  // 7
    NativeRun run{.X = np::private_view(X)};  // no placeholder array made first
    run.buffer = np::HeldBuffer(run.X, arity == 1 ? "ZAV.transform" : "QIR.transform");
    if (run.X.ndim() != 2) return {};
    if (!read_positions(candidates, arity, run.X.shape(1), run)) return {};  // 6
    const np::Elem e = np::elem(run.X);
    const bool floats = e == np::Elem::f8 || e == np::Elem::f4;
    if (!floats && (e == np::Elem::none || !np::is_native_byte_order(run.X))) return {};  // 8
    run.state = read_fp_state();
    if (!run.state.native()) return {};  // 9
    run.fun = attr_of(self, "fun"_id);
    run.op = floats ? fused_op_of(run.fun, arity) : nullptr;  // 10
    if (!floats && e != np::Elem::b1) {  // 10, on integers numpy casts to float64 for the row's function
        const FusedOp *op = fused_op_of(run.fun, arity);
        bool inputs_at_out = false;
        py::object od = op && fused_takes_ints(*op) ? loop_output(run.fun, arity, run.X.dtype(), false, inputs_at_out)
                                                    : py::object(py::none());
        if (!od.is_none() && inputs_at_out && compare(od, py::dtype::of<double>(), Py_EQ)) {
            run.op = op;
            run.blocked = {BlockedFun::ufunc, run.fun, od, inputs_at_out};  // for the join's dtype below
        }
    }
    if (!run.op) {
        if (floats && arity == 1 && is_own_sigmoid(run.fun)) {  // 13
            run.blocked = {BlockedFun::sigmoid, run.fun, run.X.dtype()};
        } else {
            bool inputs_at_out = false;
            py::object od = loop_output(run.fun, arity, run.X.dtype(), floats, inputs_at_out);  // 11, 12
            if (od.is_none()) return {};
            run.blocked = {BlockedFun::ufunc, run.fun, od, inputs_at_out};
        }
    }
    run.new_only = truthy(new_only);
    // A float X's loop keeps X's dtype, which joins with itself unchanged when
    // in native order: numpy is asked only about the others.
    if (!run.new_only && !(floats && np::is_native_byte_order(run.X))) {  // 14
        py::handle odt = run.blocked.out_dtype;
        if (!compare(numpy_kept().kept(Np::result_type)(run.X.dtype(), odt), odt, Py_EQ)) return {};
    }
    (run.op ? g_fused_road : g_blocked_road).taken();
    return run;
}

py::object run_native(const NativeRun &run) {
    return run.op ? fused_columns(run) : blocked_columns(run);
}

void def_native_runs(py::module_ &m) {
    keep_numpy_names(m);
    py::handle numpy = import_kept("numpy");

    py::object plavik = module_global("plavik"_id);
    g_plavik = new Snapshot<Plavik>({{Plavik::sigmoid, plavik, "sigmoid"}, {Plavik::np, plavik, "np"}});
    // The table's rows, for the tests: each is tested, and seen fused, as it is added.
    m.attr("_fused_ops"_id) = keep_fused_ops(numpy, plavik);
}

}  // namespace kx::velkari
