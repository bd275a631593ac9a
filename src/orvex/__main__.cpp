// orvex.__main__: loading it runs the console tool once.
//
// Written against the plain module API rather than a binding macro: whatever leaves the tool
// (SystemExit with its status above all) must fail the load unchanged, not wrapped in an
// ImportError.
#include <Python.h>

namespace {

int run_console_tool(PyObject* module) {
    PyObject* cli = PyImport_ImportModule("orvex.__internal.cli");
    if (!cli) return -1;
    if (PyObject_SetAttrString(module, "cli", cli) != 0) {
        Py_DECREF(cli);
        return -1;
    }
    PyObject* result = PyObject_CallMethod(cli, "main", nullptr);
    Py_DECREF(cli);
    if (!result) return -1;
    Py_DECREF(result);
    return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(run_console_tool)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "__main__", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit___main__() {
    return PyModuleDef_Init(&definition);
}
