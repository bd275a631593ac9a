// orvex.computer_vision.object_detection.tasks: the task worker of an algorithm container. The
// deployed algorithm object answers Celery tasks from the container's Redis; video detections
// and training reports leave as socket.io events through a write-only emitter on the same Redis.
#include "bridge/bridge.hpp"
#include "bridge/cv.hpp"
#include "bridge/os.hpp"
#include "core/common/path_text.hpp"
#include "core/worker/capture.hpp"
#include "core/worker/process_identity.hpp"
#include "core/worker/run_generations.hpp"

#include <nanobind/stl/string.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace b = orvex::bridge;
namespace worker = orvex::worker;

namespace {

constexpr const char* MODULE_NAME = "orvex.computer_vision.object_detection.tasks";
constexpr const char* DEFAULT_REDIS_URL = "redis://127.0.0.1:6379/0";
constexpr const char* DEFAULT_MEDIA_FOLDER = "/inputs/";
constexpr double DEFAULT_PAUSED_TIMEOUT = 600.0;

constexpr const char* NOT_DEPLOYED = "algorithm not deployed";
constexpr const char* RUNNING_TASKS = "orvex:running-tasks";
constexpr const char* WORKER_LOST = "the worker ended before the task did";
constexpr const char* NOT_PLACED = "you have to send the algorithm to the cpu or gpu before calling detect().";

std::string setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

nb::dict result_map(const char* key, nb::handle text) {
    nb::dict map;
    map[key] = text;
    return map;
}
nb::dict ok() { return result_map("status", nb::str("ok")); }
nb::dict failure(const char* text) { return result_map("error", nb::str(text)); }
nb::dict failure(nb::handle text) { return result_map("error", text); }

// An ordinary error (Exception and its kin); interrupts and exit requests pass through.
bool ordinary(nb::python_error& error) { return error.matches(PyExc_Exception); }
nb::object message(nb::python_error& error) { return nb::str(error.value()); }

// A received media name that climbs out of the media folder names no media file.
bool leaves_media_folder(std::string_view name) { return orvex::has_parent_step(name); }

// `a + b` as Python computes it (texts join; anything else is the TypeError Python raises).
nb::object concat(nb::handle a, nb::handle b) {
    PyObject* joined = PyNumber_Add(a.ptr(), b.ptr());
    if (!joined) throw nb::python_error();
    return nb::steal(joined);
}

std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

// iterator_video: the capture of the incremental detection, as module state.
struct VideoCapture {
    std::shared_ptr<worker::Capture> capture;
};

// The value json gives up on: numpy scalars and arrays become the numbers and lists they hold;
// anything else is refused with json's own error.
nb::object plain_value(nb::handle value) {
    nb::object numpy = b::import("numpy");
    if (nb::isinstance(value, numpy.attr("generic")) || nb::isinstance(value, numpy.attr("ndarray")))
        return value.attr("tolist")();
    b::raise(PyExc_TypeError,
             "Object of type " + b::str(nb::type_name(value.type())) + " is not JSON serializable");
}

// The write-only emitter's publishing, as the Redis manager publishes (the same JSON message on
// the same channel, two attempts with a fresh connection for the second), except that a failure
// is raised instead of logged: an event that cannot be encoded or sent is a reporting error of
// the task that made it, never a silent gap in what the client receives.
nb::object publish(nb::handle manager, nb::handle message, nb::handle plain, nb::handle not_published) {
    nb::object text = manager.attr("json").attr("dumps")(message, nb::arg("default") = plain);
    for (int attempt = 1;; ++attempt) {
        try {
            if (!b::truthy(manager.attr("connected"))) manager.attr("_redis_connect")();
            return manager.attr("redis").attr("publish")(manager.attr("channel"), text);
        } catch (nb::python_error& error) {
            if (!ordinary(error)) throw;
            manager.attr("connected") = false;
            if (attempt < 2) continue;
            nb::object event = message.attr("get")("event");
            std::string what = event.is_none() ? "a message" : "the event " + b::str(event);
            std::string text = "couldn't publish " + what + ": " + b::str(error.value());
            nb::raise_from(error, not_published, "%s", text.c_str());
        }
    }
}

// Module state is read from the module dict at every use, so assignments from Python count.
struct Tasks {
    nb::object module;
    std::shared_ptr<worker::RunGenerations> generations;
    nb::object not_published;  // what the emitter raises for an event it could not send

    nb::object get(const char* name) const { return b::state(module, name); }
    void set(const char* name, nb::handle value) const { b::set_state(module, name, value); }
    bool flag(const char* name) const { return b::truthy(get(name)); }
    nb::object logger() const { return get("logger"); }

    nb::object algorithm() const {
        nb::object algorithm = get("algorithm");
        if (algorithm.is_none()) b::raise(PyExc_RuntimeError, NOT_DEPLOYED);
        return algorithm;
    }

    // The media folder followed directly by the received name, as one text.
    nb::object full_path(nb::handle name) const { return concat(get("MEDIA_FOLDER"), name); }

    bool media_exists(nb::handle name, nb::handle full) const {
        if (leaves_media_folder(b::fs_path(name))) return false;
        return b::truthy(b::import("orvex.__internal.utils.io.info").attr("file_exists")(full));
    }

    static nb::object not_found(nb::handle name) { return concat(concat(nb::str("file "), name), nb::str(" not found.")); }

    // Why a video detection did not start, tested afresh.
    void refuse_video(nb::handle name, nb::handle full) const {
        if (!flag("loaded")) logger().attr("error")(NOT_PLACED);
        else if (!media_exists(name, full)) logger().attr("error")(not_found(full));
    }

    // The next frame of a capture, decoded without the interpreter's lock.
    static std::optional<nb::object> next_frame(worker::Capture& capture) {
        cv::Mat frame;
        bool got = b::without_gil([&] { return capture.read(frame); });
        if (!got) return std::nullopt;
        return b::to_numpy(std::move(frame));
    }

    // Runs a model call of a map-returning task: an ordinary error becomes the failure map.
    template <class F>
    nb::object guarded(F&& call) const {
        try {
            return call();
        } catch (nb::python_error& error) {
            if (!ordinary(error)) throw;
            return failure(message(error));
        }
    }

    // Long tasks leave a mark in the container's Redis while they run: a worker that starts after
    // one that died during such a task (the whole process killed, as the kernel does when
    // memory runs out) records the task as failed instead of leaving it pending for ever. A mark
    // names the host and the process; only marks of this host whose process is gone count.
    nb::object mark_running() const {
        try {
            nb::object task = get("celery").attr("current_task");
            if (task.is_none()) return nb::none();
            nb::object id = task.attr("request").attr("id");
            if (id.is_none()) return nb::none();  // called directly, not through the queue
            std::string mark = host_name() + " " + worker::own_process_identity();
            get("celery").attr("backend").attr("client").attr("hset")(RUNNING_TASKS, id, mark);
            return id;
        } catch (nb::python_error& error) {
            if (!ordinary(error)) throw;
            return nb::none();  // the mark is a help for a later start, never a reason to fail
        }
    }

    void unmark_running(nb::handle id) const {
        if (id.is_none()) return;
        try {
            get("celery").attr("backend").attr("client").attr("hdel")(RUNNING_TASKS, id);
        } catch (nb::python_error& error) {
            if (!ordinary(error)) throw;
        }
    }

    template <class F>
    auto marked(F&& run) const {
        nb::object id = mark_running();
        try {
            run();
        } catch (...) {
            unmark_running(id);
            throw;
        }
        unmark_running(id);
    }

    // At the worker's start: the marked tasks of processes of this host that no longer run.
    void record_lost_tasks() const {
        nb::object celery_app = get("celery");
        nb::object client = celery_app.attr("backend").attr("client");
        nb::dict marks = nb::cast<nb::dict>(client.attr("hgetall")(RUNNING_TASKS));
        std::string host = host_name();
        nb::object ready = b::import("celery.states").attr("READY_STATES");
        for (auto [key, value] : marks) {
            std::string mark = b::str(value.attr("decode")("utf-8"));
            size_t space = mark.rfind(' ');
            if (space == std::string::npos || mark.substr(0, space) != host) continue;
            if (worker::process_alive(mark.substr(space + 1))) continue;
            nb::object id = key.attr("decode")("utf-8");
            nb::object state = celery_app.attr("AsyncResult")(id).attr("state");
            int done = PySequence_Contains(ready.ptr(), state.ptr());
            if (done < 0) throw nb::python_error();
            if (!done) {
                nb::object lost = b::import("celery.exceptions").attr("WorkerLostError")(WORKER_LOST);
                celery_app.attr("backend").attr("mark_as_failure")(id, lost);
            }
            client.attr("hdel")(RUNNING_TASKS, key);
        }
    }

    nb::object set_version_task(nb::handle version) const {
        return guarded([&]() -> nb::object {
            algorithm().attr("set_version")(version);
            return ok();
        });
    }

    nb::object train_task(nb::handle dataset, nb::handle experiment, nb::handle hyperparameters, nb::handle weights,
                          nb::handle kwargs) const {
        marked([&] {
            algorithm().attr("train")(dataset, experiment, hyperparameters, weights, kwargs);
            logger().attr("finished_training")();
        });
        return ok();
    }

    void detect_video_task(nb::handle video_path) const {
        nb::object full = full_path(video_path);
        if (!(flag("loaded") && media_exists(video_path, full))) {
            refuse_video(video_path, full);
            return;
        }
        std::string path = b::fs_path(full);
        auto capture = b::without_gil([&] { return std::make_unique<worker::Capture>(path); });
        while (flag("loaded") && capture->is_opened()) {
            std::optional<nb::object> frame = next_frame(*capture);
            if (!frame) break;
            try {
                nb::object detections = algorithm().attr("detect")(*frame);
                logger().attr("detected")(detections);
            } catch (nb::python_error& error) {
                // A frame that never reached the client: video_ended would report a whole video.
                if (error.matches(not_published)) throw;
                break;  // the end is reported as video_ended, whatever stopped the detection
            } catch (...) {
                break;
            }
        }
        logger().attr("video_ended")();
        b::without_gil([&] { capture->release(); });
    }

    void start_video_detection_task(nb::handle video_path) const {
        nb::object full = full_path(video_path);
        if (!(flag("loaded") && media_exists(video_path, full))) {
            refuse_video(video_path, full);
            return;
        }
        // A new generation first: a loop still running on the previous capture stops at its
        // next pass, without reading what replaces it.
        worker::RunGenerations::Generation generation = generations->begin();
        nb::object previous = get("iterator_video");
        if (!previous.is_none()) previous.attr("release")();
        std::string path = b::fs_path(full);
        auto capture = b::without_gil([&] { return std::make_shared<worker::Capture>(path); });
        nb::object held = nb::cast(VideoCapture{capture});
        bool current = generations->if_current(generation, [&] {
            set("iterator_video", held);
            set("detecting", nb::bool_(true));
        });
        if (!current) {
            // A later start arrived meanwhile and owns the detection.
            b::without_gil([&] { capture->release(); });
            return;
        }
        logger().attr("video_loaded")();
        run_incremental(*capture, generation);
    }

    void run_incremental(worker::Capture& capture, worker::RunGenerations::Generation generation) const {
        using clock = std::chrono::steady_clock;
        std::optional<clock::time_point> paused_since;
        for (;;) {
            if (!generations->is_current(generation)) return;  // superseded: the flag is the new run's
            if (!capture.is_opened()) break;
            try {
                if (flag("detecting")) {
                    paused_since.reset();
                    std::optional<nb::object> frame = next_frame(capture);
                    if (!frame) break;
                    nb::object detections = algorithm().attr("detect")(*frame);
                    // A start that arrived during the detection owns the session's events now.
                    if (!generations->is_current(generation)) return;
                    logger().attr("detected")(detections);
                    continue;
                }
                clock::time_point now = clock::now();
                if (!paused_since) paused_since = now;
                nb::object limit = get("PAUSED_DETECTION_TIMEOUT");
                double seconds = nb::cast<double>(limit);
                std::chrono::duration<double> waited = now - *paused_since;
                if (waited.count() >= seconds) {
                    b::without_gil([&] { capture.release(); });
                    logger().attr("error")("video detection paused for more than " + b::str(limit) +
                                           " seconds without a resumption; the video was closed.");
                    break;
                }
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::duration<double>(seconds - waited.count()));
                auto slice = std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(50));
                b::without_gil([&] { generations->wait(generation, slice); });
            } catch (nb::python_error& error) {
                if (!ordinary(error)) throw;
                if (error.matches(not_published)) {
                    // Frames were lost: told if it can be, and the task fails either way.
                    stop_detecting(generation);
                    try {
                        logger().attr("error")(message(error));
                    } catch (nb::python_error& report) {
                        if (!ordinary(report)) throw;
                    }
                    throw;
                }
                logger().attr("error")(message(error));
                break;
            } catch (const std::exception& error) {
                logger().attr("error")(error.what());
                break;
            }
        }
        stop_detecting(generation);
    }

    void stop_detecting(worker::RunGenerations::Generation generation) const {
        generations->if_current(generation, [&] { set("detecting", nb::bool_(false)); });
    }

    void resume_video_detection_task() const {
        set("detecting", nb::bool_(true));
        generations->wake();
    }

    void pause_video_detection_task() const { set("detecting", nb::bool_(false)); }

    nb::object detect(nb::handle image_path) const {
        if (!flag("loaded")) return failure(NOT_PLACED);
        nb::object full = full_path(image_path);
        cv::Mat image;
        if (!leaves_media_folder(b::fs_path(image_path))) {
            std::string path = b::fs_path(full);
            image = b::without_gil([&] {
                try {
                    return cv::imread(path, cv::IMREAD_COLOR);
                } catch (const cv::Exception&) {
                    return cv::Mat();  // undecodable: the same answer as a missing file
                }
            });
        }
        if (image.empty()) return failure(not_found(image_path));
        nb::object pixels = b::to_numpy(std::move(image));
        return guarded([&]() -> nb::object { return algorithm().attr("detect")(pixels); });
    }

    nb::object place(const char* device, const char* unload_first, const char* weights_first) const {
        if (flag("loaded")) return failure(unload_first);
        if (!flag("loaded_weights")) return failure(weights_first);
        return guarded([&]() -> nb::object {
            algorithm().attr(device)();
            set("loaded", nb::bool_(true));
            return ok();
        });
    }

    nb::object to_cpu() const {
        return place("to_cpu", "you have to unload the algorithm before sending it to cpu.",
                     "you have to load weights before sending the algorithm to the cpu.");
    }

    nb::object to_gpu() const {
        return place("to_gpu", "you have to unload the algorithm before sending it to gpu.",
                     "you have to load weights before sending the algorithm to the gpu.");
    }

    nb::object load_weights(nb::handle weights, nb::handle device) const {
        if (flag("loaded_weights")) return failure("you have to unload the algorithm before loading weights to it again.");
        return guarded([&]() -> nb::object {
            algorithm().attr("load_weights")(weights, nb::arg("device") = device);
            set("loaded_weights", nb::bool_(true));
            return ok();
        });
    }

    nb::object set_config(nb::handle inference_config) const {
        return guarded([&]() -> nb::object {
            algorithm().attr("set")(inference_config);
            return ok();
        });
    }

    nb::object unload() const {
        if (!flag("loaded")) return failure("you have to load the algorithm before unloading it.");
        if (get("algorithm").is_none()) return failure(NOT_DEPLOYED);
        try {
            algorithm().attr("unload")();
            set("loaded", nb::bool_(false));
            set("loaded_weights", nb::bool_(false));
            return ok();
        } catch (...) {
            // Whatever went wrong, stop requests included, the answer is the same.
            return failure("couldn't unload algorithm.");
        }
    }

    void deploy(nb::handle algorithm_instance) const {
        set("algorithm", algorithm_instance);
        algorithm_instance.attr("set_logger")(logger());
    }
};

// Celery reads the signature of a task's function and of a signal's receiver the way Python
// defines one, so each is a one-line Python function with its parameters that calls the native
// body with `arguments`.
nb::object python_function(const char* name, const char* params, const char* arguments, nb::object body) {
    std::string source = std::string("def ") + name + "(" + params + "):\n    return body(" + arguments + ")\n";
    nb::dict globals;
    globals["__name__"] = MODULE_NAME;
    globals["__builtins__"] = nb::module_::import_("builtins");
    globals["body"] = body;
    nb::object code = nb::steal(Py_CompileString(source.c_str(), MODULE_NAME, Py_file_input));
    if (!code.is_valid()) throw nb::python_error();
    nb::object done = nb::steal(PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr()));
    if (!done.is_valid()) throw nb::python_error();
    nb::object function = globals[name];
    function.attr("__qualname__") = name;
    return function;
}

}  // namespace

NB_MODULE(tasks, m) {
    std::string redis_url = setting("ORVEX_REDIS_URL", DEFAULT_REDIS_URL);
    m.attr("REDIS_URL") = redis_url;

    nb::object celery_app = b::import("celery").attr("Celery")("celery-instance", nb::arg("broker") = redis_url,
                                                                 nb::arg("backend") = redis_url);
    // A result that cannot be stored while Redis is away waits for it instead of being dropped:
    // a task ended during an outage, failed ones above all, would otherwise stay pending for ever.
    celery_app.attr("conf").attr("result_backend_always_retry") = true;
    m.attr("celery") = celery_app;
    // An error of its own type, so that the tasks tell a lost event from a failed detection.
    nb::object not_published = nb::steal(PyErr_NewException(
        "orvex.computer_vision.object_detection.tasks._EventNotPublished", PyExc_ConnectionError, nullptr));
    if (!not_published.is_valid()) throw nb::python_error();
    m.attr("_EventNotPublished") = not_published;
    nb::object emitter = b::define_class(
        m, "_RedisEmitter",
        {{"_publish", nb::cpp_function([plain = nb::cpp_function(plain_value), not_published](
                                           nb::handle self, nb::handle message) {
              return publish(self, message, plain, not_published);
          })}},
        b::import("socketio").attr("RedisManager"));
    nb::object sio = emitter(redis_url, nb::arg("write_only") = true);
    m.attr("sio") = sio;
    m.attr("logger") = b::import("orvex.computer_vision.object_detection.utils").attr("ObjectDetectionWebsocketLogger")(sio);

    // Where the container's media files are; task arguments name files inside it.
    m.attr("MEDIA_FOLDER") = setting("ORVEX_MEDIA_FOLDER", DEFAULT_MEDIA_FOLDER);

    m.attr("algorithm") = nb::none();
    m.attr("loaded_weights") = false;
    m.attr("loaded") = false;
    m.attr("iterator_video") = nb::none();
    m.attr("detecting") = false;
    // How long a paused incremental detection waits for a resumption, in seconds.
    double paused_timeout = std::strtod(setting("ORVEX_PAUSED_DETECTION_TIMEOUT", "").c_str(), nullptr);
    m.attr("PAUSED_DETECTION_TIMEOUT") = paused_timeout > 0 ? paused_timeout : DEFAULT_PAUSED_TIMEOUT;

    nb::class_<VideoCapture>(m, "VideoCapture")
        .def("isOpened", [](const VideoCapture& self) { return self.capture->is_opened(); })
        .def("read",
             [](const VideoCapture& self) {
                 std::optional<nb::object> frame = Tasks::next_frame(*self.capture);
                 return frame ? nb::make_tuple(true, *frame) : nb::make_tuple(false, nb::none());
             })
        .def("release", [](const VideoCapture& self) { b::without_gil([&] { self.capture->release(); }); });

    auto tasks = std::make_shared<Tasks>(
        Tasks{nb::borrow(m), std::make_shared<worker::RunGenerations>(), not_published});
    nb::object task = celery_app.attr("task");
    auto add = [&](const char* name, const char* params, nb::object body) {
        m.attr(name) = task(python_function(name, params, params, std::move(body)));
    };
    using h = nb::handle;
    // Any value may come through the queue, None included: it goes on unchanged.
    auto any = [](const char* name) { return nb::arg(name).none(); };
    add("set_version_task", "version",
        nb::cpp_function([tasks](h version) { return tasks->set_version_task(version); }, any("version")));
    add("train_task", "dataset, experiment, hyperparameters, weights, kwargs",
        nb::cpp_function(
            [tasks](h dataset, h experiment, h hyperparameters, h weights, h kwargs) {
                return tasks->train_task(dataset, experiment, hyperparameters, weights, kwargs);
            },
            any("dataset"), any("experiment"), any("hyperparameters"), any("weights"), any("kwargs")));
    add("detect_video_task", "video_path",
        nb::cpp_function([tasks](h video_path) { tasks->marked([&] { tasks->detect_video_task(video_path); }); },
                         any("video_path")));
    add("start_video_detection_task", "video_path",
        nb::cpp_function(
            [tasks](h video_path) { tasks->marked([&] { tasks->start_video_detection_task(video_path); }); },
            any("video_path")));
    add("resume_video_detection_task", "", nb::cpp_function([tasks]() { tasks->resume_video_detection_task(); }));
    add("pause_video_detection_task", "", nb::cpp_function([tasks]() { tasks->pause_video_detection_task(); }));
    add("detect", "image_path",
        nb::cpp_function([tasks](h image_path) { return tasks->detect(image_path); }, any("image_path")));
    add("to_cpu", "", nb::cpp_function([tasks]() { return tasks->to_cpu(); }));
    add("to_gpu", "", nb::cpp_function([tasks]() { return tasks->to_gpu(); }));
    add("load_weights", "weights, device",
        nb::cpp_function([tasks](h weights, h device) { return tasks->load_weights(weights, device); },
                         any("weights"), any("device")));
    add("set", "inference_config",
        nb::cpp_function([tasks](h inference_config) { return tasks->set_config(inference_config); },
                         any("inference_config")));
    add("unload", "", nb::cpp_function([tasks]() { return tasks->unload(); }));
    add("alive", "", nb::cpp_function([]() { return result_map("status", nb::str("alive")); }));

    m.def("deploy", [tasks](h algorithm_instance) { tasks->deploy(algorithm_instance); },
          nb::arg("algorithm_instance"));

    nb::object record_lost_tasks = python_function("record_lost_tasks", "sender=None, **kwargs", "", nb::cpp_function([tasks]() {
            try {
                tasks->record_lost_tasks();
            } catch (nb::python_error& error) {
                if (!ordinary(error)) throw;
                // The backend cannot be read now: the marks wait for the next start.
                b::import("logging").attr("getLogger")("celery.worker").attr("warning")(
                    "could not look for tasks of an earlier worker: %s", error.value());
            }
        }));
    b::import("celery.signals").attr("worker_ready").attr("connect")(record_lost_tasks, nb::arg("weak") = false);
}
