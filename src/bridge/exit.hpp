// Interpreter exit with threads inside the package.
//
// Once the interpreter finalizes, CPython (3.11 to 3.13) ends every other thread that asks for
// the GIL by unwinding it (pthread_exit: a forced unwind), whose destructors would touch Python
// objects without the GIL. So no thread may be inside the package by then. An atexit hook of the
// bridge (atexit runs before finalization) begins the exit: in every thread but the exiting one,
// the package's sliced waits (check_signals) raise SystemExit, so each call leaves by its ordinary
// path, and a new call is refused at once. The hook waits a little for the threads inside calls
// to leave; then the package is closed: a thread that asks for the GIL through the bridge parks
// for good, before it touches the GIL, holding nothing.
#pragma once

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace orvex::bridge {

// Each module load: finds or makes the state shared by every module of the process, and puts the
// hook last in atexit's list (it runs first: before the handlers modules registered in their
// bodies, which close what those threads may still use).
void exit_setup();

// The exit began and the calling thread is not the one that runs it.
bool exiting();
// Raises SystemExit when exiting(): a wait or a new call of a thread the exit leaves behind.
void check_exit();

// Blocks the calling thread until the process ends.
[[noreturn]] void park_thread() noexcept;

// Takes the GIL with `take` (PyEval_RestoreThread, PyGILState_Ensure) unless the package is
// closed for this thread: then the thread parks instead.
template <class Take>
void take_gil(Take&& take) noexcept;

// A call into the package, from a binding's entry (nb::call_guard<PackageCall>), a coroutine
// step or a finalizer: the exit waits for it to end. The outermost call of a thread is refused
// with SystemExit once the exit began (CountOnly: counted, never refused).
class PackageCall {
public:
    PackageCall();
    struct CountOnly {};
    explicit PackageCall(CountOnly);
    ~PackageCall();
    PackageCall(const PackageCall&) = delete;
    PackageCall& operator=(const PackageCall&) = delete;

    // An outermost call that began after the exit closed the package for this thread: the exit
    // no longer waits for it, and finalization may end its thread at its next wait.
    bool closed() const { return closed_; }

private:
    void enter(bool refuse);
    bool outer_ = false;
    bool closed_ = false;
};

namespace detail {
// Counts a thread about to take the GIL; false: the package is closed for it.
bool begin_taking_gil() noexcept;
void end_taking_gil() noexcept;
}  // namespace detail

template <class Take>
void take_gil(Take&& take) noexcept {
    if (!detail::begin_taking_gil()) park_thread();
    try {
        take();
    } catch (...) {
        park_thread();  // the forced unwind of a finalizing interpreter: the thread cannot go on
    }
    detail::end_taking_gil();
}

}  // namespace orvex::bridge
