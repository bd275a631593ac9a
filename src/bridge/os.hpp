// Path arguments and operating-system errors, taken and reported as Python's own os functions do.
#pragma once

#include <nanobind/nanobind.h>

#include "core/common/os_error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace nb = nanobind;

namespace orvex::bridge {

// The file-system bytes of a path argument (str, bytes or os.PathLike), as os.fspath and the
// file-system encoding give them. TypeError for anything else, ValueError for an embedded NUL.
std::string fs_path(nb::handle value);

// Raises OSError(code, strerror, filename[, filename2]); Python picks the subclass
// (FileNotFoundError, FileExistsError, ...) from the code.
[[noreturn]] void raise_os_error(int code, const std::string& filename = {}, const std::string& filename2 = {});
[[noreturn]] void raise_os_error(const OsError& error);

// A file-system name as text, decoded as os.fsdecode does.
nb::object fs_text(const std::string& name);

// A file-system name as it is shown in a message: its text, with the bytes that are no text in
// the file-system encoding written as the escapes Python shows them with ("\udcff").
std::string fs_shown(std::string_view name);

// The bytes a name or an argument stands for: the UTF-8 of text, the file-system bytes of a str
// that holds escaped bytes (os.fsdecode's), of bytes and of os.PathLike values; str(value)'s
// UTF-8 for any other value.
std::string text_bytes(nb::handle value);

// The UTF-8 text of a name or an argument (str, bytes or os.PathLike) whose bytes are UTF-8,
// whatever the file-system encoding; nullopt for bytes that are no text. Such a value cannot
// name anything that is text elsewhere (a project, an algorithm, a container).
std::optional<std::string> fs_utf8(nb::handle value);

}  // namespace orvex::bridge
