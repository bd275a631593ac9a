// C++20 coroutines seen from Python as coroutine objects.
//
// A function returning `bridge::Coroutine` is a C++ coroutine. `make_coroutine` wraps it in a
// Python object with `send`, `throw`, `close` and `__await__`, registered as a
// `collections.abc.Coroutine`, so asyncio runs it like any `async def` function.
//
// Inside, `co_await` takes any Python awaitable (futures, tasks, `asyncio.sleep(...)`, other
// coroutines) and gives back its result as `nb::object`; a failure of the awaited object, or an
// exception the loop throws in (CancelledError, KeyboardInterrupt, GeneratorExit on close()),
// surfaces at that `co_await` as `nb::python_error`. `co_return value` ends it; an exception that
// leaves the body becomes the Python error of the `send`/`throw` call that drove it.
//
// Parameters are copied into the coroutine frame: take `nb::object` (owning), never `nb::handle`
// or references, or the arguments may be gone when the body runs. The GIL is held whenever the
// body runs. A handler that swallows every python_error must let GeneratorExit through.
#pragma once

#include "bridge/bridge.hpp"

#include <coroutine>
#include <exception>
#include <utility>

namespace orvex::bridge {

class Coroutine {
public:
    struct promise_type;
    using handle_type = std::coroutine_handle<promise_type>;

    // What `co_await x` does: the driver (the Python object's send/throw) iterates the awaited
    // object's iterator and resumes the frame with its result or its error.
    struct Awaiter {
        promise_type* promise;
        PyObject* iterator;  // owned until handed to the promise at suspension
        Awaiter(promise_type* p, PyObject* it) noexcept : promise(p), iterator(it) {}
        Awaiter(Awaiter&& other) noexcept : promise(other.promise), iterator(std::exchange(other.iterator, nullptr)) {}
        Awaiter(const Awaiter&) = delete;
        ~Awaiter() { Py_XDECREF(iterator); }
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<>) noexcept;
        nb::object await_resume();
    };

    struct promise_type {
        PyObject* iterator = nullptr;  // what the frame waits on, while suspended
        PyObject* value = nullptr;     // result for the next await_resume
        PyObject* error = nullptr;     // exception instance for the next await_resume
        PyObject* result = nullptr;    // the co_return value
        std::exception_ptr failure;    // an exception that left the body

        ~promise_type();
        Coroutine get_return_object() noexcept { return Coroutine(handle_type::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(nb::handle value) noexcept {
            Py_XDECREF(result);
            result = value.inc_ref().ptr();
        }
        void unhandled_exception() noexcept { failure = std::current_exception(); }
        Awaiter await_transform(nb::handle awaitable);
        Awaiter await_transform(Coroutine&& inner);
    };

    Coroutine(Coroutine&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Coroutine& operator=(Coroutine&&) = delete;
    ~Coroutine() {
        if (handle_) handle_.destroy();
    }
    handle_type release() noexcept { return std::exchange(handle_, {}); }

private:
    explicit Coroutine(handle_type handle) noexcept : handle_(handle) {}
    handle_type handle_;
};

// The Python coroutine object for `coroutine` (not started yet). `name` and `qualname` are what
// `__name__`, `__qualname__` and the repr show.
nb::object make_coroutine(Coroutine&& coroutine, const char* name, const char* qualname = nullptr);

// The iterator `await awaitable` would drive; TypeError when the object is not awaitable.
nb::object await_iterator(nb::handle awaitable);

}  // namespace orvex::bridge
