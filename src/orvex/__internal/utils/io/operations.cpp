// orvex.__internal.utils.io.operations: file and data operations and the console prompt.
#include "bridge/bridge.hpp"

#include "core/cli/prompt.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace b = orvex::bridge;
namespace cli = orvex::cli;

namespace {

nb::object sys_stream(const char* name) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (!stream || stream == Py_None) b::raise(PyExc_RuntimeError, std::string("lost sys.") + name);
    return nb::borrow(stream);
}

void write_flush(nb::handle stream, std::string_view text) {
    stream.attr("write")(nb::str(text.data(), text.size()));
    stream.attr("flush")();
}

[[noreturn]] void raise_eof() {
    b::raise(PyExc_EOFError, "EOF when reading a line");
}

// One line from a Python text stream, without its line feed; EOFError at the end of input.
nb::object read_stream_line(nb::handle stream) {
    nb::object line = stream.attr("readline")();
    std::string value = b::str(line);
    if (value.empty()) raise_eof();
    if (value.back() == '\n') value.pop_back();
    return nb::str(value.data(), value.size());
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// A line typed on the terminal, read in short slices so that Ctrl-C is seen promptly.
std::string read_terminal_line(int fd) {
    std::string line;
    for (;;) {
        cli::ReadStatus status = b::without_gil([&] { return cli::read_line_step(fd, line, 50); });
        switch (status) {
            case cli::ReadStatus::Line:
                return line;
            case cli::ReadStatus::End:
                if (line.empty()) raise_eof();
                return line;
            case cli::ReadStatus::Failed:
                PyErr_SetFromErrno(PyExc_OSError);
                throw nb::python_error();
            case cli::ReadStatus::Pending:
                b::check_signals();
                break;
        }
    }
}

nb::object decode(const std::string& raw) {
    PyObject* value = PyUnicode_DecodeLocaleAndSize(raw.data(), static_cast<Py_ssize_t>(raw.size()), "strict");
    if (!value) throw nb::python_error();
    return nb::steal(value);
}

// The answer typed without echo: on the controlling terminal when there is one, else on the
// standard input when that is a terminal, else read visibly after a warning.
nb::object read_password(const std::string& prompt) {
    b::flush_stdout();
    Fd tty{open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)};
    if (tty.fd >= 0) {
        cli::EchoOff quiet(tty.fd);
        if (quiet.active()) {
            cli::write_all(tty.fd, prompt);
            std::string line = read_terminal_line(tty.fd);  // echo comes back on every way out
            if (!quiet.restore()) {
                PyErr_SetFromErrno(PyExc_OSError);
                throw nb::python_error();
            }
            cli::write_all(tty.fd, "\n");  // the line end the terminal did not echo
            return decode(line);
        }
    } else {
        nb::object input = sys_stream("stdin");
        int fd = -1;
        try {
            fd = nb::cast<int>(input.attr("fileno")());
        } catch (nb::python_error&) {
            fd = -1;  // no file behind the stream: read it visibly below
        }
        if (fd >= 0) {
            cli::EchoOff quiet(fd);
            if (quiet.active()) {
                nb::object stream = sys_stream("stderr");
                write_flush(stream, prompt);
                nb::object line = read_stream_line(input);
                quiet.restore();
                write_flush(stream, "\n");
                return line;
            }
        }
    }
    nb::object stream = sys_stream("stderr");
    write_flush(stream, "Warning: Password input may be echoed.\n");
    write_flush(stream, prompt);
    nb::object line = read_stream_line(sys_stream("stdin"));
    write_flush(stream, "\n");
    return line;
}

}  // namespace

NB_MODULE(operations, m) {
    m.attr("exceptions") = b::import("orvex.__internal.utils.io.exceptions");

    m.def(
        "get_console_input",
        [](nb::handle label, nb::handle type_) -> nb::object {
            std::string prompt = cli::prompt_text(b::str(label));
            if (!PyUnicode_Check(type_.ptr())) return nb::none();
            std::string kind = b::str(type_);
            if (kind == "text") {
                write_flush(sys_stream("stdout"), prompt);
                return read_stream_line(sys_stream("stdin"));
            }
            if (kind == "password") return read_password(prompt);
            return nb::none();
        },
        nb::arg("label").none(), nb::arg("type_").none() = "text");
}
