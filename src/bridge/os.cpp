/*
 * Moves path names and text between Python values and native byte strings, and turns errno codes
 * into Python OSErrors. Path arguments go through fs_path; text_bytes reads str itself and hands
 * bytes and path objects on to fs_path, and fs_utf8 puts a UTF-8 check on top. The GIL must be
 * held throughout, and a failing Python call leaves as nb::python_error.
 */
#include "bridge/os.hpp"

#include <cstring>

#include "bridge/bridge.hpp"

namespace orvex::bridge {

std::string fs_path(nb::handle value) {
    nb::object path = nb::steal(PyOS_FSPath(value.ptr()));
    if (!path.is_valid()) throw nb::python_error();
    nb::object bytes;
    // PyOS_FSPath gives only str or bytes, so the other branch can encode without a type check.
    if (PyBytes_Check(path.ptr())) {
        bytes = path;
    } else {
        bytes = nb::steal(PyUnicode_EncodeFSDefault(path.ptr()));
        if (!bytes.is_valid()) throw nb::python_error();
    }
    std::string result(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    // The explicit size above keeps NULs for this check; a C call would read "a\0b" as "a".
    if (result.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
    return result;
}

nb::object fs_text(const std::string& name) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    if (!text) throw nb::python_error();
    return nb::steal(text);
}

std::string fs_shown(std::string_view name) {
    return shown(fs_text(std::string(name)));
}

std::string text_bytes(nb::handle value) {
    if (PyUnicode_Check(value.ptr())) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
        if (data) return std::string(data, static_cast<size_t>(size));  // text
        // Lone surrogates raise this error; others, such as MemoryError, pass on.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
        PyErr_Clear();  // escaped bytes: the bytes they stand for
        nb::object bytes = nb::steal(PyUnicode_EncodeFSDefault(value.ptr()));
        if (!bytes.is_valid()) throw nb::python_error();
        return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    } else if (!PyBytes_Check(value.ptr()) && !PyObject_HasAttrString(value.ptr(), "__fspath__")) {
        return str(value);  // any other value: its text form
    }
    return fs_path(value);
}

std::optional<std::string> fs_utf8(nb::handle value) {
    std::string bytes = text_bytes(value);
    // Decoded only as a test: the bytes themselves are returned, and b"\xff" gives nullopt.
    nb::object decoded = nb::steal(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict"));
    if (!decoded.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw nb::python_error();
        PyErr_Clear();
        return std::nullopt;
    }
    return bytes;
}

void raise_os_error(const OsError& error) {
    raise_os_error(error.err(), error.path(), error.path2());
}

void raise_os_error(int code, const std::string& filename, const std::string& filename2) {
    auto decode = [](const std::string& name) { return name.empty() ? nb::none() : fs_text(name); };
    // OSError takes (errno, strerror, filename, winerror, filename2), so None must fill the fourth
    // place before a second name.
    nb::object args = filename2.empty()
                          ? nb::make_tuple(code, nb::str(std::strerror(code)), decode(filename))
                          : nb::make_tuple(code, nb::str(std::strerror(code)), decode(filename), nb::none(),
                                           decode(filename2));
    nb::object error = nb::steal(PyObject_Call(PyExc_OSError, args.ptr(), nullptr));
    if (!error.is_valid()) throw nb::python_error();
    raise_instance(error);
}

}  // namespace orvex::bridge
