// orvex.computer_vision.object_detection.tasks: the task worker of an algorithm container. The
// deployed algorithm object answers Celery tasks from the container's Redis; video detections
// and training reports leave as socket.io events through a write-only emitter on the same Redis.
// The rules live in core/worker (the model tasks' answers and refusals, the control of the two
// video detections, the running-task marks); this file wires them to Celery, Redis and the
// deployed algorithm.
#include "bridge/bridge.hpp"
#include "bridge/cv.hpp"
#include "bridge/os.hpp"
#include "bridge/signed_function.hpp"
#include "core/common/path_text.hpp"
#include "core/worker/capture.hpp"
#include "core/worker/model_tasks.hpp"
#include "core/worker/process_identity.hpp"
#include "core/worker/run_generations.hpp"
#include "core/worker/video_detection.hpp"

#include <nanobind/stl/string.h>
#include <opencv2/imgcodecs.hpp>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace b = orvex::bridge;
namespace worker = orvex::worker;

namespace {

constexpr const char* kModuleName = "orvex.computer_vision.object_detection.tasks";
constexpr const char* kDefaultRedisUrl = "redis://127.0.0.1:6379/0";
constexpr const char* kDefaultMediaFolder = "/inputs/";
constexpr const char* kRunningTasks = "orvex:running-tasks";
constexpr const char* kWorkerLost = "the worker ended before the task did";

std::string setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

nb::dict answer(const worker::Answer& reply) {
    nb::dict map;
    map[reply.key_name()] = b::text(reply.text);
    return map;
}
nb::dict failure(nb::handle text) {
    nb::dict map;
    map[worker::kErrorKey] = text;
    return map;
}

// An ordinary error (Exception and its kin); interrupts and exit requests pass through.
bool ordinary(const nb::python_error& error) { return error.matches(PyExc_Exception); }
nb::object message(const nb::python_error& error) { return nb::str(error.value()); }

// A received media name that climbs out of the media folder names no media file.
bool leaves_media_folder(std::string_view name) { return orvex::has_parent_step(name); }

// `a + b` as Python computes it (texts join; anything else is the TypeError Python raises).
nb::object concat(nb::handle a, nb::handle b) {
    PyObject* joined = PyNumber_Add(a.ptr(), b.ptr());
    if (!joined) throw nb::python_error();
    return nb::steal(joined);
}

nb::object not_found(nb::handle name) { return concat(concat(nb::str("file "), name), nb::str(" not found.")); }

// The next frame of a capture, decoded without the interpreter's lock.
std::optional<nb::object> next_frame(worker::Capture& capture) {
    cv::Mat frame;
    bool got = b::without_gil([&] { return capture.read(frame); });
    if (!got) return std::nullopt;
    return b::to_numpy(std::move(frame));
}

// iterator_video: the capture of the incremental detection, as module state.
struct VideoCapture {
    std::shared_ptr<worker::Capture> capture;
};

// ---------------------------------------------------------------- the emitter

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

// ---------------------------------------------------------------- the tasks

struct Tasks {
    b::ModuleState state;
    nb::object not_published;  // what the emitter raises for an event it could not send
    mutable worker::RunGenerations generations;  // shared by the task threads, under its own lock

    Tasks(nb::handle module, nb::object not_published) : state(module), not_published(std::move(not_published)) {}

    nb::object logger() const { return state["logger"]; }

    nb::object algorithm() const {
        nb::object algorithm = state["algorithm"];
        if (algorithm.is_none()) b::raise(PyExc_RuntimeError, worker::kNotDeployed);
        return algorithm;
    }

    worker::ModelFlags flags() const {
        return {state.flag("loaded_weights"), state.flag("loaded"), !state["algorithm"].is_none()};
    }

    // What a model task changed in the flags, written back.
    void write_flags(const worker::ModelFlags& before, const worker::ModelFlags& after) const {
        if (after.loaded_weights != before.loaded_weights) state.set_flag("loaded_weights", after.loaded_weights);
        if (after.loaded != before.loaded) state.set_flag("loaded", after.loaded);
    }

    // The media folder followed directly by the received name, as one text.
    nb::object full_path(nb::handle name) const { return concat(state["MEDIA_FOLDER"], name); }

    bool media_exists(nb::handle name, nb::handle full) const {
        if (leaves_media_folder(b::fs_path(name))) return false;
        return b::truthy(b::import("orvex.__internal.utils.io.info").attr("file_exists")(full));
    }

    // Why a video detection does not start, told as an error event; false when it may start.
    bool refuse_video(nb::handle name, nb::handle full) const {
        if (auto refused = worker::refusal(worker::ModelTask::detect, flags())) {
            logger().attr("error")(b::text(*refused));
            return true;
        }
        if (!media_exists(name, full)) {
            logger().attr("error")(not_found(full));
            return true;
        }
        return false;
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

    // A task the flags guard: refused by them, else the algorithm's call, after which the flags
    // move on.
    template <class F>
    nb::object model_task(worker::ModelTask task, F&& call) const {
        worker::ModelFlags before = flags();
        if (auto refused = worker::refusal(task, before)) return answer(worker::failure(*refused));
        return guarded([&]() -> nb::object {
            call();
            write_flags(before, worker::after(task, before));
            return answer(worker::kOk);
        });
    }

    // Long tasks leave a mark in the container's Redis while they run (core/worker/process_identity).
    nb::object mark_running() const {
        try {
            nb::object task = state["celery"].attr("current_task");
            if (task.is_none()) return nb::none();
            nb::object id = task.attr("request").attr("id");
            if (id.is_none()) return nb::none();  // called directly, not through the queue
            std::string mark = worker::running_mark(worker::host_name());
            state["celery"].attr("backend").attr("client").attr("hset")(kRunningTasks, id, mark);
            return id;
        } catch (nb::python_error& error) {
            if (!ordinary(error)) throw;
            return nb::none();  // the mark is a help for a later start, never a reason to fail
        }
    }

    void unmark_running(nb::handle id) const {
        if (id.is_none()) return;
        try {
            state["celery"].attr("backend").attr("client").attr("hdel")(kRunningTasks, id);
        } catch (nb::python_error& error) {
            if (!ordinary(error)) throw;
        }
    }

    template <class F>
    void marked(F&& run) const {
        nb::object id = mark_running();
        try {
            run();
        }
        catch (...) {
            unmark_running(id);
            throw;
        }
        unmark_running(id);
    }

    // At the worker's start: the marked tasks of processes of this host that no longer run.
    void record_lost_tasks() const {
        nb::object celery_app = state["celery"];
        nb::object client = celery_app.attr("backend").attr("client");
        nb::dict marks = nb::cast<nb::dict>(client.attr("hgetall")(kRunningTasks));
        std::string host = worker::host_name();
        nb::object ready = b::import("celery.states").attr("READY_STATES");
        for (auto [key, value] : marks) {
            if (!worker::names_lost_task(b::str(value.attr("decode")("utf-8")), host)) continue;
            nb::object id = key.attr("decode")("utf-8");
            nb::object task_state = celery_app.attr("AsyncResult")(id).attr("state");
            int done = PySequence_Contains(ready.ptr(), task_state.ptr());
            if (done < 0) throw nb::python_error();
            if (!done) {
                nb::object lost = b::import("celery.exceptions").attr("WorkerLostError")(kWorkerLost);
                celery_app.attr("backend").attr("mark_as_failure")(id, lost);
            }
            client.attr("hdel")(kRunningTasks, key);
        }
    }

    nb::object set_version_task(nb::handle version) const {
        return guarded([&]() -> nb::object {
            algorithm().attr("set_version")(version);
            return answer(worker::kOk);
        });
    }

    nb::object train_task(nb::handle dataset, nb::handle experiment, nb::handle hyperparameters, nb::handle weights,
                          nb::handle kwargs) const {
        marked([&] {
            algorithm().attr("train")(dataset, experiment, hyperparameters, weights, kwargs);
            logger().attr("finished_training")();
        });
        return answer(worker::kOk);
    }

    void detect_video_task(nb::handle video_path) const;
    void start_video_detection_task(nb::handle video_path) const;

    void resume_video_detection_task() const {
        state.set_flag("detecting", true);
        generations.wake();
    }

    void pause_video_detection_task() const { state.set_flag("detecting", false); }

    nb::object detect(nb::handle image_path) const {
        if (auto refused = worker::refusal(worker::ModelTask::detect, flags()))
            return answer(worker::failure(*refused));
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

    nb::object to_cpu() const {
        return model_task(worker::ModelTask::to_cpu, [&] { algorithm().attr("to_cpu")(); });
    }

    nb::object to_gpu() const {
        return model_task(worker::ModelTask::to_gpu, [&] { algorithm().attr("to_gpu")(); });
    }

    nb::object load_weights(nb::handle weights, nb::handle device) const {
        return model_task(worker::ModelTask::load_weights,
                          [&] { algorithm().attr("load_weights")(weights, nb::arg("device") = device); });
    }

    nb::object set_config(nb::handle inference_config) const {
        return guarded([&]() -> nb::object {
            algorithm().attr("set")(inference_config);
            return answer(worker::kOk);
        });
    }

    nb::object unload() const {
        worker::ModelFlags before = flags();
        if (auto refused = worker::refusal(worker::ModelTask::unload, before)) return answer(worker::failure(*refused));
        try {
            algorithm().attr("unload")();
            write_flags(before, worker::after(worker::ModelTask::unload, before));
            return answer(worker::kOk);
        }
        catch (...) {
            return answer(worker::failure(worker::kUnloadFailed));
        }
    }

    void deploy(nb::handle algorithm_instance) const {
        state.set("algorithm", algorithm_instance);
        algorithm_instance.attr("set_logger")(logger());
    }
};

// A video detection wired to the module: its capture, the deployed algorithm, the event logger
// and the module flags.
class ModuleVideo final : public worker::VideoDetection {
public:
    ModuleVideo(const Tasks& tasks, worker::Capture& capture, worker::RunGenerations::Generation generation = 0)
        : tasks_(tasks), capture_(capture), generation_(generation) {}

    bool loaded() override { return tasks_.state.flag("loaded"); }
    bool detecting() override { return tasks_.state.flag("detecting"); }
    void set_detecting(bool value) override { tasks_.state.set_flag("detecting", value); }
    worker::PausedTimeout paused_timeout() override {
        nb::object limit = tasks_.state["PAUSED_DETECTION_TIMEOUT"];
        return {nb::cast<double>(limit), b::str(limit)};
    }

    bool capture_open() override { return capture_.is_opened(); }
    bool read_frame() override {
        frame_ = next_frame(capture_);
        if (frame_) ++frames_read_;
        return frame_.has_value();
    }
    bool ended_early() override { return frames_read_ < capture_.declared_frames(); }
    void release_capture() override { b::without_gil([&] { capture_.release(); }); }

    void detect_frame() override {
        nb::object frame = std::move(*frame_);
        frame_.reset();
        detections_ = tasks_.algorithm().attr("detect")(frame);
    }
    void report_detections() override {
        nb::object detections = std::move(detections_);
        tasks_.logger().attr("detected")(detections);
    }
    void report_end() override { tasks_.logger().attr("video_ended")(); }
    void report_error(std::string_view text) override { tasks_.logger().attr("error")(b::text(text)); }
    void report_error(const std::exception_ptr& failure) override {
        try {
            std::rethrow_exception(failure);
        } catch (const nb::python_error& error) {
            tasks_.logger().attr("error")(message(error));
        } catch (const std::exception& error) {
            tasks_.logger().attr("error")(error.what());
        }
    }

    worker::Fault fault_of(const std::exception_ptr& failure) override {
        try {
            std::rethrow_exception(failure);
        } catch (const nb::python_error& error) {
            if (!ordinary(error)) return worker::Fault::interrupt;
            return error.matches(tasks_.not_published) ? worker::Fault::unpublished : worker::Fault::ordinary;
        } catch (const std::exception&) {
            return worker::Fault::ordinary;
        }
        catch (...) {
            return worker::Fault::interrupt;
        }
    }

    void wait_for_resumption(std::chrono::milliseconds slice) override {
        b::without_gil([&] { tasks_.generations.wait(generation_, slice); });
    }

private:
    const Tasks& tasks_;
    worker::Capture& capture_;
    worker::RunGenerations::Generation generation_;
    std::optional<nb::object> frame_;
    long long frames_read_ = 0;
    nb::object detections_;
};

void Tasks::detect_video_task(nb::handle video_path) const {
    nb::object full = full_path(video_path);
    if (refuse_video(video_path, full)) return;
    std::string path = b::fs_path(full);
    auto capture = b::without_gil([&] { return std::make_unique<worker::Capture>(path); });
    ModuleVideo video(*this, *capture);
    worker::run_whole_video(video);
}

void Tasks::start_video_detection_task(nb::handle video_path) const {
    nb::object full = full_path(video_path);
    if (refuse_video(video_path, full)) return;
    // A new generation first: a loop still running on the previous capture stops at its
    // next pass, without reading what replaces it.
    worker::RunGenerations::Generation generation = generations.begin();
    nb::object previous = state["iterator_video"];
    if (!previous.is_none()) previous.attr("release")();
    std::string path = b::fs_path(full);
    auto capture = b::without_gil([&] { return std::make_shared<worker::Capture>(path); });
    nb::object held = nb::cast(VideoCapture{capture});
    bool current = generations.if_current(generation, [&] {
        state.set("iterator_video", held);
        state.set_flag("detecting", true);
    });
    if (!current) {
        // A later start arrived meanwhile and owns the detection.
        b::without_gil([&] { capture->release(); });
        return;
    }
    logger().attr("video_loaded")();
    ModuleVideo video(*this, *capture, generation);
    worker::run_incremental(video, generations, generation);
}

}  // namespace

NB_MODULE(tasks, m) {
    std::string redis_url = setting("ORVEX_REDIS_URL", kDefaultRedisUrl);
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
        {{"_publish", nb::cpp_function(
                          [plain = nb::cpp_function(plain_value, nb::name("plain_value")), not_published](
                              nb::handle self, nb::handle message) {
                              return publish(self, message, plain, not_published);
                          },
                          nb::name("_publish"))}},
        b::import("socketio").attr("RedisManager"));
    nb::object sio = emitter(redis_url, nb::arg("write_only") = true);
    m.attr("sio") = sio;
    m.attr("logger") = b::import("orvex.computer_vision.object_detection.utils").attr("ObjectDetectionWebsocketLogger")(sio);

    // Where the container's media files are; task arguments name files inside it.
    m.attr("MEDIA_FOLDER") = setting("ORVEX_MEDIA_FOLDER", kDefaultMediaFolder);

    m.attr("algorithm") = nb::none();
    m.attr("loaded_weights") = false;
    m.attr("loaded") = false;
    m.attr("iterator_video") = nb::none();
    m.attr("detecting") = false;
    // How long a paused incremental detection waits for a resumption, in seconds.
    m.attr("PAUSED_DETECTION_TIMEOUT") = worker::paused_timeout_setting(std::getenv("ORVEX_PAUSED_DETECTION_TIMEOUT"));

    nb::class_<VideoCapture>(m, "VideoCapture")
        .def("isOpened", [](const VideoCapture& self) { return self.capture->is_opened(); })
        .def("read",
             [](const VideoCapture& self) {
                 std::optional<nb::object> frame = next_frame(*self.capture);
                 return frame ? nb::make_tuple(true, *frame) : nb::make_tuple(false, nb::none());
             })
        .def("release", [](const VideoCapture& self) { b::without_gil([&] { self.capture->release(); }); });

    auto tasks = std::make_shared<Tasks>(m, not_published);
    // Each task is registered with its parameters as Celery reads them: its argument check
    // before sending, and the arguments it passes by name.
    nb::object task = celery_app.attr("task");
    auto add = [&](const char* name, std::initializer_list<b::Parameter> parameters, nb::object body) {
        m.attr(name) = task(b::signed_function(kModuleName, name, parameters, std::move(body)));
    };
    using h = nb::handle;
    // Any value may come through the queue, None included: it goes on unchanged.
    auto any = [](const char* name) { return nb::arg(name).none(); };
    add("set_version_task", {{"version"}},
        nb::cpp_function([tasks](h version) { return tasks->set_version_task(version); }, nb::name("set_version_task"),
                         any("version")));
    add("train_task", {{"dataset"}, {"experiment"}, {"hyperparameters"}, {"weights"}, {"kwargs"}},
        nb::cpp_function(
            [tasks](h dataset, h experiment, h hyperparameters, h weights, h kwargs) {
                return tasks->train_task(dataset, experiment, hyperparameters, weights, kwargs);
            },
            nb::name("train_task"), any("dataset"), any("experiment"), any("hyperparameters"), any("weights"),
            any("kwargs")));
    add("detect_video_task", {{"video_path"}},
        nb::cpp_function([tasks](h video_path) { tasks->marked([&] { tasks->detect_video_task(video_path); }); },
                         nb::name("detect_video_task"), any("video_path")));
    add("start_video_detection_task", {{"video_path"}},
        nb::cpp_function(
            [tasks](h video_path) { tasks->marked([&] { tasks->start_video_detection_task(video_path); }); },
            nb::name("start_video_detection_task"), any("video_path")));
    add("resume_video_detection_task", {},
        nb::cpp_function([tasks]() { tasks->resume_video_detection_task(); }, nb::name("resume_video_detection_task")));
    add("pause_video_detection_task", {},
        nb::cpp_function([tasks]() { tasks->pause_video_detection_task(); }, nb::name("pause_video_detection_task")));
    add("detect", {{"image_path"}},
        nb::cpp_function([tasks](h image_path) { return tasks->detect(image_path); }, nb::name("detect"),
                         any("image_path")));
    add("to_cpu", {}, nb::cpp_function([tasks]() { return tasks->to_cpu(); }, nb::name("to_cpu")));
    add("to_gpu", {}, nb::cpp_function([tasks]() { return tasks->to_gpu(); }, nb::name("to_gpu")));
    add("load_weights", {{"weights"}, {"device"}},
        nb::cpp_function([tasks](h weights, h device) { return tasks->load_weights(weights, device); },
                         nb::name("load_weights"), any("weights"), any("device")));
    add("set", {{"inference_config"}},
        nb::cpp_function([tasks](h inference_config) { return tasks->set_config(inference_config); },
                         nb::name("set"), any("inference_config")));
    add("unload", {}, nb::cpp_function([tasks]() { return tasks->unload(); }, nb::name("unload")));
    add("alive", {}, nb::cpp_function([]() { return answer(worker::kAlive); }, nb::name("alive")));

    m.def("deploy", [tasks](h algorithm_instance) { tasks->deploy(algorithm_instance); },
          nb::arg("algorithm_instance"));

    // A signal receiver takes the sender and any keyword arguments, as Celery checks.
    nb::object record_lost_tasks = b::signed_function(
        kModuleName, "record_lost_tasks",
        {{"sender", b::Parameter::Kind::none_default}, {"kwargs", b::Parameter::Kind::var_keyword}},
        nb::cpp_function(
            [tasks](h, nb::kwargs) {
                try {
                    tasks->record_lost_tasks();
                } catch (nb::python_error& error) {
                    if (!ordinary(error)) throw;
                    // The backend cannot be read now: the marks wait for the next start.
                    b::import("logging").attr("getLogger")("celery.worker").attr("warning")(
                        "could not look for tasks of an earlier worker: %s", error.value());
                }
            },
            nb::name("record_lost_tasks"), nb::arg("sender").none() = nb::none(), nb::arg("kwargs")));
    b::import("celery.signals").attr("worker_ready").attr("connect")(record_lost_tasks, nb::arg("weak") = false);
}
