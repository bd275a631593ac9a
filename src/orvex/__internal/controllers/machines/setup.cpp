// orvex.__internal.controllers.machines.setup: the connect and unregister commands. `connect`
// registers this machine with a project and then serves the platform's dataset jobs on the
// machine channel until Ctrl-C, each job in a task of its own that reports on the channel.
#include "bridge/bridge.hpp"
#include "bridge/coro.hpp"
#include "orvex/__internal/controllers/controller_support.hpp"

#include <cstdlib>
#include <optional>
#include <string>

namespace b = orvex::bridge;
namespace ctl = orvex::controllers;
using b::Coroutine;

namespace {

constexpr const char* kModule = "orvex.__internal.controllers.machines.setup";
constexpr const char* kJobKeys[] = {"project_id", "dataset", "field_path_name", "subfield_path_name", "label_format"};
// Job values that name folders under the system folder: one path component each.
constexpr const char* kFolderKeys[] = {"dataset", "field_path_name", "subfield_path_name", "label_format"};
constexpr double kDefaultReconnectionInterval = 5;

[[noreturn]] void refuse(const std::string& message) { b::raise(kModule, "MachineError", message); }

nb::object records() { return b::import("orvex.__internal.data.persistance.machines"); }
nb::object connector() { return b::import("orvex.__internal.connectors.machines"); }

nb::object get_project_key(nb::handle given) {
    nb::object key = ctl::truthy(given) ? nb::borrow(given)
                                        : b::import("orvex.__internal.data.persistance.accounts").attr("get_project_key")();
    if (!ctl::truthy(key))
        refuse("no project is set: pass --project-key KEY, or run orvex set-project KEY first.\n\n"
               "    Usage: orvex connect --project-key KEY\n");
    return key;
}

// The machine record, with the total memory in bytes.
nb::object get_details() {
    nb::object system = b::import("orvex.__internal.utils.system");
    nb::object details = system.attr("get_machine_specifications")();
    nb::object memory = system.attr("get_memory_information")();
    details["memory"] = memory.attr("get")("System Total Virtual Memory (B)");
    return details;
}

nb::dict message(const char* type, nb::handle channel_name) {
    nb::dict out;
    out["type"] = type;
    out["channel_name"] = channel_name;
    return out;
}

void dated_error(const std::string& text) { ctl::log().attr("dated_error")(nb::str(text.data(), text.size())); }

// ---------------------------------------------------------------- jobs of the channel

// `holder`: the client (`client`) and the running job tasks (`tasks`, a set).
void spawn(nb::handle holder, nb::object awaitable) {
    nb::object task = b::import("asyncio").attr("ensure_future")(awaitable);
    nb::object tasks = holder.attr("tasks");
    tasks.attr("add")(task);
    task.attr("add_done_callback")(tasks.attr("discard"));
}

Coroutine send(nb::object holder, nb::object content) {
    co_await holder.attr("client").attr("send_json")(content);
    co_return nb::none();
}

std::optional<std::string> refusal(nb::handle job) {
    for (const char* key : kFolderKeys) {
        nb::object value = job[key];
        // A job's names are the platform's text: one that is no UTF-8 text names no folder.
        if (!ctl::plain_name(value) || !b::fs_utf8(value))
            return std::string("the job's ") + key + " " + b::str(nb::repr(value)) + " is not a plain folder name";
    }
    return std::nullopt;
}

Coroutine run(nb::object holder, bool pull, nb::object job, nb::object remote) {
    std::optional<std::string> failure;
    try {
        nb::object dataset_setup = b::import("orvex.__internal.controllers.dataset.setup");
        nb::object work;
        if (pull) {
            work = dataset_setup.attr("DatasetInstaller")(job, nb::arg("remote") = remote, nb::arg("retry") = true);
            co_await work.attr("install")();
        } else {
            work = dataset_setup.attr("DatasetTranslator")(nb::arg("args") = job, nb::arg("remote") = remote,
                                                           nb::arg("retry") = true);
            co_await work.attr("translate")();
        }
        co_await work.attr("task");
    } catch (nb::python_error& error) {
        // Cancellation and interrupts end the task; every failure of the job goes to the platform.
        if (!error.matches(PyExc_Exception)) throw;
        // A message may hold a lone surrogate (a name from the job): escaped, it still goes out.
        std::string text = b::shown(error.value());
        failure = text.empty() ? std::string(Py_TYPE(error.value().ptr())->tp_name) : text;
    }
    if (failure) {
        dated_error("job failed: " + *failure);
        nb::dict report = message("job_failed", remote["channel_name"]);
        report["error"] = nb::str(failure->c_str());
        co_await send(holder, report);
    }
    co_return nb::none();
}

// A remote callable `name(value, channel)` that sends a report of `type` holding value under `field`.
nb::object reporter(nb::object holder, const char* name, const char* type, const char* field) {
    return nb::cpp_function(
        [holder, name, type, field](nb::object value, nb::object channel) {
            nb::dict report = message(type, channel);
            report[field] = value;
            return b::make_coroutine(send(holder, report), name);
        },
        nb::name(name));
}

// The receive loop never waits here: sends and jobs run in tasks of their own.
Coroutine on_message(nb::object holder, nb::object received) {
    nb::object kind = ctl::field(received, "type");
    bool pull = kind.equal(nb::str("pull_dataset"));
    if (!pull && !kind.equal(nb::str("translate_dataset"))) co_return nb::none();
    nb::object channel_name = ctl::field(received, "channel_name");
    nb::dict job;
    for (const char* key : kJobKeys) job[key] = ctl::field(received, key);
    std::optional<std::string> problem;
    try {
        problem = refusal(job);
    } catch (nb::python_error& error) {
        // A job that cannot even be judged is refused too: an error here would drop the
        // connection, and the platform would send the same job on every reconnection.
        if (!error.matches(PyExc_Exception)) throw;
        problem = "the job cannot be read: " + b::shown(error.value());
    }
    if (problem) {
        dated_error("job refused: " + *problem);
        nb::dict report = message("job_refused", channel_name);
        report["error"] = nb::str(problem->c_str());
        spawn(holder, b::make_coroutine(send(holder, report), "send"));
        co_return nb::none();
    }
    nb::dict remote;
    remote["send_status"] = reporter(holder, "send_status", "status", "status");
    remote["send_download_progress"] = reporter(holder, "send_download_progress", "download_progress", "progress");
    remote["channel_name"] = channel_name;
    spawn(holder, b::make_coroutine(run(holder, pull, job, remote), "run"));
    co_return nb::none();
}

double reconnection_interval() {
    const char* value = std::getenv("ORVEX_MACHINE_RECONNECTION_INTERVAL");
    if (value == nullptr || *value == '\0') return kDefaultReconnectionInterval;
    char* end = nullptr;
    double seconds = std::strtod(value, &end);
    return end && *end == '\0' && seconds >= 0 ? seconds : kDefaultReconnectionInterval;
}

// Connects the channel and serves its jobs until the process is interrupted.
Coroutine serve(nb::object uuid) {
    nb::object holder = b::import("types").attr("SimpleNamespace")(nb::arg("client") = nb::none(),
                                                                    nb::arg("tasks") = nb::set());
    // Any JSON value may arrive, null included: what is no job is ignored, not refused.
    nb::object handler = nb::cpp_function(
        [holder](nb::object received) { return b::make_coroutine(on_message(holder, received), "on_message"); },
        nb::name("on_message"), nb::arg("received").none());
    nb::dict query;
    query["uuid"] = uuid;
    nb::object client = b::import("orvex.__internal.utils.websocket").attr("AsyncWebsocketClient")(
        connector().attr("channel_url")(), handler, nb::arg("reconnection_interval") = reconnection_interval(),
        nb::arg("with_auth") = true, nb::arg("query_params") = query);
    holder.attr("client") = client;
    ctl::log().attr("set_from_remote")(true);
    co_await client.attr("connect")();
    co_await client.attr("recieve")();
    co_return nb::none();
}

// Runs the coroutine on the default event loop until Ctrl-C. The interrupt also stops the loop,
// so a job step that swallows it (a manifest poll) cannot keep the machine connected.
void run_until_interrupted(nb::object coroutine) {
    nb::object loop = b::default_event_loop();
    bool interrupted = false;
    // Whatever handles Ctrl-C elsewhere, here it ends the connection.
    b::SigintRoute route(
        [&] {
            interrupted = true;
            loop.attr("call_soon_threadsafe")(loop.attr("stop"));
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw nb::python_error();
        },
        b::SigintRoute::Take::always);
    try {
        loop.attr("run_until_complete")(coroutine);
    } catch (nb::python_error& error) {
        route.end();
        // A RuntimeError here is the loop stopped by the interrupt before the coroutine ended.
        if (error.matches(PyExc_KeyboardInterrupt) || (interrupted && error.matches(PyExc_RuntimeError))) return;
        throw;
    }
}

// ---------------------------------------------------------------- the commands

// A new registration that this host cannot record would stay on the platform with nobody to
// serve or remove it: it is withdrawn. The database's own error text is no message for the user.
void save_or_withdraw(nb::handle project_key, nb::handle uuid, bool new_registration) {
    bool saved = false;
    try {
        records().attr("save")(uuid, project_key);
        saved = true;
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
    if (saved) return;
    std::string database = b::shown(b::import("orvex.__internal.data.config").attr("get_database_file_path")());
    std::string reason = "the registration could not be saved in " + database +
                         " (busy in another command, or not writable)";
    if (!new_registration) refuse(reason + ": run orvex connect --uuid " + b::shown(uuid) + " again");
    try {
        connector().attr("unregister")(project_key, uuid);
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_Exception)) throw;
        refuse(reason + ", and withdrawing machine " + b::shown(uuid) + " from the platform failed too: run orvex "
               "unregister " + b::shown(uuid) + " once the database is free");
    }
    refuse(reason + ": the platform registration was withdrawn, run orvex connect again");
}

void connect(nb::handle args) {
    nb::object machines = records();
    nb::object stored = machines.attr("get")();
    nb::object uuid_given = args.attr("uuid");
    if (!stored.is_none() && uuid_given.is_none()) {
        std::string uuid = ctl::cell(stored.attr("uuid"));
        refuse("this machine is registered already (UUID " + uuid + ", project " + ctl::cell(stored.attr("project_key")) +
               "): run orvex connect --uuid " + uuid + " to connect it again, or orvex unregister first");
    }
    nb::object project_key = get_project_key(args.attr("project_key"));
    nb::object reply = connector().attr("register")(project_key, get_details(), uuid_given);
    nb::object uuid = reply["uuid"];
    save_or_withdraw(project_key, uuid, uuid_given.is_none());
    ctl::info("machine " + b::shown(uuid) + " registered in project " + b::shown(project_key));
    run_until_interrupted(b::make_coroutine(serve(uuid), "serve"));
    ctl::log().attr("set_from_remote")(false);
    ctl::log().attr("info")("machine disconnected", nb::arg("start") = "\n");
}

void unregister(nb::handle args) {
    nb::object machines = records();
    nb::object stored = machines.attr("get")();
    nb::object given = args.attr("machine_uuid");
    nb::object uuid = ctl::truthy(given) ? nb::borrow(given) : (stored.is_none() ? nb::none() : nb::object(stored.attr("uuid")));
    if (!ctl::truthy(uuid)) refuse("this machine is not registered.\n\n    Usage: orvex unregister [UUID]\n");
    bool ours = !stored.is_none() && nb::object(stored.attr("uuid")).equal(uuid);
    nb::object project_key = ours ? nb::object(stored.attr("project_key"))
                                  : b::import("orvex.__internal.data.persistance.accounts").attr("get_project_key")();
    if (!ctl::truthy(project_key))
        refuse("no project is set: run orvex set-project KEY first.\n\n    Usage: orvex unregister UUID\n");
    nb::object not_found = b::import("orvex.__internal.connectors.exceptions").attr("NotFound");
    try {
        connector().attr("unregister")(project_key, uuid);
    } catch (nb::python_error& error) {
        if (!ours || !error.matches(not_found)) throw;
        // Gone on the platform already: the local record is all that is left of it.
        machines.attr("delete")();
        ctl::info("machine " + b::shown(uuid) + " was not registered on the platform any more; its local record is removed");
        return;
    }
    if (ours) machines.attr("delete")();
    ctl::success("machine " + b::shown(uuid) + " unregistered");
}

}  // namespace

NB_MODULE(setup, m) {
    b::define_class(m, "MachineError", {}, PyExc_Exception);
    m.def("connect", connect, nb::arg("args"));
    m.def("unregister", unregister, nb::arg("args"));
    m.def("get_details", get_details);
    m.def("get_project_key", get_project_key, nb::arg("given").none());
}
