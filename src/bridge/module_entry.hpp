// The entry of every extension module of the package. cmake/orvex.cmake renames a module's own
// PyInit_<name> and exports one that hands the module's definition through here first, so the
// bridge sees each module load without a line in the module's file.
#pragma once

#include <Python.h>

namespace orvex::bridge {

// Adds the bridge's own step after the module's body (a second Py_mod_exec slot): the
// exception translators, once per process (bridge/errors.hpp), and nanobind's leak warnings,
// on only when ORVEX_LEAK_WARNINGS=1. Returns
// `definition` (a multi-phase PyModuleDef), or null with the error set.
PyObject* module_entry(PyObject* definition);

}  // namespace orvex::bridge
