// orvex.__internal.utils.log: the "[orvex]" status, error, dated and labelled console lines.
#include "bridge/bridge.hpp"

#include <nanobind/stl/string.h>
#include "core/console/lines.hpp"

namespace b = orvex::bridge;
namespace console = orvex::console;

namespace {

bool truthy(nb::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw nb::python_error();
    return result == 1;
}

void write_line(const std::string& line) {
    b::write_stdout(line + "\n");
}

// Module state is read from the module dict at every call, so assignments from Python count.
struct Log {
    nb::object module;

    nb::object get(const char* name) const { return b::state(module, name); }
    std::string prompt() const { return b::str(get("PROMPT")); }
    // Calls a module function through the dict, as the module's own code would.
    nb::object call(const char* name, nb::handle a) const { return get(name)(a); }
    nb::object call(const char* name, nb::handle a, nb::handle c) const { return get(name)(a, c); }
};

}  // namespace

NB_MODULE(log, m) {
    // Colour codes take effect in POSIX terminals as they are; there is nothing to switch on.
    m.attr("system") = b::import("orvex.__internal.utils.system");
    Log log{nb::borrow(m)};

    m.def(
        "info",
        [log](nb::handle text, nb::handle start) {
            if (!truthy(log.get("enabled"))) return;
            if (truthy(log.get("from_remote"))) {
                log.call("dated", text, start);
                return;
            }
            write_line(console::status_line(log.prompt(), b::str(text), b::str(start)));
        },
        nb::arg("text").none(), nb::arg("start").none() = "");
    m.def(
        "error",
        [log](nb::handle text, nb::handle start) {
            if (truthy(log.get("from_remote"))) {
                log.call("dated_error", text, start);
                return;
            }
            write_line(console::error_line(log.prompt(), b::str(text), b::str(start)));
        },
        nb::arg("text").none(), nb::arg("start").none() = "");
    m.def(
        "dated",
        [log](nb::handle text, nb::handle start) {
            std::string stamp = console::local_timestamp_now();
            write_line(console::dated_line(log.prompt(), b::str(text), b::str(start), stamp));
        },
        nb::arg("text").none(), nb::arg("start").none() = "");
    m.def(
        "dated_error",
        [log](nb::handle text, nb::handle start) {
            std::string stamp = console::local_timestamp_now();
            write_line(console::dated_error_line(log.prompt(), b::str(text), b::str(start), stamp));
        },
        nb::arg("text").none(), nb::arg("start").none() = "");
    m.def(
        "custom",
        [log](nb::handle label, nb::handle text, nb::handle start, nb::handle label_color,
              nb::handle text_color) {
            nb::object colors = log.get("COLORS");
            std::string label_code = b::str(colors[label_color]);
            std::string text_code = b::str(colors[text_color]);
            write_line(console::labelled_line(label_code, b::str(label), text_code, b::str(text), b::str(start)));
        },
        nb::arg("label").none(), nb::arg("text").none(), nb::arg("start").none() = "",
        nb::arg("label_color").none() = "yellow", nb::arg("text_color").none() = "");
    m.def(
        "success",
        [log](nb::handle text) {
            std::string line = b::str(text) + " ";
            line += b::str(log.get("__get_success_tick")());
            log.call("info", nb::str(line.data(), line.size()));
        },
        nb::arg("text").none());
    m.def("enable", [log] { b::set_state(log.module, "enabled", Py_True); });
    m.def("disable", [log] { b::set_state(log.module, "enabled", Py_False); });
    m.def(
        "set_from_remote", [log](nb::handle value) { b::set_state(log.module, "from_remote", value); },
        nb::arg("value").none());
    m.def("__get_success_tick", [log] {
        nb::object name = log.get("system").attr("get_os_name")();
        int windows = PyObject_RichCompareBool(name.ptr(), nb::str("Windows").ptr(), Py_EQ);
        if (windows < 0) throw nb::python_error();
        return console::success_mark(windows == 1);
    });

    m.attr("enabled") = true;
    m.attr("from_remote") = false;
    m.attr("PROMPT") = "[orvex]";
    nb::dict colors;
    colors[""] = nb::str(console::FOREGROUND_RESET.data(), console::FOREGROUND_RESET.size());
    const std::pair<const char*, std::string_view> named[] = {
        {"white", console::WHITE}, {"yellow", console::YELLOW}, {"cyan", console::CYAN},
        {"blue", console::BLUE},   {"green", console::GREEN},   {"red", console::RED},
        {"magenta", console::MAGENTA},
    };
    for (const auto& [key, code] : named) colors[key] = nb::str(code.data(), code.size());
    m.attr("COLORS") = colors;
}
