// orvex.__main__: loading it runs the console tool once.
//
// Written against the plain module API rather than a binding macro: whatever leaves the tool
// (SystemExit with its status above all) must fail the load unchanged, not wrapped in an
// ImportError.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/cli/command_table.hpp"
#include "core/cli/help_screen.hpp"

#include <string>
#include <variant>
#include <vector>

namespace {

// Writes `text` to sys.stdout as the tool's print does; false: the write raised.
bool write_out(const std::string& text) {
    PyObject* out = PySys_GetObject("stdout");  // borrowed
    if (!out || out == Py_None) return true;
    PyObject* written = PyObject_CallMethod(out, "write", "s#", text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!written) return false;
    Py_DECREF(written);
    return true;
}

// A command line that asks for help (`orvex`, `orvex --help`, `orvex setup --help`) needs nothing
// but the command table: the help is written here, as the tool writes it, without loading the
// tool and the modules it imports. `answered` tells whether it was; the result is the load's.
int answer_help(bool& answered) {
    answered = false;
    PyObject* argv = PySys_GetObject("argv");  // borrowed
    if (!argv || !PyList_Check(argv)) return 0;
    std::vector<std::string> args;
    for (Py_ssize_t i = 1; i < PyList_GET_SIZE(argv); ++i) {
        PyObject* item = PyList_GET_ITEM(argv, i);
        if (!PyUnicode_Check(item)) return 0;
        PyObject* bytes = PyUnicode_EncodeFSDefault(item);
        if (!bytes) {
            PyErr_Clear();  // the tool reports it
            return 0;
        }
        args.emplace_back(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
        Py_DECREF(bytes);
        if (args.back().find('\0') != std::string::npos) return 0;
    }
    // Only an empty line or one with a help flag can ask for help; any other goes to the tool
    // without building the parser twice.
    bool flagged = args.empty();
    for (const std::string& arg : args) flagged = flagged || arg.rfind("-h", 0) == 0 || arg.rfind("--h", 0) == 0;
    if (!flagged) return 0;
    std::string text;
    bool sub_command = false;
    try {
        orvex::cli::CommandParser parser;
        orvex::cli::Outcome outcome = parser.parse(args);
        if (auto* help = std::get_if<orvex::cli::HelpRequest>(&outcome)) {
            // A sub-command's own help: its text, then SystemExit(0).
            text = std::move(help->text);
            sub_command = true;
        } else if (auto* parsed = std::get_if<orvex::cli::Parsed>(&outcome);
                   parsed && (parsed->command < 0 || parsed->help)) {
            // The help screen: the banner, then each command's block.
            text = orvex::cli::title_banner();
            for (const std::string& name : parser.command_names())
                text += orvex::cli::help_block(name, parser.help_text(name));
        } else {
            return 0;
        }
    } catch (...) {
        return 0;  // the tool runs the line and reports what went wrong
    }
    answered = true;
    if (!write_out(text)) return -1;
    if (!sub_command) return 0;
    PyObject* status = PyLong_FromLong(0);
    if (status) {
        PyErr_SetObject(PyExc_SystemExit, status);
        Py_DECREF(status);
    }
    return -1;
}

int run_console_tool(PyObject* module) {
    bool answered = false;
    int status = answer_help(answered);
    if (answered) return status;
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
