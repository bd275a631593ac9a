// _bridge_probe: a test-only module that hands the bridge's pieces to the Python tests.
#include "bridge/bridge.hpp"
#include "bridge/coro.hpp"
#include "bridge/errors.hpp"
#include "bridge/json.hpp"
#include "core/common/cancelled.hpp"
#include "core/common/float_text.hpp"
#include "core/common/os_error.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>

namespace b = orvex::bridge;

namespace {

b::Coroutine call_then_return(nb::object f) {
    f();
    co_return nb::none();
}

// A SIGINT route whose handler calls a Python callable.
struct Route {
    std::unique_ptr<b::SigintRoute> route;
};

}  // namespace

NB_MODULE(_bridge_probe, m) {
    m.def(
        "json_dumps",
        [](nb::handle value, nb::handle indent, bool ensure_ascii, bool allow_nan, bool sort_keys,
           nb::bytes prefix) {
            b::JsonOptions options;
            options.indent = indent.is_none() ? -1 : nb::cast<int>(indent);
            options.ensure_ascii = ensure_ascii;
            options.allow_nan = allow_nan;
            options.sort_keys = sort_keys;
            // With a prefix the appending form is used; the prefix is cut off again.
            std::string text(prefix.c_str(), prefix.size());
            if (text.empty()) text = b::json_dumps(value, options);
            else b::json_dump(value, options, text);
            PyObject* result = PyUnicode_DecodeUTF8(text.data() + prefix.size(),
                                                    Py_ssize_t(text.size() - prefix.size()), "surrogatepass");
            if (!result) throw nb::python_error();
            return nb::steal(result);
        },
        nb::arg("value").none(), nb::arg("indent").none() = nb::none(), nb::arg("ensure_ascii") = true,
        nb::arg("allow_nan") = true, nb::arg("sort_keys") = false, nb::arg("prefix") = nb::bytes(""));

    // bytes go through the UTF-8 text form, str through the str form.
    m.def("json_loads", [](nb::handle text) {
        if (PyBytes_Check(text.ptr()))
            return b::json_loads(std::string_view(PyBytes_AS_STRING(text.ptr()), size_t(PyBytes_GET_SIZE(text.ptr()))));
        return b::json_loads(text);
    });

    m.def("state", [](nb::handle module, const char* name) { return b::state(module, name); });
    m.def(
        "set_state", [](nb::handle module, const char* name, nb::handle value) { b::set_state(module, name, value); },
        nb::arg("module"), nb::arg("name"), nb::arg("value").none());

    m.def("raise_error", [](const char* module, const char* cls, const std::string& message) {
        b::raise(module, cls, message);
    });
    m.def("raise_builtin", [](const char* name, const std::string& message) {
        nb::object type = b::import("builtins").attr(name);
        b::raise(type.ptr(), message);
    });
    m.def("check", [](bool ok, const std::string& message) { b::check(ok, message); });
    m.def("sleep", [](double seconds) { b::sleep(seconds); });
    m.def("str", [](nb::handle value) { return b::str(value); }, nb::arg("value").none());
    m.def("float_repr", [](double value) { return orvex::float_repr(value); });

    // A class with `__init__` (keeps its arguments as `args`) and one more method `method`
    // that returns (self, args), both C++ callables.
    m.def(
        "define_class",
        [](nb::module_ module, const char* name, const char* method, nb::handle base) {
            auto init = b::method("__init__", [](nb::handle self, nb::args args) { nb::setattr(self, "args", args); });
            auto echo = b::method(method, [](nb::handle self, nb::args args) { return nb::make_tuple(self, args); });
            return b::define_class(module, name, {init, echo}, base.is_none() ? nb::handle() : base);
        },
        nb::arg("module"), nb::arg("name"), nb::arg("method"), nb::arg("base") = nb::none());

    // Core exceptions leaving a binding, as the bridge's translators turn them.
    m.def("throw_os_error", [](int code, const std::string& path) { throw orvex::OsError(code, path); });
    m.def("throw_cancelled", [](const std::string& message) { throw orvex::Cancelled(message); });
    m.def("is_cancellation", [](nb::handle error) { return b::is_cancellation(error); });

    // Blocking calls as a thread may be inside them when the interpreter exits: a call into
    // Python from a native function, a native wait without the GIL, a destructor's Python call,
    // a native thread that takes the GIL for Ctrl-C checks or to call Python, and a C++
    // coroutine's call into Python.
    m.def("call", [](nb::object f) { return f(); });
    m.def("wait_without_gil", [](double seconds) {
        b::without_gil([&] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
    });
    m.def("call_in_finalizer", [](nb::object f) { b::in_finalizer("probe", [&] { f(); }); });
    // The worker hands what its check raises (the exit's SystemExit) to the joining thread, as
    // the package's worker threads hand their failures.
    m.def("native_thread_checks_signals", [](double seconds) {
        std::exception_ptr failure;
        b::without_gil([&] {
            std::thread worker([&] {
                try {
                    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
                    while (std::chrono::steady_clock::now() < end) {
                        b::check_signals_with_gil();
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                } catch (...) {
                    failure = std::current_exception();
                }
            });
            worker.join();
        });
        if (failure) std::rethrow_exception(failure);
    });
    m.def("native_thread_calls", [](nb::object f) {
        b::without_gil([&] {
            std::thread worker([&] {
                b::GilAcquire gil;
                try {
                    f();
                } catch (nb::python_error& error) {
                    error.discard_as_unraisable("probe");
                }
            });
            worker.join();
        });
    });
    m.def("call_in_coroutine",
          [](nb::object f) { return b::make_coroutine(call_then_return(f), "call_in_coroutine"); });

    nb::class_<Route>(m, "SigintRoute")
        .def_prop_ro("active", [](const Route& self) { return self.route->active(); })
        .def("end", [](Route& self) { self.route->end(); });
    m.def(
        "sigint_route",
        [](nb::object handler, bool always) {
            auto take = always ? b::SigintRoute::Take::always : b::SigintRoute::Take::from_default;
            return Route{std::make_unique<b::SigintRoute>([handler] { handler(); }, take)};
        },
        nb::arg("handler"), nb::arg("always") = false);
}
