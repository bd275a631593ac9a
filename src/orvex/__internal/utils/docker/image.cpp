// orvex.__internal.utils.docker.image: algorithm images ("orvex/" and the algorithm name), their
// lookup in the engine, and their pull with a progress bar of the layers' bytes.
#include "bridge/bridge.hpp"

#include <nanobind/stl/string.h>
#include "core/console/progress.hpp"
#include "core/containers/images.hpp"

#include <chrono>
#include <cstdlib>
#include <string>

namespace b = orvex::bridge;
namespace containers = orvex::containers;
namespace console = orvex::console;

namespace {

nb::object engine() { return b::import("orvex.__internal.utils.docker.client").attr("get")(); }

std::string image_name(nb::handle algorithm_name) { return std::string(containers::ALGORITHM_PREFIX) + b::str(algorithm_name); }

// The registry images are pulled from: ORVEX_IMAGE_REGISTRY ("host:port"), else the engine's own.
std::string registry() {
    const char* value = std::getenv("ORVEX_IMAGE_REGISTRY");
    std::string text = value ? value : "";
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

nb::object get_name(nb::handle image) {
    nb::object tags = image.attr("tags");
    nb::object first;
    for (nb::handle tag : tags) {
        if (containers::is_algorithm_image(b::str(tag))) return nb::borrow(tag);
        if (!first.is_valid()) first = nb::borrow(tag);
    }
    return first.is_valid() ? first : nb::object(image.attr("id"));
}

bool exists(nb::handle name) {
    nb::object found = engine().attr("images").attr("list")(nb::arg("name") = name);
    return PyObject_Length(found.ptr()) > 0;
}

long long as_count(nb::handle detail, const char* key) {
    if (!detail.is_valid() || !PyDict_Check(detail.ptr())) return -1;
    PyObject* value = PyDict_GetItemString(detail.ptr(), key);  // borrowed
    if (value == nullptr || !PyLong_Check(value)) return -1;
    return PyLong_AsLongLong(value);
}

nb::object text_field(nb::handle event, const char* key) {
    PyObject* value = PyDict_GetItemString(event.ptr(), key);  // borrowed
    return value ? nb::borrow(value) : nb::none();
}

[[noreturn]] void image_not_found(const std::string& name) {
    b::raise("orvex.__internal.utils.docker.exceptions", "DockerImageNotFound", "docker image " + name + " not found");
}

// Pulls orvex/NAME:VERSION from the configured registry (under its registry name only; see tag).
void pull(nb::handle algorithm_name, nb::handle version) {
    std::string name = image_name(algorithm_name);
    std::string tag = version.is_none() ? "latest" : b::str(version);
    std::string host = registry();
    std::string repository = host.empty() ? name : host + "/" + name;
    nb::object client = engine();
    nb::object not_found = b::import("docker.errors").attr("NotFound");

    containers::LayerProgress layers;
    console::ProgressStyle style{true, false};
    int columns = console::bar_columns();
    auto started = std::chrono::steady_clock::now();
    auto last_draw = started - std::chrono::seconds(1);
    bool drawn = false;
    auto draw = [&](bool final) {
        auto now = std::chrono::steady_clock::now();
        if (!final && now - last_draw < std::chrono::milliseconds(100)) return;
        last_draw = now;
        double elapsed = std::chrono::duration<double>(now - started).count();
        double rate = elapsed > 0 ? static_cast<double>(layers.done()) / elapsed : -1;
        b::write_stdout("\r" + console::ProgressBar::format(layers.done(), layers.total(), elapsed, rate, columns, style));
        b::flush_stdout();
        drawn = true;
    };
    try {
        nb::object events = client.attr("api").attr("pull")(nb::str(repository.c_str()), nb::arg("tag") = nb::str(tag.c_str()),
                                                            nb::arg("stream") = true, nb::arg("decode") = true);
        for (nb::handle event : events) {
            if (!PyDict_Check(event.ptr())) continue;
            nb::object error = text_field(event, "error");
            if (!error.is_none()) {
                std::string message = b::str(error);
                if (message.find("not found") != std::string::npos || message.find("unknown") != std::string::npos)
                    image_not_found(name);
                b::raise(PyExc_RuntimeError, message);
            }
            nb::object layer = text_field(event, "id");
            nb::object status = text_field(event, "status");
            if (layer.is_none() || status.is_none()) continue;
            PyObject* detail = PyDict_GetItemString(event.ptr(), "progressDetail");  // borrowed
            nb::handle details = detail ? nb::handle(detail) : nb::handle();
            if (layers.update(b::str(layer), b::str(status), as_count(details, "current"), as_count(details, "total")))
                draw(false);
        }
    } catch (nb::python_error& error) {
        if (drawn) b::write_stdout("\n");
        if (error.matches(not_found)) image_not_found(name);
        throw;
    }
    if (drawn) {
        draw(true);
        b::write_stdout("\n");
    }
}

// The plain name runs the installed version: containers start from "orvex/NAME", which the
// engine reads as its "latest" tag. Tagged only once an install completes, so that a failed
// reinstall leaves the installed version in place.
void tag(nb::handle algorithm_name, nb::handle version) {
    std::string name = image_name(algorithm_name);
    std::string tag = version.is_none() ? "latest" : b::str(version);
    std::string host = registry();
    std::string repository = host.empty() ? name : host + "/" + name;
    nb::object pulled = engine().attr("images").attr("get")(nb::str((repository + ":" + tag).c_str()));
    pulled.attr("tag")(nb::str(name.c_str()), nb::arg("tag") = nb::str(tag.c_str()));
    if (tag != "latest") pulled.attr("tag")(nb::str(name.c_str()), nb::arg("tag") = "latest");
}

// Every tag of orvex/NAME (and of its registry name), in the engine's order.
nb::list references(nb::handle algorithm_name) {
    nb::list found;
    for (nb::handle image : engine().attr("images").attr("list")()) {
        for (nb::handle reference : image.attr("tags")) {
            if (containers::algorithm_name(b::str(reference)) == b::str(algorithm_name)) found.append(reference);
        }
    }
    return found;
}

// Removes every tag of orvex/NAME (and of its registry name) but those in `keep`; false when
// there was none to remove.
bool remove_images(nb::handle algorithm_name, nb::handle keep) {
    nb::object images = engine().attr("images");
    bool removed = false;
    for (nb::handle reference : references(algorithm_name)) {
        if (!keep.is_none()) {
            int kept = PySequence_Contains(keep.ptr(), reference.ptr());
            if (kept < 0) throw nb::python_error();
            if (kept) continue;
        }
        images.attr("remove")(reference, nb::arg("force") = true);
        removed = true;
    }
    return removed;
}

// Every tag of orvex/NAME (and of its registry name) with the id of the image it names.
nb::dict tagged(nb::handle algorithm_name) {
    nb::dict found;
    for (nb::handle image : engine().attr("images").attr("list")()) {
        for (nb::handle reference : image.attr("tags")) {
            if (containers::algorithm_name(b::str(reference)) == b::str(algorithm_name))
                found[reference] = image.attr("id");
        }
    }
    return found;
}

// Puts the tags of orvex/NAME back as `before` (from tagged) had them: a tag moved since names
// its earlier image again, a tag made since is removed.
void restore(nb::handle algorithm_name, nb::dict before) {
    nb::object images = engine().attr("images");
    nb::dict now = tagged(algorithm_name);
    for (auto [reference, id] : before) {
        if (now.contains(reference) && nb::object(now[reference]).equal(id)) continue;
        std::string text = b::str(reference);
        size_t colon = text.rfind(':');
        if (colon == std::string::npos || text.find('/', colon) != std::string::npos) continue;
        images.attr("get")(id).attr("tag")(nb::str(text.substr(0, colon).c_str()),
                                           nb::arg("tag") = nb::str(text.substr(colon + 1).c_str()));
    }
    for (auto [reference, id] : now) {
        if (!before.contains(reference)) images.attr("remove")(reference, nb::arg("force") = true);
    }
}

}  // namespace

NB_MODULE(image, m) {
    m.def("get_name", get_name, nb::arg("image"));
    m.def("is_an_algorithm", [](nb::handle name) { return containers::is_algorithm_image(b::str(name)); },
          nb::arg("image_name"));
    m.def("get_algorithm_name", [](nb::handle name) { return containers::algorithm_name(b::str(name)); },
          nb::arg("image_name"));
    m.def("exists", exists, nb::arg("image_name"));
    m.def("pull", pull, nb::arg("algorithm_name"), nb::arg("version").none() = nb::none());
    m.def("tag", tag, nb::arg("algorithm_name"), nb::arg("version").none() = nb::none());
    m.def("references", references, nb::arg("algorithm_name"));
    m.def("remove", remove_images, nb::arg("algorithm_name"), nb::arg("keep").none() = nb::none());
    m.def("tagged", tagged, nb::arg("algorithm_name"));
    m.def("restore", restore, nb::arg("algorithm_name"), nb::arg("before"));
}
