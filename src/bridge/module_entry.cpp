#include "bridge/module_entry.hpp"

#include "bridge/bridge.hpp"
#include "bridge/errors.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace orvex::bridge {

namespace {

int after_body(PyObject*) {
    try {
        register_translators();
        note_main_thread();
        exit_setup();
        // nanobind's report of objects alive when the interpreter ends is for tests, which ask
        // for it; users never see it. Objects held by module globals often live that long, and
        // the console tool leaves what it still holds at its end to the system.
        const char* leaks = std::getenv("ORVEX_LEAK_WARNINGS");
        nb::set_leak_warnings(leaks && std::strcmp(leaks, "1") == 0);
        return 0;
    } catch (nb::python_error& error) {
        error.restore();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_ImportError, error.what());
    }
    return -1;
}

// The module's own body (nanobind's exec slot). Each extension module holds its own copy of
// the bridge, so this is the body of the module this copy belongs to.
int (*body)(PyObject*) = nullptr;

// Runs the body. nanobind makes every error of a body an ImportError raised from it; an error
// that is no Exception (Ctrl-C while the body imports what it needs, SystemExit) leaves as
// itself, as it would from a Python module's body.
int run_body(PyObject* module) {
    if (body(module) == 0) return 0;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject* cause = value && PyErr_GivenExceptionMatches(type, PyExc_ImportError) ? PyException_GetCause(value)
                                                                                    : nullptr;
    if (cause && PyExceptionInstance_Check(cause) && !PyObject_IsInstance(cause, PyExc_Exception)) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(cause)), cause);
    } else {
        PyErr_Restore(type, value, traceback);
    }
    Py_XDECREF(cause);
    return -1;
}

}  // namespace

PyObject* module_entry(PyObject* definition) {
    if (!definition) return nullptr;
    auto* def = reinterpret_cast<PyModuleDef*>(definition);
    // Built once per extension module: the definition lives as long as the process.
    static std::vector<PyModuleDef_Slot>* slots = nullptr;
    if (!slots) {
        slots = new std::vector<PyModuleDef_Slot>();
        for (PyModuleDef_Slot* slot = def->m_slots; slot && slot->slot != 0; ++slot) {
            if (slot->slot == Py_mod_exec && !body) {
                body = reinterpret_cast<int (*)(PyObject*)>(slot->value);
                slots->push_back({Py_mod_exec, reinterpret_cast<void*>(run_body)});
                continue;
            }
            slots->push_back(*slot);
        }
        slots->push_back({Py_mod_exec, reinterpret_cast<void*>(after_body)});
        slots->push_back({0, nullptr});
        def->m_slots = slots->data();
    }
    return definition;
}

}  // namespace orvex::bridge
