#include "bridge/exit.hpp"

#include "bridge/bridge.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace orvex::bridge {

namespace {

// How long the exit waits for threads inside package calls to leave. Their waits are sliced
// (50 ms) and raise at once; the rest is their own cleanup (closing a connection).
constexpr auto kExitGrace = std::chrono::seconds(2);

// One for the process: every extension module holds its own copy of the bridge, so the state
// lives behind a capsule in the interpreter's dict, made by the first module loaded.
struct ExitState {
    std::atomic<bool> exiting{false};
    std::atomic<bool> closed{false};
    std::atomic<unsigned long> exit_thread{0};
    std::atomic<long> inside{0};     // threads inside package calls, the exiting one aside
    std::atomic<long> acquiring{0};  // threads between the closed check and holding the GIL
    Py_tss_t depth = Py_tss_NEEDS_INIT;  // a thread's nesting of package calls
    PyObject* hook = nullptr;
};

constexpr const char* kStateKey = "orvex.bridge.exit.1";

ExitState* shared = nullptr;  // this module's view of the process's state

bool on_exit_thread(const ExitState& state) {
    return state.exit_thread.load() == PyThread_get_thread_ident();
}

void on_exit() {
    ExitState& state = *shared;
    if (state.exiting.load()) return;
    state.exit_thread = PyThread_get_thread_ident();
    state.exiting = true;
    PyThreadState* saved = PyEval_SaveThread();  // the leaving threads need the GIL
    auto deadline = std::chrono::steady_clock::now() + kExitGrace;
    auto wait_for_calls = [&] {
        while (state.inside.load() > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    wait_for_calls();
    // From here a thread parks rather than take the GIL; one already on its way gets it first.
    // A call counted before it could see the package closed (a finalizer that began as the
    // last call left) goes on: the exit waits for it as well.
    state.closed = true;
    wait_for_calls();
    while (state.acquiring.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PyEval_RestoreThread(saved);
}

// In a child made by fork() only the forking thread goes on: the calls and GIL requests the
// parent's other threads had under way are none of its own, and the exit must not wait for them.
void after_fork_in_child() {
    ExitState& state = *shared;
    auto depth = reinterpret_cast<std::intptr_t>(PyThread_tss_get(&state.depth));
    state.inside = depth > 0 && !on_exit_thread(state) ? 1 : 0;
    state.acquiring = 0;
}

}  // namespace

void exit_setup() {
    if (!shared) {
        PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
        if (!dict) throw nb::python_error();
        PyObject* found = PyDict_GetItemString(dict, kStateKey);  // borrowed
        if (found) {
            shared = static_cast<ExitState*>(PyCapsule_GetPointer(found, kStateKey));
            if (!shared) throw nb::python_error();
        } else {
            auto* state = new ExitState();  // lives as long as the process: parked threads use it
            if (PyThread_tss_create(&state->depth) != 0) raise(PyExc_RuntimeError, "no thread-specific storage");
            state->hook = nb::cpp_function(on_exit, nb::name("_orvex_exit")).release().ptr();
            nb::object capsule = nb::steal(PyCapsule_New(state, kStateKey, nullptr));
            if (!capsule.is_valid() || PyDict_SetItemString(dict, kStateKey, capsule.ptr()) != 0) {
                throw nb::python_error();
            }
            shared = state;
            ::pthread_atfork(nullptr, nullptr, after_fork_in_child);
        }
    }
    nb::object atexit = import("atexit");
    atexit.attr("unregister")(nb::handle(shared->hook));
    atexit.attr("register")(nb::handle(shared->hook));
}

bool exiting() {
    return shared && shared->exiting.load() && !on_exit_thread(*shared);
}

void check_exit() {
    if (exiting()) raise(PyExc_SystemExit, "the interpreter is exiting");
}

void park_thread() noexcept {
    for (;;) ::pause();
}

PackageCall::PackageCall() { enter(true); }

PackageCall::PackageCall(CountOnly) { enter(false); }

void PackageCall::enter(bool refuse) {
    if (!shared) return;
    auto depth = reinterpret_cast<std::intptr_t>(PyThread_tss_get(&shared->depth));
    if (depth == 0) {
        if (on_exit_thread(*shared)) return;  // the exit waits for others, never for itself
        // Counted before it looks: the exit's last wait, after it closed the package, sees it.
        ++shared->inside;
        if (refuse && shared->exiting.load()) {
            --shared->inside;
            raise(PyExc_SystemExit, "the interpreter is exiting");
        }
        outer_ = true;
        closed_ = shared->closed.load();
    }
    PyThread_tss_set(&shared->depth, reinterpret_cast<void*>(depth + 1));
}

PackageCall::~PackageCall() {
    if (!shared) return;
    auto depth = reinterpret_cast<std::intptr_t>(PyThread_tss_get(&shared->depth));
    if (depth > 0) PyThread_tss_set(&shared->depth, reinterpret_cast<void*>(depth - 1));
    if (outer_) --shared->inside;
}

namespace detail {

bool begin_taking_gil() noexcept {
    if (!shared) return true;
    ++shared->acquiring;
    if (shared->closed.load() && !on_exit_thread(*shared)) {
        --shared->acquiring;
        return false;
    }
    return true;
}

void end_taking_gil() noexcept {
    if (shared) --shared->acquiring;
}

}  // namespace detail

}  // namespace orvex::bridge
