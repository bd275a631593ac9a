// orvex.__internal.controllers.dataset.setup: pulls a platform dataset into its local copy by
// manifest (DatasetInstaller) and translates a copy into the YOLO darknet and PaddleOCR layouts
// (DatasetTranslator); the dataset configuration file and the wording of durations. The pull's
// own logic (manifest tries, the earlier manifest, plan, downloads, report) is in the core
// (core/dataset/pull_run.hpp, pull.hpp); this file wires it to asyncio and the package.
#include "bridge/bridge.hpp"
#include "bridge/coro.hpp"
#include "bridge/errors.hpp"
#include "bridge/json.hpp"
#include "bridge/os.hpp"
#include "bridge/retry.hpp"

#include "core/common/lock_wait.hpp"
#include "core/console/progress.hpp"
#include "core/dataset/copy.hpp"
#include "core/dataset/darknet.hpp"
#include "core/dataset/images.hpp"
#include "core/dataset/paddle.hpp"
#include "core/dataset/paths.hpp"
#include "core/dataset/pull.hpp"
#include "core/dataset/pull_run.hpp"
#include "core/dataset/staging.hpp"
#include "core/fs/files.hpp"
#include "core/net/transfer_policy.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace b = orvex::bridge;
namespace ds = orvex::dataset;
namespace fs = orvex::fs;
namespace net = orvex::net;
namespace console = orvex::console;

namespace {

constexpr const char* kIoErrors = "orvex.__internal.utils.io.exceptions";
constexpr const char* kInstaller = "DatasetInstaller";
constexpr const char* kTranslator = "DatasetTranslator";

// ---------------------------------------------------------------------------------------------
// Small helpers

void print(const std::string& line) { b::write_stdout(line + "\n"); }

// The progress bars write where the bar facility writes by default: standard error.
void write_stderr(std::string_view chunk) { b::write_stderr(nb::str(chunk.data(), chunk.size())); }

// A count bar whose drawing may be asked for from a thread without the GIL.
std::unique_ptr<console::ProgressBar> count_bar(long long total) {
    auto write = [](std::string_view chunk) {
        if (PyGILState_Check()) return write_stderr(chunk);
        b::GilAcquire gil;
        write_stderr(chunk);
    };
    return std::make_unique<console::ProgressBar>(total, console::ProgressStyle{}, write, console::bar_columns(2));
}

// join_paths of the module's `system`, as the module sees it at the call.
nb::object join(const b::ModuleState& mod, std::initializer_list<nb::handle> parts) {
    nb::list list;
    for (nb::handle part : parts) list.append(part);
    return mod["system"].attr("join_paths")(*nb::tuple(list));
}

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
            nb::object key = b::text(message);
            if (message.size() >= 2 && message.front() == '\'' && message.back() == '\'')
                key = b::text(message.substr(1, message.size() - 2));
            else
                try {
                    key = b::import("json").attr("loads")(key);
                } catch (nb::python_error& error) {
                    if (b::must_pass(error)) throw;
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
    } catch (const ds::TranslationRefused& error) {
        b::raise(PyExc_ValueError, error.what());
    } catch (const ds::PullStepError& error) {
        if (error.kind == ds::PullStepError::Kind::removal)
            b::raise(kIoErrors, "FileRemovalError", "couldn't remove " + b::fs_shown(error.what()));
        b::raise(kIoErrors, "FolderCreationError", "couldn't create " + b::fs_shown(error.what()));
    } catch (const orvex::OsError& error) {
        b::raise_os_error(error);
    } catch (const ds::ImagesUnavailable& error) {
        b::raise(PyExc_RuntimeError, error.what());
    }
}


// ---------------------------------------------------------------------------------------------
// The configuration file and durations

void create_configuration_file(const b::ModuleState& mod, nb::handle manifest, nb::handle dataset_name,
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
    nb::object path = join(mod, {target_dataset_path, nb::str("configuration.yaml")});
    if (b::truthy(mod["io_info"].attr("file_exists")(path))) mod["io_operations"].attr("remove_file")(path);
    mod["io_operations"].attr("save_data_to_yaml_file")(path, configuration);
}

nb::object number(PyObject* result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// Floor division keeps the kind of its input: 75 gives "1 minute, 15 seconds", 75.3 gives
// "1.0 minute, 15.0 seconds".
nb::object display_time(const b::ModuleState& mod, nb::object seconds) {
    std::string result;
    nb::object one = nb::int_(1);
    for (nb::handle unit : mod["intervals"]) {
        nb::object name = unit[0], length = unit[1];
        nb::object value = number(PyNumber_FloorDivide(seconds.ptr(), length.ptr()));
        if (!b::truthy(value)) continue;
        nb::object used = number(PyNumber_Multiply(value.ptr(), length.ptr()));
        seconds = number(PyNumber_Subtract(seconds.ptr(), used.ptr()));
        std::string word = b::str(name);
        if (b::equal(value, one)) word.pop_back();
        if (!result.empty()) result += ", ";
        result += b::str(value) + " " + word;
    }
    return b::text(result);
}


// ---------------------------------------------------------------------------------------------
// DatasetInstaller

// The file downloads of one pull: native threads download (ds::ThreadedPull); the loop is told
// through an eventfd and moves the bar and the installer's count. Ctrl-C ends them all with the
// cancellation "download cancelled".
class FileDownloads final : public std::enable_shared_from_this<FileDownloads> {
public:
    FileDownloads(nb::object loop, nb::object installer, ds::PullFiles files, size_t parallel,
                  console::ProgressBar& bar, std::function<void(const std::string&)> tell)
        : loop_(std::move(loop)), installer_(std::move(installer)), bar_(bar), tell_(std::move(tell)),
          notify_{make_eventfd()},
          pull_(std::move(files), parallel, download_threads(), net::kTimeoutSeconds, net::kRetryIntervalSeconds,
                notify_.fd) {}

    ~FileDownloads() {
        pull_.stop();
        if (watching_) {
            b::in_finalizer("dataset downloads", [&] {
                if (!b::truthy(loop_.attr("is_closed")())) loop_.attr("remove_reader")(notify_.fd);
            });
        }
    }

    // A future of the loop, done when every download has ended.
    nb::object start() {
        done_ = loop_.attr("create_future")();
        std::weak_ptr<FileDownloads> weak = weak_from_this();
        loop_.attr("add_reader")(notify_.fd, nb::cpp_function(
                                                 [weak] {
                                                     if (auto run = weak.lock()) run->notified();
                                                 },
                                                 nb::name("notified")));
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
    // Threads outrun one: the client side (libcurl, and the file system's work on the folders)
    // is what limits a pull from a near server. A quarter of the cores is left to the rest.
    static size_t download_threads() {
        unsigned cores = std::thread::hardware_concurrency();
        return std::clamp<size_t>(cores - cores / 4, 1, 8);
    }

    void notified() {
        uint64_t value;
        [[maybe_unused]] ssize_t got = ::read(notify_.fd, &value, sizeof value);
        pull_.notice_taken();
        for (const std::string& line : pull_.take_lines()) tell_(line);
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
            done_.attr("set_exception")(b::import("builtins").attr("RuntimeError")(b::text(what)));
        } else if (interrupted_) {
            done_.attr("set_exception")(b::cancellation_error("download cancelled"));
        } else {
            done_.attr("set_result")(nb::none());
        }
    }

    nb::object loop_;
    nb::object installer_;
    console::ProgressBar& bar_;
    std::function<void(const std::string&)> tell_;
    EventFd notify_;
    ds::ThreadedPull pull_;  // after notify_: its threads are gone before the descriptor closes
    nb::object done_;
    size_t shown_ = 0;
    bool watching_ = false;
    bool interrupted_ = false;
};

// Runs the downloads to their end. Meanwhile Ctrl-C is handed to them instead of being raised
// wherever the loop happens to be (it would leave the pull waiting forever), when Python's
// default handler is in place.
b::Coroutine run_downloads(std::shared_ptr<FileDownloads> downloads) {
    std::weak_ptr<FileDownloads> weak = downloads;
    nb::object loop = b::import("asyncio").attr("get_running_loop")();
    b::SigintRoute route([weak, loop] {
        nb::object deliver = nb::cpp_function(
            [weak] {
                if (auto alive = weak.lock()) alive->interrupt();
            },
            nb::name("interrupt"));
        loop.attr("call_soon_threadsafe")(deliver);
    });
    try {
        nb::object done = downloads->start();
        co_await done;
    } catch (...) {
        downloads->cancel();
        throw;
    }
    co_return nb::none();
}

// One of the pull's two manifest loops (ds::ManifestTries), through the retry helper; the
// pull ends with RuntimeError when every try failed, and at once with RuntimeError naming the
// cause (as its own cause) when waiting cannot clear it: a refusal of the platform, a full
// disk, an address that is not http or https. From the second failure on, the line says why.
// What no try may catch (KeyboardInterrupt, CancelledError) or a cancelled download (Ctrl-C)
// ends it at once. `address`: where the manifest is asked for, named in the line that ends it.
b::Coroutine manifest_loop(b::ModuleState mod, const ds::ManifestTries* tries, long max_tries, std::string dataset,
                           std::function<b::Coroutine()> attempt, std::string address = {}) {
    bool ok = false;
    if (max_tries > 0) {
        auto failed = [mod, tries, dataset, address](nb::python_error* error, long failures) {
            if (error && b::is_cancellation(*error)) throw;
            std::string cause = error ? b::failure_cause(*error) : "no manifest address";
            if (error && b::is_lasting(*error)) {
                nb::object ended = nb::borrow(PyExc_RuntimeError)(b::text(tries->ended(dataset, address, cause)));
                b::raise_from(ended, error->value());
            }
            mod.error(tries->failure_line(failures >= 2 ? cause : std::string()));
            return tries->pause_seconds;
        };
        b::Coroutine trying = b::retry_async(max_tries, std::move(attempt), failed);
        ok = b::truthy(co_await std::move(trying));
    }
    if (!ok) b::raise(PyExc_RuntimeError, tries->exhausted(dataset, max_tries));
    co_return nb::none();
}

// One try for the manifest's address: every try counts, an empty address too, so the loop ends.
b::Coroutine ask_manifest_url(b::ModuleState mod, nb::object args, nb::object dataset, nb::object* url) {
    *url = mod["dataset_connector"].attr("get_dataset_manifest_url")(args.attr("project_id"), dataset);
    co_return nb::bool_(PyUnicode_Check(url->ptr()) && nb::len(*url) > 0);
}

// One try to download the manifest.
b::Coroutine download_manifest(b::ModuleState mod, nb::object url, nb::object path) {
    co_await mod["http"].attr("download_file_from_url")(url, path, nb::arg("resume") = false);
    co_return nb::bool_(true);
}

// Runs native manifest work without the GIL; its faults as the errors that reading the manifest
// as Python data gave: a missing member as KeyError, a value of the wrong kind as TypeError, a
// key or URL that no path or URL can hold (or a refused key) as ValueError, and a file that
// cannot be read as the file operations' JSONFileParseError of `path`.
template <class F>
auto manifest_work(nb::handle path, F&& f) -> decltype(f()) {
    using Kind = ds::ManifestError::Kind;
    try {
        return b::without_gil(std::forward<F>(f));
    } catch (const ds::ManifestError& error) {
        switch (error.kind) {
            case Kind::unreadable:
                b::raise(kIoErrors, "JSONFileParseError", "couldn't parse json data from " + b::shown(path));
            case Kind::missing:
                PyErr_SetObject(PyExc_KeyError, b::text(error.what()).ptr());
                throw nb::python_error();
            case Kind::type: b::raise(PyExc_TypeError, error.what());
            case Kind::text: break;
        }
        b::raise(PyExc_ValueError, error.what());
    } catch (const ds::PathRefused& error) {
        b::raise(PyExc_ValueError, error.what());
    } catch (const ds::TranslationRefused& error) {
        b::raise(PyExc_ValueError, error.what());
    }
}

b::Coroutine pull(b::ModuleState mod, nb::object self) {
    nb::object remote = self.attr("remote");
    bool reporting = has_remote(remote);
    if (reporting) {
        self.attr("args") = mod["other"].attr("DictionaryObject")(self.attr("args"));
        co_await b::make_coroutine(send_status(remote, mod["connector_constants"], "PULLING_DATASET"), "send_status");
    }
    nb::object args = self.attr("args");
    nb::object dataset = args.attr("dataset");
    std::string name = b::shown(dataset);
    nb::object config = mod["config"];
    nb::object field = args.attr("field_path_name"), subfield = args.attr("subfield_path_name");
    nb::object format = config.attr("dataset_format_path_name");
    dataset_errors([&] {
        check_components({{field, "field folder"}, {subfield, "subfield folder"}, {dataset, "dataset name"},
                          {format, "format folder"}});
    });

    long max_tries = nb::cast<long>(self.attr("max_tries"));
    nb::object manifest_url;
    auto ask = [&] { return ask_manifest_url(mod, args, dataset, &manifest_url); };
    b::Coroutine asking = manifest_loop(mod, &ds::kManifestUrlTries, max_tries, name, ask);
    co_await std::move(asking);

    nb::object dataset_path = join(mod, {config.attr("get_system_folder_path")(), field, subfield, nb::str("datasets"),
                                         dataset, nb::str("formats"), format});
    nb::object io_operations = mod["io_operations"], io_info = mod["io_info"];
    io_operations.attr("create_folder_if_it_doesnt_exist")(dataset_path);
    std::string root = b::fs_path(dataset_path);
    const ds::CopyManifests copy(root);
    // One pull at a time in a copy: a second one waits for the first to end.
    orvex::LockWait wait(copy.lock, [&] { mod.info(ds::copy_busy_line(name, b::shown(dataset_path))); });
    std::optional<ds::CopyLock> lock;
    while (!(lock = dataset_errors([&] { return wait.attempt(); })))
        co_await b::import("asyncio").attr("sleep")(orvex::LockWait::kPollSeconds);
    nb::object manifest_path = b::fs_text(copy.manifest), earlier_path = b::fs_text(copy.earlier),
               partial_manifest = b::fs_text(copy.partial);

    std::optional<ds::KeySet> distrusted = dataset_errors([&] { return ds::read_in_flux(copy.in_flux); });
    ds::EarlierChoice choice = ds::earlier_manifest(b::truthy(io_info.attr("file_exists")(earlier_path)),
                                                    b::truthy(io_info.attr("file_exists")(manifest_path)),
                                                    distrusted.has_value());
    ds::EarlierManifest earlier = choice.earlier;
    if (choice.remove_manifest) io_operations.attr("remove_file")(manifest_path);
    if (choice.remove_earlier) io_operations.attr("remove_file")(earlier_path);
    if (earlier == ds::EarlierManifest::set_aside) io_operations.attr("rename_file")(manifest_path, earlier_path);
    if (fs::is_file(copy.partial)) b::without_gil([&] { ds::remove_stale_partials(root, copy.partial); });
    try {
        std::optional<ds::ManifestRecords> old;
        if (earlier != ds::EarlierManifest::none) {
            old = b::without_gil([&] { return ds::read_earlier_manifest(copy.earlier); });
            if (!old) mod.error(ds::earlier_unreadable_line(b::shown(earlier_path)));
        }

        mod.info("downloading " + name + " dataset manifest:");
        // The new manifest stays under its partial name until every file it lists is in place.
        auto fetch = [&] { return download_manifest(mod, manifest_url, partial_manifest); };
        std::string address = PyUnicode_Check(manifest_url.ptr()) ? b::shown(manifest_url) : std::string();
        b::Coroutine fetching = manifest_loop(mod, &ds::kManifestDownloadTries, max_tries, name, fetch, address);
        co_await std::move(fetching);
        auto now = std::make_shared<const ds::ManifestRecords>(
            manifest_work(partial_manifest, [&] { return ds::ManifestRecords::read(copy.partial); }));
        // Every record is read, and every key checked, before any file is touched.
        ds::ManifestComparison comparison = manifest_work(partial_manifest, [&] {
            return ds::compare_manifests(old ? &*old : nullptr, *now, distrusted ? &*distrusted : nullptr);
        });
        // Of the records, only the classes become Python objects.
        nb::dict manifest;
        if (now->classes()) manifest["classes"] = b::json_loads(*now->classes());
        mod["create_configuration_file"](manifest, dataset, dataset_path);
        long long files_count = static_cast<long long>(now->size());
        mod.info("pulling " + name + " dataset:");
        print("");
        auto bar = count_bar(files_count);
        double start_time = wall_clock();

        // Before any file of the dataset changes, the copy records which keys this pull may
        // change: until its manifest is in place, no pull trusts the earlier one for them.
        dataset_errors([&] {
            b::without_gil([&] {
                ds::write_in_flux(copy.in_flux, ds::changing_keys(old ? &*old : nullptr, *now, comparison));
            });
        });
        ds::PullPlan plan = dataset_errors([&] {
            return b::without_gil([&] { return ds::prepare_pull(root, old ? &*old : nullptr, *now, comparison); });
        });
        old.reset();
        comparison = ds::ManifestComparison();
        distrusted.reset();
        long parallel = nb::cast<long>(self.attr("parallel_files_count"));
        auto downloads = std::make_shared<FileDownloads>(self.attr("loop"), self,
                                                         ds::PullFiles(now, root, std::move(plan.downloads)),
                                                         static_cast<size_t>(std::max(1L, parallel)), *bar,
                                                         [mod](const std::string& line) { mod.error(line); });
        b::Coroutine running = run_downloads(downloads);
        co_await std::move(running);
        downloads.reset();
        self.attr("files_downloading_count") = 0;

        dataset_errors([&] { b::without_gil([&] { ds::finish_pull(plan); }); });
        dataset_errors([&] { b::without_gil([&] { ds::complete_copy(copy); }); });
        bar->update(files_count - bar->count());
        bar->close();
        nb::object elapsed = mod["display_time"](nb::float_(wall_clock() - start_time));
        ds::PullReport report = ds::pull_report(name, b::truthy(elapsed) ? b::str(elapsed) : "", plan);
        print("");
        mod.info(report.headline);
        print("");
        for (const std::string& line : report.counts) print(line);
        print("");
    } catch (...) {
        // The next pull compares against the copy's last complete state (old_manifest.json, or
        // nothing), not against the manifest of this one.
        try {
            if (fs::exists(copy.partial)) fs::remove_file(copy.partial);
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
    self.attr("loop") = b::default_event_loop();
}

b::Coroutine install(nb::object self) {
    nb::object task = self.attr("task");
    if (b::truthy(self.attr("installing")) && !task.is_none() && !b::truthy(task.attr("done")()))
        b::raise(PyExc_RuntimeError, "a pull of the " + b::shown(self.attr("args").attr("dataset")) +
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
b::Coroutine download_file(b::ModuleState mod, nb::object self, nb::object file_url, nb::object file_path, nb::object pbar) {
    auto release = [&] {
        self.attr("files_downloading_count") = number(
            PyNumber_Subtract(nb::object(self.attr("files_downloading_count")).ptr(), nb::int_(1).ptr()));
        self.attr("download_flag").attr("set")();
    };
    try {
        co_await mod["http"].attr("download_file_from_url")(file_url, file_path, nb::arg("with_progress_bar") = false,
                                                            nb::arg("resume") = false, nb::arg("retry") = true,
                                                            nb::arg("pbar") = pbar);
    }
    catch (...) {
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

std::string source_name(nb::handle path) { return fs::base_name(b::fs_path(path)); }

// The size of a labelled image, as the file-information module gives it (called with the GIL
// from the native label pass).
ds::SizeReader image_size_reader(const b::ModuleState& mod) {
    nb::object get_image_size = mod["io_info"].attr("get_image_size");
    return [get_image_size](const std::string& path) -> std::pair<long, long> {
        b::GilAcquire gil;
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

// The folder copy of the file operations (their error class and message), done here so that
// its error keeps its reason (no space, no inodes): a folder of plain files (an images folder)
// is copied on several threads, any other as the file operations copy it. Ctrl-C during the
// copy leaves as KeyboardInterrupt.
void copy_folder(nb::handle source, nb::handle destination) {
    std::string from = b::fs_path(source), to = b::fs_path(destination);
    auto failed = [&](const std::string& reason) {
        b::raise(kIoErrors, "FolderCopyError", "couldn't copy folder from " + b::shown(source) + " to " +
                                                   b::shown(destination) + ": " + reason);
    };
    try {
        b::SignalPoll poll;
        b::without_gil([&] {
            if (!ds::copy_flat_folder(from, to, copy_threads(), [&] { poll(); })) fs::copy_tree(from, to, [&] { poll(); });
        });
    } catch (nb::python_error&) {
        throw;  // Ctrl-C
    } catch (const orvex::OsError& error) {
        failed(std::strerror(error.err()));
    } catch (const std::bad_alloc&) {
        failed("out of memory");
    } catch (const std::exception& error) {
        failed(error.what());
    }
}

b::Coroutine to_yolo_darknet(b::ModuleState mod, nb::object self, nb::object source, nb::object target) {
    nb::object io_operations = mod["io_operations"];
    nb::object manifest = io_operations.attr("get_json_data_from_file")(join(mod, {source, nb::str("manifest.json")}));
    ds::ClassIndex classes = class_index(manifest);
    nb::object dataset = b::truthy(self.attr("from_cli")) ? nb::object(b::text(b::fs_shown(source_name(source))))
                                                       : nb::object(self.attr("args").attr("dataset"));
    std::string name = b::shown(dataset);
    for (const char* split : {"train", "test", "valid"}) {
        nb::object split_name = nb::str(split);
        nb::object source_split = join(mod, {source, split_name}), target_split = join(mod, {target, split_name});
        io_operations.attr("create_folder_if_it_doesnt_exist")(target_split);
        nb::object source_images = join(mod, {source_split, nb::str("images")});
        nb::object target_images = join(mod, {target_split, nb::str("images")});
        mod.info("copying " + name + " dataset " + split + " images to yolo_darknet folder...");
        copy_folder(source_images, target_images);
        nb::object source_labels = join(mod, {source_split, nb::str("labels")});
        nb::object target_labels = join(mod, {target_split, nb::str("labels")});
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

b::Coroutine to_paddle_ocr(b::ModuleState mod, nb::object self, nb::object source, nb::object target) {
    mod.info("translating dataset to PaddleOCR format...");
    print("");
    std::string from = b::fs_path(source), to = b::fs_path(target);
    std::vector<ds::Example> examples = dataset_errors(
        [&] { return b::without_gil([&] { return ds::collect_examples(ds::walk_entries(from)); }); });
    b::SignalPoll poll;
    // A text the layout cannot hold is refused before any of it is written.
    dataset_errors([&] { b::without_gil([&] { ds::check_label_texts(examples, [&] { poll(); }); }); });
    nb::object io_operations = mod["io_operations"];
    io_operations.attr("create_folder_if_it_doesnt_exist")(join(mod, {target, nb::str("train")}));
    io_operations.attr("create_folder_if_it_doesnt_exist")(join(mod, {target, nb::str("eval")}));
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

// The message of a failed console translation, as its one error line. It names the output as
// the user gave it, never the staging folder the translation is built in.
std::string failure_line(nb::python_error& error, const std::string& staging, const std::string& output) {
    std::string message = b::shown(error.value());
    if (!staging.empty()) {
        for (size_t at = message.find(staging); at != std::string::npos; at = message.find(staging, at + output.size()))
            message.replace(at, staging.size(), output);
    }
    if (error.matches(PyExc_KeyError)) return "dataset translation failed: missing " + message;
    return "dataset translation failed: " + message;
}

b::Coroutine translate_job(b::ModuleState mod, nb::object self) {
    nb::object remote = self.attr("remote");
    bool reporting = has_remote(remote);
    bool console_form = b::truthy(self.attr("from_cli"));
    std::string staging_shown, output_shown;  // the staging folder in messages, and the output as given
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
            source = join(mod, {config.attr("get_system_folder_path")(), field, subfield, nb::str("datasets"), dataset,
                               nb::str("formats"), pulled});
            target = join(mod, {config.attr("get_system_folder_path")(), field, subfield, nb::str("datasets"), dataset,
                               nb::str("formats"), label_format});
            format = label_format;
        } else {
            source = args.attr("input");
            target = args.attr("output");
            format = args.attr("format");
        }
        // An unknown format is refused before anything is touched.
        if (!b::equal(format, nb::str("yolo_darknet")) && !b::equal(format, nb::str("paddleocr")))
            b::raise(PyExc_ValueError, "unknown format " + b::str(nb::repr(format)) +
                                           ": the formats are yolo_darknet and paddleocr");
        // The input is checked before anything is touched, then the output: only a new or empty
        // folder, or an earlier translation, is replaced. The translation is built beside it and
        // takes its place once whole; until then (a failure, Ctrl-C, the process killed) the
        // earlier output stays as it was.
        std::string from = b::fs_path(source), to = b::fs_path(target), layout = b::str(format);
        std::optional<ds::StagedTranslation> staged;
        dataset_errors([&] {
            b::without_gil([&] {
                ds::check_translation_input(from, layout);
                ds::check_translation_folders(from, to);
                ds::StagingOptions options;
                options.owned = !console_form;  // the platform's formats/<label_format> is the program's own
                staged.emplace(to, std::move(options));
            });
        });
        nb::object staging = b::fs_text(staged->folder());
        staging_shown = b::shown(staging);
        output_shown = b::shown(target);
        if (layout == "yolo_darknet")
            co_await self.attr("_DatasetTranslator__to_yolo_darknet")(source, staging);
        else
            co_await self.attr("_DatasetTranslator__to_paddle_ocr")(source, staging);
        dataset_errors([&] { b::without_gil([&] { staged->commit(layout); }); });
        mod.info("dataset translated successfully");
        self.attr("translating") = false;
    } catch (nb::python_error& error) {
        // From the console nobody awaits the job: its failure is told as one error line. An
        // output whose reader has gone can tell nothing: the console ends quietly on it.
        if (!console_form || reporting || !error.matches(PyExc_Exception) || error.matches(PyExc_BrokenPipeError))
            throw;
        mod.error(failure_line(error, staging_shown, output_shown));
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
    self.attr("loop") = b::default_event_loop();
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
    for (const std::string& c : ds::english_dictionary()) dictionary.append(b::text(c));
    m.attr("english_dictionary") = dictionary;

    b::ModuleState mod{nb::borrow(m)};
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
            b::method("__init__", installer_init, nb::arg("self"), nb::arg("args").none(),
                      nb::arg("remote").none() = nb::none(), nb::arg("retry").none() = false,
                      nb::arg("parallel_files_count").none() = 500, nb::arg("max_tries").none() = 100),
            b::coroutine_method(
                kInstaller, "install", [](nb::object self) { return install(self); }, nb::arg("self")),
            b::coroutine_method(
                kInstaller, "cancel", [](nb::object self) { return cancel_task(self, "pull"); }, nb::arg("self")),
            b::coroutine_method(
                kInstaller, "download_file",
                [mod](nb::object self, nb::object file_url, nb::object file_path, nb::object pbar) {
                    return download_file(mod, self, file_url, file_path, pbar);
                },
                nb::arg("self"), nb::arg("file_url").none(), nb::arg("file_path").none(),
                nb::arg("pbar").none() = nb::none()),
            b::coroutine_method(
                kInstaller, "__install", [mod](nb::object self) { return pull(mod, self); }, nb::arg("self")),
        });

    b::define_class(
        m, kTranslator,
        {
            b::method("__init__", translator_init, nb::arg("self"), nb::arg("args").none(),
                      nb::arg("remote").none() = nb::none(), nb::arg("retry").none() = false,
                      nb::arg("from_cli").none() = false),
            b::coroutine_method(
                kTranslator, "translate", [](nb::object self) { return translate(self); }, nb::arg("self")),
            b::coroutine_method(
                kTranslator, "cancel", [](nb::object self) { return cancel_task(self, "translation"); },
                nb::arg("self")),
            b::coroutine_method(
                kTranslator, "__translate", [mod](nb::object self) { return translate_job(mod, self); },
                nb::arg("self")),
            b::coroutine_method(
                kTranslator, "__to_yolo_darknet",
                [mod](nb::object self, nb::object source, nb::object target) {
                    return to_yolo_darknet(mod, self, source, target);
                },
                nb::arg("self"), nb::arg("source_dataset_path").none(), nb::arg("target_dataset_path").none()),
            b::coroutine_method(
                kTranslator, "__to_paddle_ocr",
                [mod](nb::object self, nb::object source, nb::object target) {
                    return to_paddle_ocr(mod, self, source, target);
                },
                nb::arg("self"), nb::arg("source_dataset_path").none(), nb::arg("target_dataset_path").none()),
        });
}
