// Test-only module: small C++ coroutines that exercise the coroutine bridge from Python.
#include "bridge/coro.hpp"
#include "bridge/retry.hpp"

#include <nanobind/stl/string.h>

#include <stdexcept>

namespace b = orvex::bridge;
using b::Coroutine;

namespace {

// Appends "destroyed" to its list when the frame holding it goes away.
struct Witness {
    nb::object log;
    ~Witness() {
        if (log.is_valid()) log.attr("append")("destroyed");
    }
};

Coroutine echo(nb::object value) { co_return value; }

// Awaits each awaitable in turn and returns the list of their results.
Coroutine gather(nb::object awaitables) {
    nb::list results;
    for (nb::handle awaitable : awaitables) results.append(co_await awaitable);
    co_return results;
}

// Calls factory() `count` times and awaits each result; returns the last one.
Coroutine repeat(nb::object factory, long count) {
    nb::object last = nb::none();
    for (long i = 0; i < count; ++i) last = co_await factory();
    co_return last;
}

Coroutine fail(std::string kind, nb::object awaitable) {
    co_await awaitable;
    if (kind == "python") b::raise(PyExc_ValueError, "raised in C++");
    if (kind == "cpp") throw std::runtime_error("thrown in C++");
    if (kind == "range") throw std::out_of_range("out of range in C++");
    if (kind == "stop") b::raise(PyExc_StopIteration, "stop");
    co_return nb::none();
}

// Awaits `first`; when it fails, logs the error's class name and awaits `then` instead.
Coroutine recover(nb::object first, nb::object then, nb::object log) {
    Witness witness{log};
    try {
        nb::object result = co_await first;
        log.attr("append")("result");
        co_return result;
    } catch (nb::python_error& error) {
        if (error.matches(PyExc_GeneratorExit)) throw;
        log.attr("append")(error.type().attr("__name__"));
    }
    co_return co_await then;
}

// depth C++ coroutines, each awaiting the next, the last awaiting `awaitable`.
Coroutine nested(int depth, nb::object awaitable) {
    if (depth == 0) co_return co_await awaitable;
    nb::object inner = co_await nested(depth - 1, awaitable);
    co_return nb::make_tuple(depth, inner);
}

// Ignores GeneratorExit on close(): Python reports that as a RuntimeError.
Coroutine stubborn(nb::object awaitable) {
    for (;;) {
        try {
            co_await awaitable;
        } catch (nb::python_error&) {
        }
    }
}

// Awaits `awaitable` while its frame holds `owner`.
Coroutine hold(nb::object owner, nb::object awaitable) { co_return co_await awaitable; }

// Tries awaiting attempt() up to `tries` times, a pause of `pause` s after each failure; each
// failure's class name (or "refused" for a false result) and its count go to `log`.
Coroutine retrying(long tries, nb::object attempt, double pause, nb::object log) {
    auto one_try = [attempt]() -> Coroutine { co_return co_await attempt(); };
    auto failed = [log, pause](nb::python_error* error, long failures) {
        nb::object name = error ? nb::object(error->type().attr("__name__")) : nb::object(nb::str("refused"));
        log.attr("append")(nb::make_tuple(name, failures));
        return pause;
    };
    co_return co_await b::retry_async(tries, one_try, failed);
}

}  // namespace

NB_MODULE(_coro_probe, m) {
    m.def("echo", [](nb::object value) { return b::make_coroutine(echo(value), "echo"); });
    m.def("gather", [](nb::object awaitables) { return b::make_coroutine(gather(awaitables), "gather"); });
    m.def("repeat", [](nb::object factory, long count) {
        return b::make_coroutine(repeat(factory, count), "repeat");
    });
    m.def("fail", [](std::string kind, nb::object awaitable) {
        return b::make_coroutine(fail(kind, awaitable), "fail");
    });
    m.def("recover", [](nb::object first, nb::object then, nb::object log) {
        return b::make_coroutine(recover(first, then, log), "recover", "probe.recover");
    });
    m.def("nested", [](int depth, nb::object awaitable) {
        return b::make_coroutine(nested(depth, awaitable), "nested");
    });
    m.def("stubborn", [](nb::object awaitable) { return b::make_coroutine(stubborn(awaitable), "stubborn"); });
    m.def("hold", [](nb::object owner, nb::object awaitable) {
        return b::make_coroutine(hold(owner, awaitable), "hold");
    });
    m.def("retrying", [](long tries, nb::object attempt, double pause, nb::object log) {
        return b::make_coroutine(retrying(tries, attempt, pause, log), "retrying");
    });
}
