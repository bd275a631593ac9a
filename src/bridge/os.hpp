// Path arguments and operating-system errors, taken and reported as Python's own os functions do.
#pragma once

#include <nanobind/nanobind.h>

#include "core/common/os_error.hpp"

#include <string>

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

}  // namespace orvex::bridge
