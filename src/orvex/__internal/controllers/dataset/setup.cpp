// orvex.__internal.controllers.dataset.setup: pulls a platform dataset into its local copy by
// manifest (DatasetInstaller) and translates a copy into the YOLO darknet and PaddleOCR layouts
// (DatasetTranslator); the dataset configuration file and the wording of durations.
#include "bridge/bridge.hpp"
#include "bridge/coro.hpp"
#include "bridge/os.hpp"

#include "core/console/progress.hpp"
#include "core/dataset/copy.hpp"
#include "core/dataset/darknet.hpp"
#include "core/dataset/images.hpp"
#include "core/dataset/paddle.hpp"
#include "core/dataset/paths.hpp"
#include "core/dataset/pull.hpp"
#include "core/fs/files.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace b = orvex::bridge;
namespace ds = orvex::dataset;
namespace fs = orvex::fs;
namespace console = orvex::console;

namespace {

constexpr const char* kIoErrors = "orvex.__internal.utils.io.exceptions";
constexpr const char* kInstaller = "DatasetInstaller";
constexpr const char* kTranslator = "DatasetTranslator";
constexpr double kManifestPause = 1;
constexpr double kFileRetryInterval = 5;
constexpr long kTimeoutSeconds = 30;

// ---------------------------------------------------------------------------------------------
// Small helpers

bool equal(nb::handle a, nb::handle b_) {
    int same = PyObject_RichCompareBool(a.ptr(), b_.ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    return same != 0;
}

nb::str text(const std::string& value) { return nb::str(value.data(), value.size()); }

void print(const std::string& line) { b::write_stdout(line + "\n"); }

// The progress bars write where the bar facility writes by default: standard error.
void write_stderr(std::string_view chunk) { b::write_stderr(nb::str(chunk.data(), chunk.size())); }

// A count bar whose drawing may be asked for from a thread without the GIL.
std::unique_ptr<console::ProgressBar> count_bar(long long total) {
    auto write = [](std::string_view chunk) {
        if (PyGILState_Check()) return write_stderr(chunk);
        nb::gil_scoped_acquire gil;
        write_stderr(chunk);
    };
    return std::make_unique<console::ProgressBar>(total, console::ProgressStyle{}, write, console::bar_columns(2));
}

struct Module {
    nb::object m;
    nb::object operator[](const char* name) const { return b::state(m, name); }
    void info(const std::string& line) const { (*this)["log"].attr("info")(text(line)); }
    void error(const std::string& line) const { (*this)["log"].attr("error")(text(line)); }
    nb::object join(std::initializer_list<nb::handle> parts) const {
        nb::list list;
        for (nb::handle part : parts) list.append(part);
        return (*this)["system"].attr("join_paths")(*nb::tuple(list));
    }
};

// The reporter of a platform job, or none: null and empty maps mean none.
bool has_remote(nb::handle remote) { return !remote.is_none() && b::truthy(remote); }

// Awaits remote["send_status"](status, remote["channel_name"]), looked up in that order.
b::Coroutine send_status(nb::object remote, nb::object constants, const char* status) {
    nb::object send = remote["send_status"];
    nb::object value = constants.attr(status);
    nb::object channel = remote["channel_name"];
    co_await send(value, channel);
    co_return nb::none();
}

// The event loop current in this thread, as the console's own (made and set when missing).
nb::object current_loop() {
    nb::object asyncio = b::import("asyncio");
    try {
        nb::object loop = asyncio.attr("get_event_loop")();
        if (!b::truthy(loop.attr("is_closed")())) return loop;
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_RuntimeError)) throw;
    }
    nb::object loop = asyncio.attr("new_event_loop")();
    asyncio.attr("set_event_loop")(loop);
    return loop;
}

double wall_clock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Checks the outside components of a dataset folder path (field, subfield, dataset, format).
void check_components(std::initializer_list<std::pair<nb::handle, const char*>> components) {
    for (auto [value, what] : components) {
        if (!PyUnicode_Check(value.ptr())) continue;  // join_paths refuses it with its own error
        ds::check_component(b::str(value), what);
    }
}

// The core's failures as the errors the module's callers expect.
[[noreturn]] void raise_translation_error(const ds::TranslationError& error) {
    using Kind = ds::TranslationError::Kind;
    std::string message = error.what();
    switch (error.kind) {
        case Kind::json_file: b::raise(kIoErrors, "JSONFileParseError", "couldn't parse json data from " + message);
        case Kind::text_file: b::raise(kIoErrors, "TXTFileCreationError", "couldn't save txt data to " + message);
        case Kind::missing: {
            nb::object key = text(message);
            if (message.size() >= 2 && message.front() == '\'' && message.back() == '\'')
                key = text(message.substr(1, message.size() - 2));
            else
                try {
                    key = b::import("json").attr("loads")(key);
                } catch (nb::python_error&) {
                }
            PyErr_SetObject(PyExc_KeyError, key.ptr());
            throw nb::python_error();
        }
        case Kind::type: b::raise(PyExc_TypeError, message);
        case Kind::zero: b::raise(PyExc_ZeroDivisionError, message);
        case Kind::value:
        case Kind::image: b::raise(PyExc_ValueError, message);
    }
    b::raise(PyExc_RuntimeError, message);
}

// Runs native dataset work, turning its failures into Python errors.
template <class F>
auto dataset_errors(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const ds::TranslationError& error) {
        raise_translation_error(error);
    } catch (const ds::PathRefused& error) {
        b::raise(PyExc_ValueError, error.what());
    } catch (const ds::PullStepError& error) {
        if (error.kind == ds::PullStepError::Kind::removal)
            b::raise(kIoErrors, "FileRemovalError", "couldn't remove " + b::str(b::fs_text(error.what())));
        b::raise(kIoErrors, "FolderCreationError", "couldn't create " + b::str(b::fs_text(error.what())));
    } catch (const orvex::OsError& error) {
        b::raise_os_error(error);
    } catch (const ds::ImagesUnavailable& error) {
        b::raise(PyExc_RuntimeError, error.what());
    }
}

// ---------------------------------------------------------------------------------------------
// The configuration file and durations

void create_configuration_file(const Module& mod, nb::handle manifest, nb::handle dataset_name,
                               nb::handle target_dataset_path) {
    nb::object classes = manifest["classes"];
    nb::list kept;
    for (nb::handle entry : classes) {
        if (b::truthy(nb::object(entry["is_superclass"]))) continue;
        nb::dict item;
        item["name"] = entry["name"];
        item["color"] = entry["color"];
        kept.append(item);
    }
    nb::dict configuration;
    configuration["name"] = dataset_name;
    configuration["train"] = "train/images";
    configuration["val"] = "valid/images";
    configuration["test"] = "test/images";
    configuration["nc"] = nb::len(kept);
    configuration["classes"] = kept;
    nb::object path = mod.join({target_dataset_path, nb::str("configuration.yaml")});
    if (b::truthy(mod["io_info"].attr("file_exists")(path))) mod["io_operations"].attr("remove_file")(path);
    mod["io_operations"].attr("save_data_to_yaml_file")(path, configuration);
}

nb::object number(PyObject* result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// Floor division keeps the kind of its input: 75 gives "1 minute, 15 seconds", 75.3 gives
// "1.0 minute, 15.0 seconds".
nb::object display_time(const Module& mod, nb::object seconds) {
    std::string result;
    nb::object one = nb::int_(1);
    for (nb::handle unit : mod["intervals"]) {
        nb::object name = unit[0], length = unit[1];
        nb::object value = number(PyNumber_FloorDivide(seconds.ptr(), length.ptr()));
        if (!b::truthy(value)) continue;
        nb::object used = number(PyNumber_Multiply(value.ptr(), length.ptr()));
        seconds = number(PyNumber_Subtract(seconds.ptr(), used.ptr()));
        std::string word = b::str(name);
        if (equal(value, one)) word.pop_back();
        if (!result.empty()) result += ", ";
        result += b::str(value) + " " + word;
    }
    return text(result);
}

// ---------------------------------------------------------------------------------------------
// DatasetInstaller

// The file downloads of one pull: native threads download (at most `parallel` in flight, each
// file retried every 5 s until complete); the loop is told through an eventfd and moves the bar
// and the installer's count. Ctrl-C ends them all with "download cancelled".
class PullRun final : public std::enable_shared_from_this<PullRun> {
public:
    PullRun(nb::object loop, nb::object installer, std::vector<ds::FileDownload> files, size_t parallel,
            console::ProgressBar& bar)
        : loop_(std::move(loop)), installer_(std::move(installer)), bar_(bar), notify_{make_eventfd()},
          pull_(std::move(files), parallel, download_threads(), kTimeoutSeconds, kFileRetryInterval, notify_.fd) {}

    ~PullRun() {
        pull_.stop();
        if (watching_) {
            b::in_finalizer("dataset downloads", [&] {
                if (!b::truthy(loop_.attr("is_closed")())) loop_.attr("remove_reader")(notify_.fd);
            });
        }
    }

    nb::object start() {
        done_ = loop_.attr("create_future")();
        std::weak_ptr<PullRun> weak = weak_from_this();
        loop_.attr("add_reader")(notify_.fd, nb::cpp_function([weak] {
            if (auto run = weak.lock()) run->notified();
        }));
        watching_ = true;
        pull_.start();
        return done_;
    }

    // Ctrl-C: every download ends, none starts.
    void interrupt() {
        interrupted_ = true;
        pull_.stop();
    }
    void cancel() { pull_.stop(); }

private:
    struct EventFd {
        int fd;
        ~EventFd() { ::close(fd); }
    };
    static int make_eventfd() {
        int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) b::raise_os_error(errno);
        return fd;
    }
    // A few threads outrun one: the client side is what limits a pull from a near server.
    static size_t download_threads() {
        unsigned cores = std::thread::hardware_concurrency();
        return std::clamp<size_t>(cores / 2, 1, 4);
    }

    void notified() {
        uint64_t value;
        [[maybe_unused]] ssize_t got = ::read(notify_.fd, &value, sizeof value);
        size_t completed = pull_.completed();
        bar_.update(static_cast<long long>(completed - shown_));
        shown_ = completed;
        installer_.attr("files_downloading_count") = pull_.in_flight();
        if (!pull_.finished() || b::truthy(done_.attr("done")())) return;
        loop_.attr("remove_reader")(notify_.fd);
        watching_ = false;
        if (std::exception_ptr failure = pull_.failure()) {
            std::string what = "the downloads failed";
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                what = error.what();
            } catch (...) {
            }
            done_.attr("set_exception")(b::import("builtins").attr("RuntimeError")(text(what)));
        } else if (interrupted_) {
            done_.attr("set_exception")(b::import("builtins").attr("Exception")("download cancelled"));
        } else {
            done_.attr("set_result")(nb::none());
        }
    }

    nb::object loop_;
    nb::object installer_;
    console::ProgressBar& bar_;
    EventFd notify_;
    ds::ThreadedPull pull_;  // after notify_: its threads are gone before the descriptor closes
    nb::object done_;
    size_t shown_ = 0;
    bool watching_ = false;
    bool interrupted_ = false;
};

// While the downloads of a pull run, Ctrl-C is handed to them instead of being raised wherever
// the loop happens to be (it would leave the pull waiting forever). Only with Python's default
// handler in place and on the main thread; otherwise Ctrl-C keeps its course.
class InterruptRoute {
public:
    explicit InterruptRoute(const std::shared_ptr<PullRun>& run) {
        try {
            signal_ = b::import("signal");
            nb::object sigint = signal_.attr("SIGINT");
            if (!signal_.attr("getsignal")(sigint).is(signal_.attr("default_int_handler"))) return;
            std::weak_ptr<PullRun> weak = run;
            nb::object loop = b::import("asyncio").attr("get_running_loop")();
            handler_ = nb::cpp_function([weak, loop](nb::handle, nb::handle) {
                nb::object deliver = nb::cpp_function([weak] {
                    if (auto alive = weak.lock()) alive->interrupt();
                });
                loop.attr("call_soon_threadsafe")(deliver);
            });
            signal_.attr("signal")(sigint, handler_);
        } catch (nb::python_error&) {
            handler_ = nb::object();
        }
    }
    ~InterruptRoute() {
        if (!handler_.is_valid()) return;
        b::in_finalizer("restoring the SIGINT handler", [&] {
            nb::object sigint = signal_.attr("SIGINT");
            if (signal_.attr("getsignal")(sigint).is(handler_))
                signal_.attr("signal")(sigint, signal_.attr("default_int_handler"));
        });
    }

private:
    nb::object signal_, handler_;
};

// The "files" of the copy's earlier manifest. One that cannot be read counts as none: every file
// of the new manifest is then fetched again, and the pull still completes.
nb::object earlier_files(const Module& mod, nb::handle path) {
    try {
        nb::object files = mod["io_operations"].attr("get_json_data_from_file")(path)["files"];
        if (PyDict_Check(files.ptr())) return files;
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
    mod.error("couldn't read the earlier manifest " + b::str(path) + ": every file is fetched again");
    return nb::dict();
}

b::Coroutine pull(Module mod, nb::object self) {
    nb::object asyncio = b::import("asyncio");
    nb::object remote = self.attr("remote");
    bool reporting = has_remote(remote);
    if (reporting) {
        self.attr("args") = mod["other"].attr("DictionaryObject")(self.attr("args"));
        co_await b::make_coroutine(send_status(remote, mod["connector_constants"], "PULLING_DATASET"), "send_status");
    }
    nb::object args = self.attr("args");
    nb::object dataset = args.attr("dataset");
    std::string name = b::str(dataset);
    nb::object config = mod["config"];
    nb::object field = args.attr("field_path_name"), subfield = args.attr("subfield_path_name");
    nb::object format = config.attr("dataset_format_path_name");
    dataset_errors([&] {
        check_components({{field, "field folder"}, {subfield, "subfield folder"}, {dataset, "dataset name"},
                          {format, "format folder"}});
    });

    // The manifest URL: every attempt counts, an empty URL too, so the loop ends.
    long max_tries = nb::cast<long>(self.attr("max_tries"));
    nb::object manifest_url;
    bool ok = false;
    for (long tries = 0; !ok && tries < max_tries;) {
        try {
            manifest_url = mod["dataset_connector"].attr("get_dataset_manifest_url")(args.attr("project_id"), dataset);
            ok = PyUnicode_Check(manifest_url.ptr()) && nb::len(manifest_url) > 0;
        } catch (nb::python_error& error) {
            if (!error.matches(PyExc_Exception)) throw;
        }
        if (!ok) {
            ++tries;
            mod.error("manifest creation error. Trying again...");
            co_await asyncio.attr("sleep")(kManifestPause);
        }
    }
    if (!ok)
        b::raise(PyExc_RuntimeError, "couldn't get the manifest of the " + name + " dataset from the platform after " +
                                         std::to_string(max_tries) + " tries");

    nb::object dataset_path = mod.join({config.attr("get_system_folder_path")(), field, subfield, nb::str("datasets"),
                                        dataset, nb::str("formats"), format});
    nb::object io_operations = mod["io_operations"], io_info = mod["io_info"];
    io_operations.attr("create_folder_if_it_doesnt_exist")(dataset_path);

    nb::object manifest_path = mod.join({dataset_path, nb::str("manifest.json")});
    nb::object leftover = mod.join({dataset_path, nb::str("old_manifest.json")});
    nb::object old_manifest_path = nb::str("");
    nb::object old_files = nb::dict();
    // A pull that did not finish left the copy's last complete manifest as old_manifest.json:
    // that one, whatever else is there, describes the files it completed.
    if (b::truthy(io_info.attr("file_exists")(leftover))) {
        old_manifest_path = leftover;
        if (b::truthy(io_info.attr("file_exists")(manifest_path))) io_operations.attr("remove_file")(manifest_path);
    } else if (b::truthy(io_info.attr("file_exists")(manifest_path))) {
        old_manifest_path = leftover;
        io_operations.attr("rename_file")(manifest_path, old_manifest_path);
    }
    // The new manifest stays under its partial name until every file it lists is in place.
    std::string manifest_file = b::fs_path(manifest_path);
    nb::object partial_manifest = b::fs_text(ds::partial_path(manifest_file));
    try {
        if (b::truthy(old_manifest_path)) old_files = earlier_files(mod, old_manifest_path);

        mod.info("downloading " + name + " dataset manifest:");
        ok = false;
        for (long tries = 0; !ok && tries < max_tries;) {
            try {
                co_await mod["http"].attr("download_file_from_url")(manifest_url, partial_manifest,
                                                                    nb::arg("resume") = false);
                ok = true;
            } catch (nb::python_error& error) {
                if (!error.matches(PyExc_Exception)) throw;
                if (b::str(error.value()) == "download cancelled") throw;  // Ctrl-C ends the pull
                mod.error("dataset manifest download error. Trying again...");
                ++tries;
            }
            if (!ok) co_await asyncio.attr("sleep")(kManifestPause);
        }
        if (!ok)
            b::raise(PyExc_RuntimeError, "couldn't download the manifest of the " + name + " dataset after " +
                                             std::to_string(max_tries) + " tries");
        nb::object manifest = io_operations.attr("get_json_data_from_file")(partial_manifest);

        // Every file record is read, and every key checked, before any file is touched.
        nb::object manifest_files = manifest["files"];
        std::vector<ds::ManifestFile> files;
        files.reserve(nb::len(manifest_files));
        nb::object etag_key = nb::str("etag"), url_key = nb::str("url");
        for (nb::handle key : manifest_files) {
            nb::object record = manifest_files[key];
            ds::ManifestFile file;
            file.key = b::fs_path(key);
            file.url = b::str(record[url_key]);
            nb::object etag = record[etag_key];
            int listed = PySequence_Contains(old_files.ptr(), key.ptr());
            if (listed < 0) throw nb::python_error();
            file.in_old = listed != 0;
            file.same_etag = file.in_old && equal(nb::object(old_files[key])[etag_key], etag);
            files.push_back(std::move(file));
        }
        std::vector<std::string> gone;
        for (nb::handle key : old_files) {
            int listed = PySequence_Contains(manifest_files.ptr(), key.ptr());
            if (listed < 0) throw nb::python_error();
            if (!listed) gone.push_back(b::fs_path(key));
        }
        dataset_errors([&] {
            for (const std::string& key : gone) ds::key_segments(key);
            for (const ds::ManifestFile& file : files) ds::key_segments(file.key);
        });

        mod["create_configuration_file"](manifest, dataset, dataset_path);
        long long files_count = static_cast<long long>(files.size());
        mod.info("pulling " + name + " dataset:");
        print("");
        auto bar = count_bar(files_count);
        double start_time = wall_clock();

        std::string root = b::fs_path(dataset_path);
        ds::PullPlan plan =
            dataset_errors([&] { return b::without_gil([&] { return ds::prepare_pull(root, gone, files); }); });

        long parallel = nb::cast<long>(self.attr("parallel_files_count"));
        auto run = std::make_shared<PullRun>(self.attr("loop"), self, std::move(plan.downloads),
                                             static_cast<size_t>(std::max(1L, parallel)), *bar);
        {
            InterruptRoute route(run);
            try {
                nb::object done = run->start();
                co_await done;
            } catch (...) {
                run->cancel();
                throw;
            }
        }
        self.attr("files_downloading_count") = 0;

        dataset_errors([&] { b::without_gil([&] { ds::finish_pull(plan); }); });
        io_operations.attr("rename_file")(partial_manifest, manifest_path);
        if (b::truthy(old_manifest_path)) io_operations.attr("remove_file")(old_manifest_path);
        bar->update(files_count - bar->count());
        bar->close();
        nb::object elapsed = mod["display_time"](nb::float_(wall_clock() - start_time));
        std::string elapsed_time = b::truthy(elapsed) ? b::str(elapsed) : "less than a second";
        print("");
        mod.info(name + " dataset pulled successfully in " + elapsed_time + ":");
        print("");
        print(std::to_string(plan.new_count) + " new");
        print(std::to_string(plan.deleted_count) + " deleted");
        print(std::to_string(plan.modified_count) + " modified");
        print("");
    } catch (...) {
        // The next pull compares against the copy's last complete state (old_manifest.json, or
        // nothing), not against the manifest of this one.
        try {
            std::string partial = ds::partial_path(manifest_file);
            if (fs::exists(partial)) fs::remove_file(partial);
        } catch (...) {
        }
        throw;
    }
    self.attr("installing") = false;
    if (reporting)
        co_await b::make_coroutine(send_status(remote, mod["connector_constants"], "DATASET_PULLED"), "send_status");
    co_return nb::none();
}

void installer_init(nb::handle self, nb::handle args, nb::handle remote, nb::handle retry,
                    nb::handle parallel_files_count, nb::handle max_tries) {
    self.attr("args") = args;
    self.attr("remote") = remote;
    self.attr("retry") = retry;
    self.attr("parallel_files_count") = parallel_files_count;
    self.attr("max_tries") = max_tries;
    self.attr("installing") = false;
    self.attr("task") = nb::none();
    self.attr("loop") = current_loop();
}

b::Coroutine install(nb::object self) {
    nb::object task = self.attr("task");
    if (b::truthy(self.attr("installing")) && !task.is_none() && !b::truthy(task.attr("done")()))
        b::raise(PyExc_RuntimeError, "a pull of the " + b::str(self.attr("args").attr("dataset")) +
                                         " dataset is already running on this installer");
    self.attr("installing") = true;
    self.attr("files_downloading_count") = 0;
    self.attr("task") = self.attr("loop").attr("create_task")(self.attr("_DatasetInstaller__install")());
    nb::object flag = b::import("asyncio").attr("Event")();
    flag.attr("set")();
    self.attr("download_flag") = flag;
    co_return nb::none();
}

b::Coroutine cancel_task(nb::object self, const char* what) {
    nb::object task = self.attr("task");
    if (task.is_none()) b::raise(PyExc_RuntimeError, std::string("there is no ") + what + " to cancel");
    task.attr("cancel")();
    co_return nb::none();
}

// One file download through the module's streaming download, and the release of its slot.
b::Coroutine download_file(Module mod, nb::object self, nb::object file_url, nb::object file_path, nb::object pbar) {
    auto release = [&] {
        self.attr("files_downloading_count") = number(
            PyNumber_Subtract(nb::object(self.attr("files_downloading_count")).ptr(), nb::int_(1).ptr()));
        self.attr("download_flag").attr("set")();
    };
    try {
        co_await mod["http"].attr("download_file_from_url")(file_url, file_path, nb::arg("with_progress_bar") = false,
                                                            nb::arg("resume") = false, nb::arg("retry") = true,
                                                            nb::arg("pbar") = pbar);
    } catch (...) {
        release();
        throw;
    }
    release();
    co_return nb::none();
}

// ---------------------------------------------------------------------------------------------
// DatasetTranslator

// Copies are bound by the disk and the page cache more than by the processor: a few threads.
unsigned copy_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

std::string source_name(nb::handle path) { return fs::base_name(b::str(path)); }

// The size of a labelled image, as the file-information module gives it (called with the GIL
// from the native label pass).
ds::SizeReader image_size_reader(const Module& mod) {
    nb::object get_image_size = mod["io_info"].attr("get_image_size");
    return [get_image_size](const std::string& path) -> std::pair<long, long> {
        nb::gil_scoped_acquire gil;
        nb::object size = get_image_size(b::fs_text(path));
        nb::object values = nb::steal(PySequence_Tuple(size.ptr()));
        if (!values.is_valid()) throw nb::python_error();
        if (nb::len(values) != 2)
            b::raise(PyExc_ValueError, "expected the two values width and height, got " + std::to_string(nb::len(values)));
        return {nb::cast<long>(values[0]), nb::cast<long>(values[1])};
    };
}

// The class indexes of the darknet lines: non-superclasses in manifest order; a later entry
// with the same id wins.
ds::ClassIndex class_index(nb::handle manifest) {
    ds::ClassIndex index;
    long long counter = 0;
    for (nb::handle entry : nb::object(manifest["classes"])) {
        if (b::truthy(nb::object(entry["is_superclass"]))) continue;
        nb::object id = entry["id"];
        ds::Json key;
        if (id.is_none()) key = nullptr;
        else if (PyBool_Check(id.ptr())) key = id.ptr() == Py_True;
        else if (PyLong_Check(id.ptr())) key = nb::cast<long long>(id);
        else if (PyFloat_Check(id.ptr())) key = nb::cast<double>(id);
        else if (PyUnicode_Check(id.ptr())) key = b::str(id);
        else if (PyObject_Hash(id.ptr()) == -1) throw nb::python_error();
        else key = "<" + b::str(nb::repr(id)) + ">";
        index[dataset_errors([&] { return ds::class_key(key); })] = counter++;
    }
    return index;
}

// The folder copy of the file operations; a folder of plain files (an images folder) is copied
// on several threads, with the same result and the same error.
void copy_folder(const Module& mod, nb::handle source, nb::handle destination) {
    std::string from = b::fs_path(source), to = b::fs_path(destination);
    bool copied = false;
    try {
        b::SignalPoll poll;
        copied = b::without_gil([&] { return ds::copy_flat_folder(from, to, copy_threads(), [&] { poll(); }); });
    } catch (...) {
        b::raise(kIoErrors, "FolderCopyError",
                 "couldn't copy folder from " + b::str(source) + " to " + b::str(destination));
    }
    if (!copied) mod["io_operations"].attr("copy_folder")(source, destination);
}

b::Coroutine to_yolo_darknet(Module mod, nb::object self, nb::object source, nb::object target) {
    nb::object io_operations = mod["io_operations"];
    nb::object manifest = io_operations.attr("get_json_data_from_file")(mod.join({source, nb::str("manifest.json")}));
    ds::ClassIndex classes = class_index(manifest);
    nb::object dataset = b::truthy(self.attr("from_cli")) ? nb::object(text(source_name(source)))
                                                       : nb::object(self.attr("args").attr("dataset"));
    std::string name = b::str(dataset);
    for (const char* split : {"train", "test", "valid"}) {
        nb::object split_name = nb::str(split);
        nb::object source_split = mod.join({source, split_name}), target_split = mod.join({target, split_name});
        io_operations.attr("create_folder_if_it_doesnt_exist")(target_split);
        nb::object source_images = mod.join({source_split, nb::str("images")});
        nb::object target_images = mod.join({target_split, nb::str("images")});
        mod.info("copying " + name + " dataset " + split + " images to yolo_darknet folder...");
        copy_folder(mod, source_images, target_images);
        nb::object source_labels = mod.join({source_split, nb::str("labels")});
        nb::object target_labels = mod.join({target_split, nb::str("labels")});
        io_operations.attr("create_folder_if_it_doesnt_exist")(target_labels);
        std::string images = b::fs_path(source_images), labels = b::fs_path(source_labels),
                    out = b::fs_path(target_labels);
        std::vector<std::string> names =
            dataset_errors([&] { return b::without_gil([&] { return fs::list_names(images); }); });
        mod.info("translating " + name + " dataset " + split + " labels:");
        print("");
        auto bar = count_bar(static_cast<long long>(names.size()));
        b::SignalPoll poll;
        ds::SizeReader size_of = image_size_reader(mod);
        dataset_errors([&] {
            b::without_gil([&] {
                ds::darknet_split(images, labels, out, names, classes, size_of, [&] {
                    bar->update(1);
                    poll();
                });
            });
        });
        bar->close();
        print("");
    }
    mod["create_configuration_file"](manifest, dataset, target);
    co_return nb::none();
}

b::Coroutine to_paddle_ocr(Module mod, nb::object self, nb::object source, nb::object target) {
    mod.info("translating dataset to PaddleOCR format...");
    print("");
    std::string from = b::fs_path(source), to = b::fs_path(target);
    std::vector<ds::Example> examples = dataset_errors(
        [&] { return b::without_gil([&] { return ds::collect_examples(ds::walk_entries(from)); }); });
    b::SignalPoll poll;
    // A text the layout cannot hold is refused before any of it is written.
    dataset_errors([&] { b::without_gil([&] { ds::check_label_texts(examples, [&] { poll(); }); }); });
    nb::object io_operations = mod["io_operations"];
    io_operations.attr("create_folder_if_it_doesnt_exist")(mod.join({target, nb::str("train")}));
    io_operations.attr("create_folder_if_it_doesnt_exist")(mod.join({target, nb::str("eval")}));
    auto bar = count_bar(static_cast<long long>(examples.size()));
    ds::PaddleHooks hooks{[&] {
                              bar->update(1);
                              poll();
                          },
                          [&] { poll(); }};
    dataset_errors([&] { b::without_gil([&] { ds::paddle_translate(examples, to, hooks); }); });
    bar->close();
    print("");
    co_return nb::none();
}

// The message of a failed console translation, as its one error line.
std::string failure_line(nb::python_error& error) {
    std::string message = b::str(error.value());
    if (error.matches(PyExc_KeyError)) return "dataset translation failed: missing " + message;
    return "dataset translation failed: " + message;
}

b::Coroutine translate_job(Module mod, nb::object self) {
    nb::object remote = self.attr("remote");
    bool reporting = has_remote(remote);
    bool console_form = b::truthy(self.attr("from_cli"));
    try {
        if (reporting) {
            self.attr("args") = mod["other"].attr("DictionaryObject")(self.attr("args"));
            co_await b::make_coroutine(send_status(remote, mod["connector_constants"], "TRANSLATING_DATASET"),
                                       "send_status");
        }
        nb::object args = self.attr("args");
        nb::object source, target, format;
        if (!console_form) {
            nb::object config = mod["config"];
            nb::object field = args.attr("field_path_name"), subfield = args.attr("subfield_path_name");
            nb::object dataset = args.attr("dataset"), label_format = args.attr("label_format");
            nb::object pulled = config.attr("dataset_format_path_name");
            dataset_errors([&] {
                check_components({{field, "field folder"}, {subfield, "subfield folder"}, {dataset, "dataset name"},
                                  {label_format, "label format"}, {pulled, "format folder"}});
            });
            source = mod.join({config.attr("get_system_folder_path")(), field, subfield, nb::str("datasets"), dataset,
                               nb::str("formats"), pulled});
            target = mod.join({config.attr("get_system_folder_path")(), field, subfield, nb::str("datasets"), dataset,
                               nb::str("formats"), label_format});
            format = label_format;
        } else {
            source = args.attr("input");
            target = args.attr("output");
            format = args.attr("format");
        }
        // An unknown format is refused before anything is touched.
        if (!equal(format, nb::str("yolo_darknet")) && !equal(format, nb::str("paddleocr")))
            b::raise(PyExc_ValueError, "unknown format " + b::str(nb::repr(format)) +
                                           ": the formats are yolo_darknet and paddleocr");
        // The target is removed before the source is read: it may neither be nor hold the source.
        std::string from = b::fs_path(source), to = b::fs_path(target);
        if (ds::same_or_inside(to, from) || ds::same_or_inside(from, to))
            b::raise(PyExc_ValueError, "the output folder " + b::str(target) + " must lie outside the input folder " +
                                           b::str(source) + " and may not hold it");
        if (b::truthy(mod["io_info"].attr("folder_exists")(target))) mod["io_operations"].attr("remove_folder")(target);
        if (equal(format, nb::str("yolo_darknet")))
            co_await self.attr("_DatasetTranslator__to_yolo_darknet")(source, target);
        else if (equal(format, nb::str("paddleocr")))
            co_await self.attr("_DatasetTranslator__to_paddle_ocr")(source, target);
        mod.info("dataset translated successfully");
        self.attr("translating") = false;
    } catch (nb::python_error& error) {
        // From the console nobody awaits the job: its failure is told as one error line.
        if (!console_form || reporting || !error.matches(PyExc_Exception)) throw;
        mod.error(failure_line(error));
        co_return nb::none();
    }
    if (reporting)
        co_await b::make_coroutine(send_status(remote, mod["connector_constants"], "DATASET_TRANSLATED"), "send_status");
    co_return nb::none();
}

void translator_init(nb::handle self, nb::handle args, nb::handle remote, nb::handle retry, nb::handle from_cli) {
    self.attr("args") = args;
    self.attr("remote") = remote;
    self.attr("retry") = retry;
    self.attr("from_cli") = from_cli;
    self.attr("translating") = false;
    self.attr("task") = nb::none();
    self.attr("loop") = current_loop();
}

b::Coroutine translate(nb::object self) {
    self.attr("translating") = true;
    self.attr("task") = self.attr("loop").attr("create_task")(self.attr("_DatasetTranslator__translate")());
    co_return nb::none();
}

}  // namespace

NB_MODULE(setup, m) {
    m.attr("log") = b::import("orvex.__internal.utils.log");
    m.attr("system") = b::import("orvex.__internal.utils.system");
    m.attr("io_operations") = b::import("orvex.__internal.utils.io.operations");
    m.attr("other") = b::import("orvex.__internal.utils.other");
    m.attr("http") = b::import("orvex.__internal.utils.http");
    m.attr("dataset_connector") = b::import("orvex.__internal.connectors.dataset");
    m.attr("io_info") = b::import("orvex.__internal.utils.io.info");
    m.attr("config") = b::import("orvex.__internal.data.config");
    m.attr("connector_constants") = b::import("orvex.__internal.connectors.constants");

    nb::list intervals;
    for (auto [unit, seconds] : {std::pair<const char*, long>{"weeks", 604800}, {"days", 86400}, {"hours", 3600},
                                 {"minutes", 60}, {"seconds", 1}})
        intervals.append(nb::make_tuple(unit, seconds));
    m.attr("intervals") = nb::tuple(intervals);
    nb::list dictionary;
    for (const std::string& c : ds::english_dictionary()) dictionary.append(text(c));
    m.attr("english_dictionary") = dictionary;

    Module mod{nb::borrow(m)};
    m.def(
        "create_configuration_file",
        [mod](nb::handle manifest, nb::handle dataset_name, nb::handle target_dataset_path) {
            create_configuration_file(mod, manifest, dataset_name, target_dataset_path);
        },
        nb::arg("manifest").none(), nb::arg("dataset_name").none(), nb::arg("target_dataset_path").none());
    m.def(
        "display_time", [mod](nb::object seconds) { return display_time(mod, seconds); }, nb::arg("seconds").none());

    b::define_class(
        m, kInstaller,
        {
            {"__init__", nb::cpp_function(installer_init, nb::arg("self"), nb::arg("args").none(),
                                          nb::arg("remote").none() = nb::none(), nb::arg("retry").none() = false,
                                          nb::arg("parallel_files_count").none() = 500,
                                          nb::arg("max_tries").none() = 100)},
            {"install", nb::cpp_function(
                            [](nb::object self) {
                                return b::make_coroutine(install(self), "install", "DatasetInstaller.install");
                            },
                            nb::arg("self"))},
            {"cancel", nb::cpp_function(
                           [](nb::object self) {
                               return b::make_coroutine(cancel_task(self, "pull"), "cancel",
                                                        "DatasetInstaller.cancel");
                           },
                           nb::arg("self"))},
            {"download_file",
             nb::cpp_function(
                 [mod](nb::object self, nb::object file_url, nb::object file_path, nb::object pbar) {
                     return b::make_coroutine(download_file(mod, self, file_url, file_path, pbar), "download_file",
                                              "DatasetInstaller.download_file");
                 },
                 nb::arg("self"), nb::arg("file_url").none(), nb::arg("file_path").none(),
                 nb::arg("pbar").none() = nb::none())},
            {"__install", nb::cpp_function(
                              [mod](nb::object self) {
                                  return b::make_coroutine(pull(mod, self), "__install", "DatasetInstaller.__install");
                              },
                              nb::arg("self"))},
        });

    b::define_class(
        m, kTranslator,
        {
            {"__init__", nb::cpp_function(translator_init, nb::arg("self"), nb::arg("args").none(),
                                          nb::arg("remote").none() = nb::none(), nb::arg("retry").none() = false,
                                          nb::arg("from_cli").none() = false)},
            {"translate", nb::cpp_function(
                              [](nb::object self) {
                                  return b::make_coroutine(translate(self), "translate", "DatasetTranslator.translate");
                              },
                              nb::arg("self"))},
            {"cancel", nb::cpp_function(
                           [](nb::object self) {
                               return b::make_coroutine(cancel_task(self, "translation"), "cancel",
                                                        "DatasetTranslator.cancel");
                           },
                           nb::arg("self"))},
            {"__translate", nb::cpp_function(
                                [mod](nb::object self) {
                                    return b::make_coroutine(translate_job(mod, self), "__translate",
                                                             "DatasetTranslator.__translate");
                                },
                                nb::arg("self"))},
            {"__to_yolo_darknet",
             nb::cpp_function(
                 [mod](nb::object self, nb::object source, nb::object target) {
                     return b::make_coroutine(to_yolo_darknet(mod, self, source, target), "__to_yolo_darknet",
                                              "DatasetTranslator.__to_yolo_darknet");
                 },
                 nb::arg("self"), nb::arg("source_dataset_path").none(), nb::arg("target_dataset_path").none())},
            {"__to_paddle_ocr",
             nb::cpp_function(
                 [mod](nb::object self, nb::object source, nb::object target) {
                     return b::make_coroutine(to_paddle_ocr(mod, self, source, target), "__to_paddle_ocr",
                                              "DatasetTranslator.__to_paddle_ocr");
                 },
                 nb::arg("self"), nb::arg("source_dataset_path").none(), nb::arg("target_dataset_path").none())},
        });
}
