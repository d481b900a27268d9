// Ctrl-C during a long native run. The interpreter runs a signal's handler
// only when a thread holding the GIL asks, so a loop that may run for long
// asks now and then: it runs under a SignalPoll (the GIL kept) or a
// SignalWatch (the GIL released) and goes over its rows with
// kx::polled_rows (or, where the rows do not come as one range, calls
// kx::poll_signals(rows) as it goes). At most every 50 ms of the run the GIL
// is taken for PyErr_CheckSignals, and what a handler raises
// (KeyboardInterrupt) is thrown from there; a run shorter than that never
// takes it.
//
// A handler that returns is Python code run in the middle of the loop (so is
// a collection, which PyErr_CheckSignals runs from 3.12): it may rewrite the
// cells the loop reads, resize the array (freeing its buffer) or give it
// another shape. So a guard is made with what its run holds: `hold`, run
// under the GIL just before such a look (take references that keep what the
// run holds alive: np::HeldCells::hold), and `retake`, run just after it
// (check or read again what the run holds: np::Unmoved::check, a view taken
// again), or the tag `no_held_state` for a run that reads only memory of its
// own. Every guard in force runs them, the innermost first.
#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "kx/core.hpp"

namespace kx {

// The rows a polled loop does between two polls (and the block of
// polled_rows): a few microseconds of the cheapest loop.
inline constexpr py::ssize_t kPollRows = 4096;

// A guard's word that its run holds nothing Python code could change or free.
struct NoHeldState {};
inline constexpr NoHeldState no_held_state{};

namespace signals_detail {
using Clock = std::chrono::steady_clock;
inline constexpr auto kInterval = std::chrono::milliseconds(50);
// Rows between two looks at the clock.
inline constexpr py::ssize_t kRowsPerLook = 8 * kPollRows;

// What a guard holds, called through plain pointers: the look stays one
// cold function for every kind of guard.
struct Held {
    void (*hold)(void *);
    void (*retake)(void *);
    void *run;
    const Held *outer;
};
struct State {
    Clock::time_point next{};
    py::ssize_t rows = 0;
    bool armed = false;
    const Held *held = nullptr;
};
inline thread_local State state;

// KX_POLL_SIGNAL=<number> (read once, at the first look of a module): every
// look is due and raises that signal first, so a test's handler runs at the
// first look of a call, whatever the machine's speed.
inline int test_signal() {
    static const int sig = [] {
        const char *v = std::getenv("KX_POLL_SIGNAL");
        return v && *v ? std::atoi(v) : 0;
    }();
    return sig;
}

[[gnu::noinline, gnu::cold]] inline void look() {
    State &s = state;
    s.rows = 0;
    if (!s.armed) return;
    const int sig = test_signal();
    if (!sig) {
        const auto now = Clock::now();
        // A run's first look starts its clock: a run shorter than the
        // interval never takes the GIL, nor has its hold copy anything.
        if (s.next == Clock::time_point{}) s.next = now + kInterval;
        if (now < s.next) return;
    }
    py::gil_scoped_acquire gil;
    for (const Held *h = s.held; h; h = h->outer) h->hold(h->run);
    if (sig) std::raise(sig);
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    for (const Held *h = s.held; h; h = h->outer) h->retake(h->run);
    s.next = Clock::now() + kInterval;
}

template <class F>
void call(void *f) {
    if constexpr (!std::is_same_v<F, NoHeldState>) (*static_cast<F *>(f))();
}
}  // namespace signals_detail

// Polling armed for a run (the GIL kept), restored to what it was when the
// run ends (a run may hold another). No clock read here (a short run never
// reads it): the first look, after kRowsPerLook rows, reads it, and the
// signals are checked from kInterval later on.
//
//   SignalPoll poll(no_held_state);
//   SignalPoll poll([&] { unmoved.check(); });                      // retake
//   SignalPoll poll([&] { cells.hold(); }, [&] { v = view(cells); });  // hold, retake
template <class Hold, class Retake>
class SignalPoll {
 public:
    SignalPoll(Hold hold, Retake retake) : hold_(std::move(hold)), retake_(std::move(retake)) { arm(); }
    explicit SignalPoll(Retake retake)
        requires std::is_same_v<Hold, NoHeldState>
        : retake_(std::move(retake)) {
        arm();
    }
    ~SignalPoll() { signals_detail::state = saved_; }
    SignalPoll(const SignalPoll &) = delete;
    SignalPoll &operator=(const SignalPoll &) = delete;

 private:
    void arm() {
        saved_ = signals_detail::state;
        held_ = {&held<&SignalPoll::hold_>, &held<&SignalPoll::retake_>, this, saved_.armed ? saved_.held : nullptr};
        // A run inside another keeps the outer's clock.
        signals_detail::state = {saved_.armed ? saved_.next : signals_detail::Clock::time_point{}, 0, true, &held_};
    }
    template <auto Member>
    static void held(void *self) {
        using F = std::remove_reference_t<decltype(static_cast<SignalPoll *>(self)->*Member)>;
        signals_detail::call<F>(&(static_cast<SignalPoll *>(self)->*Member));
    }
    [[no_unique_address]] Hold hold_{};
    [[no_unique_address]] Retake retake_;
    signals_detail::State saved_;
    signals_detail::Held held_{};
};
template <class Retake>
SignalPoll(Retake) -> SignalPoll<NoHeldState, Retake>;
template <class Hold, class Retake>
SignalPoll(Hold, Retake) -> SignalPoll<Hold, Retake>;

// The GIL released for a run that polls (outside one, polling does nothing);
// made as SignalPoll is. A run that reads Python objects keeps the GIL
// under a SignalPoll alone. hold and retake run with the GIL.
template <class Hold, class Retake>
class SignalWatch {
 public:
    SignalWatch(Hold hold, Retake retake) : poll_(std::move(hold), std::move(retake)) {}
    explicit SignalWatch(Retake retake)
        requires std::is_same_v<Hold, NoHeldState>
        : poll_(std::move(retake)) {}
    SignalWatch(const SignalWatch &) = delete;
    SignalWatch &operator=(const SignalWatch &) = delete;

 private:
    SignalPoll<Hold, Retake> poll_;
    py::gil_scoped_release released_;
};
template <class Retake>
SignalWatch(Retake) -> SignalWatch<NoHeldState, Retake>;
template <class Hold, class Retake>
SignalWatch(Hold, Retake) -> SignalWatch<Hold, Retake>;

// `rows` more rows done; every kRowsPerLook of them the clock is read. After
// a call, what the run holds may have changed: the guards' retake ran.
inline void poll_signals(py::ssize_t rows) {
    auto &s = signals_detail::state;
    s.rows += rows;
    if (__builtin_expect(s.rows >= signals_detail::kRowsPerLook, 0)) signals_detail::look();
}

// body(begin, end) over [from, n) in blocks of kPollRows rows, a poll after
// each. A body returning bool stops the loop at false (polled_rows then
// returns false). What a body reads through pointers it takes again in each
// block: between two blocks the guards' retake may have changed them.
// Always inlined, and a hot loop's body is marked always_inline too: left a
// call, the locals a body captures by reference were read from memory after
// each store of its loop (an int8 Frequency fit and lookup ran 1.8x and 2.4x
// slower). A loop whose body carries a row's state through calls of its own
// (quanteth's cells and lookups) keeps poll_signals: on polled_rows an int8
// GroupByMin fit ran 3x slower.
template <class Body>
__attribute__((always_inline)) inline bool polled_rows(py::ssize_t from, py::ssize_t n, Body &&body) {
    for (py::ssize_t start = from; start < n; start += kPollRows) {
        const py::ssize_t stop = std::min(n, start + kPollRows);
        if constexpr (std::is_same_v<decltype(body(start, stop)), bool>) {
            if (!body(start, stop)) return false;
        } else {
            body(start, stop);
        }
        poll_signals(stop - start);
    }
    return true;
}

}  // namespace kx
