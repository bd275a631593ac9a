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
//
// The garbage collector sees what the frame holds through its parameters: every parameter that
// owns a Python object (`nb::object` and its kinds: `nb::dict`, `nb::str`, ...), and what the
// frame awaits. A cycle through them (a task that awaits a coroutine that holds the task's
// owner) is collected. An object held only by a local variable, or inside a struct parameter,
// is not reported: pass it as a parameter of its own when it may close a cycle.
//
// Name a lambda before the `co_await` that passes it on: GCC 12 destroys a lambda written
// inside the awaited expression twice (its captured references are dropped twice).
#pragma once

#include "bridge/bridge.hpp"

#include <array>
#include <coroutine>
#include <exception>
#include <string>
#include <type_traits>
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

        // The frame's parameters that own Python objects (they live in the frame itself).
        static constexpr size_t kMaxHeld = 8;
        std::array<const nb::object*, kMaxHeld> held{};
        size_t held_count = 0;

        // Called with the frame's copies of the coroutine's parameters.
        template <class... Params>
        explicit promise_type(Params&... params) {
            static_assert((size_t(0) + ... + size_t(owns_object<Params>)) <= kMaxHeld,
                          "more Python-object parameters than a frame reports");
            (hold(params), ...);
        }
        ~promise_type();
        Coroutine get_return_object() noexcept { return Coroutine(handle_type::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(nb::handle value) noexcept {
            Py_XDECREF(result);
            result = value.inc_ref().ptr();
        }
        // A forced unwind (a thread ended at interpreter exit) cannot be kept: the thread parks.
        void unhandled_exception() noexcept {
            failure = std::current_exception();
            if (!failure) park_thread();  // no C++ exception: a forced unwind
        }
        Awaiter await_transform(nb::handle awaitable);
        Awaiter await_transform(Coroutine&& inner);

    private:
        template <class T>
        static constexpr bool owns_object = std::is_base_of_v<nb::object, std::remove_cv_t<T>>;
        template <class T>
        void hold(T& param) {
            if constexpr (owns_object<T>) held[held_count++] = &param;
        }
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

namespace detail {
template <class Call>
struct CoroutineCall;
template <class C, class... A>
struct CoroutineCall<Coroutine (C::*)(A...) const> {
    template <class F>
    static auto wrap(F f, const char* name, std::string qualname) {
        return [f = std::move(f), name, qualname = std::move(qualname)](A... args) {
            return make_coroutine(f(std::forward<A>(args)...), name, qualname.c_str());
        };
    }
};
}  // namespace detail

// A method of a class made by define_class whose call returns the coroutine object of `f` (a
// lambda returning Coroutine), shown as `class_name.name`.
template <class F, class... Extra>
Method coroutine_method(const char* class_name, const char* name, F f, const Extra&... extra) {
    return method(name,
                  detail::CoroutineCall<decltype(&F::operator())>::wrap(std::move(f), name,
                                                                         std::string(class_name) + "." + name),
                  extra...);
}

// The iterator `await awaitable` would drive; TypeError when the object is not awaitable.
nb::object await_iterator(nb::handle awaitable);

}  // namespace orvex::bridge
