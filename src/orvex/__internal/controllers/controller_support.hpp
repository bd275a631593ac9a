// Shared by the algorithm and machine controllers: console lines, tables and the checks of
// names that become folder or image names.
#pragma once

#include "bridge/bridge.hpp"
#include "bridge/os.hpp"
#include "core/console/table.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace orvex::controllers {

inline nb::object log() { return bridge::import("orvex.__internal.utils.log"); }

inline void info(const std::string& text) { log().attr("info")(bridge::shown_text(text)); }
inline void success(const std::string& text) { log().attr("success")(bridge::shown_text(text)); }

using bridge::truthy;

// The text of a cell: empty for None, else str(value).
inline std::string cell(nb::handle value) { return value.is_none() ? std::string() : bridge::str(value); }

inline void print_table(const console::Row& headers, const std::vector<console::Row>& rows) {
    bridge::write_stdout(console::format_table(headers, rows));
}

// True for text that is one path component of its own: not empty, not "." or "..", without a
// separator or a NUL. The bytes it stands for count: a name that is no text is a name.
inline bool plain_name(nb::handle value) {
    if (!PyUnicode_Check(value.ptr())) return false;
    std::string text = bridge::text_bytes(value);
    return !text.empty() && text != "." && text != ".." && text.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

// A value of a map, or None when the key is missing (or the map is no map).
inline nb::object field(nb::handle map, const char* key) {
    if (!PyDict_Check(map.ptr())) return nb::none();
    PyObject* value = PyDict_GetItemString(map.ptr(), key);  // borrowed
    return value ? nb::borrow(value) : nb::none();
}

}  // namespace orvex::controllers
