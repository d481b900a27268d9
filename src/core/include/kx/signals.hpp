// Ctrl-C during a long native run without the GIL. The interpreter runs a
// signal's handler only when a thread holding the GIL asks, so a loop that
// may run for long asks now and then: it runs under a SignalWatch (which
// releases the GIL) and calls kx::poll_signals(rows) as it goes. At most
// every 50 ms of the run the GIL is taken for PyErr_CheckSignals, and what a
// handler raises (KeyboardInterrupt) is thrown from there; a run shorter
// than that never takes it.
#pragma once

#include <chrono>

#include "kx/core.hpp"

namespace kx {

namespace signals_detail {
using Clock = std::chrono::steady_clock;
inline constexpr auto kInterval = std::chrono::milliseconds(50);
// Rows between two looks at the clock: a few microseconds of the cheapest loop.
inline constexpr py::ssize_t kRowsPerLook = py::ssize_t{1} << 15;
struct State {
    Clock::time_point next{};
    py::ssize_t rows = 0;
    bool armed = false;
};
inline thread_local State state;

[[gnu::noinline, gnu::cold]] inline void look() {
    State &s = state;
    s.rows = 0;
    if (!s.armed) return;
    const auto now = Clock::now();
    if (now < s.next) return;
    py::gil_scoped_acquire held;
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    s.next = Clock::now() + kInterval;
}
}  // namespace signals_detail

// Polling armed for a run, restored to what it was when the run ends (a
// run may hold another).
class SignalPoll {
 public:
    // No clock read here (a short run never reads it): the first look, after
    // kRowsPerLook rows, checks at once.
    SignalPoll() : saved_(signals_detail::state) { signals_detail::state = {{}, 0, true}; }
    ~SignalPoll() { signals_detail::state = saved_; }
    SignalPoll(const SignalPoll &) = delete;
    SignalPoll &operator=(const SignalPoll &) = delete;

 private:
    signals_detail::State saved_;
};

// The GIL released for a run that polls (outside one, polling does nothing).
// A run that reads Python objects keeps the GIL under a SignalPoll alone.
class SignalWatch {
 public:
    SignalWatch() = default;
    SignalWatch(const SignalWatch &) = delete;
    SignalWatch &operator=(const SignalWatch &) = delete;

 private:
    SignalPoll poll_;
    py::gil_scoped_release released_;
};

// `rows` more rows done; every kRowsPerLook of them the clock is read.
inline void poll_signals(py::ssize_t rows) {
    auto &s = signals_detail::state;
    s.rows += rows;
    if (__builtin_expect(s.rows >= signals_detail::kRowsPerLook, 0)) signals_detail::look();
}

}  // namespace kx
