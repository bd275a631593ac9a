// Typed errors across the boundary: the translation of core exceptions into Python errors,
// registered once per process by the bridge itself, and the cancellation error.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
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

// Errors that pass every catch that turns an error into a line or a value, and every retry:
// KeyboardInterrupt, SystemExit and the rest that are no Exception (GeneratorExit, asyncio's
// CancelledError).
bool must_pass(const nb::python_error& error);
// First thing in a catch-all (`catch (...)`) of such a catch: rethrows the exception being
// handled when it must pass (above, or the forced unwind of a thread at interpreter exit).
void pass_interrupts();

// An error that no later try clears, for the retry loops to end at once on it: `error` marked
// (an instance, returned). An OSError is told by its code (orvex::lasting_file_error) unmarked.
nb::object mark_lasting(nb::object error);
bool is_lasting(const nb::python_error& error);

// `error` (an instance) raised from `cause` (an instance), as `raise error from cause` does.
[[noreturn]] void raise_from(nb::handle error, nb::handle cause);
// Why a try failed, for a retry's line: the text of the error's explicit cause (`raise ...
// from`), else its own; a type's name stands for an empty text.
std::string failure_cause(const nb::python_error& error);

}  // namespace orvex::bridge
