// Ctrl-C: Python's pending signal handlers run from native waits, and the one router that
// hands SIGINT to native work while that work runs.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <functional>

namespace nb = nanobind;

namespace orvex::bridge {

// Runs Python's pending signal handlers; a KeyboardInterrupt they raise leaves as python_error.
// In a thread the interpreter's exit leaves behind, raises SystemExit (bridge/exit.hpp): every
// sliced wait of the package ends there.
void check_signals();

// The same from native work that runs without the GIL: takes the GIL for the check. It fits
// every native "between steps" hook (child waits, GPU queries, shared-link downloads).
void check_signals_with_gil();

// An HTTP transfer's abort hook (net::Options::abort_hook): a KeyboardInterrupt stops the
// transfer as python_error; it never asks for an abort by itself.
bool abort_on_signal();

// Lets a Ctrl-C stop long native work that runs without the GIL: called between its steps, it
// takes the GIL and runs the signal handlers at most every 50 ms.
class SignalPoll {
public:
    void operator()();

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// Sleeps `seconds` with the GIL released, in slices of at most 50 ms, so Ctrl-C ends it promptly.
void sleep(double seconds);

// While a route lives, Ctrl-C runs its handler instead of Python's SIGINT handler. This is the
// only code that swaps that handler: one dispatcher is installed while routes exist, and the
// handler displaced by the first route comes back when the last one ends.
//
// A route that takes SIGINT only `from_default` is in force only when Python's default
// handler is in place when it starts (no other route, nothing the program installed); else it
// stays idle and Ctrl-C keeps its course. An `always` route takes it whatever is in place and,
// while it lives, comes before the routes started earlier. Routes start idle off the main
// thread, where Python cannot take signals. They need not end in the order they started.
//
// The handler runs on the main thread with the GIL held; a python_error it throws (a
// KeyboardInterrupt) is raised where Python's handler would have raised it.
class SigintRoute {
public:
    enum class Take { from_default, always };
    using Handler = std::function<void()>;

    explicit SigintRoute(Handler handler, Take take = Take::from_default);
    ~SigintRoute();
    SigintRoute(const SigintRoute&) = delete;
    SigintRoute& operator=(const SigintRoute&) = delete;

    // The route is in force: Ctrl-C reaches its handler.
    bool active() const { return active_; }
    // Ends the route now (the destructor then does nothing); safe to call more than once.
    void end();

private:
    friend class SigintRouter;
    Handler handler_;
    Take take_;
    bool active_ = false;
};

}  // namespace orvex::bridge
