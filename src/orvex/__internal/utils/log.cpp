// orvex.__internal.utils.log: the "[orvex]" status, error, dated and labelled console lines.
// Also OSSafeSpinner, the spinner that falls back to status lines on Windows.
#include "bridge/bridge.hpp"
#include "core/console/lines.hpp"
#include "core/console/spinner.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <unistd.h>

#include <optional>

namespace b = orvex::bridge;
namespace console = orvex::console;

namespace {

// Each line goes out at once: a reader that stops early (`| head -1`) is noticed at the next
// line, which ends the command, rather than after the whole run.
void write_line(const std::string& line) {
    // Callers pass the line without its end; the newline is added here, just before the flush.
    b::write_stdout(line + "\n");
    b::flush_stdout();
}

// PROMPT is read from the module at each call, so a newly assigned value shows from the next line
// on.
std::string prompt(const b::ModuleState& log) { return b::str(log["PROMPT"]); }

// Asks `system.get_os_name()` through the imported module, so a replaced function is used.
bool on_windows(const b::ModuleState& log) {
    return b::equal(log["system"].attr("get_os_name")(), nb::str("Windows"));
}

// The terminal spinner behind OSSafeSpinner. On a terminal its animation thread writes to the
// terminal itself and never needs the interpreter; elsewhere it writes plain lines instead.
struct TerminalSpinner {
    console::Spinner spinner;
    // The colour name as the caller gave it, kept for the getter; the spinner itself holds only
    // the code derived from it. Empty means no colour was chosen.
    std::optional<std::string> colour;

    TerminalSpinner(const console::Animation& animation, std::string text, console::Side side)
        : spinner(animation, std::move(text), side) {}
};

// The descriptor behind sys.stdout when it is a terminal, else -1.
int stdout_terminal_fd() {
    PyObject* out = PySys_GetObject("stdout");  // borrowed
    if (!out || out == Py_None) return -1;
    // Unlike the borrowed stdout object, this result is a new reference and has to be released
    // once the number is read.
    PyObject* number = PyObject_CallMethod(out, "fileno", nullptr);
    if (!number) {
        PyErr_Clear();  // a replaced stdout (a buffer in memory) has no descriptor
        return -1;
    }
    long fd = PyLong_AsLong(number);
    Py_DECREF(number);
    // PyLong_AsLong gives -1 both as a value and as an error sign, so only a pending exception
    // tells a failed conversion apart.
    if (fd == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return -1;
    }
    // A descriptor that leads to a pipe or a file also gives -1, which sends the caller to plain
    // lines.
    return (fd >= 0 && isatty(static_cast<int>(fd))) ? static_cast<int>(fd) : -1;
}

// Binds the spinner that OSSafeSpinner keeps in its `sp` attribute. The spinner's stop and ok
// calls run with the interpreter lock released, so other Python threads can go on meanwhile; the
// lock is held again before anything is written to Python's stdout.
void bind_terminal_spinner(nb::module_& m) {
    nb::class_<TerminalSpinner>(m, "_TerminalSpinner")
        .def_prop_rw(
            "color", [](const TerminalSpinner& self) { return self.colour; },
            [](TerminalSpinner& self, nb::handle value) {
                // None clears the stored name and the spinner's code together, so the getter and
                // the drawing agree.
                if (value.is_none()) {
                    self.colour.reset();
                    self.spinner.set_colour_code("");
                    return;
                }
                std::optional<std::string_view> code;
                // A value that is no string leaves `code` empty and so meets the same ValueError
                // as an unknown name: 5 gives "5: unsupported color value".
                if (PyUnicode_Check(value.ptr())) code = console::spinner_colour(b::str(value));
                if (!code) b::raise(PyExc_ValueError, b::str(nb::repr(value)) + ": unsupported color value");
                // Both halves change only after the check above, so a refused value leaves the
                // former colour in place.
                self.colour = b::str(value);
                self.spinner.set_colour_code(std::string(*code));
            },
            nb::arg("value").none(), nb::name("color"))
        .def("start",
             [](TerminalSpinner& self) {
                 // Whatever Python still holds must reach the terminal before the animation.
                 b::flush_stdout();
                 // The descriptor is looked up at each start, so a stdout replaced after the
                 // spinner was built is respected.
                 int fd = stdout_terminal_fd();
                 if (fd >= 0) self.spinner.start(fd);
                 else b::write_stdout(self.spinner.text() + "\n");
             })
        .def("stop", [](TerminalSpinner& self) { b::without_gil([&] { self.spinner.stop(); }); })
        .def(
            "ok",
            [](TerminalSpinner& self, const std::string& mark) {
                b::flush_stdout();
                // The result tells whether the spinner put out the closing line itself; if it did
                // not, the same mark goes out below as a plain line.
                bool drawn = b::without_gil([&] { return self.spinner.ok(mark); });
                if (!drawn) b::write_stdout(self.spinner.final_line(mark) + "\n");
            },
            nb::arg("text") = "\u2713");
}

}  // namespace

NB_MODULE(log, m) {
    // Colour codes take effect in POSIX terminals as they are; there is nothing to switch on.
    m.attr("system") = b::import("orvex.__internal.utils.system");
    // The functions below capture this handle by value because they outlive the module's
    // initialisation. They read flags and call one another through it by name, so a replaced
    // attribute takes effect at the next call.
    b::ModuleState log(m);

    // The only printing function that checks `enabled` itself. `success` and the spinner's plain
    // lines go through it, so `disable` silences them too. With `from_remote` set, the line is
    // handed to `dated`.
    m.def(
        "info",
        [log](nb::handle text, nb::handle start) {
            if (!log.flag("enabled")) return;
            if (log.flag("from_remote")) {
                log["dated"](text, start);
                return;
            }
            write_line(console::status_line(prompt(log), b::shown(text), b::str(start)));
        },
        nb::arg("text").none(), nb::arg("start").none() = "");
    // Does not look at `enabled`: errors are printed even after `disable`.
    m.def(
        "error",
        [log](nb::handle text, nb::handle start) {
            if (log.flag("from_remote")) {
                log["dated_error"](text, start);
                return;
            }
            write_line(console::error_line(prompt(log), b::shown(text), b::str(start)));
        },
        nb::arg("text").none(), nb::arg("start").none() = "");
    // Prints whatever `enabled` says when called directly; the check is made in `info` before it
    // hands a line over.
    m.def(
        "dated",
        [log](nb::handle text, nb::handle start) {
            std::string stamp = console::local_timestamp_now();
            write_line(console::dated_line(prompt(log), b::shown(text), b::str(start), stamp));
        },
        nb::arg("text").none(), nb::arg("start").none() = "");
    m.def(
        "dated_error",
        [log](nb::handle text, nb::handle start) {
            std::string stamp = console::local_timestamp_now();
            write_line(console::dated_error_line(prompt(log), b::shown(text), b::str(start), stamp));
        },
        nb::arg("text").none(), nb::arg("start").none() = "");
    m.def(
        "custom",
        [log](nb::handle label, nb::handle text, nb::handle start, nb::handle label_color,
              nb::handle text_color) {
            // Both colour arguments are keys of this dict, read at call time. An unknown key
            // raises before anything is written, since the codes are fetched before the line is
            // built.
            nb::object colors = log["COLORS"];
            std::string label_code = b::str(colors[label_color]);
            std::string text_code = b::str(colors[text_color]);
            write_line(console::labelled_line(label_code, b::shown(label), text_code, b::shown(text), b::str(start)));
        },
        nb::arg("label").none(), nb::arg("text").none(), nb::arg("start").none() = "",
        nb::arg("label_color").none() = "yellow", nb::arg("text_color").none() = "");
    m.def(
        "success",
        [log](nb::handle text) {
            // The line is the shown text, one space and the mark. Passing it to `info` makes it
            // follow `enabled` and `from_remote` like any other status line.
            std::string line = b::shown(text) + " ";
            line += b::str(log["__get_success_tick"]());
            log["info"](b::text(line));
        },
        nb::arg("text").none());
    m.def("enable", [log] { log.set_flag("enabled", true); });
    m.def("disable", [log] { log.set_flag("enabled", false); });
    m.def(
        "set_from_remote", [log](nb::handle value) { log.set("from_remote", value); },
        nb::arg("value").none());
    // Bound on the module, not kept as a plain C++ helper, because `success` looks it up by this
    // name.
    m.def("__get_success_tick", [log] { return console::success_mark(on_windows(log)); });

    m.attr("enabled") = true;
    m.attr("from_remote") = false;
    m.attr("PROMPT") = "[orvex]";
    nb::dict colors;
    // The length is passed along because a string_view need not end in a NUL byte.
    colors[""] = nb::str(console::FOREGROUND_RESET.data(), console::FOREGROUND_RESET.size());
    const std::pair<const char*, std::string_view> named[] = {
        {"white", console::WHITE}, {"yellow", console::YELLOW}, {"cyan", console::CYAN},
        {"blue", console::BLUE},   {"green", console::GREEN},   {"red", console::RED},
        {"magenta", console::MAGENTA},
    };
    for (const auto& [key, code] : named) colors[key] = nb::str(code.data(), code.size());
    m.attr("COLORS") = colors;

    // The type has to be registered before a spinner is built, since nb::cast in `__init__` can
    // only wrap a type nanobind knows.
    bind_terminal_spinner(m);
    b::Method spinner_init = b::method(
        "__init__",
        [log](nb::handle self, nb::handle text, nb::handle success_text, nb::handle color) {
            // The original objects are kept; `start` and `ok` turn them into text later, when they
            // print plain lines.
            nb::setattr(self, "text", text);
            nb::setattr(self, "success_text", success_text);
            bool windows = on_windows(log);
            // Decided once, at construction. The other methods go by this attribute, and `sp`
            // exists only when it is true.
            nb::setattr(self, "not_in_windows", nb::bool_(!windows));
            if (windows) return;
            // The wording is fixed here: a remote spinner carries the time of its construction,
            // not of its start.
            std::string shown = log.flag("from_remote")
                                    ? console::dated_spinner_text(prompt(log), b::shown(text),
                                                                  console::local_timestamp_now())
                                    : console::spinner_text(prompt(log), b::shown(text));
            auto* spinner = new TerminalSpinner(*console::find_animation("point"), shown, console::Side::right);
            // Python owns the spinner from here on and deletes it together with its wrapper.
            nb::setattr(self, "sp", nb::cast(spinner, nb::rv_policy::take_ownership));
            // Set through the Python property so that the name is checked; an unsupported one
            // makes the constructor raise ValueError.
            nb::setattr(nb::getattr(self, "sp"), "color", color);
        },
        nb::arg("self"), nb::arg("text").none(), nb::arg("success_text").none(), nb::arg("color").none());
    b::Method spinner_start = b::method(
        "start",
        [log](nb::handle self) {
            if (b::truthy(nb::getattr(self, "not_in_windows"))) {
                nb::getattr(self, "sp").attr("start")();
                return;
            }
            // Without a terminal spinner the start is a single `info` line, the text followed by
            // "...".
            std::string line = b::shown(nb::getattr(self, "text")) + "...";
            log["info"](b::text(line));
        },
        nb::arg("self"));
    b::Method spinner_stop = b::method(
        "stop",
        [](nb::handle self) {
            // The plain-line form has no animation running, so there is nothing to stop.
            if (b::truthy(nb::getattr(self, "not_in_windows"))) nb::getattr(self, "sp").attr("stop")();
        },
        nb::arg("self"));
    b::Method spinner_ok = b::method(
        "ok",
        [log](nb::handle self) {
            if (b::truthy(nb::getattr(self, "not_in_windows"))) {
                nb::getattr(self, "sp").attr("ok")("\u2713");
                return;
            }
            // `success_text` is used only in this plain form; the terminal spinner closes with its
            // own text and the mark.
            log["info"](nb::getattr(self, "success_text"));
        },
        nb::arg("self"));
    b::define_class(m, "OSSafeSpinner", {spinner_init, spinner_start, spinner_stop, spinner_ok});
}
