#include "bridge/signals.hpp"

#include "bridge/bridge.hpp"

#include <algorithm>
#include <thread>
#include <vector>

namespace orvex::bridge {

void check_signals() {
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
    check_exit();
}

void check_signals_with_gil() {
    GilAcquire gil;
    check_signals();
}

bool abort_on_signal() {
    check_signals_with_gil();
    return false;
}

void SignalPoll::operator()() {
    auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(50)) return;
    last_ = now;
    check_signals_with_gil();
}

void sleep(double seconds) {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                       std::chrono::duration<double>(seconds > 0 ? seconds : 0));
    for (;;) {
        check_signals();
        auto now = clock::now();
        if (now >= deadline) return;
        auto slice = std::min<clock::duration>(deadline - now, std::chrono::milliseconds(50));
        without_gil([&] { std::this_thread::sleep_for(slice); });
    }
}

// The routes of this extension module and its dispatcher, the Python SIGINT handler while
// routes are in force. All of it runs with the GIL held.
class SigintRouter {
public:
    static SigintRouter& get() {
        static SigintRouter& router = *new SigintRouter();  // may be used until the process ends
        return router;
    }

    void start(SigintRoute& route) {
        nb::object signal = import("signal");
        nb::object sigint = signal.attr("SIGINT");
        if (!on_main_thread()) return;
        if (routes_.empty()) {
            nb::object current = signal.attr("getsignal")(sigint);
            if (route.take_ == SigintRoute::Take::from_default && !current.is(signal.attr("default_int_handler")))
                return;
            nb::object dispatcher = nb::cpp_function([](nb::args) { get().dispatch(); }, nb::name("dispatch_sigint"));
            try {
                signal.attr("signal")(sigint, dispatcher);
            } catch (nb::python_error&) {
                return;  // no signals here: Ctrl-C keeps its usual course
            }
            displaced_ = current;
            dispatcher_ = dispatcher;
            restore_always_ = route.take_ == SigintRoute::Take::always;
        } else if (route.take_ == SigintRoute::Take::from_default) {
            return;  // another route holds Ctrl-C
        }
        routes_.push_back(&route);
        route.active_ = true;
    }

    void stop(SigintRoute& route) noexcept {
        route.active_ = false;
        routes_.erase(std::remove(routes_.begin(), routes_.end(), &route), routes_.end());
        if (!routes_.empty()) return;
        // Often reached from a destructor while an exception is in flight: that one is kept.
        in_finalizer("restoring the SIGINT handler", [&] {
            nb::object signal = import("signal");
            nb::object sigint = signal.attr("SIGINT");
            // What a route took from the default handler goes back only if nothing replaced it
            // since; what one took whatever was there goes back in any case.
            bool ours = signal.attr("getsignal")(sigint).is(dispatcher_);
            if (!displaced_.is_none() && (restore_always_ || ours)) signal.attr("signal")(sigint, displaced_);
        });
        displaced_ = nb::object();
        dispatcher_ = nb::object();
    }

private:
    static bool on_main_thread() {
        nb::object threading = import("threading");
        return threading.attr("current_thread")().is(threading.attr("main_thread")());
    }

    // The latest route in force takes the interrupt; with none (a handler left in place by
    // code that replaced ours meanwhile), Ctrl-C is the default KeyboardInterrupt.
    void dispatch() {
        if (routes_.empty()) {
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw nb::python_error();
        }
        SigintRoute::Handler handler = routes_.back()->handler_;  // the route may end inside
        handler();
    }

    std::vector<SigintRoute*> routes_;  // in force, latest last
    nb::object dispatcher_;
    nb::object displaced_;  // the handler in place before the first route
    bool restore_always_ = false;
};

SigintRoute::SigintRoute(Handler handler, Take take) : handler_(std::move(handler)), take_(take) {
    SigintRouter::get().start(*this);
}

SigintRoute::~SigintRoute() { end(); }

void SigintRoute::end() {
    if (active_) SigintRouter::get().stop(*this);
}

}  // namespace orvex::bridge
