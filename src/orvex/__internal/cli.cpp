// orvex.__internal.cli: the `orvex` command table, its help screen, the version and maintenance
// gate, and the command handlers that hand the parsed arguments to the controllers.
// The module's own parser class, CommandParser, stands where an argument-parser module import would.
#include "bridge/bridge.hpp"
#include "bridge/os.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "core/cli/command_table.hpp"
#include "core/cli/help_screen.hpp"
#include "core/console/lines.hpp"

#include <variant>

namespace b = orvex::bridge;
namespace cli = orvex::cli;

namespace {

constexpr const char* VERSIONS_REFUSED =
    "this package was installed incorrectly, or you are using a deprecated version of our API. Please, "
    "reinstall this package properly from the instructions our platform provides.";
constexpr const char* MAINTENANCE =
    "we are currently upgrading Orvex to its latest version. You will be able to use it again shortly. We will "
    "send you an email to let you know when the new version of Orvex is ready to use. If you have any "
    "questions, please contact us at ";

void print(std::string_view line) {
    std::string out(line);
    out += "\n";
    b::write_stdout(out);
}

[[noreturn]] void exit_with(int status) {
    nb::object exc = nb::borrow(PyExc_SystemExit)(status);
    b::raise_instance(exc);
}

bool is_interrupt(nb::python_error& error) {
    return error.matches(PyExc_KeyboardInterrupt);
}

// A status line through the module's `log`, after `start` (the blank lines before it).
void info(const b::ModuleState& self, std::string_view line, std::string_view start = "") {
    self["log"].attr("info")(b::shown_text(line), nb::arg("start") = b::text(start));
}

// The gate before every command but "setup": true when the command may run.
bool versions_allow(const b::ModuleState& self) {
    nb::object package_version = b::import("orvex").attr("PACKAGE_VERSION");
    nb::object http_request = b::import("orvex.__internal.utils.http").attr("HttpRequest");
    nb::object config = b::import("orvex.__internal.connectors.config");

    std::string url = b::str(config.attr("API_BASE_URL")) + "/versions/";
    nb::object request = http_request(nb::arg("url") = b::text(url), nb::arg("retry") = true);
    nb::object reply = request.attr("get")();
    nb::object status_code = reply[0];
    nb::object response_data = reply[1];
    if (b::compare(status_code, nb::int_(200), Py_NE)) {
        self.error(VERSIONS_REFUSED);
        return false;
    }

    nb::object on_maintenance, python_package, api;
    try {
        on_maintenance = response_data["on_maintenance"];
        python_package = response_data["python_package"];
        api = response_data["api"];
    } catch (nb::python_error& error) {
        // A reply without the three values cannot be checked: refused like any other bad reply.
        if (!error.matches(PyExc_LookupError) && !error.matches(PyExc_TypeError)) throw;
        self.error(VERSIONS_REFUSED);
        return false;
    }

    if (b::truthy(on_maintenance)) {
        info(self, std::string(MAINTENANCE) + b::str(config.attr("CONTACT_EMAIL")) + ".");
        return false;
    }
    if (b::compare(python_package, package_version, Py_NE)) {
        info(self, "there is a new version of the orvex-ai package available. Please, update it first:\n");
        print("1. pip install orvex-ai==" + b::str(python_package) + " --force-reinstall");
        print("2. orvex setup --version " + b::str(api));
        print("3. orvex login\n");
        return false;
    }
    if (b::compare(api, config.attr("VERSION"), Py_NE)) {
        info(self, "there is a new version of our API available. Please, update it first:\n");
        print("1. orvex setup --version " + b::str(api));
        print("2. orvex login\n");
        return false;
    }
    return true;
}

// The parsed record: `help`, `action`, the chosen sub-command's destinations, then `func`.
nb::object make_record(const b::ModuleState& self, const cli::Parsed& parsed) {
    nb::dict fields;
    fields["help"] = nb::bool_(parsed.help);
    if (parsed.command < 0) {
        fields["action"] = nb::none();
    } else {
        const cli::Command& command = cli::command_table()[parsed.command];
        fields["action"] = b::text(command.name);
        for (const auto& [dest, value] : parsed.values) {
            nb::object item = nb::none();
            if (value.kind == cli::Value::Kind::Text) {
                item = b::fs_text(value.text);
            } else if (value.kind == cli::Value::Kind::List) {
                nb::list items;
                for (const std::string& entry : value.items) items.append(b::fs_text(entry));
                item = items;
            }
            fields[dest.c_str()] = item;
        }
        fields["func"] = self[command.handler.c_str()];
    }
    nb::object namespace_type = b::simple_namespace_type();
    PyObject* record = PyObject_Call(namespace_type.ptr(), nb::tuple().ptr(), fields.ptr());
    if (!record) throw nb::python_error();
    return nb::steal(record);
}

void main_(const b::ModuleState& self) {
    nb::object parser = self["CommandParser"]();
    // The arguments as the bytes the process was given: the interpreter hands bytes that are not
    // valid in the file-system encoding over as surrogate escapes, and they go back the same way.
    std::vector<std::string> args;
    nb::object argv = b::import("sys").attr("argv");
    bool first = true;
    for (nb::handle item : argv) {
        if (!first) args.push_back(b::fs_path(item));
        first = false;
    }

    cli::Outcome outcome = nb::cast<cli::CommandParser&>(parser).parse(args);
    if (auto* rejection = std::get_if<cli::Rejection>(&outcome)) {
        b::write_stderr(b::fs_text(rejection->report()));
        exit_with(2);
    }
    if (auto* request = std::get_if<cli::HelpRequest>(&outcome)) {
        b::write_stdout(request->text);
        exit_with(0);
    }
    const cli::Parsed& parsed = std::get<cli::Parsed>(outcome);
    nb::object record = make_record(self, parsed);
    if (parsed.command < 0 || parsed.help) {
        self["print_help"](parser);
        return;
    }
    if (cli::command_table()[parsed.command].name != "setup" && !versions_allow(self)) exit_with(1);
    record.attr("func")(record);
}

void print_title() {
    b::write_stdout(cli::title_banner());
}

void print_help(const b::ModuleState& self, nb::handle parser) {
    self["print_title"]();
    std::string screen;
    for (nb::handle name : parser.attr("commands")) {
        std::string help_text = b::str(parser.attr("format_help")(name));
        screen += cli::help_block(b::str(name), help_text);
    }
    b::write_stdout(screen);
}

// Handlers.

void login(const b::ModuleState& self, nb::handle args) {
    nb::object controller = b::import("orvex.__internal.controllers.user.authentication");
    try {
        controller.attr("assert_able_to_login")();
        self["print_title"]();
        nb::object username = args.attr("username");
        nb::object token = args.attr("token");
        if (!username.is_none() && !token.is_none()) {
            controller.attr("save_token")(username, token);
        } else {
            if (username.is_none())
                username = self["io_operations"].attr("get_console_input")(nb::arg("label") = "username");
            nb::object password = args.attr("password");
            if (password.is_none())
                password = self["io_operations"]
                               .attr("get_console_input")(nb::arg("label") = "password", nb::arg("type_") = "password");
            controller.attr("login")(username, password);
        }
        info(self, "login succeeded", "\n");
    } catch (nb::python_error& error) {
        if (!is_interrupt(error)) throw;
        info(self, "login cancelled", "\n\n");
    }
}

void logout(const b::ModuleState& self, nb::handle) {
    b::import("orvex.__internal.controllers.user.authentication").attr("logout")();
    info(self, "credentials removed");
}

void setup(const b::ModuleState& self, nb::handle args) {
    if (args.attr("subfield").is_none()) {
        info(self, "please, select one of the following AI subfields to setup:");
        print("");
        print("1. Object Detection");
        print("2. OCR");
        print("");
        nb::object answer;
        try {
            answer = self["io_operations"].attr("get_console_input")(nb::arg("label") = "enter your choice (1 or 2)");
        } catch (nb::python_error&) {
            // The prompt leaves the answer's colour on: the terminal gets its own back.
            b::write_stdout(orvex::console::RESET_ALL);
            throw;
        }
        print("");
        if (b::equal(answer, b::text("1"))) {
            nb::setattr(args, "subfield", b::text("object-detection"));
        } else if (b::equal(answer, b::text("2"))) {
            nb::setattr(args, "subfield", b::text("ocr"));
        } else {
            self.error("invalid choice, please run the setup command again.");
            exit_with(1);  // nothing was set up: not a success
        }
    }
    info(self, "setting up " + b::shown(args.attr("subfield")) + " subfield...");
    self["common_setup_controller"].attr("run")(args);
}

void install_algorithm(const b::ModuleState& self, nb::handle args) {
    nb::object controller = b::import("orvex.__internal.controllers.algorithm.setup");
    try {
        nb::object event_loop = b::default_event_loop();
        event_loop.attr("run_until_complete")(controller.attr("install")(args));
    } catch (nb::python_error& error) {
        if (!is_interrupt(error)) throw;
        nb::object name = args.attr("algorithm_name");
        print("");
        info(self, (name.is_none() ? std::string("algorithm") : b::shown(name)) + " installation cancelled");
    }
}

void list_running_algorithms(const b::ModuleState&, nb::handle) {
    b::import("orvex.__internal.controllers.algorithm.operations").attr("list_running")();
}

// A command-line mistake the parser cannot see: one error line (with the usage where it helps)
// and the status of the parser's own refusals; nothing is done.
[[noreturn]] void refuse_usage(const b::ModuleState& self, std::string_view line) {
    self.error(line);
    exit_with(2);
}

void list_(const b::ModuleState& self, nb::handle args) {
    nb::object machines = b::import("orvex.__internal.controllers.machines.operations");
    nb::object algorithms = b::import("orvex.__internal.controllers.algorithm.operations");
    nb::object entity = args.attr("entity");
    if (entity.is_none()) {
        algorithms.attr("list_installed")();
    } else if (b::equal(entity, b::text("machine"))) {
        machines.attr("list")();
    } else if (b::equal(entity, b::text("machines"))) {
        machines.attr("list_all")(args.attr("project_key"));
    } else {
        refuse_usage(self, "unknown entity " + b::str(nb::repr(entity)) +
                               ": orvex ls accepts machine, machines, or no entity for the installed algorithms");
    }
}

void remove_algorithm(const b::ModuleState& self, nb::handle args) {
    if (args.attr("algorithm_name").is_none())
        refuse_usage(self, "please, name the algorithm to remove.\n\n    Usage: orvex remove NAME\n");
    b::import("orvex.__internal.controllers.algorithm.operations").attr("remove_algorithm")(args);
}

void kill_algorithm(const b::ModuleState&, nb::handle args) {
    b::import("orvex.__internal.controllers.algorithm.operations").attr("kill_algorithm")(args);
}

void connect(const b::ModuleState&, nb::handle args) {
    b::import("orvex.__internal.controllers.machines.setup").attr("connect")(args);
}

void unregister(const b::ModuleState&, nb::handle args) {
    b::import("orvex.__internal.controllers.machines.setup").attr("unregister")(args);
}

void translate(const b::ModuleState& self, nb::handle args) {
    nb::object controller = b::import("orvex.__internal.controllers.dataset.setup");
    nb::object translator = controller.attr("DatasetTranslator")(nb::arg("args") = args, nb::arg("from_cli") = true);
    try {
        nb::object event_loop = b::default_event_loop();
        event_loop.attr("run_until_complete")(translator.attr("translate")());
    } catch (nb::python_error& error) {
        // The job's task holds what ended the loop too (Ctrl-C, an output that cannot be
        // written): taken here, it is not reported again at exit.
        nb::object task = translator.attr("task");
        if (!task.is_none() && b::truthy(task.attr("done")()) && !b::truthy(task.attr("cancelled")()))
            task.attr("exception")();
        if (!is_interrupt(error)) throw;
        print("");
        info(self, "dataset translation cancelled");
        return;
    }
    // A job that ended with an error it could not tell (its output's reader gone) ends the
    // command with it.
    nb::object task = translator.attr("task");
    if (!task.is_none() && b::truthy(task.attr("done")()) && !b::truthy(task.attr("cancelled")()) &&
        !task.attr("exception")().is_none())
        task.attr("result")();
    // A job that did not reach its end has told why in its error line: the command failed.
    if (b::truthy(translator.attr("translating"))) exit_with(1);
}

void set_project(const b::ModuleState& self, nb::handle args) {
    if (args.attr("project_key").is_none())
        refuse_usage(self, "please, give the project key.\n\n    Usage: orvex set-project KEY\n");
    b::import("orvex.__internal.controllers.user.authentication").attr("set_project")(args.attr("project_key"));
    info(self, "project added successfully");
}

using Handler = void (*)(const b::ModuleState&, nb::handle);

// warnings.simplefilter("ignore"). Until something imports `warnings` (a cost on the start of
// the console tool) the filter list is the C accelerator's own, which that module shares once it
// loads: the same entry goes to its front, as simplefilter puts it. Options given with -W or
// PYTHONWARNINGS load `warnings` at interpreter start, so they are in place before this runs.
void ignore_every_warning() {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    nb::object accelerator = b::import("_warnings");
    if (PyDict_GetItemString(modules, "warnings") || !nb::hasattr(accelerator, "_filters_mutated")) {
        b::import("warnings").attr("simplefilter")("ignore");
        return;
    }
    nb::object filters = accelerator.attr("filters");
    nb::object entry = nb::make_tuple("ignore", nb::none(), nb::borrow(PyExc_Warning), nb::none(), 0);
    int present = PySequence_Contains(filters.ptr(), entry.ptr());
    if (present < 0) throw nb::python_error();
    if (present) filters.attr("remove")(entry);
    filters.attr("insert")(0, entry);
    accelerator.attr("_filters_mutated")();
}

}  // namespace

NB_MODULE(cli, m) {
    ignore_every_warning();
    m.attr("common_setup_controller") = b::import("orvex.__internal.controllers.setup.common");
    m.attr("io_operations") = b::import("orvex.__internal.utils.io.operations");
    nb::object decorators = b::import("orvex.__internal.decorators");
    m.attr("log_exceptions") = decorators.attr("log_exceptions");
    m.attr("setup_completed") = decorators.attr("setup_completed");
    m.attr("log") = b::import("orvex.__internal.utils.log");
    // The event loop facility is imported by the two handlers that run one, not here: it is
    // the heaviest import on the way to the help screen.

    // The root parser handed to print_help: the command table, its names and help texts.
    nb::class_<cli::CommandParser>(m, "CommandParser")
        .def(nb::init<>())
        .def_prop_ro(
            "commands", [](const cli::CommandParser& parser) { return parser.command_names(); }, nb::name("commands"))
        .def(
            "format_help",
            [](const cli::CommandParser& parser, const std::string& command) {
                try {
                    return parser.help_text(command);
                } catch (const std::out_of_range&) {
                    b::raise(PyExc_KeyError, command);
                }
            },
            nb::arg("command"));

    b::ModuleState self(m);

    // Each handler: log_exceptions(...) outermost, setup_completed innermost (not for setup).
    auto handler = [&](const char* name, Handler body, bool gated, bool spaced) {
        nb::object log_exceptions = self["log_exceptions"];
        nb::object outer = spaced ? log_exceptions(nb::arg("spacing") = 1) : log_exceptions();
        nb::object inner = gated ? self["setup_completed"] : nb::object();
        m.def(name, [self, body](nb::handle args) { body(self, args); }, nb::arg("args").none());
        nb::object function = m.attr(name);
        if (gated) function = inner(function);
        m.attr(name) = outer(function);
    };

    m.def("print_title", &print_title);
    handler("login", &login, true, true);
    handler("logout", &logout, true, false);
    handler("setup", &setup, false, false);
    handler("install_algorithm", &install_algorithm, true, false);
    handler("list_running_algorithms", &list_running_algorithms, true, false);
    handler("list_", &list_, true, false);
    handler("remove_algorithm", &remove_algorithm, true, false);
    handler("kill_algorithm", &kill_algorithm, true, false);
    handler("connect", &connect, true, false);
    handler("unregister", &unregister, true, false);
    handler("translate", &translate, true, false);
    handler("set_project", &set_project, true, false);
    m.def("print_help", [self](nb::handle parser) { print_help(self, parser); }, nb::arg("parser").none());
    m.def("main", [self] { main_(self); });
}
