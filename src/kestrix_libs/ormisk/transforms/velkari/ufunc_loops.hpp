// numpy's own inner loop of a ufunc for one float type, called straight
// over a run of values: the loop numpy's call would run, without the call's
// per-call machinery (argument parsing, the error state, new array objects),
// so it can go over runs short enough to stay in the first-level cache.
#pragma once

#include <cstdint>
#include <optional>

#include "kx/core.hpp"

namespace kx::velkari {

struct InnerLoop {
    using Fn = void (*)(char **args, const py::ssize_t *dims, const py::ssize_t *steps, void *data);
    Fn fn = nullptr;
    void *data = nullptr;
    int nin = 1;
    // One run of n values: in1 (and in2) at their strides, out contiguous.
    void operator()(const void *in1, py::ssize_t s1, const void *in2, py::ssize_t s2, void *out, py::ssize_t n,
                    py::ssize_t out_step) const {
        char *args[3];
        py::ssize_t steps[3];
        int k = 0;
        args[k] = const_cast<char *>(static_cast<const char *>(in1));
        steps[k++] = s1;
        if (nin == 2) {
            args[k] = const_cast<char *>(static_cast<const char *>(in2));
            steps[k++] = s2;
        }
        args[k] = static_cast<char *>(out);
        steps[k] = out_step;
        fn(args, &n, steps, data);
    }
};

// The loop of `ufunc` (an exact numpy ufunc of `nin` inputs and one output)
// whose operands are all of numpy type number `typenum`, as numpy's call
// selects it; none when the ufunc's table cannot be read and checked
// against what the ufunc says of itself. Needs the GIL.
std::optional<InnerLoop> inner_loop(py::handle ufunc, int nin, int typenum);

// The floating-point conditions raised since the last clear, in numpy's
// bits (1 divide, 2 over, 4 under, 8 invalid), and cleared.
unsigned take_fp_conditions();
void clear_fp_conditions();

}  // namespace kx::velkari
