// orvex.__internal.utils.system: the package's window onto the host. The binding table at the
// end lists the functions by concern: host facts, information maps, network, the machine
// record, commands and installs, paths, code paths.
#include "bridge/bridge.hpp"
#include "bridge/errors.hpp"
#include "bridge/os.hpp"
#include "bridge/coro.hpp"

#include <nanobind/stl/string.h>

#include "core/host/gpu.hpp"
#include "core/host/info_maps.hpp"
#include "core/host/machine_spec.hpp"
#include "core/host/network.hpp"
#include "core/common/os_error.hpp"
#include "core/host/os_facts.hpp"
#include "core/host/paths.hpp"
#include "core/host/processes.hpp"
#include "core/net/http_client.hpp"

#include <cerrno>
#include <chrono>
#include <string>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace b = orvex::bridge;
namespace host = orvex::host;

namespace {

// Used when ORVEX_PUBLIC_IP_CHECK_URL is unset or empty at import.
constexpr const char* kDefaultPublicIpCheckUrl = "https://api.ipify.org";
// The echo request must not hold its caller for ever; a time-out is one more failure.
constexpr std::chrono::seconds kPublicIpTimeout{10};

// `state()` finds the module by this dotted name, so it has to match the name the module is
// imported under.
constexpr const char* kModule = "orvex.__internal.utils.system";

// The module's state, read from its dict at each use (a replaced function or module counts).
b::ModuleState state() { return b::ModuleState::of(kModule); }

// Turns a C++ system error into Python's OSError with the same error number. Being noreturn, it
// lets callers end a catch block with it and return nothing.
[[noreturn]] void raise_os_error(const std::system_error& error, const char* filename = "") {
    b::raise_os_error(error.code().value(), filename);
}

// Started programs write straight to the console: our buffered lines go first.
void flush_console() {
    b::flush_stdout();
    PyObject* err = PySys_GetObject("stderr");  // borrowed
    // Flushed through the object's own Python method, so a replaced stderr works too; stderr may
    // be None in a process without a console.
    if (err && err != Py_None) nb::handle(err).attr("flush")();
}

// Runs the argument list directly, with no shell to split or expand words, and gives the exit
// status. The flush needs the interpreter, so it comes before the lock is released; the signal
// check is passed in as a hook because the lock is not held while the program runs.
int run_program(const std::vector<std::string>& argv) {
    flush_console();
    return b::without_gil([&] { return host::run_program(argv, b::check_signals_with_gil); });
}

// The whole line is one argument to `sh -c`, so the shell interprets it. Callers must quote any
// path or word that has to stay literal.
int run_shell(const std::string& line) {
    return run_program({"/bin/sh", "-c", line});
}

// The file-system bytes of a str or os.PathLike value that gives a str.
std::string path_text(nb::handle path) {
    // Accepts what os.fspath accepts and gives a new reference; other types raise TypeError here.
    nb::object text = nb::steal(PyOS_FSPath(path.ptr()));
    if (!text.is_valid()) throw nb::python_error();
    // A path object may also give bytes, which are refused.
    if (!PyUnicode_Check(text.ptr())) b::raise(PyExc_TypeError, "expected a text path");
    return b::fs_path(text);
}

// Gives an empty string, not an error, when sys.executable is missing or None.
std::string interpreter_path() {
    PyObject* executable = PySys_GetObject("executable");  // borrowed
    return executable && executable != Py_None ? b::fs_path(executable) : std::string();
}

// "<interpreter> -m pip install" followed by each requirement quoted as one word.
std::string pip_install_line(const std::vector<std::string>& requirements) {
    std::string line = host::shell_quote(interpreter_path()) + " -m pip install ";
    for (size_t i = 0; i < requirements.size(); ++i) {
        // The fixed part already ends in a space, so a separator is needed only from the second
        // requirement on.
        if (i) line += ' ';
        // Without the quotes the shell would read the ">" in "numpy>=1.20" as a redirection.
        line += host::shell_quote(requirements[i]);
    }
    return line;
}

// Splits at runs of ASCII white space and yields no empty words. For " a  b" the first word spans
// 1 to 2 and the search goes on from 2; the second starts at 4 and has no end, so `start` becomes
// npos and the next search stops the loop. Blank text gives an empty list.
std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    size_t start = 0;
    while ((start = text.find_first_not_of(" \t\r\n\f\v", start)) != std::string::npos) {
        size_t end = text.find_first_of(" \t\r\n\f\v", start);
        words.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end;
    }
    return words;
}

// Runs an installer command line on the running loop with both pipes read whole; gives
// (stdout bytes, stderr bytes) whatever the exit status.
b::Coroutine run_installer(std::string line) {
    // The line is taken by value so that the coroutine owns it across its suspensions; a reference
    // could outlive the caller's string.
    nb::object asyncio = b::import("asyncio");
    nb::object pipe = b::import("subprocess").attr("PIPE");
    flush_console();
    // Handed over as bytes, so a path that is not valid UTF-8 reaches the shell unchanged.
    nb::object process = co_await asyncio.attr("create_subprocess_shell")(nb::bytes(line.data(), line.size()),
                                                                         nb::arg("stdout") = pipe,
                                                                         nb::arg("stderr") = pipe);
    // `communicate` drains both pipes at the same time and then waits for the exit. Reading one
    // after the other could block for good once the installer fills the pipe nobody reads.
    co_return co_await process.attr("communicate")();
}

// The path is held as an owning object, because the coroutine may still need it after the call
// that created it has returned.
b::Coroutine install_requirements(nb::object requirements_path) {
    std::string line = host::shell_quote(interpreter_path()) + " -m pip install -r " +
                       host::shell_quote(path_text(requirements_path));
    co_return co_await run_installer(line);
}

b::Coroutine install_list(nb::object packages) {
    std::vector<std::string> requirements;
    for (nb::handle package : packages) {
        // The whole list is checked before the command line is built, so one bad entry means that
        // no installer is started.
        if (!PyUnicode_Check(package.ptr())) b::raise(PyExc_TypeError, "a package requirement must be text");
        requirements.push_back(b::str(package));
    }
    co_return co_await run_installer(pip_install_line(requirements));
}

// The query runs with the interpreter lock released. Failures come out as exceptions, which both
// callers catch so as to keep what they have gathered.
std::vector<host::Gpu> list_gpus() {
    return b::without_gil([] { return host::list_gpus(b::check_signals_with_gil); });
}

// An unknown count becomes None, so its key still appears in the map.
nb::object optional_count(std::optional<int> count) {
    return count ? nb::object(nb::int_(*count)) : nb::none();
}

// chown's user or group: a number as it is, a name looked up in the system databases.
template <class Id, class Lookup>
Id owner_id(nb::handle value, Lookup lookup, const char* kind) {
    // Numbers skip the lookup, so an id without a database entry is accepted. A value of -1
    // becomes the largest id, which POSIX chown takes as "leave unchanged".
    if (PyLong_Check(value.ptr())) return static_cast<Id>(nb::cast<long long>(value));
    if (!PyUnicode_Check(value.ptr())) b::raise(PyExc_TypeError, std::string(kind) + " must be a name or a number");
    auto id = lookup(b::str(value));
    // The lookup gives an empty result for an unknown name; repr keeps the quotes around the name
    // in the message.
    if (!id) b::raise(PyExc_LookupError, std::string("no such ") + kind + ": " + b::str(nb::repr(value)));
    return *id;
}

// A missing variable raises KeyError with its name, as `os.environ[name]` would.
std::string required_env(const char* name) {
    auto value = host::env_value(name);
    if (!value) b::raise(PyExc_KeyError, name);
    return *value;
}

// ---------------------------------------------------------------------------------------------
// Host facts

std::string get_os_name() {
    try {
        return host::os_name();
    } catch (const std::system_error& error) {
        raise_os_error(error);
    }
}

// A failed user lookup becomes KeyError, the error Python's own pwd module raises for an unknown
// user; other system failures become OSError.
std::string get_os_user_name() {
    try {
        return host::os_user_name();
    } catch (const host::UserLookupError& error) {
        b::raise(PyExc_KeyError, error.what());
    } catch (const std::system_error& error) {
        raise_os_error(error);
    }
}

bool is_64bits() { return host::is_64bits(); }

nb::tuple get_linux_distribution_info() {
    host::Distribution found;
    try {
        found = host::read_distribution();
    } catch (const std::system_error& error) {
        // The file name is passed along so that the Python error says which file could not be
        // read.
        raise_os_error(error, "/etc/os-release");
    }
    // Only the name is normalised; the version is returned as it was read.
    return nb::make_tuple(host::normalise_distribution_name(found.name), found.version);
}

// This and the next two checks go by a single environment variable and do not probe the machine.
bool is_inside_google_colab() { return host::env_present("COLAB_GPU"); }
bool is_inside_gcloud_vm() { return host::env_present("GCLOUD_VM_NAME"); }
bool is_inside_container() { return host::env_present("ORVEX_ALGORITHM_CONTAINER"); }

void delete_gcloud_vm() {
    // Both variables are read outside the try block, so a missing one raises KeyError before the
    // tool is started.
    std::string name = required_env("GCLOUD_VM_NAME");
    std::string zone = required_env("GCLOUD_VM_ZONE");
    // A failing or missing tool is not reported.
    try {
        // The exit status is dropped and only OsError is swallowed; an interrupt during the run
        // still reaches the caller.
        run_program(host::gcloud_delete_vm_argv(name, zone));
    } catch (const orvex::OsError&) {
    }
}

// The flag lives in the module's dict and starts as True. The setter stores the caller's object
// unchanged, and this returns that same object.
nb::object is_using_raw_code() { return state()["using_raw_code"]; }
void set_using_raw_code(nb::handle value) { state().set("using_raw_code", value); }

// ---------------------------------------------------------------------------------------------
// System information maps: the first three and the merged map never fail.

nb::dict get_os_information() {
    try {
        std::string os = host::os_name();
        host::PlatformIdentity id = host::platform_identity();
        nb::dict map;
        // Only Darwin is renamed; "Linux", for instance, is passed through as it is.
        map["OS"] = os == "Darwin" ? std::string("Mac OS X") : os;
        map["System Name"] = id.node;
        map["System Release"] = id.release;
        map["System Version"] = id.version;
        map["System Machine"] = id.machine;
        return map;
    } catch (...) {
        // Comes first in the handler so that an interrupt is not turned into an empty map.
        b::pass_interrupts();
        return nb::dict();
    }
}

// A core count the host cannot tell becomes a None value, whereas a call that throws discards the
// whole map and gives an empty one.
nb::dict get_cpu_information() {
    try {
        host::PlatformIdentity id = host::platform_identity();
        host::CpuFrequency frequency = host::cpu_frequency();
        nb::dict map;
        map["System Processor"] = id.processor;
        map["System CPU Physical Cores"] = optional_count(host::physical_core_count());
        map["System CPU Total Cores"] = optional_count(host::logical_cpu_count());
        map["System CPU Max Frequency (Mhz)"] = frequency.max;
        map["System CPU Min Frequency (Mhz)"] = frequency.min;
        map["System CPU Current Frequency (Mhz)"] = frequency.current;
        map["System Total CPU Usage (%)"] = host::cpu_percent();
        return map;
    } catch (...) {
        b::pass_interrupts();
        return nb::dict();
    }
}

nb::dict get_gpu_information() {
    // Declared outside the try block so that the handler can still return the entries made before
    // a failure.
    nb::dict result;
    try {
        std::vector<host::Gpu> gpus = list_gpus();
        result["System GPU Count"] = gpus.size();
        for (const host::Gpu& gpu : gpus) {
            // Builds one key per GPU and figure: id 0 with " | Name" gives "System GPU 0 | Name".
            // The temporary string lives until the end of each statement, long enough for the dict
            // to take its key.
            auto key = [&](const char* suffix) { return "System GPU " + std::to_string(gpu.id()) + suffix; };
            result[key(" | Name").c_str()] = gpu.name;
            result[key(" | Usage (MB)").c_str()] = gpu.memory_used_mb();
            // The load is scaled to per cent before rounding to two places, so 0.5 is reported as
            // 50.0.
            result[key(" | Usage (%)").c_str()] = host::round_half_even(gpu.load() * 100, 2);
            result[key(" | Free (MB)").c_str()] = gpu.memory_free_mb();
            result[key(" | Total (MB)").c_str()] = gpu.memory_total_mb();
            result[key(" | Temperature (C)").c_str()] = gpu.temperature_c();
            result[key(" | UUID").c_str()] = gpu.uuid;
        }
    } catch (...) {
        b::pass_interrupts();
        // What was gathered before the failure stays.
    }
    return result;
}

// Has no handler of its own: called directly it passes a failure on, while get_all_information
// turns a host failure into an empty map.
nb::dict get_memory_information() {
    host::MemoryFigures memory = host::virtual_memory();
    host::SwapFigures swap = host::swap_memory();
    nb::dict map;
    map["System Total Virtual Memory (B)"] = memory.total;
    map["System Available Virtual Memory (B)"] = memory.available;
    map["System Used Virtual Memory (B)"] = memory.used;
    map["System Used Virtual Memory (%)"] = memory.percent;
    map["System Total Swap Memory (B)"] = swap.total;
    map["System Available Swap Memory (B)"] = swap.free;
    map["System Used Swap Memory (B)"] = swap.used;
    map["System Used Swap Memory (%)"] = swap.percent;
    return map;
}

nb::dict get_boot_information() {
    // Read once and used for both entries, so the number and the text describe the same moment.
    double booted = host::boot_time();
    nb::dict map;
    map["System Boot Timestamp"] = booted;
    map["System Boot Time (UTC)"] = host::utc_text(booted);
    return map;
}

// Each section through the module, so a replaced one is used. A section that fails (a figure
// the system does not give, a replaced section's error) gives the empty map; Ctrl-C, SystemExit
// and faults (other errors that are no Exception, running out of memory, a broken invariant)
// leave as they are.
nb::dict get_all_information() {
    try {
        b::ModuleState system = state();
        const char* sections[] = {"get_os_information", "get_cpu_information", "get_gpu_information",
                                  "get_memory_information", "get_boot_information"};
        std::vector<nb::object> maps;
        // All sections are collected before any merging, and the vector keeps each result alive
        // until then.
        for (const char* section : sections) maps.push_back(system[section]());
        nb::dict merged;
        // Sections merge in the order listed, so a later one wins if two share a key. A replaced
        // section that returns something `update` cannot take raises here and leads to the empty
        // map.
        for (const nb::object& map : maps) merged.attr("update")(map);
        return merged;
    } catch (nb::python_error& error) {
        if (b::must_pass(error) || error.matches(PyExc_MemoryError)) throw;
    } catch (const std::runtime_error&) {  // the host's failures (OsError among them)
    }
    return nb::dict();
}

// ---------------------------------------------------------------------------------------------
// Network addresses and ports

// Asked of the echo service once; a failure leaves public_ip None, and the next call asks again.
nb::object get_public_ip() {
    b::ModuleState system = state();
    nb::object cached = system["public_ip"];
    // None is the mark for "not known yet"; any other value, including one assigned from outside,
    // is returned without a request.
    if (!cached.is_none()) return cached;
    try {
        // Read at each request, so a changed attribute takes effect without a new import.
        std::string url = b::str(system["PUBLIC_IP_CHECK_URL"]);
        // The time-out ends the request like any other failure; Ctrl-C ends it as KeyboardInterrupt.
        auto deadline = std::chrono::steady_clock::now() + kPublicIpTimeout;
        orvex::net::Options options;
        // Limits only the connecting phase; the deadline in the hook below covers the request as a
        // whole, so a slow reply also ends after ten seconds.
        options.connect_timeout = kPublicIpTimeout;
        // Captures the deadline by value and asks for the end of the request by returning true.
        // Pending signals are looked at first.
        options.abort_hook = [deadline] {
            b::abort_on_signal();
            return std::chrono::steady_clock::now() >= deadline;
        };
        // Only C++ values are touched while the lock is released; the body is turned into a Python
        // string after it is held again.
        std::string body = b::without_gil([&] {
            orvex::net::HttpClient client;
            return client.perform({"GET", url, {}, {}}, options).body;
        });
        // Strict decoding makes a reply that is not UTF-8 an error, which the handler below treats
        // like a failed request.
        nb::object text = nb::steal(PyUnicode_DecodeUTF8(body.data(), static_cast<Py_ssize_t>(body.size()), "strict"));
        if (!text.is_valid()) throw nb::python_error();
        // White space around the reply, such as a final newline, is not part of the stored value.
        system.set("public_ip", text.attr("strip")());
    } catch (...) {
        b::pass_interrupts();
    }
    return system["public_ip"];
}

std::string get_private_ip() { return host::private_ipv4(); }
int get_free_tcp_port() { return host::free_tcp_port(); }

// ---------------------------------------------------------------------------------------------
// Machine record

nb::dict get_machine_specifications() {
    b::ModuleState system = state();
    // Asked through the module, as are the two addresses below, so replaced functions shape the
    // record too.
    std::string os = b::str(system["get_os_name"]());
    nb::dict gpus;
    try {
        for (const host::Gpu& gpu : list_gpus()) {
            nb::str model(gpu.name.c_str(), gpu.name.size());
            // Counts cards by model name: with two cards of the same model the first stores 1, and
            // the second finds the key and stores 2.
            gpus[model] = gpus.contains(model) ? nb::int_(nb::cast<long long>(gpus[model]) + 1) : nb::int_(1);
        }
    } catch (...) {
        b::pass_interrupts();
        // Models counted so far stay; the record is returned all the same.
    }
    // Covers the file system mounted at "/" only. It stands outside the try block, so a failure
    // here ends the call.
    host::DiskUsage disk = host::disk_usage("/");
    nb::dict record;
    record["name"] = host::platform_identity().node;
    // Darwin is reported as "macos"; other names are only put in lower case, so "Linux" becomes
    // "linux".
    record["os"] = os == "Darwin" ? std::string("macos") : host::to_lower(os);
    record["private_ip"] = system["get_private_ip"]();
    // May wait for the address service on the first call, and is None when the service gave no
    // answer.
    record["public_ip"] = system["get_public_ip"]();
    std::optional<std::string> brand = host::cpu_brand();
    // The brand is required: without it no record is returned, although the addresses have been
    // looked up by then.
    if (!brand) b::raise(PyExc_KeyError, "brand");
    record["cpu"] = *brand;
    record["gpus"] = gpus;
    nb::dict sizes;
    sizes["total"] = disk.total;
    sizes["used"] = disk.used;
    sizes["free"] = disk.free;
    record["disk"] = sizes;
    return record;
}

// ---------------------------------------------------------------------------------------------
// Shell commands and package installs

bool program_exists(const std::string& program_name) {
    // PATH is read at each call, so a directory added to the environment later is searched too.
    return host::program_exists(program_name, host::env_value("PATH"));
}

void pip_install(nb::handle packages) {
    // Splits at white space before quoting, so "a b" installs two packages, and a version
    // condition has to be written without spaces to stay one word.
    std::string line = pip_install_line(split_words(b::str(packages)));
    // Printed before run_shell, whose flush puts this blank line ahead of the installer's output.
    b::write_stdout("\n");
    run_shell(line);
    b::write_stdout("\n");
}

// Runs the lines one after another, each in a shell of its own, so a `cd` in one does not affect
// the next. The type is checked as each item is reached: earlier lines have already run when a
// later item raises.
void run_commands(nb::handle commands) {
    for (nb::handle command : commands) {
        if (!PyUnicode_Check(command.ptr())) b::raise(PyExc_TypeError, "a command line must be text");
        run_shell(b::fs_path(command));
    }
}

void run_executable_file(nb::handle path, nb::handle priviliged) {
    std::string os = b::str(state()["get_os_name"]());
    // Quoted once, ahead of the choice of system, so that the shell sees the path as one word in
    // either branch. A value that is no path raises even where nothing would be run.
    std::string file = host::shell_quote(path_text(path));
    bool elevated = PyObject_IsTrue(priviliged.ptr()) == 1;
    // This build serves POSIX hosts; on Linux a file runs as itself unless elevated.
    if (os == "Linux") run_shell(elevated ? "sudo " + file : file);
    else if (os == "Darwin") run_shell((elevated ? "sudo open " : "open ") + file);
}

// Gives Python an awaitable for the installer's output; the caller has to await it on a running
// asyncio loop.
nb::object install_packages(nb::object requirements_path) {
    return b::make_coroutine(install_requirements(requirements_path), "install_packages");
}

nb::object install_package_list(nb::object packages) {
    return b::make_coroutine(install_list(packages), "install_package_list");
}

void uninstall_packages(nb::handle requirements_path) {
    std::string interpreter = interpreter_path();
    // Passed without a shell, so the path needs no quotes. The final "-y" answers pip's
    // confirmation question, which would otherwise wait for input.
    std::vector<std::string> argv = {interpreter, "-m", "pip", "uninstall", "-r", path_text(requirements_path), "-y"};
    int status = run_program(argv);
    if (status != 0) {
        // The error carries the argument list with the caller's own path object.
        nb::list cmd;
        for (const std::string& part : argv) cmd.append(b::fs_text(part));
        // Position 5 is the path: the interpreter is 0, "-m" 1, "pip" 2, "uninstall" 3, "-r" 4.
        // Inserting an argument ahead of it means changing this index as well.
        cmd[5] = requirements_path;
        b::raise_instance(b::import("subprocess").attr("CalledProcessError")(status, cmd));
    }
}

// ---------------------------------------------------------------------------------------------
// Paths, links and ownership

// A recursive change asks io_info whether the path is a file: a file is changed alone.
void change_owner(nb::handle path, nb::handle user, nb::handle group, nb::handle recursive) {
    // A group of None takes the user's value, so user "www" alone also looks up a group named
    // "www".
    if (group.is_none()) group = user;
    if (user.is_none()) b::raise(PyExc_ValueError, "user and/or group must be set");
    // Both ids are resolved before the path is touched, so an unknown group leaves the ownership
    // as it was.
    uid_t uid = owner_id<uid_t>(user, host::user_id, "user");
    gid_t gid = owner_id<gid_t>(group, host::group_id, "group");
    std::string target = path_text(path);
    // Worked out while the lock is still held, because it calls into Python. `io_info` is asked
    // only when a recursive change was requested.
    bool whole_tree = PyObject_IsTrue(recursive.ptr()) == 1 && !b::truthy(state()["io_info"].attr("file_exists")(path));
    b::without_gil([&] {
        if (whole_tree) host::change_owner_tree(target, uid, gid);
        else host::change_owner(target, uid, gid);
    });
}

// Acts on macOS only; elsewhere it returns without even looking at the path.
void hide_folder(nb::handle path) {
    std::string os = b::str(state()["get_os_name"]());
    if (os == "Darwin") run_shell("chflags hidden " + host::shell_quote(path_text(path)));
}

nb::object join_paths(nb::args paths) {
    if (paths.size() == 0) b::raise(PyExc_TypeError, "join_paths() takes at least one path component");
    std::vector<std::string> parts;
    // Each component has to be a text path; a single wrong one raises before anything is joined.
    for (nb::handle part : paths) parts.push_back(path_text(part));
    return b::fs_text(host::join_paths(parts));
}

// Serves both the file and the folder binding, since a POSIX symbolic link does not record which
// kind it points to.
void create_symlink(nb::handle source, nb::handle destination) {
    host::create_symlink(path_text(source), path_text(destination));
}

void delete_file(nb::handle path) { host::delete_file(path_text(path)); }
// HOME is handed over as an optional, so home_path can tell an unset variable from a set one.
nb::object get_home_path() { return b::fs_text(host::home_path(host::env_value("HOME"))); }
nb::object get_absolute_path(nb::handle relative_path) {
    return b::fs_text(host::absolute_path(path_text(relative_path)));
}
std::string get_filename_from_url(const std::string& url) { return host::filename_from_url(url); }

// ---------------------------------------------------------------------------------------------
// Code-path loading and class import, on the interpreter's own search path and module table

void load_code_path(nb::handle code_path) {
    // Position 1 leaves the first entry, usually the script's own directory, ahead of the added
    // path.
    nb::handle(PySys_GetObject("path")).attr("insert")(1, code_path);
    nb::object os = b::import("os");
    nb::object environ = os.attr("environ");
    // Assigning through os.environ also updates the process environment, so programs started later
    // inherit the longer PATH.
    environ["PATH"] = environ["PATH"] + os.attr("pathsep") + code_path;
}

// Works for sys.modules, where it looks at the keys, and for sys.path, where it looks at the
// elements. The negative result means a comparison raised, and that error is passed on.
bool holds(nb::handle container, nb::handle item) {
    int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

void unload_code_path(nb::handle code_path) {
    // The whole listing comes first: a failing package load leaves everything in place.
    nb::object walk = b::import("pkgutil").attr("walk_packages")(nb::make_tuple(code_path));
    // Only names are gathered; those that are not in sys.modules are skipped in the loop below.
    nb::list names;
    for (nb::handle info : walk) names.append(info.attr("name"));
    nb::handle modules(PySys_GetObject("modules"));
    for (nb::handle name : names) {
        if (!holds(modules, name)) continue;
        nb::object module = modules[name];
        // Gives a separate list of names, so deleting attributes does not disturb the loop that
        // walks it.
        nb::object attributes = nb::steal(PyObject_Dir(module.ptr()));
        if (!attributes.is_valid()) throw nb::python_error();
        // Emptying the module drops its references even if other code still holds the module
        // object.
        for (nb::handle attribute : attributes) nb::delattr(module, attribute);
        // With the entry gone, the next import of this name loads the code again instead of
        // returning the emptied module.
        nb::del(modules[name]);
    }
    nb::handle search_path(PySys_GetObject("path"));
    // `remove` raises ValueError for an absent value, hence the check; it takes out the first
    // match only.
    if (holds(search_path, code_path)) search_path.attr("remove")(code_path);
}

nb::object import_class(nb::handle module, nb::handle class_name) {
    // For a dotted name this gives the innermost module, not the top-level package, so the class
    // is looked up where it is expected. A missing class raises AttributeError.
    nb::object loaded = nb::steal(PyImport_Import(module.ptr()));
    if (!loaded.is_valid()) throw nb::python_error();
    return nb::getattr(loaded, class_name);
}

}  // namespace

NB_MODULE(system, m) {
    // Host facts.
    m.def("get_os_name", get_os_name);
    m.def("get_os_user_name", get_os_user_name);
    m.def("is_64bits", is_64bits);
    m.def("get_linux_distribution_info", get_linux_distribution_info);
    m.def("is_inside_google_colab", is_inside_google_colab);
    m.def("is_inside_gcloud_vm", is_inside_gcloud_vm);
    m.def("delete_gcloud_vm", delete_gcloud_vm);
    m.def("is_inside_container", is_inside_container);
    m.def("is_using_raw_code", is_using_raw_code);
    // `.none()` is needed because nanobind otherwise refuses None for a bound argument.
    m.def("set_using_raw_code", set_using_raw_code, nb::arg("value").none());

    // System information maps.
    m.def("get_os_information", get_os_information);
    m.def("get_cpu_information", get_cpu_information);
    m.def("get_gpu_information", get_gpu_information);
    m.def("get_memory_information", get_memory_information);
    m.def("get_boot_information", get_boot_information);
    m.def("get_all_information", get_all_information);

    // Network addresses and ports.
    m.def("get_public_ip", get_public_ip, nb::call_guard<b::PackageCall>());
    m.def("get_private_ip", get_private_ip);
    m.def("get_free_tcp_port", get_free_tcp_port);

    // Machine record.
    m.def("get_machine_specifications", get_machine_specifications);

    // Shell commands and package installs.
    m.def("program_exists", program_exists, nb::arg("program_name"));
    m.def("pip_install", pip_install, nb::arg("packages"));
    m.def("run_commands", run_commands, nb::arg("commands"), nb::call_guard<b::PackageCall>());
    // The spelling `priviliged` is the keyword Python callers use, so changing it here would break
    // calls that pass it by name.
    m.def("run_executable_file", run_executable_file, nb::arg("path"), nb::arg("priviliged") = false, nb::call_guard<b::PackageCall>());
    m.def("install_packages", install_packages, nb::arg("requirements_path"));
    m.def("install_package_list", install_package_list, nb::arg("packages"));
    m.def("uninstall_packages", uninstall_packages, nb::arg("requirements_path"));

    // Paths, links and ownership.
    m.def("chown", change_owner, nb::arg("path"), nb::arg("user"), nb::arg("group") = nb::none(),
          nb::arg("recursive") = false);
    m.def("hide_folder", hide_folder, nb::arg("path"));
    // The signature is written out because the function takes its arguments as one tuple.
    m.def("join_paths", join_paths, nb::sig("def join_paths(*paths) -> str"));
    m.def("create_file_symlink", create_symlink, nb::arg("source"), nb::arg("destination"));
    m.def("create_folder_symlink", create_symlink, nb::arg("source"), nb::arg("destination"));
    m.def("delete_file", delete_file, nb::arg("path"));
    m.def("get_home_path", get_home_path);
    m.def("get_absolute_path", get_absolute_path, nb::arg("relative_path"));
    m.def("get_filename_from_url", get_filename_from_url, nb::arg("url"));

    // Code-path loading and class import.
    m.def("load_code_path", load_code_path, nb::arg("code_path"));
    m.def("unload_code_path", unload_code_path, nb::arg("code_path"));
    m.def("import_class", import_class, nb::arg("module"), nb::arg("class_name"));

    // Module state.
    m.attr("io_info") = b::import("orvex.__internal.utils.io.info");
    m.attr("using_raw_code") = true;
    m.attr("public_ip") = nb::none();
    // Read once, at import. After that the address changes only by assigning PUBLIC_IP_CHECK_URL
    // on the module.
    auto url = host::env_value("ORVEX_PUBLIC_IP_CHECK_URL");
    m.attr("PUBLIC_IP_CHECK_URL") = (url && !url->empty()) ? *url : std::string(kDefaultPublicIpCheckUrl);
}
