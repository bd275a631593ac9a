// orvex.computer_vision.object_detection.algorithm: ObjectDetectionAlgorithm, the client of one
// served object-detection algorithm (HTTP operations, and socket.io sessions for video detection
// and training), with DetectionIterator and TrainingIterator.
#include "bridge/bridge.hpp"
#include "bridge/json.hpp"
#include "bridge/os.hpp"
#include "core/common/reply_text.hpp"
#include "core/common/file_identity.hpp"

#include <nanobind/stl/string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace b = orvex::bridge;

namespace {

constexpr const char* kModule = "orvex.computer_vision.object_detection.algorithm";
constexpr const char* kDetectionErrors = "orvex.computer_vision.object_detection.exceptions";
constexpr const char* kErrors = "orvex.exceptions";
constexpr std::string_view kConnectionLost = "the connection to the algorithm server was lost.";

nb::object module_() {
    return b::import(kModule);
}

nb::str text(std::string_view value) {
    return nb::str(value.data(), value.size());
}

void log_info(std::string_view line, std::string_view start = {}) {
    nb::object log = b::state(module_(), "log");
    if (start.empty()) log.attr("info")(text(line));
    else log.attr("info")(text(line), text(start));
}

void log_error(nb::handle message) {
    b::state(module_(), "log").attr("error")(message);
}

void set_flag(const char* name, bool value) {
    b::set_state(module_(), name, value ? Py_True : Py_False);
}

bool flag(const char* name) {
    return b::truthy(b::state(module_(), name));
}

// The path of a medium as the server takes it: text, every backslash turned into "/".
nb::object wire_path(nb::handle media) {
    std::string path = b::str(media.attr("path"));
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    return text(path);
}

nb::dict video_request(nb::handle video) {
    nb::dict request;
    request["video"] = wire_path(video);
    return request;
}

// The exception instance of an error raised by Python code.
nb::object exception_of(nb::python_error& error) {
    return nb::borrow(error.value());
}

// Wakes a waiting consumer as soon as a handler has changed something, instead of letting it
// poll; waits are sliced so that Ctrl-C is seen within 50 ms.
struct Signal {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned long long generation = 0;

    unsigned long long seen() {
        std::lock_guard lock(mutex);
        return generation;
    }
    void notify() {
        {
            std::lock_guard lock(mutex);
            ++generation;
        }
        changed.notify_all();
    }
    // With the GIL held; releases it while waiting at most `limit`.
    void wait(unsigned long long since, std::chrono::milliseconds limit) {
        b::without_gil([&] {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, limit, [&] { return generation != since; });
        });
    }
};

// ---------------------------------------------------------------- socket.io session client

// python-socketio's client with two changes for our sessions: event handlers run one after
// the other on the connection's reading thread, in the order the events arrived (the stock
// client starts a thread per message, so detections could overtake each other), and a
// disconnection asked for by a handler on that thread does not wait for the thread itself.
nb::object make_session_client_class(nb::module_& m) {
    nb::object engineio_client = b::import("engineio").attr("Client");
    nb::object threading = b::import("threading");
    nb::object trigger = nb::cpp_function(
        [engineio_client](nb::handle self, nb::handle event, nb::args args, nb::kwargs kwargs) {
            kwargs["run_async"] = false;
            nb::object call = engineio_client.attr("_trigger_event");
            nb::object all = nb::steal(PySequence_Concat(nb::make_tuple(self, event).ptr(), args.ptr()));
            if (!all.is_valid()) throw nb::python_error();
            nb::object result = nb::steal(PyObject_Call(call.ptr(), all.ptr(), kwargs.ptr()));
            if (!result.is_valid()) throw nb::python_error();
            return result;
        },
        nb::arg("self"), nb::arg("event"), nb::arg("args"), nb::arg("kwargs"));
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
            return engineio_client.attr("disconnect")(self, nb::arg("abort") = really_abort,
                                                     nb::arg("reason") = reason);
        },
        nb::arg("self"), nb::arg("abort") = false, nb::arg("reason").none() = nb::none());
    nb::object eio_class = b::define_class(m, "_SessionEngineIOClient",
                                           {{"_trigger_event", trigger}, {"disconnect", disconnect}}, engineio_client);
    nb::object factory = nb::cpp_function([eio_class](nb::handle self) { return eio_class; }, nb::arg("self"));
    return b::define_class(m, "_SessionClient", {{"_engineio_client_class", factory}},
                           b::import("socketio").attr("Client"));
}

// The library's own SIGINT hook is left out: it would disconnect every client of the process from
// inside the signal handler, wherever the main thread is. A Ctrl-C is a KeyboardInterrupt in the
// program's frame, and the session closes as it does for any error there.
nb::object new_session_client() {
    return b::state(module_(), "_SessionClient")(nb::arg("reconnection") = false, nb::arg("handle_sigint") = false);
}

bool connected(nb::handle sio) {
    return b::truthy(sio.attr("connected"));
}

// Ends a session's connection and lets go of its handlers (they refer back to the session).
void close_connection(nb::handle sio) {
    if (connected(sio)) sio.attr("disconnect")();
    nb::object handlers = sio.attr("handlers");
    if (PyDict_Check(handlers.ptr())) PyDict_Clear(handlers.ptr());
}

// Sessions whose connection may still be open, each with what closes it. What is left at
// interpreter exit is closed then: after the program's own threads have ended and before the
// interpreter is torn down, so that no connection, reading thread or flow-control thread (all
// daemon threads) still runs when the interpreter goes away.
nb::dict open_sessions() {
    return nb::borrow<nb::dict>(b::state(module_(), "_open_sessions"));
}

void keep_open(nb::handle key, nb::object closer) {
    open_sessions()[key] = closer;
}

void forget(nb::handle key) {
    nb::dict sessions = open_sessions();
    if (PyDict_Contains(sessions.ptr(), key.ptr()) == 1) PyDict_DelItem(sessions.ptr(), key.ptr());
}

void close_open_sessions() {
    nb::dict sessions = open_sessions();
    while (PyDict_Size(sessions.ptr()) > 0) {
        nb::object entry = sessions.attr("popitem")();
        b::in_finalizer("closing a session at exit", [&] { entry[1](); });
    }
}

// Waits for a Python thread to end, unless it is the calling thread.
void join(nb::handle thread) {
    if (thread.is_none()) return;
    if (thread.is(b::import("threading").attr("current_thread")())) return;
    thread.attr("join")(5.0);
}

void on(nb::handle sio, const char* event, nb::object handler) {
    sio.attr("on")(event, handler);
}

nb::object first_or_none(const nb::args& args) {
    return args.size() > 0 ? nb::borrow(args[0]) : nb::none();
}

// ---------------------------------------------------------------- DetectionIterator

struct DetectionIterator {
    nb::object field_name, subfield_name, algorithm_name, sio, video, alpha, max_buffer_size, draw_detections;
    nb::list buffer;
    bool video_loaded = false;
    long long current_frame = 0;
    nb::object buffer_check_thread = nb::none();

    // How the session ended early: the server's message, or a lost connection.
    std::optional<std::string> failure;
    bool stopped = false;
    bool closed = false;
    Signal signal;

    long long frames_count() const { return nb::cast<long long>(video.attr("frames_count")); }

    void start(nb::handle self) {
        video_loaded = true;
        // A daemon thread: a session the program leaves unfinished must not keep the process
        // alive; it is closed at exit instead.
        nb::object thread = b::import("threading").attr("Thread")(nb::arg("target") = self.attr("check_buffer"),
                                                                  nb::arg("daemon") = true);
        buffer_check_thread = thread;
        thread.attr("start")();
    }

    void add_to_buffer(nb::handle detection) {
        buffer.append(detection);
        signal.notify();
    }

    // The flow-control thread: once a second, pause the server while the buffer holds more than
    // max_buffer_size detections, else resume it. Any error ends the thread quietly.
    void check_buffer() {
        try {
            long long limit = nb::cast<long long>(max_buffer_size);
            for (;;) {
                if (stopped || current_frame >= frames_count()) return;
                long long size = static_cast<long long>(nb::len(buffer));
                sio.attr("emit")(size > limit ? "pause_video_detection" : "resume_video_detection");
                auto since = signal.seen();
                auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                while (!stopped && std::chrono::steady_clock::now() < deadline) {
                    signal.wait(since, std::chrono::milliseconds(100));
                    since = signal.seen();
                }
            }
        } catch (nb::python_error&) {
        } catch (std::exception&) {
        }
    }

    void fail(std::string message) {
        if (!failure) failure = std::move(message);
        signal.notify();
    }

    void stop() {
        stopped = true;
        signal.notify();
    }

    // Ends the session: the flow-control thread, the connection and its reading thread. Every
    // end of the session comes here; later calls do nothing.
    void close(nb::handle self) {
        if (closed) return;
        closed = true;
        stop();
        forget(self);
        close_connection(sio);
        join(buffer_check_thread);
    }
};

nb::object closer_of_detection(nb::object iterator) {
    return nb::cpp_function([iterator] { nb::cast<DetectionIterator&>(iterator).close(iterator); });
}

// The lazy sequence of processed frames of one streaming session.
struct DetectionSequence {
    nb::object iterator;  // DetectionIterator
    bool counted = true;  // the last item handed out has been counted in current_frame
    bool over = false;

    DetectionSequence(nb::object session) : iterator(std::move(session)) {}
    DetectionSequence(DetectionSequence&&) = default;
    // A sequence dropped before its end closes its session, as a generator would.
    ~DetectionSequence() {
        if (!iterator.is_valid() || over) return;
        b::in_finalizer("closing a detection sequence", [&] { close(); });
    }

    DetectionIterator& it() { return nb::cast<DetectionIterator&>(iterator); }

    void end_session() {
        over = true;
        it().close(iterator);
    }

    nb::object next() {
        if (over) throw nb::stop_iteration();
        DetectionIterator& self = it();
        if (self.closed) {  // closed from elsewhere (at exit)
            over = true;
            throw nb::stop_iteration();
        }
        if (!counted) {
            ++self.current_frame;
            counted = true;
        }
        for (;;) {
            if (self.current_frame >= self.frames_count()) {
                end_session();
                log_info(b::str(self.algorithm_name) + " finished detecting " + b::str(self.video.attr("path")));
                throw nb::stop_iteration();
            }
            if (self.video_loaded && nb::len(self.buffer) > 0) {
                nb::object item = self.buffer[0];
                if (PySequence_DelItem(self.buffer.ptr(), 0) != 0) throw nb::python_error();
                nb::object frame;
                try {
                    frame = self.video.attr("process")(item, self.alpha, self.draw_detections);
                } catch (...) {
                    end_session();
                    throw;
                }
                counted = false;
                return frame;
            }
            if (self.closed) {
                over = true;
                throw nb::stop_iteration();
            }
            if (self.failure) {
                std::string message = *self.failure;
                end_session();
                b::raise(kDetectionErrors, "DetectionError", message);
            }
            if (!connected(self.sio)) {
                end_session();
                b::raise(kDetectionErrors, "DetectionError", kConnectionLost);
            }
            auto since = self.signal.seen();
            if (self.video_loaded && nb::len(self.buffer) > 0) continue;
            try {
                self.signal.wait(since, std::chrono::milliseconds(50));
                b::check_signals();
            } catch (...) {
                end_session();
                throw;
            }
        }
    }

    void close() {
        if (!over) end_session();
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
    nb::list buffer;
    bool training = false;
    nb::object error_message = nb::str("");
    bool closed = false;
    Signal signal;

    void start() {
        training = true;
        signal.notify();
    }
    void stop() {
        training = false;
        signal.notify();
    }
    void error(nb::handle message) {
        error_message = nb::borrow(message);
        training = false;
        signal.notify();
    }
    void add_metrics(nb::handle metrics) {
        buffer.append(metrics);
        signal.notify();
    }

    // Ends the session: the connection and its reading thread. Later calls do nothing.
    void close(nb::handle self) {
        if (closed) return;
        closed = true;
        forget(self);
        close_connection(sio);
        signal.notify();
    }
};

nb::object closer_of_training(nb::object iterator) {
    return nb::cpp_function([iterator] { nb::cast<TrainingIterator&>(iterator).close(iterator); });
}

struct MetricsSequence {
    nb::object iterator;  // TrainingIterator
    bool over = false;

    MetricsSequence(nb::object session) : iterator(std::move(session)) {}
    MetricsSequence(MetricsSequence&&) = default;
    ~MetricsSequence() {
        if (!iterator.is_valid() || over) return;
        b::in_finalizer("closing a metrics sequence", [&] { close(); });
    }

    TrainingIterator& it() { return nb::cast<TrainingIterator&>(iterator); }

    nb::object next() {
        if (over) throw nb::stop_iteration();
        TrainingIterator& self = it();
        for (;;) {
            if (self.closed) {  // closed from elsewhere (at exit)
                over = true;
                throw nb::stop_iteration();
            }
            if (nb::len(self.buffer) > 0) {
                nb::object record = self.buffer[0];
                if (PySequence_DelItem(self.buffer.ptr(), 0) != 0) throw nb::python_error();
                return record;
            }
            if (!self.training) break;
            if (!connected(self.sio)) {
                // Nothing more can arrive: the run is over for this client.
                self.error(text(kConnectionLost));
                continue;
            }
            auto since = self.signal.seen();
            if (nb::len(self.buffer) > 0 || !self.training) continue;
            try {
                self.signal.wait(since, std::chrono::milliseconds(50));
                b::check_signals();
            } catch (...) {
                close();
                throw;
            }
        }
        over = true;
        self.close(iterator);
        std::string message = b::shown(self.error_message);
        if (message.empty()) {
            log_info(b::str(self.algorithm_name) + " finished training", "\n");
        } else {
            log_error(text(message));
        }
        throw nb::stop_iteration();
    }

    void close() {
        if (over) return;
        over = true;
        it().close(iterator);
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
    nb::object url = text(b::str(self.attr("base_url")) + path);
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
        b::raise_instance(cls(text(message)));
    }
    return reply.data;
}

[[noreturn]] void refuse(const char* error_module, const char* error_class, const std::string& message) {
    log_error(text(message));
    b::raise(error_module, error_class, message);
}

std::string name_of(nb::handle self) {
    return b::str(self.attr("algorithm_name"));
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
    log_info("configuring " + b::str(version) + " version of " + name_of(self) + "...");
    self.attr("set_version")(version);
    nb::dict data;
    data["version"] = self.attr("version");
    request(self, "/set_version", data, kErrors, "AlgorithmVersionNotFound");
}

void load_weights(nb::handle self, nb::handle weights, nb::handle tag, nb::handle device) {
    log_info("loading " + b::str(weights) + " weights to " + name_of(self) + "...");
    bool gpu = PyUnicode_Check(device.ptr()) && b::str(device) == "gpu";
    nb::dict data;
    data["weights"] = weights;
    data["device"] = gpu ? "cuda" : "cpu";
    request(self, "/load_weights", data, kErrors, "AlgorithmWeightsLoadError");
}

void to_cpu(nb::handle self) {
    self.attr("device") = "cpu";
    log_info("sending " + name_of(self) + " to " + b::str(self.attr("device")) + "...");
    request(self, "/to_cpu", nb::handle(), kErrors, "AlgorithmToCPUError");
    log_info(name_of(self) + " ready");
}

void to_gpu(nb::handle self) {
    if (!b::truthy(self.attr("cuda_available"))) refuse(kErrors, "AlgorithmToGPUError", "cuda is not available in your system.");
    self.attr("device") = "gpu";
    log_info("sending " + name_of(self) + " to " + b::str(self.attr("device")) + "...");
    request(self, "/to_gpu", nb::handle(), kErrors, "AlgorithmToGPUError");
    log_info(name_of(self) + " ready");
}

void unload(nb::handle self) {
    nb::object device = self.attr("device");
    bool on_cpu = PyUnicode_Check(device.ptr()) && b::str(device) == "cpu";
    log_info("unloading " + name_of(self) + " from " + (on_cpu ? "ram" : "gpu memory") + "...");
    request(self, "/unload", nb::handle(), kErrors, "AlgorithmUnloadError");
    log_info(name_of(self) + " unloaded");
}

void set(nb::handle self, nb::kwargs kwargs) {
    std::string parameters;
    nb::dict config;
    for (auto [key, value] : kwargs) {
        if (!parameters.empty()) parameters += ", ";
        parameters += b::str(key) + "=" + b::str(value);
        config[key] = value;
    }
    log_info("configuring " + name_of(self) + " with the following parameters: " + parameters);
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
    log_info(b::str(image.attr("path")) + " detected by " + name_of(self));
    return reply;
}

// Streaming detection: the lazy sequence of processed frames.
nb::object detect_video_iterator(nb::handle self, nb::handle video, nb::handle alpha, nb::handle max_buffer_size,
                                 nb::handle draw_detections) {
    nb::object sio = new_session_client();
    nb::object iterator = b::state(module_(), "DetectionIterator")(
        self.attr("field_name"), self.attr("subfield_name"), self.attr("algorithm_name"), sio, video, alpha,
        max_buffer_size, draw_detections);
    DetectionIterator& session = nb::cast<DetectionIterator&>(iterator);
    keep_open(iterator, closer_of_detection(iterator));
    set_flag("can_detect", false);

    nb::object algorithm = nb::borrow(self);
    nb::object owner = nb::borrow(video);
    on(sio, "connect", nb::cpp_function([sio, owner, iterator](nb::args) {
           try {
               sio.attr("emit")("start_video_detection", video_request(owner));
           } catch (nb::python_error& error) {
               // The request never went out: nothing will answer, so the caller must not wait.
               nb::cast<DetectionIterator&>(iterator).fail(b::str(exception_of(error)));
               throw;
           }
       }));
    on(sio, "video_loaded", nb::cpp_function([algorithm, owner, iterator](nb::args) {
           log_info(name_of(algorithm) + " started detecting " + b::str(owner.attr("path")));
           iterator.attr("start")();
           set_flag("can_detect", true);
       }));
    on(sio, "error_ocurred", nb::cpp_function([sio, iterator](nb::args args) {
           nb::object message = first_or_none(args);
           std::string shown = b::shown(message);
           nb::cast<DetectionIterator&>(iterator).fail(shown);
           sio.attr("disconnect")();
           log_error(text(shown));
           b::raise(kDetectionErrors, "DetectionError", shown);
       }));
    on(sio, "detected", nb::cpp_function([iterator](nb::args args) {
           nb::cast<DetectionIterator&>(iterator).add_to_buffer(first_or_none(args));
       }));

    try {
        try {
            sio.attr("connect")(self.attr("base_url"));
        } catch (nb::python_error&) {
            if (!session.failure) throw;  // else the handler's own error is reported below
        }
        while (!flag("can_detect")) {
            if (session.failure) b::raise(kDetectionErrors, "DetectionError", *session.failure);
            if (!connected(sio)) b::raise(kDetectionErrors, "DetectionError", kConnectionLost);
            b::sleep(0.1);
        }
    } catch (...) {
        session.close(iterator);
        throw;
    }
    return iterator.attr("get_detections")();
}

// Detection into a file: returns once the server has finished, the connection has ended or
// Ctrl-C has stopped the drawing.
void detect_video(nb::handle self, nb::handle video, nb::handle output, nb::handle show_progress, nb::handle alpha) {
    struct FileSession {
        bool ended = false;        // video_ended or error_ocurred arrived
        bool interrupted = false;  // Ctrl-C
        bool lost = false;         // the connection ended before either
        nb::object start_error;    // what the connect handler failed with
    };
    auto state = std::make_shared<FileSession>();
    nb::object sio = new_session_client();
    keep_open(sio, nb::cpp_function([sio] {
                  forget(sio);
                  close_connection(sio);
              }));
    set_flag("finished", false);

    nb::object algorithm = nb::borrow(self);
    nb::object owner = nb::borrow(video);
    nb::object out = nb::borrow(output), progress = nb::borrow(show_progress), opacity = nb::borrow(alpha);
    auto alive = [owner] { return b::truthy(owner.attr("drawing_thread").attr("is_alive")()); };

    on(sio, "connect", nb::cpp_function([=](nb::args) {
           try {
               sio.attr("emit")("detect_video", video_request(owner));
               log_info(name_of(algorithm) + " started detecting " + b::str(owner.attr("path")) +
                        " and saving it to " + b::str(out));
               owner.attr("start")(algorithm.attr("field_name"), algorithm.attr("subfield_name"),
                                   algorithm.attr("algorithm_name"), out, progress, opacity);
           } catch (nb::python_error& error) {
               // Nothing can be drawn (an output that cannot be written, a request that could
               // not be sent): end the session and hand the error to the caller.
               state->start_error = exception_of(error);
               state->ended = true;
               set_flag("finished", true);
               sio.attr("disconnect")();
               b::raise_instance(state->start_error);
           }
       }));
    on(sio, "disconnect", nb::cpp_function([=](nb::args) {
           forget(sio);
           if (alive()) owner.attr("abort")();
           if (!state->ended && !state->interrupted) state->lost = true;
           set_flag("finished", true);
       }));
    on(sio, "video_ended", nb::cpp_function([=](nb::args) {
           state->ended = true;
           owner.attr("close")();
           sio.attr("disconnect")();
           set_flag("finished", true);
       }));
    on(sio, "error_ocurred", nb::cpp_function([=](nb::args args) {
           nb::object message = first_or_none(args);
           state->ended = true;
           owner.attr("close")();
           sio.attr("disconnect")();
           set_flag("finished", true);
           std::string shown = b::shown(message);
           log_error(text(shown));
           b::raise(kDetectionErrors, "DetectionError", shown);
       }));
    on(sio, "detected", nb::cpp_function([=](nb::args args) {
           try {
               if (alive()) owner.attr("draw")(first_or_none(args));
           } catch (nb::python_error&) {
           }
       }));

    // Ctrl-C stops the drawing (the file stays playable) and lets the caller return. The
    // previous handler comes back when the session ends. Only the main thread may do this.
    nb::object signal_module = b::import("signal");
    nb::object threading = b::import("threading");
    bool on_main = threading.attr("current_thread")().is(threading.attr("main_thread")());
    nb::object sigint = signal_module.attr("SIGINT");
    nb::object previous;
    if (on_main) {
        previous = signal_module.attr("getsignal")(sigint);
        signal_module.attr("signal")(sigint, nb::cpp_function([=](nb::handle, nb::handle) {
                                         if (flag("finished")) return;
                                         state->interrupted = true;
                                         if (alive()) owner.attr("abort")();
                                         set_flag("finished", true);
                                     }));
    }
    auto restore = [&] {
        if (on_main && previous.is_valid()) signal_module.attr("signal")(sigint, previous);
    };

    try {
        try {
            sio.attr("connect")(self.attr("base_url"));
        } catch (nb::python_error&) {
            if (!state->start_error.is_valid()) throw;  // else raised below, once restored
        }
        while (!flag("finished")) b::sleep(0.1);
    } catch (...) {
        restore();
        forget(sio);
        close_connection(sio);
        throw;
    }
    restore();
    log_info(name_of(self) + " finished detecting " + b::str(video.attr("path")));
    if (state->interrupted) return;  // the connection ends with the server's last event
    forget(sio);
    close_connection(sio);
    if (state->start_error.is_valid()) b::raise_instance(state->start_error);
    if (state->lost) b::raise(kDetectionErrors, "DetectionError", kConnectionLost);
}

nb::object train(nb::handle self, nb::handle dataset, nb::handle experiment, nb::handle hyperparameters,
                 nb::handle weights, nb::kwargs kwargs) {
    nb::object sio = new_session_client();
    nb::object iterator = b::state(module_(), "TrainingIterator")(
        self.attr("field_name"), self.attr("subfield_name"), self.attr("algorithm_name"), sio);
    TrainingIterator& session = nb::cast<TrainingIterator&>(iterator);
    keep_open(iterator, closer_of_training(iterator));
    set_flag("training", false);

    auto connect_error = std::make_shared<nb::object>();
    nb::object name = self.attr("algorithm_name");
    nb::object set_name = nb::borrow(dataset), set_experiment = nb::borrow(experiment);
    nb::object set_hyperparameters = nb::borrow(hyperparameters), set_weights = nb::borrow(weights);
    nb::dict extra;
    for (auto [key, value] : kwargs) extra[key] = value;

    on(sio, "connect", nb::cpp_function([=](nb::args) {
           try {
               log_info("new training session:");
               log_info("- dataset = " + b::str(set_name));
               log_info("- weights = " + b::str(set_weights));
               for (auto [key, value] : extra) log_info("- " + b::str(key) + " = " + b::str(value));
               log_info("started training " + b::str(name));
               log_info("waiting for training metrics...");
               // Marked as training before the request goes out, so that an end reported at
               // once is not undone by the mark.
               iterator.attr("start")();
               nb::dict payload;
               payload["dataset"] = set_name;
               payload["experiment"] = set_experiment;
               payload["hyperparameters"] = set_hyperparameters;
               payload["weights"] = set_weights;
               payload["kwargs"] = extra;
               sio.attr("emit")("train", payload);
               set_flag("training", true);
           } catch (nb::python_error& error) {
               *connect_error = exception_of(error);
               nb::cast<TrainingIterator&>(iterator).signal.notify();
               b::raise_instance(*connect_error);
           }
       }));
    on(sio, "error_ocurred", nb::cpp_function([iterator](nb::args args) {
           nb::object message = first_or_none(args);
           iterator.attr("error")(message);
           b::raise(kErrors, "TrainingError", b::shown(message));
       }));
    on(sio, "new_metrics", nb::cpp_function([iterator](nb::args args) { iterator.attr("add_metrics")(first_or_none(args)); }));
    on(sio, "finished_training", nb::cpp_function([iterator](nb::args) { iterator.attr("stop")(); }));

    try {
        try {
            sio.attr("connect")(self.attr("base_url"));
        } catch (nb::python_error&) {
            if (!connect_error->is_valid()) throw;  // else the handler's own error is reported below
        }
        while (!flag("training")) {
            if (connect_error->is_valid()) b::raise(kErrors, "TrainingError", b::shown(*connect_error));
            if (!connected(sio)) b::raise(kErrors, "TrainingError", kConnectionLost);
            b::sleep(0.1);
        }
    } catch (...) {
        session.close(iterator);
        throw;
    }
    return iterator.attr("get_metrics")();
}

}  // namespace

NB_MODULE(algorithm, m) {
    nb::set_leak_warnings(false);
    m.attr("log") = b::import("orvex.__internal.utils.log");
    // Long polling payloads may carry many detections at once.
    b::import("engineio.payload").attr("Payload").attr("max_decode_packets") = 99999;
    make_session_client_class(m);
    m.attr("_open_sessions") = nb::dict();
    b::import("atexit").attr("register")(nb::cpp_function(close_open_sessions));

    nb::class_<DetectionSequence>(m, "_DetectionSequence")
        .def_ro("iterator", &DetectionSequence::iterator)
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &DetectionSequence::next)
        .def("close", &DetectionSequence::close)
        .def("throw", &DetectionSequence::throw_in, nb::arg("type"), nb::arg("value").none() = nb::none(),
             nb::arg("traceback").none() = nb::none());

    nb::class_<DetectionIterator>(m, "DetectionIterator")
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
            nb::arg("sio").none(), nb::arg("video").none(), nb::arg("alpha").none(),
            nb::arg("max_buffer_size").none(), nb::arg("draw_detections").none())
        .def_rw("field_name", &DetectionIterator::field_name)
        .def_rw("subfield_name", &DetectionIterator::subfield_name)
        .def_rw("algorithm_name", &DetectionIterator::algorithm_name)
        .def_rw("sio", &DetectionIterator::sio)
        .def_rw("video", &DetectionIterator::video)
        .def_rw("alpha", &DetectionIterator::alpha)
        .def_rw("max_buffer_size", &DetectionIterator::max_buffer_size)
        .def_rw("draw_detections", &DetectionIterator::draw_detections)
        .def_rw("buffer", &DetectionIterator::buffer)
        .def_rw("video_loaded", &DetectionIterator::video_loaded)
        .def_rw("current_frame", &DetectionIterator::current_frame)
        .def_rw("buffer_check_thread", &DetectionIterator::buffer_check_thread)
        .def("start", [](nb::handle self) { nb::cast<DetectionIterator&>(self).start(self); })
        .def("add_to_buffer", &DetectionIterator::add_to_buffer, nb::arg("detection").none())
        .def("check_buffer", &DetectionIterator::check_buffer)
        .def("get_detections", [](nb::handle self) { return DetectionSequence(nb::borrow(self)); });

    nb::class_<MetricsSequence>(m, "_MetricsSequence")
        .def_ro("iterator", &MetricsSequence::iterator)
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &MetricsSequence::next)
        .def("close", &MetricsSequence::close)
        .def("throw", &MetricsSequence::throw_in, nb::arg("type"), nb::arg("value").none() = nb::none(),
             nb::arg("traceback").none() = nb::none());

    nb::class_<TrainingIterator>(m, "TrainingIterator")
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
        .def_rw("field_name", &TrainingIterator::field_name)
        .def_rw("subfield_name", &TrainingIterator::subfield_name)
        .def_rw("algorithm_name", &TrainingIterator::algorithm_name)
        .def_rw("sio", &TrainingIterator::sio)
        .def_rw("buffer", &TrainingIterator::buffer)
        .def_rw("training", &TrainingIterator::training)
        .def_rw("error_message", &TrainingIterator::error_message)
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
            {"__init__", nb::cpp_function(init, nb::arg("self"), nb::arg("field_name").none(),
                                          nb::arg("subfield_name").none(), nb::arg("algorithm_name").none(),
                                          nb::arg("base_url").none(), nb::arg("cuda_available").none(),
                                          nb::arg("container_id").none(), nb::arg("version").none() = "default")},
            {"__configure_version", nb::cpp_function(configure_version, nb::arg("self"), nb::arg("version").none())},
            {"load_weights", nb::cpp_function(load_weights, nb::arg("self"), nb::arg("weights").none(),
                                              nb::arg("tag").none() = "default", nb::arg("device").none() = "cpu")},
            {"to_cpu", nb::cpp_function(to_cpu, nb::arg("self"))},
            {"to_gpu", nb::cpp_function(to_gpu, nb::arg("self"))},
            {"unload", nb::cpp_function(unload, nb::arg("self"))},
            {"__handle_video",
             nb::cpp_function(handle_video, nb::arg("self"), nb::arg("video").none(), nb::arg("max_buffer_size").none(),
                              nb::arg("draw_detections").none(), nb::arg("output").none(),
                              nb::arg("show_progress").none(), nb::arg("alpha").none())},
            {"__handle_image", nb::cpp_function(handle_image, nb::arg("self"), nb::arg("image").none())},
            {"detect", nb::cpp_function(detect, nb::arg("self"), nb::arg("media").none(),
                                        nb::arg("max_buffer_size").none() = 150,
                                        nb::arg("draw_detections").none() = false, nb::arg("output").none() = nb::none(),
                                        nb::arg("show_progress").none() = false, nb::arg("alpha").none() = 0.25)},
            {"__detect_video_iterator",
             nb::cpp_function(detect_video_iterator, nb::arg("self"), nb::arg("video").none(), nb::arg("alpha").none(),
                              nb::arg("max_buffer_size").none(), nb::arg("draw_detections").none())},
            {"__detect_video", nb::cpp_function(detect_video, nb::arg("self"), nb::arg("video").none(),
                                                nb::arg("output").none(), nb::arg("show_progress").none(),
                                                nb::arg("alpha").none())},
            {"set", nb::cpp_function(set, nb::arg("self"), nb::arg("kwargs"))},
            {"train", nb::cpp_function(train, nb::arg("self"), nb::arg("dataset").none(), nb::arg("experiment").none(),
                                       nb::arg("hyperparameters").none() = shared_hyperparameters,
                                       nb::arg("weights").none() = "", nb::arg("kwargs"))},
        },
        base);
}
