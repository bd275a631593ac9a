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

}  // namespace

PyObject* module_entry(PyObject* definition) {
    if (!definition) return nullptr;
    auto* def = reinterpret_cast<PyModuleDef*>(definition);
    // Built once per extension module: the definition lives as long as the process.
    static std::vector<PyModuleDef_Slot>* slots = nullptr;
    if (!slots) {
        slots = new std::vector<PyModuleDef_Slot>();
        for (PyModuleDef_Slot* slot = def->m_slots; slot && slot->slot != 0; ++slot) slots->push_back(*slot);
        slots->push_back({Py_mod_exec, reinterpret_cast<void*>(after_body)});
        slots->push_back({0, nullptr});
        def->m_slots = slots->data();
    }
    return definition;
}

}  // namespace orvex::bridge
