// Typed errors across the boundary: the translation of core exceptions into Python errors,
// registered once per process by the bridge itself, and the cancellation error.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

namespace nb = nanobind;

namespace orvex::bridge {

// Core exceptions that leave a binding as Python errors, whichever module they leave from:
//   orvex::OsError    -> the OSError subclass of its code, with its file names;
//   orvex::Cancelled  -> the cancellation error below.
// Every module's entry runs this (cmake/orvex.cmake); the first one in the process registers.
void register_translators();

// The error a cancelled operation raises: Exception(message), as callers have always seen
// it, marked as a cancellation.
nb::object cancellation_error(std::string_view message);
// The error is a cancellation (not a failure), whatever its message.
bool is_cancellation(nb::handle error);
bool is_cancellation(const nb::python_error& error);

}  // namespace orvex::bridge
