// orvex.computer_vision.object_detection.algorithm: ObjectDetectionAlgorithm, the client of one
// served object-detection algorithm (HTTP operations, and socket.io sessions for video detection
// and training), with DetectionIterator and TrainingIterator. The sessions' state and decisions
// live in core/session; this file wires them to python-socketio (handlers by event name), hands
// the items out as Python objects and defines the Python-facing classes.
#include "bridge/bridge.hpp"
#include "bridge/errors.hpp"
#include "bridge/json.hpp"
#include "bridge/os.hpp"
#include "core/common/file_identity.hpp"
#include "core/common/reply_text.hpp"
#include "core/session/session.hpp"

#include <nanobind/stl/string.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace b = orvex::bridge;
namespace session = orvex::session;
using session::End;
using session::Next;

namespace {

constexpr const char* kModule = "orvex.computer_vision.object_detection.algorithm";
constexpr const char* kDetectionErrors = "orvex.computer_vision.object_detection.exceptions";
constexpr const char* kErrors = "orvex.exceptions";
constexpr std::string_view kConnectionLost = "the connection to the algorithm server was lost.";

b::ModuleState module_state() {
    return b::ModuleState::of(kModule);
}

[[noreturn]] void refuse(const char* error_module, const char* error_class, const std::string& message) {
    module_state().error(message);
    b::raise(error_module, error_class, message);
}

std::string name_of(nb::handle algorithm) {
    return b::str(algorithm.attr("algorithm_name"));
}

// The path of a medium as the server takes it: text, every backslash turned into "/". Bytes of
// the name that are no text stay the escapes os.fsdecode gives them, which JSON carries.
nb::object wire_path(nb::handle media) {
    std::string path = b::fs_path(media.attr("path"));
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    return b::fs_text(path);
}

nb::dict video_request(nb::handle video) {
    nb::dict request;
    request["video"] = wire_path(video);
    return request;
}

nb::object first_or_none(const nb::args& args) {
    return args.size() > 0 ? nb::borrow(args[0]) : nb::none();
}

// ---------------------------------------------------------------- socket.io session client

// python-socketio's client with three changes for our sessions: event handlers run one after
// the other on the connection's reading thread, in the order the events arrived (the stock
// client starts a thread per message, so detections could overtake each other), a
// disconnection asked for by a handler on that thread does not wait for the thread itself, and
// a disconnection always ends the writing thread.
// All are package calls (bridge/exit.hpp), as the handlers that run under them.
nb::object make_session_client_class(nb::module_& m) {
    nb::object engineio_client = b::import("engineio").attr("Client");
    nb::object threading = b::import("threading");
    nb::object trigger = nb::cpp_function(
        [engineio_client](nb::handle self, nb::handle event, nb::args args, nb::kwargs kwargs) -> nb::object {
            // Events go on to their sessions while the exit waits for its calls to end; once it
            // has closed the package, the reading thread drops them.
            b::PackageCall handling(b::PackageCall::CountOnly{});
            if (handling.closed()) return nb::none();
            kwargs["run_async"] = false;
            nb::object call = engineio_client.attr("_trigger_event");
            nb::object all = nb::steal(PySequence_Concat(nb::make_tuple(self, event).ptr(), args.ptr()));
            if (!all.is_valid()) throw nb::python_error();
            nb::object result = nb::steal(PyObject_Call(call.ptr(), all.ptr(), kwargs.ptr()));
            if (!result.is_valid()) throw nb::python_error();
            return result;
        },
        nb::name("_trigger_event"), nb::arg("self"), nb::arg("event"), nb::arg("args"), nb::arg("kwargs"));
    nb::object disconnect = nb::cpp_function(
        [engineio_client, threading](nb::handle self, nb::handle abort, nb::handle reason) {
            // No reading thread yet (a handler run during the handshake) or this very thread:
            // there is nothing to wait for.
            bool on_reader = true;
            if (nb::hasattr(self, "read_loop_task")) {
                nb::object reader = self.attr("read_loop_task");
                on_reader = reader.is_none() || reader.is(threading.attr("current_thread")());
            }
            nb::object really_abort = (on_reader || b::truthy(abort)) ? nb::object(nb::bool_(true)) : nb::borrow(abort);
            nb::object result = engineio_client.attr("disconnect")(self, nb::arg("abort") = really_abort,
                                                                  nb::arg("reason") = reason);
            // The writing thread may have taken the stop mark along with the close packet before
            // the state changed, and then waits for the next packet (up to the ping timeout):
            // a second mark wakes it to see the connection is over.
            if (nb::hasattr(self, "queue")) self.attr("queue").attr("put")(nb::none());
            return result;
        },
        nb::name("disconnect"), nb::arg("self"), nb::arg("abort") = false, nb::arg("reason").none() = nb::none(),
        nb::call_guard<b::PackageCall>());
    nb::object eio_class = b::define_class(m, "_SessionEngineIOClient",
                                           {{"_trigger_event", trigger}, {"disconnect", disconnect}}, engineio_client);
    nb::object factory = nb::cpp_function([eio_class](nb::handle self) { return eio_class; },
                                          nb::name("_engineio_client_class"), nb::arg("self"));
    return b::define_class(m, "_SessionClient", {{"_engineio_client_class", factory}},
                           b::import("socketio").attr("Client"));
}

// The library's own SIGINT hook is left out: it would disconnect every client of the process from
// inside the signal handler, wherever the main thread is. A Ctrl-C is a KeyboardInterrupt in the
// program's frame, and the session closes as it does for any error there.
nb::object new_session_client() {
    return module_state()["_SessionClient"](nb::arg("reconnection") = false, nb::arg("handle_sigint") = false);
}

// The session's connection is up. socket.io marks it connected only once connect() has returned,
// after the connect handler may already have sent the session's request: the transport counts.
bool connected(nb::handle sio) {
    if (b::truthy(sio.attr("connected"))) return true;
    nb::object eio = nb::getattr(sio, "eio", nb::none());
    return !eio.is_none() && b::str(nb::getattr(eio, "state", nb::str(""))) == "connected";
}

// Ends a session's connection and lets go of its handlers (and what they hold: the video).
void close_connection(nb::handle sio) {
    if (connected(sio)) sio.attr("disconnect")();
    nb::object handlers = sio.attr("handlers");
    if (PyDict_Check(handlers.ptr())) PyDict_Clear(handlers.ptr());
}

// Registers `handler` for `event`. Handlers reach the session's own client or iterator only
// through `weakly`: the client holds its handlers, and a strong reference back would be a cycle
// hidden from the collector inside a native function.
void on(nb::handle sio, const char* event, nb::object handler) {
    sio.attr("on")(event, handler);
}

// A handler of `event` that runs `f(owner, args)` while `owner` is alive; once it is gone the
// event is not handled. While a session is open, the registry below keeps its client and
// iterator alive. A handler never raises: an error there would end on the connection's thread
// as a traceback on stderr, so it is handed to `failed(owner, error)`, which makes it the
// session's failure for its caller.
template <class F, class Failed>
nb::object weakly(const char* event, nb::handle owner, F f, Failed failed) {
    nb::weakref ref(owner);
    return nb::cpp_function(
        [ref, f, failed, event](nb::args args) {
            nb::object self = ref();
            if (self.is_none()) return;
            nb::object exception;
            try {
                f(self, args);
                return;
            } catch (nb::python_error& error) {
                exception = nb::borrow(error.value());
            } catch (const std::exception& error) {
                exception = nb::handle(PyExc_RuntimeError)(b::text(error.what()));
            }
            try {
                failed(self, exception);
            } catch (nb::python_error& late) {
                late.discard_as_unraisable(event);
            }
        },
        nb::name(event));
}

// The sessions whose connection may still be open, by the algorithm server each is connected
// to: (its key, what closes it, and None while the session runs, or its client once the session
// has ended early and the connection only waits for the end of the run the server goes on
// with). The server's events name no session: any session on a server sees every event, so
// one program runs one session at a time on a server. A second one while the first runs is
// refused; one after a session that ended early waits until the server has ended the earlier
// run. What is left at interpreter exit is closed then: after the program's own threads have
// ended and before the interpreter is torn down, so that no connection, reading thread or
// flow-control thread (all daemon threads) still runs when the interpreter goes away.
nb::dict busy_servers() {
    return nb::borrow<nb::dict>(module_state()["_busy_servers"]);
}

// A server as the registry knows it: its address without trailing slashes.
nb::object server_key(nb::handle base_url) {
    std::string url = b::str(base_url);
    while (url.size() > 1 && url.back() == '/') url.pop_back();
    return b::text(url);
}

struct ErrorClass {
    const char* module;
    const char* name;
};

// The registry's entry of `server`, or an invalid object.
nb::object entry_of(nb::handle server) {
    PyObject* entry = PyDict_GetItemWithError(busy_servers().ptr(), server.ptr());
    if (!entry && PyErr_Occurred()) throw nb::python_error();
    return entry ? nb::borrow(entry) : nb::object();
}

void drop_entry(nb::handle server, nb::handle entry) {
    nb::object current = entry_of(server);
    if (current.is_valid() && current.is(entry)) PyDict_DelItem(busy_servers().ptr(), server.ptr());
}

// Refuses a session on a server that a session of this program is running on.
void refuse_running(nb::handle server, ErrorClass errors) {
    refuse(errors.module, errors.name,
           "a session with the algorithm server at " + b::str(server) +
               " is already running in this program; end it (finish or close its sequence) before starting "
               "another: the server's events cannot tell two sessions apart.");
}

// Makes `server` free for a new session: refused while a session of this program runs there;
// after one that ended early, waits (one line says why; Ctrl-C ends the wait) until the server
// has sent the end of that run or the connection to it has ended. A new stream does not wait
// for an earlier stream: its start replaces that run at the server, and it takes no detection
// sent before its own start. The earlier stream's entry is then handed to the new one (see
// settle_superseded), None otherwise.
nb::object claim_server(nb::handle server, ErrorClass errors, bool stream) {
    bool told = false;
    for (;;) {
        nb::object entry = entry_of(server);
        if (!entry.is_valid()) return nb::none();
        nb::object left = entry[2];
        if (left.is_none()) refuse_running(server, errors);
        if (!connected(left)) {
            drop_entry(server, entry);
            entry[1]();
            continue;
        }
        if (stream && nb::isinstance(entry[0], module_state()["DetectionIterator"])) {
            drop_entry(server, entry);
            return entry;
        }
        if (!told) {
            module_state().info("the algorithm server at " + b::str(server) +
                                " is finishing an earlier run of this program; waiting for it to end...");
            told = true;
        }
        b::without_gil([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
        b::check_signals();
    }
}

// The earlier stream that a new stream's start replaces: let go of once that start has gone out,
// else put back (the server goes on with it, and the next session must wait for it).
void settle_superseded(nb::handle server, nb::handle entry, bool replaced) {
    if (entry.is_none()) return;
    if (!replaced && !entry_of(server).is_valid()) {
        busy_servers()[server] = entry;
        return;
    }
    entry[1]();
}

// Settles the superseded stream however the new one's start ends.
struct Superseding {
    nb::object server, entry;
    bool replaced = false;
    ~Superseding() {
        b::in_finalizer("letting go of an earlier stream", [&] { settle_superseded(server, entry, replaced); });
    }
};

// Records a session as running on `server` (checked again: no Python code runs from the check
// to the record, so two threads cannot both pass).
void keep_open(nb::handle key, nb::handle server, nb::object closer, ErrorClass errors) {
    if (entry_of(server).is_valid()) refuse_running(server, errors);
    busy_servers()[server] = nb::make_tuple(key, closer, nb::none());
}

// The session `key` ended early while its server goes on with its run: its entry stays, with
// the client whose connection waits for the end of that run.
void leave_running(nb::handle key, nb::handle sio) {
    nb::dict servers = busy_servers();
    for (auto [server, session] : servers) {
        if (session[0].is(key)) {
            servers[server] = nb::make_tuple(session[0], session[1], sio);
            return;
        }
    }
}

void forget(nb::handle key) {
    nb::dict servers = busy_servers();
    nb::list held;
    for (auto [server, session] : servers) {
        if (session[0].is(key)) held.append(server);
    }
    for (nb::handle server : held) PyDict_DelItem(servers.ptr(), server.ptr());
}

// A session recorded by keep_open whose start is being prepared: an error before it connects
// (Ctrl-C among them) takes the record back, or the server would stay busy for ever.
struct Recorded {
    nb::object key;
    bool armed = true;
    ~Recorded() {
        if (armed) b::in_finalizer("forgetting a session that did not start", [&] { forget(key); });
    }
};

void close_open_sessions() {
    nb::dict servers = busy_servers();
    while (PyDict_Size(servers.ptr()) > 0) {
        nb::object entry = servers.attr("popitem")();
        b::in_finalizer("closing a session at exit", [&] { entry[1][1](); });
    }
}

// In a child made by fork(): the sessions it inherited are the parent's (their connections,
// their threads). The child forgets them without closing anything; their sequences refuse.
void drop_inherited_sessions() {
    PyDict_Clear(busy_servers().ptr());
    // What the parent's other threads held (their frames: sequences, videos) is never freed in
    // the child; at its exit that is no leak to report.
    nb::set_leak_warnings(false);
}

// What a session says when a child made by fork() uses it.
constexpr std::string_view kInherited =
    "this session was started by the parent process before fork(); start a new session in this process";

// Events of another kind of session, or a second start: another program uses the server.
std::string foreign_event(nb::handle sio, const char* event) {
    std::string server = "the algorithm server";
    try {
        server += " at " + b::str(sio.attr("connection_url"));
    } catch (nb::python_error&) {
    }
    return server + " sent '" + event +
           "', which belongs to another session: another program is using the server, and one program at a "
           "time can use an algorithm server.";
}

// Waits for a Python thread to end, unless it is the calling thread. A thread still being
// started (by a handler on the connection's thread) is not waited for: it finds its session
// closed and ends at once.
void join(nb::handle thread) {
    if (thread.is_none()) return;
    if (thread.is(b::import("threading").attr("current_thread")())) return;
    if (!b::truthy(thread.attr("is_alive")())) return;
    thread.attr("join")(5.0);
}

// Connects a session's client and waits until `ready()` holds for the session: its own state,
// never a module flag (sessions on two servers run at once). With `errors`, a failure that a
// handler reported or a connection that ended meanwhile ends the wait with that error. An
// error of connect itself is raised unless a handler failed during the handshake: the
// handler's failure is reported.
template <class Ready>
void connect_and_wait(nb::handle sio, nb::handle url, const session::Session& state, Ready ready,
                      std::optional<ErrorClass> errors) {
    try {
        sio.attr("connect")(url);
    } catch (nb::python_error& error) {
        if (!state.failure() || b::must_pass(error)) throw;
    }
    for (;;) {
        session::Session::Generation since = state.generation();
        if (ready()) return;
        if (errors) {
            switch (state.starting(connected(sio))) {
                case session::Start::failed: refuse(errors->module, errors->name, *state.failure());
                case session::Start::lost: refuse(errors->module, errors->name, std::string(kConnectionLost));
                case session::Start::waiting: break;
            }
        }
        b::without_gil([&] { state.wait(since, session::kWaitSlice); });
        b::check_signals();
    }
}

// Why a session that did not start ends: called inside the handler of the error that stopped it.
End start_end() {
    try {
        throw;
    }
    catch (nb::python_error& error) {
        return error.matches(PyExc_KeyboardInterrupt) ? End::interrupted : End::failed;
    } catch (...) {
        return End::failed;
    }
}

// A consumer with nothing to hand out waits one slice without the interpreter lock, then lets
// Ctrl-C through.
void wait_slice(const session::Session& state, session::Session::Generation since) {
    b::without_gil([&] { state.wait(since, session::kWaitSlice); });
    b::check_signals();
}

// Runs one step of a sequence's next(); whatever it raises (Ctrl-C in a wait, an error of the
// frame's processing) ends the sequence `why` first.
template <class Sequence, class Step>
auto ending_on_error(Sequence& sequence, End why, Step&& step) -> decltype(step()) {
    try {
        return step();
    }
    catch (...) {
        sequence.end(why);
        throw;
    }
}

// A session's buffer: the Python list that the iterator's `buffer` attribute shows. Only the
// list's own C functions touch it, so no Python code runs under the session's lock.
struct ListQueue {
    using value_type = nb::object;
    nb::list items;

    std::size_t size() const { return static_cast<std::size_t>(PyList_GET_SIZE(items.ptr())); }
    bool empty() const { return size() == 0; }
    void push_back(nb::object item) {
        if (PyList_Append(items.ptr(), item.ptr()) != 0) throw nb::python_error();
    }
    nb::object front() const { return nb::borrow(PyList_GET_ITEM(items.ptr(), 0)); }
    void pop_front() {
        if (PyList_SetSlice(items.ptr(), 0, 1, nullptr) != 0) throw nb::python_error();
    }
};

// A sequence's next() is entered by one thread at a time: two would take each other's items
// and frames.
constexpr const char* kDetectionBusy =
    "detection sequence already executing: another thread is taking its next item; iterate it from one thread at a time";
constexpr const char* kMetricsBusy =
    "metrics sequence already executing: another thread is taking its next item; iterate it from one thread at a time";

// ---------------------------------------------------------------- DetectionIterator

// Ends that leave the server's run behind: the program stopped taking items before the run
// was over (closed or dropped its sequence, an exception, Ctrl-C).
bool ends_early(End why) {
    return why == End::thrown || why == End::collected || why == End::interrupted;
}

// The message of an error event without text: the failure still has to say something.
constexpr std::string_view kNoMessage = "the algorithm server reported an error without a message.";

std::string error_text(nb::handle message) {
    std::string text = b::shown(message);
    return text.empty() ? std::string(kNoMessage) : text;
}

struct DetectionIterator {
    nb::object field_name, subfield_name, algorithm_name, sio, video, alpha, max_buffer_size, draw_detections;
    nb::object buffer_check_thread = nb::none();
    session::FrameStream<ListQueue> state;
    // Read and written with the interpreter lock held.
    bool requested = false;  // the start request has gone out (or is going out)
    bool left = false;       // ended early; the connection stays until the server's run ends
    long long received = 0;  // detections of this session's run, from its own video_loaded on

    long long frames_count() const { return nb::cast<long long>(video.attr("frames_count")); }

    void start(nb::handle self) {
        state.start();
        // A daemon thread: a session the program leaves unfinished must not keep the process
        // alive; it is closed at exit instead.
        nb::object thread = b::import("threading").attr("Thread")(nb::arg("target") = self.attr("check_buffer"),
                                                                  nb::arg("daemon") = true);
        buffer_check_thread = thread;
        thread.attr("start")();
    }

    void add_to_buffer(nb::handle detection) { state.put(nb::borrow(detection)); }

    // The flow-control thread: once a second, pause or resume the server by the buffer's size,
    // until the last frame is consumed or the session closes. Any error ends the thread quietly.
    void check_buffer() {
        try {
            long long limit = nb::cast<long long>(max_buffer_size);
            for (;;) {
                session::Flow decision = state.flow(limit, frames_count());
                if (decision == session::Flow::stop) return;
                sio.attr("emit")(decision == session::Flow::pause ? "pause_video_detection" : "resume_video_detection");
                if (!rest()) return;
            }
        } catch (nb::python_error&) {
        } catch (std::exception&) {
        }
    }

    // One flow period, in slices that let the interpreter's exit end the thread; false: the
    // session closed or the interpreter exits.
    bool rest() {
        for (std::chrono::milliseconds left = session::kFlowPeriod; left.count() > 0; left -= session::kWaitSlice) {
            if (!b::without_gil([&] { return state.rest(session::kWaitSlice); }) || b::exiting()) return false;
        }
        return true;
    }

    // Whether the server goes on with this session's run: asked, not ended, not every frame sent.
    bool run_goes_on() const {
        if (!requested || state.finished() || state.failure() || !connected(sio)) return false;
        if (!state.started()) return true;
        try {
            return received < frames_count();
        } catch (nb::python_error&) {
            return false;
        }
    }

    // Ends the session: the flow-control thread, and the connection and its reading thread
    // unless the server goes on with the run, whose end the connection then waits for. Every end
    // of the session comes here; later calls do nothing.
    void close(nb::handle self, End why) {
        if (!state.close(why)) return;
        if (ends_early(why) && run_goes_on()) {
            left = true;
            join(buffer_check_thread);
            // A paused run would wait for a resumption that never comes.
            try {
                sio.attr("emit")("resume_video_detection");
            } catch (nb::python_error&) {
            }
            leave_running(self, sio);
            return;
        }
        release(self);
    }

    void release(nb::handle self) {
        left = false;
        forget(self);
        close_connection(sio);
        join(buffer_check_thread);
    }

    // The server's run is over: a session left early lets its connection go.
    void run_ended(nb::handle self) {
        if (left) release(self);
    }
};

// The lazy sequence of processed frames of one streaming session.
struct DetectionSequence {
    nb::object iterator;  // DetectionIterator
    session::Cursor cursor;
    bool executing = false;

    DetectionSequence(nb::object session) : iterator(std::move(session)) {}
    DetectionSequence(DetectionSequence&&) = default;
    // A sequence dropped before its end closes its session, as a generator would.
    ~DetectionSequence() {
        if (!iterator.is_valid() || cursor.over) return;
        b::in_finalizer("closing a detection sequence", [&] { end(End::collected); });
    }

    DetectionIterator& it() { return nb::cast<DetectionIterator&>(iterator); }

    void end(End why) {
        cursor.over = true;
        it().close(iterator, why);
    }

    // A video the server ended before the frames that the file itself decodes.
    void check_ended_early(DetectionIterator& self) {
        long long taken = self.state.consumed();
        if (!self.state.finished() || taken >= self.frames_count()) return;
        long long decodable = nb::cast<long long>(self.video.attr("_decodable_frames")());
        if (taken < decodable) {
            refuse(kDetectionErrors, "DetectionError",
                     "the algorithm server ended the video " + b::shown(self.video.attr("path")) + " after " +
                         std::to_string(taken) + " frames, but the file has " + std::to_string(decodable) +
                         " frames that decode.");
        }
    }

    nb::object next() {
        if (it().state.inherited()) b::raise(kDetectionErrors, "DetectionError", kInherited);
        b::Executing entered(executing, kDetectionBusy);
        if (cursor.over) throw nb::stop_iteration();
        DetectionIterator& self = it();
        for (;;) {
            auto look = self.state.next(cursor, self.frames_count(), connected(self.sio));
            switch (look.next) {
                case Next::take:
                    return ending_on_error(*this, End::thrown, [&] {
                        return self.video.attr("process")(look.item, self.alpha, self.draw_detections);
                    });
                case Next::wait:
                    ending_on_error(*this, End::interrupted, [&] { wait_slice(self.state, look.since); });
                    break;
                case Next::over: throw nb::stop_iteration();
                case Next::end:
                    end(look.end);
                    // After the error line, the program gets the error.
                    if (look.end == End::failed) refuse(kDetectionErrors, "DetectionError", *self.state.failure());
                    if (look.end == End::lost) refuse(kDetectionErrors, "DetectionError", std::string(kConnectionLost));
                    check_ended_early(self);
                    module_state().info(b::shown(self.algorithm_name) + " finished detecting " +
                                        b::shown(self.video.attr("path")));
                    throw nb::stop_iteration();
            }
        }
    }

    void close() {
        if (!cursor.over) end(End::thrown);
    }

    // throw(), as a generator has it: the session ends and the exception leaves at once.
    void throw_in(nb::handle type, nb::handle value, nb::handle trace) {
        nb::object error = b::thrown_exception(type, value, trace);
        close();
        b::raise_instance(error);
    }
};

// ---------------------------------------------------------------- TrainingIterator

struct TrainingIterator {
    nb::object field_name, subfield_name, algorithm_name, sio;
    nb::object error_message = nb::str("");
    session::RecordStream<ListQueue> state;
    bool requested = false;  // as DetectionIterator's
    bool left = false;

    void start() { state.start(); }
    void stop() { state.stop(); }
    // The message first, then the end of the run: a sequence that finds the run over also
    // finds its failure.
    void error(nb::handle message) {
        error_message = nb::borrow(message);
        state.fail(error_text(message));
        state.stop();
    }
    void add_metrics(nb::handle metrics) { state.put(nb::borrow(metrics)); }

    bool run_goes_on() const { return requested && state.running() && connected(sio); }

    // Ends the session: the connection and its reading thread, unless the server goes on with
    // the run (see DetectionIterator::close). Later calls do nothing.
    void close(nb::handle self, End why) {
        if (!state.close(why)) return;
        if (ends_early(why) && run_goes_on()) {
            left = true;
            leave_running(self, sio);
            return;
        }
        release(self);
    }

    void release(nb::handle self) {
        left = false;
        forget(self);
        close_connection(sio);
    }

    void run_ended(nb::handle self) {
        if (left) release(self);
    }
};

// The lazy sequence of metrics records of one training session.
struct MetricsSequence {
    nb::object iterator;  // TrainingIterator
    session::Cursor cursor;
    bool executing = false;

    MetricsSequence(nb::object session) : iterator(std::move(session)) {}
    MetricsSequence(MetricsSequence&&) = default;
    ~MetricsSequence() {
        if (!iterator.is_valid() || cursor.over) return;
        b::in_finalizer("closing a metrics sequence", [&] { end(End::collected); });
    }

    TrainingIterator& it() { return nb::cast<TrainingIterator&>(iterator); }

    void end(End why) {
        cursor.over = true;
        it().close(iterator, why);
    }

    nb::object next() {
        if (it().state.inherited()) b::raise(kErrors, "TrainingError", kInherited);
        b::Executing entered(executing, kMetricsBusy);
        if (cursor.over) throw nb::stop_iteration();
        TrainingIterator& self = it();
        for (;;) {
            auto look = self.state.next(cursor, connected(self.sio));
            switch (look.next) {
                case Next::take: return look.item;
                case Next::wait:
                    ending_on_error(*this, End::interrupted, [&] { wait_slice(self.state, look.since); });
                    break;
                case Next::over: throw nb::stop_iteration();
                case Next::end: {
                    // Nothing more can arrive: the run is over for this client.
                    if (look.end == End::lost) self.error(b::text(kConnectionLost));
                    end(look.end);
                    std::optional<std::string> failure = self.state.failure();
                    // A run that failed is no finished training: after the error line, the
                    // program gets the error.
                    if (failure) refuse(kErrors, "TrainingError", *failure);
                    module_state()["log"].attr("info")(b::text(b::str(self.algorithm_name) + " finished training"),
                                                       "\n");
                    throw nb::stop_iteration();
                }
            }
        }
    }

    void close() {
        if (!cursor.over) end(End::thrown);
    }

    void throw_in(nb::handle type, nb::handle value, nb::handle trace) {
        nb::object error = b::thrown_exception(type, value, trace);
        close();
        b::raise_instance(error);
    }
};

// ---------------------------------------------------------------- ObjectDetectionAlgorithm

struct Reply {
    nb::object data, status;
};

Reply call_api(nb::handle self, const std::string& path, nb::handle data = nb::handle()) {
    nb::object api = b::import("orvex.api").attr("DeepLearningAPI");
    nb::object url = b::text(b::str(self.attr("base_url")) + path);
    nb::object reply = data.is_valid() ? api.attr("call_api")(self, url, nb::arg("data") = data)
                                       : api.attr("call_api")(self, url);
    nb::object unpacked = nb::steal(PySequence_Tuple(reply.ptr()));
    if (!unpacked.is_valid()) throw nb::python_error();
    if (PyTuple_GET_SIZE(unpacked.ptr()) != 2) b::raise(PyExc_ValueError, "call_api must return (data, status code)");
    return {nb::borrow(PyTuple_GET_ITEM(unpacked.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(unpacked.ptr(), 1))};
}

// An error reply is a map with the key "error"; other data (an image's detections) is never one.
bool has_error(nb::handle data) {
    return PyDict_Check(data.ptr()) && PyDict_Contains(data.ptr(), nb::str("error").ptr()) == 1;
}

// The request pattern: returns the reply data, or raises the operation's error class. Every
// operation but an image's detection answers with a map; anything else is no answer to go by.
nb::object request(nb::handle self, const std::string& path, nb::handle data, const char* error_module,
                   const char* error_class, bool any_reply = false) {
    Reply reply = call_api(self, path, data);
    nb::object cls = b::import(error_module).attr(error_class);
    if (has_error(reply.data)) {
        b::import("orvex.api").attr("DeepLearningAPI").attr("raise_call_error")(self, reply.data, cls);
        b::raise(PyExc_RuntimeError, "raise_call_error returned without raising");
    }
    if (!any_reply && !PyDict_Check(reply.data.ptr())) {
        std::string message = "the algorithm server answered with status " + b::str(reply.status) +
                              " and a reply that is not a JSON map: " + orvex::reply_start(b::json_dumps(reply.data));
        b::raise_instance(cls(b::text(message)));
    }
    return reply.data;
}


void init(nb::handle self, nb::handle field_name, nb::handle subfield_name, nb::handle algorithm_name,
          nb::handle base_url, nb::handle cuda_available, nb::handle container_id, nb::handle version) {
    b::import("orvex.computer_vision.object_detection.api").attr("ObjectDetectionAPI").attr("__init__")(
        self, algorithm_name, nb::arg("version") = version);
    self.attr("field_name") = field_name;
    self.attr("subfield_name") = subfield_name;
    self.attr("algorithm_name") = algorithm_name;
    self.attr("base_url") = base_url;
    self.attr("cuda_available") = cuda_available;
    self.attr("device") = "cpu";
    self.attr("id") = container_id;
    self.attr("_ObjectDetectionAlgorithm__configure_version")(version);
}

void configure_version(nb::handle self, nb::handle version) {
    module_state().info("configuring " + b::str(version) + " version of " + name_of(self) + "...");
    self.attr("set_version")(version);
    nb::dict data;
    data["version"] = self.attr("version");
    request(self, "/set_version", data, kErrors, "AlgorithmVersionNotFound");
}

void load_weights(nb::handle self, nb::handle weights, nb::handle tag, nb::handle device) {
    module_state().info("loading " + b::str(weights) + " weights to " + name_of(self) + "...");
    bool gpu = PyUnicode_Check(device.ptr()) && b::str(device) == "gpu";
    nb::dict data;
    data["weights"] = weights;
    data["device"] = gpu ? "cuda" : "cpu";
    request(self, "/load_weights", data, kErrors, "AlgorithmWeightsLoadError");
}

void to_cpu(nb::handle self) {
    self.attr("device") = "cpu";
    module_state().info("sending " + name_of(self) + " to " + b::str(self.attr("device")) + "...");
    request(self, "/to_cpu", nb::handle(), kErrors, "AlgorithmToCPUError");
    module_state().info(name_of(self) + " ready");
}

void to_gpu(nb::handle self) {
    if (!b::truthy(self.attr("cuda_available"))) refuse(kErrors, "AlgorithmToGPUError", "cuda is not available in your system.");
    self.attr("device") = "gpu";
    module_state().info("sending " + name_of(self) + " to " + b::str(self.attr("device")) + "...");
    request(self, "/to_gpu", nb::handle(), kErrors, "AlgorithmToGPUError");
    module_state().info(name_of(self) + " ready");
}

void unload(nb::handle self) {
    nb::object device = self.attr("device");
    bool on_cpu = PyUnicode_Check(device.ptr()) && b::str(device) == "cpu";
    module_state().info("unloading " + name_of(self) + " from " + (on_cpu ? "ram" : "gpu memory") + "...");
    request(self, "/unload", nb::handle(), kErrors, "AlgorithmUnloadError");
    module_state().info(name_of(self) + " unloaded");
}

void set(nb::handle self, nb::kwargs kwargs) {
    std::string parameters;
    nb::dict config;
    for (auto [key, value] : kwargs) {
        if (!parameters.empty()) parameters += ", ";
        parameters += b::str(key) + "=" + b::str(value);
        config[key] = value;
    }
    module_state().info("configuring " + name_of(self) + " with the following parameters: " + parameters);
    nb::dict data;
    data["inference_config"] = config;
    request(self, "/set", data, kErrors, "AlgorithmConfigError");
}

nb::object utils() {
    return b::import("orvex.computer_vision.object_detection.utils");
}

bool is_instance(nb::handle value, nb::handle cls) {
    int result = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (result < 0) throw nb::python_error();
    return result == 1;
}

nb::object detect(nb::handle self, nb::handle media, nb::handle max_buffer_size, nb::handle draw_detections,
                  nb::handle output, nb::handle show_progress, nb::handle alpha) {
    nb::object media_classes = utils();
    if (is_instance(media, media_classes.attr("Video"))) {
        return self.attr("_ObjectDetectionAlgorithm__handle_video")(media, max_buffer_size, draw_detections, output,
                                                                     show_progress, alpha);
    }
    if (is_instance(media, media_classes.attr("Image")) || is_instance(media, media_classes.attr("URLImage"))) {
        return self.attr("_ObjectDetectionAlgorithm__handle_image")(media);
    }
    refuse(kErrors, "BadAlgorithmInput",
           "object detection algorithms must recieve an Image or Video object as input, but recieved type " +
               b::str(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(media.ptr()))).attr("__name__")) + ".");
}

nb::object handle_video(nb::handle self, nb::handle video, nb::handle max_buffer_size, nb::handle draw_detections,
                        nb::handle output, nb::handle show_progress, nb::handle alpha) {
    if (output.is_none()) {
        return self.attr("_ObjectDetectionAlgorithm__detect_video_iterator")(video, alpha, max_buffer_size,
                                                                              draw_detections);
    }
    int contains = PySequence_Contains(output.ptr(), nb::str(".avi").ptr());
    if (contains < 0) throw nb::python_error();
    if (contains == 0) {
        refuse("orvex.computer_vision.exceptions", "BadVideoFilename",
               "the video output file name must have a .avi extension.");
    }
    // Writing the output would truncate the video being detected, whatever the spelling of the path.
    if (orvex::same_file(b::fs_path(video.attr("path")), b::fs_path(output))) {
        refuse("orvex.computer_vision.exceptions", "BadVideoFilename",
               "the video output file must not be the input video.");
    }
    self.attr("_ObjectDetectionAlgorithm__detect_video")(video, output, show_progress, alpha);
    return nb::none();
}

nb::object handle_image(nb::handle self, nb::handle image) {
    nb::dict data;
    data["image"] = wire_path(image);
    nb::object reply = request(self, "/detect", data, kDetectionErrors, "DetectionError", true);
    module_state().info(b::shown(image.attr("path")) + " detected by " + name_of(self));
    return reply;
}

// ---------------------------------------------------------------- sessions

// What closes a streaming or training session at exit, or once its connection has ended while
// it waited for the end of its run.
template <class Iterator>
nb::object closer(nb::object iterator) {
    return nb::cpp_function(
        [iterator] {
            Iterator& it = nb::cast<Iterator&>(iterator);
            it.close(iterator, End::exit);
            if (it.left) it.release(iterator);
        },
        nb::name("close_session"));
}

// The failure of a handler of a streaming or training session: the session's own, which its
// caller or its sequence raises.
template <class Iterator>
void fail_session(nb::handle self, nb::handle exception) {
    nb::cast<Iterator&>(self).state.fail(b::shown(exception));
}

// Streaming detection: the lazy sequence of processed frames.
nb::object detect_video_iterator(nb::handle self, nb::handle video, nb::handle alpha, nb::handle max_buffer_size,
                                 nb::handle draw_detections) {
    b::ModuleState module = module_state();
    ErrorClass errors{kDetectionErrors, "DetectionError"};
    nb::object server = server_key(self.attr("base_url"));
    Superseding superseded{server, claim_server(server, errors, true)};
    nb::object sio = new_session_client();
    nb::object iterator = module["DetectionIterator"](self.attr("field_name"), self.attr("subfield_name"),
                                                      self.attr("algorithm_name"), sio, video, alpha, max_buffer_size,
                                                      draw_detections);
    DetectionIterator& streaming = nb::cast<DetectionIterator&>(iterator);
    keep_open(iterator, server, closer<DetectionIterator>(iterator), errors);
    Recorded recorded{iterator};
    module.set_flag("can_detect", false);

    nb::object algorithm = nb::borrow(self), owner = nb::borrow(video);
    auto failed = fail_session<DetectionIterator>;
    on(sio, "connect", weakly("connect", iterator, [owner](nb::handle self, nb::args) {
           DetectionIterator& it = nb::cast<DetectionIterator&>(self);
           if (it.state.closed()) return;  // its caller has gone: nothing is asked
           // Marked first: a caller that leaves while the request goes out waits for its run.
           it.requested = true;
           it.sio.attr("emit")("start_video_detection", video_request(owner));
       }, failed));
    on(sio, "video_loaded", weakly("video_loaded", iterator, [algorithm, owner](nb::handle self, nb::args) {
           DetectionIterator& it = nb::cast<DetectionIterator&>(self);
           if (it.state.started()) {
               // A second start: another program's, which has replaced this run at the server.
               if (it.left) return it.run_ended(self);
               it.state.fail(foreign_event(it.sio, "video_loaded"));
               return;
           }
           if (it.left) return it.state.start();  // counted from here, nothing handed out
           b::ModuleState module = module_state();
           module.info(name_of(algorithm) + " started detecting " + b::shown(owner.attr("path")));
           self.attr("start")();
           module.set_flag("can_detect", true);
       }, failed));
    on(sio, "error_ocurred", weakly("error_ocurred", iterator, [](nb::handle self, nb::args args) {
           DetectionIterator& it = nb::cast<DetectionIterator&>(self);
           if (it.left) return it.run_ended(self);
           it.state.fail(error_text(first_or_none(args)));
           it.sio.attr("disconnect")();
       }, failed));
    // Detections before this session's video_loaded are an earlier session's, still on their way
    // (a stream its program left): they are not this video's.
    on(sio, "detected", weakly("detected", iterator, [](nb::handle self, nb::args args) {
           DetectionIterator& it = nb::cast<DetectionIterator&>(self);
           // Before its own start, or after another program's start: not this video's.
           if (!it.state.started() || it.state.failure()) return;
           ++it.received;
           if (!it.left) return it.add_to_buffer(first_or_none(args));
           if (it.received >= it.frames_count()) it.run_ended(self);
       }, failed));
    // Sent when the video ends before the frames its header declares.
    on(sio, "video_ended", weakly("video_ended", iterator, [](nb::handle self, nb::args) {
           DetectionIterator& it = nb::cast<DetectionIterator&>(self);
           it.state.finish();
           it.run_ended(self);
       }, failed));
    for (const char* event : {"new_metrics", "finished_training"}) {
        on(sio, event, weakly(event, iterator, [event](nb::handle self, nb::args) {
               DetectionIterator& it = nb::cast<DetectionIterator&>(self);
               if (!it.left) it.state.fail(foreign_event(it.sio, event));
           }, failed));
    }
    // A running session sees a lost connection when it next looks; one left early has nothing
    // more to wait for.
    on(sio, "disconnect", weakly("disconnect", iterator, [](nb::handle self, nb::args) {
           nb::cast<DetectionIterator&>(self).run_ended(self);
       }, failed));

    recorded.armed = false;
    try {
        connect_and_wait(sio, self.attr("base_url"), streaming.state, [&] { return streaming.state.started(); }, errors);
    }
    catch (...) {
        superseded.replaced = streaming.requested;
        streaming.close(iterator, start_end());
        throw;
    }
    superseded.replaced = true;
    return iterator.attr("get_detections")();
}

// What the handlers of a file session share: the session, and the error that ended it early.
// That error is handed to the caller once and let go of at the end, so that its traceback (the
// reading thread's frames, and through them the client and these handlers) outlives no session.
struct FileSession {
    session::Session state;
    nb::object error;
    // Read and written with the interpreter lock held.
    bool requested = false;  // the request has gone out (or is going out)
    bool left = false;       // the caller has returned: nothing more is drawn
    long long received = 0;  // detections received

    // The module flag `finished`, kept for programs that read it (no wait does). A session that
    // its caller has left (after Ctrl-C the connection stays open until the server's last
    // event) leaves the flag alone: by then it is the next file session's.
    void end_wait() const {
        b::ModuleState module = module_state();
        if (!state.closed()) module.set_flag("finished", true);
    }

    void end_connection(nb::handle sio) {
        error = nb::object();
        forget(sio);
        close_connection(sio);
    }

    // A failure ends the session for its caller, who raises it: an error of a handler as it
    // was raised, or a message as a DetectionError.
    void fail(nb::handle sio, nb::handle exception) {
        if (!error.is_valid()) error = nb::borrow(exception);
        fail(sio, b::shown(exception));
    }
    void fail(nb::handle sio, const std::string& message) {
        state.fail(message);
        state.finish();
        end_wait();
        close_connection(sio);
    }
};

// Detection into a file: returns once the server has finished, the connection has ended or
// Ctrl-C has stopped the drawing; raises when the run failed or ended short.
void detect_video(nb::handle self, nb::handle video, nb::handle output, nb::handle show_progress, nb::handle alpha) {
    b::ModuleState module = module_state();
    ErrorClass errors{kDetectionErrors, "DetectionError"};
    nb::object server = server_key(self.attr("base_url"));
    claim_server(server, errors, false);
    auto run = std::make_shared<FileSession>();
    nb::object sio = new_session_client();
    nb::object algorithm = nb::borrow(self), owner = nb::borrow(video);
    auto drawing = [owner] { return b::truthy(owner.attr("drawing_thread").attr("is_alive")()); };
    keep_open(sio, server,
              nb::cpp_function(
                  [run, sio, owner, drawing] {
                      run->left = true;
                      run->state.close(End::exit);
                      run->end_connection(sio);
                      if (drawing()) owner.attr("abort")();
                  },
                  nb::name("close_session")),
              errors);
    Recorded recorded{sio};
    module.set_flag("finished", false);

    nb::object out = nb::borrow(output), progress = nb::borrow(show_progress), opacity = nb::borrow(alpha);
    auto failed = [run](nb::handle sio, nb::handle exception) { run->fail(sio, exception); };

    on(sio, "connect", weakly("connect", sio, [=](nb::handle sio, nb::args) {
           if (run->left || run->state.over()) return;  // its caller has gone: nothing is asked
           // The output is opened first: a request sent for nothing would have the server
           // detect the whole video for no one.
           owner.attr("start")(algorithm.attr("field_name"), algorithm.attr("subfield_name"),
                               algorithm.attr("algorithm_name"), out, progress, opacity);
           if (run->left || run->state.interrupted()) {
               // Ctrl-C while the output was opened: nothing is asked, nothing is drawn.
               owner.attr("abort")();
               return;
           }
           run->requested = true;
           sio.attr("emit")("detect_video", video_request(owner));
           module_state().info(name_of(algorithm) + " started detecting " + b::shown(owner.attr("path")) +
                               " and saving it to " + b::shown(out));
       }, failed));
    on(sio, "disconnect", weakly("disconnect", sio, [=](nb::handle sio, nb::args) {
           forget(sio);
           if (drawing()) owner.attr("abort")();
           run->state.disconnected();
           run->end_wait();
       }, failed));
    // The video is closed (its file complete) before the caller is released by the end.
    auto close_then_finish = [=] {
        try {
            owner.attr("close")();
        } catch (...) {
            run->state.finish();
            throw;
        }
        run->state.finish();
    };
    on(sio, "video_ended", weakly("video_ended", sio, [=](nb::handle sio, nb::args) {
           close_then_finish();
           close_connection(sio);
           run->end_wait();
       }, failed));
    on(sio, "error_ocurred", weakly("error_ocurred", sio, [=](nb::handle sio, nb::args args) {
           run->state.fail(error_text(first_or_none(args)));
           close_then_finish();
           close_connection(sio);
           run->end_wait();
       }, failed));
    on(sio, "detected",
       nb::cpp_function(
           [=](nb::args args) {
               ++run->received;
               try {
                   if (drawing()) owner.attr("draw")(first_or_none(args));
               } catch (nb::python_error&) {
               }
           },
           nb::name("detected")));
    // Events no file session gets: another program's session on the same server.
    for (const char* event : {"video_loaded", "new_metrics", "finished_training"}) {
        on(sio, event, weakly(event, sio, [=](nb::handle sio, nb::args) {
               if (run->left) return;
               if (drawing()) owner.attr("abort")();
               run->fail(sio, foreign_event(sio, event));
           }, failed));
    }

    // Ctrl-C stops the drawing (the file stays playable) and lets the caller return; the
    // handler in place before comes back when the session ends.
    b::SigintRoute route(
        [=] {
            if (run->state.over()) return;
            run->state.interrupt();
            if (drawing()) owner.attr("abort")();
            module_state().set_flag("finished", true);
        },
        b::SigintRoute::Take::always);

    recorded.armed = false;
    try {
        connect_and_wait(sio, self.attr("base_url"), run->state, [&] { return run->state.over(); }, std::nullopt);
    }
    catch (...) {
        route.end();
        run->left = true;
        run->state.close(start_end());
        if (drawing()) owner.attr("abort")();
        run->end_connection(sio);
        throw;
    }
    route.end();
    nb::object error = std::exchange(run->error, nb::object());
    std::optional<std::string> failure = run->state.failure();
    bool lost = run->state.lost();
    End why = run->state.interrupted() ? End::interrupted
              : error.is_valid() || failure ? End::failed
              : lost                        ? End::lost
                                            : End::exhausted;
    run->state.close(why);
    if (why == End::interrupted) {
        // Nothing more is drawn once the caller has returned, whatever the connection does.
        run->left = true;
        if (drawing()) owner.attr("abort")();
        module.info(name_of(self) + " finished detecting " + b::shown(video.attr("path")));
        // The server goes on to its last event, which the connection waits for.
        if (run->requested && !run->state.finished() && connected(sio)) return leave_running(sio, sio);
        return run->end_connection(sio);
    }
    run->end_connection(sio);
    if (error.is_valid()) b::raise_instance(error);
    // After the error line, the program gets the error.
    if (failure) refuse(kDetectionErrors, "DetectionError", *failure);
    if (lost) refuse(kDetectionErrors, "DetectionError", std::string(kConnectionLost));
    long long frames = nb::cast<long long>(video.attr("frames_count"));
    std::string path = b::shown(video.attr("path"));
    if (run->received > frames) {
        refuse(kDetectionErrors, "DetectionError",
                 "the algorithm server sent " + std::to_string(run->received) + " detections for the " +
                     std::to_string(frames) + " frames of " + path +
                     ": another program is using the server, and one program at a time can use an algorithm server.");
    }
    if (run->received < frames) {
        long long decodable = nb::cast<long long>(video.attr("_decodable_frames")());
        if (run->received < decodable) {
            refuse(kDetectionErrors, "DetectionError",
                     "the algorithm server ended the video " + path + " after " + std::to_string(run->received) +
                         " frames, but the file has " + std::to_string(decodable) + " frames that decode.");
        }
    }
    module.info(name_of(self) + " finished detecting " + path);
}

// Training: the lazy sequence of metrics records.
nb::object train(nb::handle self, nb::handle dataset, nb::handle experiment, nb::handle hyperparameters,
                 nb::handle weights, nb::kwargs kwargs) {
    b::ModuleState module = module_state();
    ErrorClass errors{kErrors, "TrainingError"};
    nb::object server = server_key(self.attr("base_url"));
    claim_server(server, errors, false);
    nb::object sio = new_session_client();
    nb::object iterator = module["TrainingIterator"](self.attr("field_name"), self.attr("subfield_name"),
                                                     self.attr("algorithm_name"), sio);
    TrainingIterator& training = nb::cast<TrainingIterator&>(iterator);
    keep_open(iterator, server, closer<TrainingIterator>(iterator), errors);
    Recorded recorded{iterator};
    module.set_flag("training", false);

    nb::object name = self.attr("algorithm_name");
    nb::object set_name = nb::borrow(dataset), set_experiment = nb::borrow(experiment);
    nb::object set_hyperparameters = nb::borrow(hyperparameters), set_weights = nb::borrow(weights);
    nb::dict extra;
    for (auto [key, value] : kwargs) extra[key] = value;
    auto failed = fail_session<TrainingIterator>;

    on(sio, "connect", weakly("connect", iterator, [=](nb::handle self, nb::args) {
           TrainingIterator& it = nb::cast<TrainingIterator&>(self);
           if (it.state.closed()) return;  // its caller has gone: nothing is asked
           b::ModuleState module = module_state();
           module.info("new training session:");
           module.info("- dataset = " + b::str(set_name));
           module.info("- weights = " + b::str(set_weights));
           for (auto [key, value] : extra) module.info("- " + b::str(key) + " = " + b::str(value));
           module.info("started training " + b::str(name));
           module.info("waiting for training metrics...");
           // Marked as training before the request goes out, so that an end reported at
           // once is not undone by the mark.
           it.start();
           nb::dict payload;
           payload["dataset"] = set_name;
           payload["experiment"] = set_experiment;
           payload["hyperparameters"] = set_hyperparameters;
           payload["weights"] = set_weights;
           payload["kwargs"] = extra;
           it.requested = true;
           it.sio.attr("emit")("train", payload);
           module.set_flag("training", true);
           it.state.sent();
       }, failed));
    on(sio, "error_ocurred", weakly("error_ocurred", iterator, [](nb::handle self, nb::args args) {
           TrainingIterator& it = nb::cast<TrainingIterator&>(self);
           it.error(first_or_none(args));
           it.run_ended(self);
       }, failed));
    on(sio, "new_metrics", weakly("new_metrics", iterator, [](nb::handle self, nb::args args) {
           TrainingIterator& it = nb::cast<TrainingIterator&>(self);
           if (!it.left) it.add_metrics(first_or_none(args));
       }, failed));
    on(sio, "finished_training", weakly("finished_training", iterator, [](nb::handle self, nb::args) {
           TrainingIterator& it = nb::cast<TrainingIterator&>(self);
           it.stop();
           it.run_ended(self);
       }, failed));
    // Events no training gets: another program's detection on the same server.
    for (const char* event : {"video_loaded", "detected", "video_ended"}) {
        on(sio, event, weakly(event, iterator, [event](nb::handle self, nb::args) {
               TrainingIterator& it = nb::cast<TrainingIterator&>(self);
               if (!it.left) it.error(b::text(foreign_event(it.sio, event)));
           }, failed));
    }
    on(sio, "disconnect", weakly("disconnect", iterator, [](nb::handle self, nb::args) {
           nb::cast<TrainingIterator&>(self).run_ended(self);
       }, failed));

    recorded.armed = false;
    try {
        connect_and_wait(sio, self.attr("base_url"), training.state, [&] { return training.state.request_sent(); }, errors);
    }
    catch (...) {
        training.close(iterator, start_end());
        throw;
    }
    return iterator.attr("get_metrics")();
}

// The lazy sequences: iterators with close() and throw(), as generators have them.
template <class Sequence>
void bind_sequence(nb::module_& m, const char* name) {
    nb::class_<Sequence>(m, name)
        .def_ro("iterator", &Sequence::iterator, nb::name("iterator"))
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &Sequence::next, nb::call_guard<b::PackageCall>())
        .def("close", &Sequence::close, nb::call_guard<b::PackageCall>())
        .def("throw", &Sequence::throw_in, nb::arg("type"), nb::arg("value").none() = nb::none(),
             nb::arg("traceback").none() = nb::none(), nb::call_guard<b::PackageCall>());
}

// The attribute `buffer` of an iterator: the list its session buffers into. A list put in its
// place takes over; the one it replaces is let go of after the swap.
template <class Iterator>
nb::list get_buffer(Iterator& self) {
    return self.state.queue().items;
}
template <class Iterator>
void set_buffer(Iterator& self, nb::list items) {
    std::swap(self.state.queue().items, items);
}

}  // namespace

NB_MODULE(algorithm, m) {
    m.attr("log") = b::import("orvex.__internal.utils.log");
    // Long polling payloads may carry many detections at once.
    b::import("engineio.payload").attr("Payload").attr("max_decode_packets") = 99999;
    make_session_client_class(m);
    m.attr("_busy_servers") = nb::dict();
    b::import("atexit").attr("register")(nb::cpp_function(close_open_sessions, nb::name("close_open_sessions")));
    b::import("os").attr("register_at_fork")(
        nb::arg("after_in_child") = nb::cpp_function(drop_inherited_sessions, nb::name("drop_inherited_sessions")));

    bind_sequence<DetectionSequence>(m, "_DetectionSequence");
    nb::class_<DetectionIterator>(m, "DetectionIterator", nb::is_weak_referenceable())
        .def(
            "__init__",
            [](DetectionIterator* self, nb::handle field_name, nb::handle subfield_name, nb::handle algorithm_name,
               nb::handle sio, nb::handle video, nb::handle alpha, nb::handle max_buffer_size,
               nb::handle draw_detections) {
                auto* it = new (self) DetectionIterator();
                it->field_name = nb::borrow(field_name);
                it->subfield_name = nb::borrow(subfield_name);
                it->algorithm_name = nb::borrow(algorithm_name);
                it->sio = nb::borrow(sio);
                it->video = nb::borrow(video);
                it->alpha = nb::borrow(alpha);
                it->max_buffer_size = nb::borrow(max_buffer_size);
                it->draw_detections = nb::borrow(draw_detections);
            },
            nb::arg("field_name").none(), nb::arg("subfield_name").none(), nb::arg("algorithm_name").none(),
            nb::arg("sio").none(), nb::arg("video").none(), nb::arg("alpha").none(), nb::arg("max_buffer_size").none(),
            nb::arg("draw_detections").none())
        .def_rw("field_name", &DetectionIterator::field_name, nb::name("field_name"))
        .def_rw("subfield_name", &DetectionIterator::subfield_name, nb::name("subfield_name"))
        .def_rw("algorithm_name", &DetectionIterator::algorithm_name, nb::name("algorithm_name"))
        .def_rw("sio", &DetectionIterator::sio, nb::name("sio"))
        .def_rw("video", &DetectionIterator::video, nb::name("video"))
        .def_rw("alpha", &DetectionIterator::alpha, nb::name("alpha"))
        .def_rw("max_buffer_size", &DetectionIterator::max_buffer_size, nb::name("max_buffer_size"))
        .def_rw("draw_detections", &DetectionIterator::draw_detections, nb::name("draw_detections"))
        .def_prop_rw("buffer", &get_buffer<DetectionIterator>, &set_buffer<DetectionIterator>, nb::name("buffer"))
        .def_prop_rw(
            "video_loaded", [](DetectionIterator& self) { return self.state.running(); },
            [](DetectionIterator& self, bool loaded) { self.state.set_running(loaded); }, nb::name("video_loaded"))
        .def_prop_rw(
            "current_frame", [](DetectionIterator& self) { return self.state.consumed(); },
            [](DetectionIterator& self, long long frames) { self.state.set_consumed(frames); },
            nb::name("current_frame"))
        .def_rw("buffer_check_thread", &DetectionIterator::buffer_check_thread, nb::name("buffer_check_thread"))
        .def("start", [](nb::handle self) { nb::cast<DetectionIterator&>(self).start(self); })
        .def("add_to_buffer", &DetectionIterator::add_to_buffer, nb::arg("detection").none())
        .def("check_buffer", &DetectionIterator::check_buffer, nb::call_guard<b::PackageCall>())
        .def("get_detections", [](nb::handle self) { return DetectionSequence(nb::borrow(self)); });

    bind_sequence<MetricsSequence>(m, "_MetricsSequence");
    nb::class_<TrainingIterator>(m, "TrainingIterator", nb::is_weak_referenceable())
        .def(
            "__init__",
            [](TrainingIterator* self, nb::handle field_name, nb::handle subfield_name, nb::handle algorithm_name,
               nb::handle sio) {
                auto* it = new (self) TrainingIterator();
                it->field_name = nb::borrow(field_name);
                it->subfield_name = nb::borrow(subfield_name);
                it->algorithm_name = nb::borrow(algorithm_name);
                it->sio = nb::borrow(sio);
            },
            nb::arg("field_name").none(), nb::arg("subfield_name").none(), nb::arg("algorithm_name").none(),
            nb::arg("sio").none())
        .def_rw("field_name", &TrainingIterator::field_name, nb::name("field_name"))
        .def_rw("subfield_name", &TrainingIterator::subfield_name, nb::name("subfield_name"))
        .def_rw("algorithm_name", &TrainingIterator::algorithm_name, nb::name("algorithm_name"))
        .def_rw("sio", &TrainingIterator::sio, nb::name("sio"))
        .def_prop_rw("buffer", &get_buffer<TrainingIterator>, &set_buffer<TrainingIterator>, nb::name("buffer"))
        .def_prop_rw(
            "training", [](TrainingIterator& self) { return self.state.running(); },
            [](TrainingIterator& self, bool training) { self.state.set_running(training); }, nb::name("training"))
        .def_rw("error_message", &TrainingIterator::error_message, nb::name("error_message"))
        .def("start", &TrainingIterator::start)
        .def("stop", &TrainingIterator::stop)
        .def("error", &TrainingIterator::error, nb::arg("message").none())
        .def("add_metrics", &TrainingIterator::add_metrics, nb::arg("metrics").none())
        .def("get_metrics", [](nb::handle self) { return MetricsSequence(nb::borrow(self)); });

    nb::object base = b::import("orvex.computer_vision.object_detection.api").attr("ObjectDetectionAPI");
    nb::dict shared_hyperparameters;  // one default map for every call, as a class-body default is
    b::define_class(
        m, "ObjectDetectionAlgorithm",
        {
            b::method("__init__", init, nb::arg("self"), nb::arg("field_name").none(), nb::arg("subfield_name").none(),
                      nb::arg("algorithm_name").none(), nb::arg("base_url").none(), nb::arg("cuda_available").none(),
                      nb::arg("container_id").none(), nb::arg("version").none() = "default"),
            b::method("__configure_version", configure_version, nb::arg("self"), nb::arg("version").none()),
            b::method("load_weights", load_weights, nb::arg("self"), nb::arg("weights").none(),
                      nb::arg("tag").none() = "default", nb::arg("device").none() = "cpu"),
            b::method("to_cpu", to_cpu, nb::arg("self")),
            b::method("to_gpu", to_gpu, nb::arg("self")),
            b::method("unload", unload, nb::arg("self")),
            b::method("__handle_video", handle_video, nb::arg("self"), nb::arg("video").none(),
                      nb::arg("max_buffer_size").none(), nb::arg("draw_detections").none(), nb::arg("output").none(),
                      nb::arg("show_progress").none(), nb::arg("alpha").none()),
            b::method("__handle_image", handle_image, nb::arg("self"), nb::arg("image").none()),
            b::method("detect", detect, nb::arg("self"), nb::arg("media").none(),
                      nb::arg("max_buffer_size").none() = 150, nb::arg("draw_detections").none() = false,
                      nb::arg("output").none() = nb::none(), nb::arg("show_progress").none() = false,
                      nb::arg("alpha").none() = 0.25),
            b::method("__detect_video_iterator", detect_video_iterator, nb::arg("self"), nb::arg("video").none(),
                      nb::arg("alpha").none(), nb::arg("max_buffer_size").none(), nb::arg("draw_detections").none()),
            b::method("__detect_video", detect_video, nb::arg("self"), nb::arg("video").none(),
                      nb::arg("output").none(), nb::arg("show_progress").none(), nb::arg("alpha").none()),
            b::method("set", set, nb::arg("self"), nb::arg("kwargs")),
            b::method("train", train, nb::arg("self"), nb::arg("dataset").none(), nb::arg("experiment").none(),
                      nb::arg("hyperparameters").none() = shared_hyperparameters, nb::arg("weights").none() = "",
                      nb::arg("kwargs")),
        },
        base);
}
