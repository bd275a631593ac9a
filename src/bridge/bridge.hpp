// The one place that knows both C++ and CPython: imports, module state, error raising,
// assertions, GIL release, text and comparison, console writes. Ctrl-C and signals:
// bridge/signals.hpp; typed errors and their translation: bridge/errors.hpp.
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/exit.hpp"
#include "bridge/signals.hpp"

#include <chrono>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace nb = nanobind;

namespace orvex::bridge {

// Imports a module by its dotted name (a dictionary lookup once it is loaded).
nb::object import(const char* dotted);

// Module state lives in the module's __dict__ so that `module.flag = x` from Python is
// seen by the next C++ read. No C++ copy is kept.
nb::object state(nb::handle module, const char* name);
void set_state(nb::handle module, const char* name, nb::handle value);

// A module's state as its own code sees it: every name is read from the module's __dict__ at
// each use, so an assignment from Python (`log.enabled = False`, a replaced `system`) counts
// at the next read. Holds the module, nothing else.
class ModuleState {
public:
    explicit ModuleState(nb::handle module) : module_(nb::borrow(module)) {}
    // The loaded module of that dotted name.
    static ModuleState of(const char* dotted) { return ModuleState(import(dotted)); }

    const nb::object& module() const { return module_; }
    nb::object operator[](const char* name) const { return state(module_, name); }
    void set(const char* name, nb::handle value) const { set_state(module_, name, value); }
    // The truth of a module flag, and its setting as True or False.
    bool flag(const char* name) const;
    void set_flag(const char* name, bool value) const;
    // A line through the module's own `log` (whatever `log` names when it is called).
    void info(std::string_view line) const;
    void error(std::string_view line) const;

private:
    nb::object module_;
};

// Raises `cls(message)` of the given module (a package error class).
[[noreturn]] void raise(const char* module, const char* cls, std::string_view message);
// Raises a built-in error type with one message.
[[noreturn]] void raise(PyObject* type, std::string_view message);
// Raises an already constructed exception instance, without a cause.
[[noreturn]] void raise_instance(nb::handle exc);

// The exception that throw(type[, value[, traceback]]) or throw(instance) of a generator or a
// coroutine asks for; TypeError for arguments that name none.
nb::object thrown_exception(nb::handle type, nb::handle value = nb::handle(), nb::handle traceback = nb::handle());

// Preconditions: AssertionError(message) unless the interpreter runs with -O.
bool assertions_enabled();
void check(bool ok, std::string_view message);

// ---- threads at interpreter exit (bridge/exit.hpp)
// The GIL is taken back only through the scopes below: a thread the exit left behind parks
// there instead (an interpreter that finalizes would end it with a forced unwind).

// The interpreter has begun to finalize.
bool finalizing();
// Records the main thread (each module's load does; the first record holds).
void note_main_thread();

// Releases the GIL for blocking native work and takes it back at the end of the scope.
class GilRelease {
public:
    GilRelease() : saved_(PyEval_SaveThread()) {}
    ~GilRelease() { restore(saved_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;
    // PyEval_RestoreThread, parking the thread once the exit closed the package for it.
    static void restore(PyThreadState* saved) noexcept;

private:
    PyThreadState* saved_;
};

// Takes the GIL on a thread that may not hold it (a native thread's call into Python) for the
// scope's life, parking the thread once the exit closed the package for it. Python code inside
// the scope that CPython ends by a forced unwind leaves the thread without its thread state: the
// scope's end parks it then, where releasing would be a fatal error.
class GilAcquire {
public:
    GilAcquire() noexcept;
    ~GilAcquire();
    GilAcquire(const GilAcquire&) = delete;
    GilAcquire& operator=(const GilAcquire&) = delete;

private:
    PyGILState_STATE state_;
};

// One call in progress on an object, marked by a flag read and written with the GIL held: a
// second entry meanwhile (another thread, while the first waits without the GIL) is refused with
// ValueError(`refusal`), as Python refuses a generator that is already executing.
class Executing {
public:
    Executing(bool& flag, std::string_view refusal) : flag_(flag) {
        if (flag_) raise(PyExc_ValueError, refusal);
        flag_ = true;
    }
    ~Executing() { flag_ = false; }
    Executing(const Executing&) = delete;
    Executing& operator=(const Executing&) = delete;

private:
    bool& flag_;
};

template <class F>
decltype(auto) without_gil(F&& f) {
    GilRelease release;
    return std::forward<F>(f)();
}

// Python's truth test of a value; an error of the test leaves as python_error.
bool truthy(nb::handle value);

// A str of UTF-8 text.
inline nb::str text(std::string_view value) { return nb::str(value.data(), value.size()); }
// Python's comparison `a <op> c` (Py_EQ, Py_NE, Py_LT, ...) and its truth.
bool compare(nb::handle a, nb::handle c, int op);
inline bool equal(nb::handle a, nb::handle c) { return compare(a, c, Py_EQ); }

// The text form of any value: str(value).
std::string str(nb::handle value);
// The text form as it can be shown: str(value), with what UTF-8 cannot encode (lone surrogates,
// as undecodable file names give them) written as backslash escapes.
std::string shown(nb::handle value);
// A message made here as a str: its UTF-8 text, with bytes that are no UTF-8 (a file name's, as
// the file system gave them) shown as file names are, escaped ("\udcff"), never an error.
nb::str shown_text(std::string_view message);
// The text form with what UTF-8 cannot encode replaced by "?": text drawn on an image.
std::string replaced(nb::handle value);

// Runs `f`, Python calls included, from a destructor or a finalizer. Those may run while an
// exception unwinds the caller's frame (an object dropped by a loop that raised, a Ctrl-C), so
// the exception in flight is set aside and put back afterwards; an error of `f` itself is
// reported as unraisable under `what`. In a thread that the interpreter's exit left behind, once
// the exit closed the package, `f` does not run: finalization could end the thread inside it
// (what it would close, the exit closes or the process's end does).
template <class F>
void in_finalizer(const char* what, F&& f) noexcept {
    nb::error_scope in_flight;
    try {
        PackageCall call(PackageCall::CountOnly{});
        if (call.closed()) return;
        std::forward<F>(f)();
    } catch (nb::python_error& error) {
        error.discard_as_unraisable(what);
    } catch (...) {
        // No C++ exception at all: a forced unwind, which cannot go on in a noexcept frame.
        if (!std::current_exception()) park_thread();
    }
}
// Writes through sys.stdout so the output interleaves with Python's own prints.
void write_stdout(std::string_view text);
// Writes the str `text` to sys.stderr, when there is one, and flushes it.
void write_stderr(nb::handle text);
void flush_stdout();

// Defines a plain Python class (a heap type made by `type`) in `module`, whose methods are
// the given callables, each bound like a function defined in the class body. Names that
// begin with two underscores and do not end with two are mangled as Python's compiler does
// (`__send` of class `HttpRequest` becomes `_HttpRequest__send`).
struct Method {
    const char* name;
    nb::object callable;
};
// A method of native code, named as the class names it, so that its argument errors read
// "name(): incompatible function arguments".
// It is a package call (bridge/exit.hpp).
template <class F, class... Extra>
Method method(const char* name, F&& f, const Extra&... extra) {
    return {name, nb::cpp_function(std::forward<F>(f), nb::name(name), nb::call_guard<PackageCall>(), extra...)};
}
nb::object define_class(nb::module_& module, const char* name, std::initializer_list<Method> methods,
                        nb::handle base = nb::handle());

// The process's default event loop; a fresh one becomes the default when there is none or the
// default one was closed.
nb::object default_event_loop();

// types.SimpleNamespace, without importing `types` (a cost on the console tool's start): it is
// the type of sys.implementation.
nb::object simple_namespace_type();

}  // namespace orvex::bridge
