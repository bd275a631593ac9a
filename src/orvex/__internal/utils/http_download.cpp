// The file downloads of orvex.__internal.utils.http: the streaming download as a C++
// coroutine whose transfer runs on the running asyncio loop, and the blocking shared-link
// download.
#include "orvex/__internal/utils/http_download.hpp"

#include "bridge/coro.hpp"
#include "bridge/errors.hpp"
#include "bridge/loop.hpp"
#include "bridge/os.hpp"
#include "core/common/cancelled.hpp"
#include "core/console/progress.hpp"
#include "core/lazy/library.hpp"
#include "core/net/download_attempt.hpp"
#include "core/net/download_engine.hpp"
#include "core/net/download_link.hpp"
#include "core/net/transfer_policy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace b = orvex::bridge;
namespace lazy = orvex::lazy;

namespace orvex::http {
namespace {

constexpr const char* kModule = "orvex.__internal.utils.http";
constexpr double kStatusUpdateInterval = 1;
constexpr double kLingerSeconds = 2;  // an idle engine keeps its connections this long
constexpr const char* kSharedLinkPath = "/u/0/uc?export=download";

// Writes a bar's text through sys.stdout at once, so it interleaves with Python's output.
void write_console(std::string_view text) {
    b::write_stdout(text);
    b::flush_stdout();
}

bool on_windows() { return b::str(b::state(b::import(kModule), "system").attr("get_os_name")()) == "Windows"; }

// One download as Ctrl-C sees it: the future it awaits (news of its transfer, or the end of
// its pause between attempts), woken by the transfer's events or the pause's timer and, on
// Ctrl-C, failed with KeyboardInterrupt. An interrupt that finds it awaiting something else
// (its reporter) waits for its next future.
struct Waiter {
    nb::object future;
    bool pausing = false;
    bool interrupt_due = false;  // a Ctrl-C is being delivered to it
    bool interrupted = false;

    void wake() {
        if (future.is_valid() && !b::truthy(future.attr("done")())) future.attr("set_result")(nb::none());
    }
    void interrupt() {
        interrupted = true;
        if (future.is_valid() && !b::truthy(future.attr("done")()))
            future.attr("set_exception")(nb::handle(PyExc_KeyboardInterrupt));
    }
};

// One libcurl multi handle for one event loop, alive while downloads of that loop use it and a
// little longer, so that the next downloads reuse its connections. While it lingers a timer of
// the loop holds it: closing the loop drops that timer, and with it the engine.
class LoopDownloads final : public net::LoopHooks, public std::enable_shared_from_this<LoopDownloads> {
public:
    explicit LoopDownloads(nb::object loop)
        : watcher_(
              std::move(loop),
              [this](int fd, bool readable, bool writable) {
                  auto keep = shared_from_this();  // what libcurl calls may drop the last download
                  if (fd == writer_.ready_fd())
                      writer_.take_closed();
                  else
                      engine_.on_socket(fd, readable, writable);
              },
              [this] {
                  auto keep = shared_from_this();
                  engine_.on_timer();
              }),
          engine_(*this) {
        watcher_.watch(writer_.ready_fd(), true, false);
    }

    void watch(int fd, bool read, bool write) override { watcher_.watch(fd, read, write); }
    void set_timer(long milliseconds) override { watcher_.set_timer(milliseconds); }

    net::DownloadEngine& engine() { return engine_; }
    net::FileWriter& writer() { return writer_; }
    pid_t pid() const { return pid_; }
    const nb::object& loop() const { return watcher_.loop(); }
    std::unordered_set<Waiter*>& waiters() { return waiters_; }

    // Some download of this loop has not been handed a Ctrl-C yet.
    bool interruptible() const {
        return std::any_of(waiters_.begin(), waiters_.end(), [](Waiter* waiter) { return !waiter->interrupt_due; });
    }
    // An interrupt is on its way to every download registered now.
    void interrupt_coming() {
        for (Waiter* waiter : waiters_) waiter->interrupt_due = true;
    }

    // Every download of this loop: those waiting on transfers first, so that they have ended
    // with "download cancelled" before the first pausing one's KeyboardInterrupt stops the loop.
    void interrupt_waiters() {
        std::vector<Waiter*> waiting(waiters_.begin(), waiters_.end());
        std::stable_partition(waiting.begin(), waiting.end(), [](Waiter* waiter) { return !waiter->pausing; });
        for (Waiter* waiter : waiting) {
            if (waiters_.count(waiter)) waiter->interrupt();
        }
    }

    // A transfer of this engine ended: with none left, the engine lingers.
    void transfer_ended() noexcept {
        if (engine_.active() > 0) return;
        // Reached from a transfer's destructor.
        b::in_finalizer("keeping idle download connections", [&] {
            if (b::truthy(loop().attr("is_closed")())) return;  // nothing more to reuse them for
            idle_since_ = loop_time();
            if (!lingering_) linger(kLingerSeconds);
        });
    }

private:
    double loop_time() const { return nb::cast<double>(loop().attr("time")()); }

    void linger(double seconds) {
        auto self = shared_from_this();
        loop().attr("call_later")(seconds, nb::cpp_function([self] { self->lingered(); }, nb::name("lingered")));
        lingering_ = true;
    }

    // The lingering timer is due. Returning without a new one lets the engine go, unless
    // transfers run again: then the last of them to end starts lingering anew.
    void lingered() {
        lingering_ = false;
        if (engine_.active() > 0) return;
        double left = idle_since_ + kLingerSeconds - loop_time();
        if (left > 0) linger(left);
    }

    pid_t pid_ = ::getpid();
    net::FileWriter writer_;  // destroyed last: it finishes every file first
    b::LoopWatcher watcher_;
    net::DownloadEngine engine_;
    std::unordered_set<Waiter*> waiters_;
    bool lingering_ = false;
    double idle_since_ = 0;  // loop time at which the last transfer ended
};

// Engines by loop. Never destroyed: it may outlive the interpreter at exit.
auto& engines = *new std::unordered_map<PyObject*, std::weak_ptr<LoopDownloads>>();

std::shared_ptr<LoopDownloads> engine_for(const nb::object& loop) {
    auto found = engines.find(loop.ptr());
    if (found != engines.end()) {
        // Not one a forked child inherited: its writer's thread stayed in the parent.
        if (auto engine = found->second.lock(); engine && engine->pid() == ::getpid()) return engine;
    }
    PyObject* key = loop.ptr();
    std::shared_ptr<LoopDownloads> engine(new LoopDownloads(loop), [key](LoopDownloads* gone) {
        auto entry = engines.find(key);
        if (entry != engines.end() && entry->second.expired()) engines.erase(entry);
        delete gone;
    });
    engines[key] = engine;
    return engine;
}

// Ctrl-C while downloads run: Python's default handler would raise KeyboardInterrupt wherever
// the loop happens to be (mostly inside its selector), never inside a download, and the
// others would go on. While downloads run (a transfer, or the pause between attempts) and
// the default handler is in place, this handler hands the interrupt to every one of them
// instead; with none running it raises as the default one does.
class InterruptHook {
public:
    void download_started() {
        if (active_++ == 0) route_.emplace(on_sigint);
    }
    void download_ended() {
        if (--active_ == 0) route_.reset();
    }

private:
    // Downloads that can still take the interrupt: not yet interrupted, on a loop that runs.
    // When there are none (a stopped loop, or a second Ctrl-C), it is the caller's.
    static void on_sigint() {
        bool delivered = false;
        for (auto& [key, weak] : engines) {
            auto engine = weak.lock();
            if (!engine || !engine->interruptible()) continue;
            std::weak_ptr<LoopDownloads> target = engine;
            nb::object deliver = nb::cpp_function(
                [target] {
                    if (auto alive = target.lock()) alive->interrupt_waiters();
                },
                nb::name("interrupt_waiters"));
            try {
                if (!b::truthy(engine->loop().attr("is_running")())) continue;
                // Thread-safe form: it also wakes a loop asleep in its selector.
                engine->loop().attr("call_soon_threadsafe")(deliver);
                engine->interrupt_coming();
                delivered = true;
            } catch (nb::python_error&) {
            }
        }
        if (!delivered) {
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw nb::python_error();
        }
    }

    long active_ = 0;
    std::optional<b::SigintRoute> route_;  // while downloads run
};

InterruptHook& interrupt_hook() {
    static InterruptHook& hook = *new InterruptHook();
    return hook;
}

// One download on its loop, from its first step to its end: it holds the loop's engine, and
// its waiter is known to the Ctrl-C hook all along.
class Registration {
public:
    explicit Registration(const nb::object& loop) : engine_(engine_for(loop)) {
        engine_->waiters().insert(&waiter_);
        interrupt_hook().download_started();
    }
    ~Registration() {
        engine_->waiters().erase(&waiter_);
        interrupt_hook().download_ended();
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    LoopDownloads& engine() const { return *engine_; }
    const std::shared_ptr<LoopDownloads>& shared_engine() const { return engine_; }
    Waiter& waiter() { return waiter_; }

    // A new future to await: news of the transfer, or the end of the pause. Already failed
    // when an interrupt came while nothing was awaited.
    nb::object wait(bool pausing) {
        waiter_.pausing = pausing;
        waiter_.future = engine_->loop().attr("create_future")();
        nb::object future = waiter_.future;
        if (waiter_.interrupted) future.attr("set_exception")(nb::handle(PyExc_KeyboardInterrupt));
        return future;
    }
    void woken() {
        waiter_.future = nb::object();
        waiter_.pausing = false;
    }

private:
    std::shared_ptr<LoopDownloads> engine_;
    Waiter waiter_;
};

// One attempt's transfer on its loop's engine. Ending it cancels a transfer still running.
class Flight {
public:
    Flight(Registration& registration, const net::TransferRequest& request, net::TransferListener& listener)
        : engine_(registration.shared_engine()) {
        transfer_ = engine_->engine().start(request, listener);
    }
    ~Flight() { end(); }

    void resume() { transfer_->resume(); }
    void end() {
        if (!transfer_) return;
        transfer_.reset();
        engine_->transfer_ended();
    }

private:
    std::shared_ptr<LoopDownloads> engine_;
    std::unique_ptr<net::Transfer> transfer_;
};

// The pause between attempts: a timer of the loop ends it, Ctrl-C fails it. Cancelling the
// download drops the timer.
class Pause {
public:
    Pause(Registration& registration, double seconds) : registration_(registration) {
        future_ = registration.wait(true);
        nb::object future = future_;
        timer_ =
            registration.engine().loop().attr("call_later")(seconds, nb::cpp_function(
                                                                         [future] {
                                                                             if (!b::truthy(future.attr("done")()))
                                                                                 future.attr("set_result")(nb::none());
                                                                         },
                                                                         nb::name("end_pause")));
    }
    ~Pause() {
        registration_.woken();
        b::in_finalizer("ending a download's pause", [&] { timer_.attr("cancel")(); });
    }
    const nb::object& future() const { return future_; }

private:
    Registration& registration_;
    nb::object future_;
    nb::object timer_;
};

// The path as os.fsencode gives it; a NUL inside is a ValueError, not a shorter path.
std::string file_system_path(nb::handle path) {
    PyObject* converted = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &converted)) throw nb::python_error();
    nb::bytes encoded = nb::steal<nb::bytes>(converted);
    return std::string(encoded.c_str(), encoded.size());
}

// A size or a bar total: any real number (int, float, Fraction, Decimal, numpy's...), as
// Python would compare or count with it; anything else is a TypeError naming the parameter.
double real_number(nb::handle value, const char* name) {
    PyObject* object = value.ptr();
    PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
    bool real = PyLong_Check(object) || PyFloat_Check(object) ||
                (!PyComplex_Check(object) && number && (number->nb_float || number->nb_index));
    if (!real) b::raise(PyExc_TypeError, std::string(name) + " must be a real number, not " + Py_TYPE(object)->tp_name);
    double result = PyFloat_AsDouble(object);
    if (result == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return result;
}

enum class Outcome { failed, interrupted };

nb::object asyncio_cancelled_error() { return b::import("asyncio").attr("CancelledError"); }

b::Coroutine download(nb::object url, nb::object destination, nb::object remote, bool retry,
                      nb::object known_file_size, bool with_progress_bar, bool resume, nb::object pbar) {
    std::optional<double> known;
    nb::object known_total;  // the record's "total_size" for a known size: an int stays one
    if (!known_file_size.is_none()) {
        known = real_number(known_file_size, "known_file_size");
        known_total = PyLong_Check(known_file_size.ptr()) ? nb::steal(PyNumber_Index(known_file_size.ptr()))
                                                           : nb::steal(PyFloat_FromDouble(*known));
        if (!known_total.is_valid()) throw nb::python_error();
    }
    nb::object loop = b::import("asyncio").attr("get_running_loop")();
    nb::object io_info = b::state(b::import(kModule), "io_info");
    Registration registration(loop);
    bool start_over = false;  // the last attempt's partial reply did not fit the stored bytes
    for (long failures = 1;; ++failures) {
        Outcome outcome = Outcome::failed;
        int lasting_file_error = 0;  // a write failure that waiting cannot clear (no space, ...)
        std::string written;
        std::string why;       // the attempt's failure, as the cause of the error without retry
        bool lasting = false;  // ... and waiting cannot clear it (an address not http or https)
        bool resuming = resume && !start_over;
        start_over = false;
        try {
            net::AttemptOptions options;
            options.url = b::str(url);
            options.destination = file_system_path(destination);
            // A download that may be resumed keeps the validator of the bytes it writes beside
            // them until the file is whole. One that will not be (and that pays for no record
            // per file: the installer's thousands) leaves none that speaks for other bytes.
            std::string record_path = net::resume_record_path(options.destination);
            if (resume)
                options.record_path = record_path;
            else
                net::remove_resume_record(record_path);
            if (resuming && b::truthy(io_info.attr("file_exists")(destination))) {
                options.stored_record = net::read_resume_record(record_path);
                // Bytes written here without a validator cannot be told from a changed file's:
                // they are fetched again. Bytes without any record resume as they stand.
                if (!options.stored_record || !options.stored_record->validator.empty())
                    options.stored = nb::cast<long long>(io_info.attr("get_file_size")(destination));
            }
            options.known_file_size = known;
            options.records = !remote.is_none();
            options.record_interval = kStatusUpdateInterval;
            options.timeout_seconds = net::kTimeoutSeconds;
            options.with_bar = with_progress_bar;
            options.writer = &registration.engine().writer();
            if (with_progress_bar) {
                write_console("\n");
                options.write = write_console;
                options.columns = console::bar_columns();
                options.ascii = on_windows();  // only the bar's look depends on it
            }

            Waiter& waiter = registration.waiter();
            net::DownloadAttempt attempt(std::move(options), [&waiter] { waiter.wake(); });
            Flight flight(registration, attempt.request(), attempt);
            for (;;) {
                if (const auto& record = attempt.pending_record()) {
                    // A reporter that fails, even by a cancellation of its own, never stops
                    // the download; Ctrl-C and SystemExit do.
                    try {
                        nb::object send = remote["send_download_progress"];
                        nb::dict progress;
                        // The caller's known size as a plain number; else the announced size.
                        if (known)
                            progress["total_size"] = known_total;
                        else
                            progress["total_size"] = static_cast<long long>(record->total_size);
                        progress["downloaded"] = record->downloaded;
                        progress["bytes_per_second"] = record->bytes_per_second;
                        nb::object sent = send(progress, remote["channel_name"]);
                        co_await sent;
                    } catch (nb::python_error& error) {
                        if (b::must_pass(error) && !error.matches(asyncio_cancelled_error())) throw;
                    }
                    attempt.record_sent();
                    flight.resume();
                    continue;
                }
                if (attempt.done()) break;
                nb::object news = registration.wait(false);
                co_await news;
                registration.woken();
            }
            flight.end();
            if (attempt.failure()) std::rethrow_exception(attempt.failure());
            if (!attempt.complete() && attempt.file_error() && attempt.lasting()) {
                lasting_file_error = attempt.file_error();
                written = file_system_path(destination);
            }
            // Not the rest of the stored file: fetched whole at once, no failure of its own.
            start_over = !attempt.complete() && attempt.misfit() && resuming;
            why = attempt.error();
            lasting = !attempt.complete() && attempt.lasting();
            // "Not smaller than required", as a comparison with a NaN size would have it.
            if (attempt.complete() &&
                !(nb::cast<double>(io_info.attr("get_file_size")(destination)) < attempt.required_size())) {
                if (resume) net::remove_resume_record(record_path);
                if (with_progress_bar) write_console("\n");
                if (!with_progress_bar && !pbar.is_none()) pbar.attr("update")(1);
                co_return nb::none();
            }
        } catch (nb::python_error& error) {
            if (error.matches(PyExc_KeyboardInterrupt))
                outcome = Outcome::interrupted;
            else if (!error.matches(PyExc_Exception))
                throw;  // cancellation, GeneratorExit, SystemExit: not ours to handle
            else
                why = b::failure_cause(error);
        } catch (const lazy::LoadError&) {
            throw;  // no libcurl to use: trying again cannot help
        } catch (std::exception& error) {
            // libcurl and file failures count like every other failed attempt.
            why = error.what();
        }
        if (with_progress_bar) write_console("\n");
        if (outcome == Outcome::interrupted) throw Cancelled("download cancelled");
        if (start_over) {  // no failure: fetched whole at once
            --failures;
            continue;
        }
        if (!retry) {
            // The one failure of this call; what happened is its cause, and a cause that
            // waiting cannot clear marks it, for a caller that tries again.
            nb::object cause;
            if (lasting_file_error) {
                try {
                    b::raise_os_error(lasting_file_error, written);
                } catch (nb::python_error& error) {
                    cause = nb::borrow(error.value());
                }
            } else {
                cause = nb::borrow(PyExc_ConnectionError)(b::text(why.empty() ? "the file is incomplete" : why));
            }
            nb::object raised = b::state(b::import(kModule), "HttpConnectionException")(b::text(net::kConnectionErrorMessage));
            b::raise_from(lasting || lasting_file_error ? b::mark_lasting(raised) : raised, cause);
        }
        // Only what waiting can clear is tried again; from the second retry on, a line says why.
        if (lasting_file_error) b::raise_os_error(lasting_file_error, written);
        if (lasting) {
            nb::object raised = b::state(b::import(kModule), "HttpConnectionException")(b::text(net::kConnectionErrorMessage));
            b::raise_from(b::mark_lasting(raised), nb::borrow(PyExc_ValueError)(b::text(why)));
        }
        if (failures >= 2)
            b::ModuleState(b::import(kModule)).error(net::download_retry_line(b::shown(url), why, net::kRetryIntervalSeconds));
        // Ctrl-C here ends the download as an interrupt, not as a cancellation.
        Pause pause(registration, net::kRetryIntervalSeconds);
        co_await pause.future();
    }
}

}  // namespace

nb::object download_file_from_url(nb::object url, nb::object destination, nb::object remote, nb::object retry,
                                  nb::object known_file_size, nb::object with_progress_bar, nb::object resume,
                                  nb::object pbar) {
    return b::make_coroutine(download(url, destination, remote, b::truthy(retry), known_file_size,
                                      b::truthy(with_progress_bar), b::truthy(resume), pbar),
                             "download_file_from_url");
}

void download_file_from_google_drive(nb::object id, nb::object destination, nb::object total_size) {
    nb::object config = b::import("orvex.__internal.connectors.config");
    net::SharedLinkRequest request;
    request.endpoint = b::str(config.attr("SHARED_LINK_BASE_URL")) + kSharedLinkPath;
    request.id = b::str(id);
    request.timeout_seconds = net::kTimeoutSeconds;
    double total = real_number(total_size, "total_size");
    bool ascii = on_windows();
    std::string path = file_system_path(destination);

    std::unique_ptr<console::ProgressBar> bar;
    int fd = -1;
    net::SharedLinkSink sink;
    // libcurl runs without the GIL; each call back into Python takes it for its own span.
    auto write = [](std::string_view text) {
        b::GilAcquire gil;
        write_console(text);
    };
    sink.on_reply = [&] {
        bar = std::make_unique<console::ProgressBar>(total, console::ProgressStyle{true, ascii}, write,
                                                     console::bar_columns());
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            int code = errno;
            b::GilAcquire gil;
            errno = code;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, destination.ptr());
            throw nb::python_error();
        }
    };
    sink.on_piece = [&](std::string_view piece) {
        if (piece.empty()) return;
        bar->update(static_cast<double>(piece.size()));
        for (const char* data = piece.data(); !piece.empty();) {
            ssize_t written = ::write(fd, data, piece.size());
            if (written < 0 && errno == EINTR) continue;
            if (written < 0) {
                int code = errno;
                b::GilAcquire gil;
                errno = code;
                PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, destination.ptr());
                throw nb::python_error();
            }
            data += written;
            piece.remove_prefix(static_cast<size_t>(written));
        }
    };
    sink.on_wait = b::check_signals_with_gil;
    auto finish = [&] {
        if (fd >= 0) ::close(fd);
        fd = -1;
        if (bar) bar->close();
    };
    try {
        b::without_gil([&] { net::shared_link_download(request, sink); });
    } catch (net::LinkError&) {
        finish();
        b::raise(kModule, "HttpConnectionException", net::kConnectionErrorMessage);
    }
    catch (...) {
        finish();
        throw;
    }
    finish();
}

}  // namespace orvex::http
