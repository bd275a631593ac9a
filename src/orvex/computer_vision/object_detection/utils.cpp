// orvex.computer_vision.object_detection.utils: the media of the client library (Image,
// URLImage, Video), the crop of a labelled box, and the event logger of the task worker.
#include "bridge/bridge.hpp"
#include "bridge/cv.hpp"
#include "bridge/os.hpp"
#include "core/console/progress.hpp"
#include "core/host/paths.hpp"
#include "core/net/http_client.hpp"
#include "core/vision/crop.hpp"
#include "core/vision/drawing_job.hpp"
#include "core/vision/frames.hpp"

#include <nanobind/stl/string.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>

namespace b = orvex::bridge;
namespace vision = orvex::vision;

namespace {

// Reads one key of a mapping as a double. A missing key and a value that does not convert both
// give nullopt with the Python error cleared, so the caller can carry on with further C API calls.
// An int 3 gives 3.0, while the string "3" gives nullopt.
std::optional<double> number_at(nb::handle item, const char* key) {
    PyObject* value = PyMapping_GetItemString(item.ptr(), key);
    if (!value) {
        PyErr_Clear();
        return std::nullopt;
    }
    double number = PyFloat_AsDouble(value);
    Py_DECREF(value);
    // -1.0 is both a legal number and the error mark of PyFloat_AsDouble. Only a pending error
    // tells them apart, so a coordinate of -1 is kept.
    if (number == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return number;
}

// One frame's detections as the server sends them: a list of maps with "x", "y", "width",
// "height" and optionally "label" and "confidence". Items that are not maps or lack a
// coordinate are skipped; anything but a list or tuple (an error map, None) gives no boxes.
std::vector<vision::Box> boxes_of(nb::handle detections) {
    std::vector<vision::Box> boxes;
    // Tested before PySequence_Fast, which takes any iterable and would turn an error map into a
    // list of its keys.
    if (!PyList_Check(detections.ptr()) && !PyTuple_Check(detections.ptr())) return boxes;
    // For a list or tuple this is the same object with one more reference. The item pointers below
    // are borrowed from it, so it has to outlive the loop.
    nb::object items = nb::steal(PySequence_Fast(detections.ptr(), "detections"));
    if (!items.is_valid()) throw nb::python_error();
    Py_ssize_t size = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject** item = PySequence_Fast_ITEMS(items.ptr());
    boxes.reserve(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        nb::handle entry(item[i]);
        // Lists and tuples pass PyMapping_Check because they take slices, hence the explicit
        // exclusion. A str passes too, but its lookups by key fail in number_at and it drops out
        // at the coordinate test.
        if (!PyMapping_Check(entry.ptr()) || PyList_Check(entry.ptr()) || PyTuple_Check(entry.ptr())) continue;
        auto x = number_at(entry, "x"), y = number_at(entry, "y");
        auto width = number_at(entry, "width"), height = number_at(entry, "height");
        if (!x || !y || !width || !height) continue;
        // The confidence stays at -1 when the key is missing or not a number, which keeps it
        // distinct from a real confidence of 0.
        vision::Box box{*x, *y, *width, *height, {}, -1};
        PyObject* label = PyMapping_GetItemString(entry.ptr(), "label");
        if (label) {
            nb::object owned = nb::steal(label);
            box.label = b::replaced(owned);  // a lone surrogate from the server's JSON cannot be drawn
        } else {
            // The failed lookup left an exception pending, and it must not leak into the next C
            // API call.
            PyErr_Clear();
        }
        if (auto confidence = number_at(entry, "confidence")) box.confidence = *confidence;
        boxes.push_back(std::move(box));
    }
    return boxes;
}

constexpr const char* kErrors = "orvex.computer_vision.exceptions";

// Stricter than number_at: a missing key or a value that is not a number raises to the Python
// caller. Fractions are cut toward zero, so 12.9 gives 12 and -0.5 gives 0, and a value beyond 64
// bits raises OverflowError.
long long whole_number(nb::handle label, const char* key) {
    nb::object value = label[key];
    nb::object number = nb::steal(PyNumber_Long(value.ptr()));
    if (!number.is_valid()) throw nb::python_error();
    long long result = PyLong_AsLongLong(number.ptr());
    if (result == -1 && PyErr_Occurred()) throw nb::python_error();
    return result;
}

// ---------------------------------------------------------------- Image, URLImage

struct Image {
    // The Python object is kept as given, so the getter returns what the caller passed, be it a
    // str or a path object.
    nb::object path;
};

// Built only after the download has succeeded. Assigning path later changes this reference alone
// and does not move the saved file.
struct URLImage {
    nb::object url;
    nb::object path;
};

// The file name an image URL is saved under when none is given: the last segment of its path,
// as get_filename_from_url gives it, or "image" when that names no file of the working folder.
std::string file_name_of(const std::string& url) {
    std::string name;
    try {
        name = orvex::host::filename_from_url(url);
    } catch (const std::invalid_argument&) {
    }
    // A rejected URL leaves the name empty and so shares this fallback. "." and ".." are
    // directories and could not be opened for writing.
    if (name.empty() || name == "." || name == "..") name = "image";
    return name;
}

// Holds the whole body in memory and opens the destination only after a 200 answer, so a failed
// request leaves an existing file of that name untouched.
void download(const std::string& url, const std::string& destination) {
    orvex::net::HttpClient client;
    orvex::net::Request request{"GET", url, {}, {}};
    orvex::net::Options options;
    options.abort_hook = b::abort_on_signal;
    orvex::net::Response response;
    try {
        // Other Python threads run during the transfer. The errors are caught outside the lambda,
        // where the GIL is held again, because raising a Python exception needs it.
        response = b::without_gil([&] { return client.perform(request, options); });
    } catch (const orvex::net::ConnectionError& error) {
        b::raise(kErrors, "ImageDownloadError", "couldn't download " + url + ": " + error.what());
    } catch (const orvex::net::RequestError& error) {
        b::raise(kErrors, "ImageDownloadError", "couldn't download " + url + ": " + error.what());
    }
    if (response.status != 200) {
        b::raise(kErrors, "ImageDownloadError",
                 "couldn't download " + url + ": the server answered " + std::to_string(response.status));
    }
    std::FILE* file = std::fopen(destination.c_str(), "wb");
    if (!file) b::raise_os_error(errno, destination);
    size_t written = std::fwrite(response.body.data(), 1, response.body.size(), file);
    // fclose stands first so that it runs even after a short write. It also flushes the buffer, so
    // a full disk may show up only here.
    int failed = std::fclose(file) != 0 || written != response.body.size();
    if (failed) b::raise_os_error(errno ? errno : EIO, destination);
}

// ---------------------------------------------------------------- Video

struct DrawingThread {
    // Shares ownership, so the handle stays usable after the Video is gone. It stays with the job
    // it was made from: after another start() it still reports on the earlier one, and without any
    // start() it is null and not alive.
    std::shared_ptr<vision::DrawingJob> job;
    bool is_alive() const { return job && job->alive(); }
};

// Two independent paths over one file: process() pulls frames through reader, while start(),
// draw() and abort() drive job, and close() ends both. The members are read and changed with the
// GIL held. Long calls release it and work on local shared pointers.
struct Video {
    nb::object path;
    std::string file;  // the path as the file system takes it
    vision::VideoFacts facts;
    // Shared with a read in progress: a close() meanwhile (another thread) does not free it.
    std::shared_ptr<vision::FrameReader> reader;
    // Null until start(). It stays set after abort() and close(), so drawing_thread can still be
    // asked about it.
    std::shared_ptr<vision::DrawingJob> job;
    // Frames delivered since construction or the last close(); it serves only to number the frame
    // in a read error.
    long long processed = 0;
    bool processing = false;  // a process() is under way; read and written with the GIL held

    explicit Video(nb::handle path_value) : path(nb::borrow(path_value)), file(b::fs_path(path_value)) {
        try {
            // Probing in the constructor means that a file that cannot be opened never becomes a
            // Video.
            facts = b::without_gil([&] { return vision::probe_video(file); });
        } catch (const vision::VideoOpenError&) {
            b::raise(kErrors, "VideoLoadError", "couldn't open video " + b::shown(path));
        }
    }

    ~Video() {
        // Lasts only for the destructor body. The Python object in path is released after it, when
        // the GIL is held again.
        b::GilRelease release;  // joins threads that never take the GIL
        if (job) job->abort();
        reader.reset();
    }

    // The next frame of the video, waiting in slices so that Ctrl-C ends the wait.
    cv::Mat next_frame() {
        // Opened on first use, so a Video that is only inspected or drawn never starts a reader.
        if (!reader) {
            try {
                reader = b::without_gil([&] { return std::make_shared<vision::FrameReader>(file); });
            } catch (const vision::VideoOpenError&) {
                b::raise(kErrors, "VideoLoadError", "couldn't open video " + b::shown(path));
            }
        }
        std::shared_ptr<vision::FrameReader> reading = reader;
        cv::Mat frame;
        // Each round waits up to 50 ms without the GIL. A frame that takes 120 ms costs two
        // timed-out rounds and arrives in the third. No frame and no timeout means that none will
        // come, which is an error.
        for (;;) {
            bool timed_out = false;
            bool got = b::without_gil(
                [&] { return reading->next_for(frame, std::chrono::milliseconds(50), timed_out); });
            if (got) return frame;
            if (!timed_out) {
                // processed counts delivered frames, so after 10 good ones the message names frame
                // 11.
                b::raise(kErrors, "VideoLoadError",
                         "couldn't read frame " + std::to_string(processed + 1) + " of video " + b::shown(path));
            }
            b::check_signals();
        }
    }

    // Takes the next frame and pairs it with the detection, which is returned as the same object.
    // The frame is consumed before the detection is parsed, so an error in parsing does not put it
    // back.
    nb::object process(nb::handle detection, double alpha, bool draw_detections) {
        // Two threads reading at once would each take the other's frames.
        b::Executing entered(processing, "video already being processed by another thread");
        cv::Mat frame = next_frame();
        ++processed;
        if (draw_detections) {
            // Parsing touches Python objects and needs the GIL. The drawing below works only on
            // the frame and C++ boxes, so it can run without it.
            std::vector<vision::Box> boxes = boxes_of(detection);
            b::without_gil([&] { vision::draw_boxes(frame, boxes, alpha); });
        }
        return nb::make_tuple(b::to_numpy(std::move(frame)), detection);
    }

    void start(nb::handle field_name, nb::handle subfield_name, nb::handle algorithm_name, nb::handle output,
               bool show_progress, double alpha) {
        // Converted before anything else, so an unusable output path raises while an earlier job
        // is still running undisturbed.
        std::string output_file = b::fs_path(output);
        vision::DrawingJob::Progress progress;
        if (show_progress) {
            // The bar writes straight to descriptor 1, past Python's own buffer. Text printed
            // earlier could otherwise appear after it.
            b::flush_stdout();
            // Owned by the progress callback, so the bar lives as long as any copy of that
            // callback.
            auto bar = std::make_shared<orvex::console::ProgressBar>(
                facts.frames, orvex::console::ProgressStyle{}, [](std::string_view text) {
                    ssize_t ignored = ::write(1, text.data(), text.size());
                    (void)ignored;
                },
                orvex::console::bar_columns(1));
            // Each call that is not the last moves the bar by one frame; the call with done set
            // only closes it and counts nothing.
            progress = [bar](long long, bool done) {
                if (done) bar->close();
                else bar->update(1);
            };
        }
        // The earlier job is aborted before the new one is built, so two jobs do not run for one
        // Video. If building fails, job still points to the aborted one.
        if (std::shared_ptr<vision::DrawingJob> previous = job) b::without_gil([&] { previous->abort(); });
        try {
            job = b::without_gil(
                [&] { return std::make_shared<vision::DrawingJob>(file, output_file, alpha, progress); });
        } catch (const orvex::OsError& error) {
            b::raise_os_error(error);
        } catch (const vision::VideoOpenError&) {
            b::raise(kErrors, "VideoLoadError", "couldn't open video " + b::shown(path));
        }
    }

    void draw(nb::handle detections) {
        // Before start() there is nothing to draw on, and the detections are dropped silently.
        if (!job) return;
        // None or an error map still hands over an empty list, so every call passes exactly one
        // entry to the job.
        job->draw(boxes_of(detections));
    }

    void abort() {
        // The copy keeps the job alive while the GIL is free and another thread may replace the
        // member through start().
        std::shared_ptr<vision::DrawingJob> drawing = job;
        if (drawing) b::without_gil([&] { drawing->abort(); });
    }

    // How many of the frames that the header declares really decode: what a server that
    // detected the whole file has sent.
    long long decodable_frames() const {
        try {
            // Works from the file path and not from reader, so it does not disturb the position of
            // process().
            return b::without_gil([&] { return vision::decodable_frames(file, facts.frames); });
        } catch (const vision::VideoOpenError&) {
            b::raise(kErrors, "VideoLoadError", "couldn't open video " + b::str(path));
        }
    }

    // A later process() reads the video again from its first frame.
    void close() {
        std::shared_ptr<vision::DrawingJob> drawing = job;
        // Moving empties the member at once, so a process() that begins during the wait below
        // opens a fresh reader. A read already under way holds its own copy, and the old reader is
        // freed when the last holder lets go.
        std::shared_ptr<vision::FrameReader> closing = std::move(reader);
        b::without_gil([&] {
            if (drawing) drawing->finish();
            closing.reset();
        });
        // Frame numbers in read errors start at 1 again, matching the reopened video.
        processed = 0;
    }
};

// ---------------------------------------------------------------- event logger

// Every event goes out through the given socket.io server or emitter as `emit(event, data)`; an
// event without payload passes None, which a Redis emitter requires and a server takes as none.
struct WebsocketLogger {
    nb::object sio;
    // Runs Python code, so the GIL must be held. An exception from the emitter passes on to the
    // caller, and the return value is dropped.
    void emit(const char* event) const { sio.attr("emit")(event, nb::none()); }
    void emit(const char* event, nb::handle data) const { sio.attr("emit")(event, data); }
};

}  // namespace

NB_MODULE(utils, m) {
    nb::class_<Image>(m, "Image")
        .def(
            "__init__", [](Image* self, nb::handle path) { new (self) Image{nb::borrow(path)}; }, nb::arg("path"))
        .def_prop_rw(
            "path", [](const Image& self) { return self.path; },
            [](Image& self, nb::handle value) { self.path = nb::borrow(value); }, nb::name("path"))
        .def("__repr__", [](const Image& self) { return "Image(" + b::str(nb::repr(self.path)) + ")"; });

    nb::class_<URLImage>(m, "URLImage")
        .def(
            "__init__",
            [](URLImage* self, nb::handle url, nb::handle path) {
                std::string address = b::str(url);
                // A derived name has no directory, so the file lands in the current working
                // directory.
                nb::object destination = path.is_none() ? nb::object(nb::str(file_name_of(address).c_str()))
                                                        : nb::borrow(path);
                download(address, b::fs_path(destination));
                // Comes last: if the conversion or the download throws, no object is constructed
                // in the memory of self.
                new (self) URLImage{nb::borrow(url), destination};
            },
            nb::arg("url"), nb::arg("path").none() = nb::none())
        .def_prop_ro(
            "url", [](const URLImage& self) { return self.url; }, nb::name("url"))
        .def_prop_rw(
            "path", [](const URLImage& self) { return self.path; },
            [](URLImage& self, nb::handle value) { self.path = nb::borrow(value); }, nb::name("path"))
        .def("__repr__", [](const URLImage& self) {
            return "URLImage(" + b::str(nb::repr(self.url)) + ", " + b::str(nb::repr(self.path)) + ")";
        });

    // Has no constructor for Python; instances come only from Video.drawing_thread.
    nb::class_<DrawingThread>(m, "DrawingThread").def("is_alive", &DrawingThread::is_alive);

    // The frame count, rate and size are read-only and come from the probe at construction, so a
    // file replaced later does not change them.
    nb::class_<Video>(m, "Video")
        .def(
            "__init__", [](Video* self, nb::handle path) { new (self) Video(path); }, nb::arg("path"))
        .def_prop_ro(
            "path", [](const Video& self) { return self.path; }, nb::name("path"))
        .def_prop_ro(
            "frames_count", [](const Video& self) { return self.facts.frames; }, nb::name("frames_count"))
        .def_prop_ro(
            "fps", [](const Video& self) { return self.facts.fps; }, nb::name("fps"))
        .def_prop_ro(
            "width", [](const Video& self) { return self.facts.width; }, nb::name("width"))
        .def_prop_ro(
            "height", [](const Video& self) { return self.facts.height; }, nb::name("height"))
        .def_prop_ro(
            "drawing_thread", [](const Video& self) { return DrawingThread{self.job}; }, nb::name("drawing_thread"))
        .def("process", &Video::process, nb::arg("detection").none(), nb::arg("alpha") = 0.25,
             nb::arg("draw_detections") = false, nb::call_guard<b::PackageCall>())
        .def("start", &Video::start, nb::arg("field_name").none(), nb::arg("subfield_name").none(),
             nb::arg("algorithm_name").none(), nb::arg("output"), nb::arg("show_progress") = false,
             nb::arg("alpha") = 0.25)
        .def("draw", &Video::draw, nb::arg("detections").none())
        .def("abort", &Video::abort)
        .def("close", &Video::close)
        .def("_decodable_frames", &Video::decodable_frames)
        .def("__repr__", [](const Video& self) { return "Video(" + b::str(nb::repr(self.path)) + ")"; });

    m.def(
        "crop",
        [](nb::handle image, nb::handle label) {
            b::MatView view = b::from_numpy(image);
            // Coordinates may arrive as floats; whole_number cuts them, so a box at x 10.7 starts
            // at column 10.
            long long x = whole_number(label, "x"), y = whole_number(label, "y");
            long long width = whole_number(label, "width"), height = whole_number(label, "height");
            cv::Mat region;
            try {
                region = orvex::vision::crop(view.mat, x, y, width, height);
            } catch (const std::invalid_argument& error) {
                b::raise(PyExc_ValueError, error.what());
            }
            // A default empty Mat is single-channel 8-bit. Rebuilding it with the type of the
            // image keeps the element type and channel count of the result the same as for a crop
            // with pixels.
            if (region.empty()) region = cv::Mat(0, 0, view.mat.type());
            return b::to_numpy(std::move(region));
        },
        nb::arg("image"), nb::arg("label"));

    // The event strings are what listeners subscribe to, so they must stay as spelled. error()
    // sends "error_ocurred", which differs from its method name. Payloads are handed on unchanged,
    // and None is accepted.
    nb::class_<WebsocketLogger>(m, "ObjectDetectionWebsocketLogger")
        .def(
            "__init__", [](WebsocketLogger* self, nb::handle sio) { new (self) WebsocketLogger{nb::borrow(sio)}; },
            nb::arg("sio"))
        .def_prop_ro(
            "sio", [](const WebsocketLogger& self) { return self.sio; }, nb::name("sio"))
        .def("video_loaded", [](const WebsocketLogger& self) { self.emit("video_loaded"); })
        .def(
            "detected", [](const WebsocketLogger& self, nb::handle detections) { self.emit("detected", detections); },
            nb::arg("detections").none())
        .def("video_ended", [](const WebsocketLogger& self) { self.emit("video_ended"); })
        .def(
            "error", [](const WebsocketLogger& self, nb::handle text) { self.emit("error_ocurred", text); },
            nb::arg("text").none())
        .def("finished_training", [](const WebsocketLogger& self) { self.emit("finished_training"); })
        .def(
            "new_metrics", [](const WebsocketLogger& self, nb::handle metrics) { self.emit("new_metrics", metrics); },
            nb::arg("metrics").none());
}
