// What both kernels of the native runs (fused.cpp, blocked.cpp) and their
// admission (native_runs.cpp) read of numpy: its names kept at import and
// its floating-point error state with the reports of it. Below all three,
// so that no two files call each other.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kx/core.hpp"
#include "kx/objects.hpp"

namespace kx::velkari {

// numpy's floating-point error state (np.geterr(), np.geterrcall()), read
// once per call.
struct FpState {
    enum Mode : uint8_t { ignore, warn, raise, call, print, log, other };
    // divide, over, under, invalid: the order numpy reports them in
    std::array<Mode, 4> modes{};
    py::object errcall;  // the "call" function or "log" object
    // Every mode is one the native runs report as numpy would (an unknown
    // mode, or "call"/"log" without a callback, takes the per-column road).
    bool native() const;
    // The reports need to know whether a call underflowed: underflow is
    // reported, or the callback may be handed the call's whole status word.
    bool wants_under() const;
};
// After a call of the ufunc named `name` left the conditions `flags` (numpy's
// bits: 1 divide, 2 over, 4 under, 8 invalid): numpy's reports as `state`
// says, in its order and texts (warnings, FloatingPointError, the callback
// with the whole status word, the log object's write, a line on stderr).
// `state` is the state the call began under; on return, the state the next
// call begins under (numpy reads it at each call, and what a report runs,
// a callback or a warning hook, may change it).
void report_fp(FpState &state, unsigned flags, py::handle name);

// numpy's error state as numpy reads it at a call (np.geterr(), np.geterrcall()).
FpState read_fp_state();

// numpy's error state set to hand every condition to `callback`, as
// np.errstate(call=callback, all="call") does, until restore() (once, with
// the error in flight if any) puts the caller's back.
class AllCalled {
 public:
    explicit AllCalled(py::handle callback);
    void restore(py::handle type, py::handle value, py::handle trace);

 private:
    py::object saved_;    // numpy 1.x's state list as it was
    py::object token_;    // numpy 2's context variable's, to reset
    py::object context_;  // else the errstate entered
};

// plavik.sigmoid's ufuncs as kept at import, in the order it calls them.
std::vector<py::object> sigmoid_steps();
// numpy's names the native runs call or stand in for, as imported:
// numpy's own unless said otherwise.
enum class Np {
    geterr, geterrcall, ufunc, result_type, copyto, errstate,
    negative, exp, add, reciprocal,  // plavik.sigmoid's steps, in its order
    // read by the per-column road at call time
    velkari_np, may_share_memory, harnic_numpy, concatenate,
    count
};
const Snapshot<Np> &numpy_kept();
// An exact ufunc of numpy's namespace as it was at import.
bool is_numpy_ufunc(py::handle fun);
// Keeps numpy's names (module m: velkari itself, whose np the road reads).
void keep_numpy_names(py::module_ &m);

}  // namespace kx::velkari
