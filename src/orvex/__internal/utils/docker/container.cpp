// orvex.__internal.utils.docker.container: running, listing and killing algorithm containers.
// No state: every operation asks the client module for an engine client afresh.
#include "bridge/bridge.hpp"
#include "bridge/os.hpp"

#include <string>

namespace b = orvex::bridge;

namespace {

// Starts, lists and stops algorithm containers through the Docker SDK, using the image module to
// tell algorithm images from others and to turn image names into algorithm names. Killing
// everything chains the listing to kill_algorithm, one id at a time. These internal steps go
// through the module's Python attributes, not direct C++ calls, so a function replaced on the
// module takes effect here too.
constexpr const char* kModule = "orvex.__internal.utils.docker.container";

nb::object module() { return b::import(kModule); }
nb::object bound(const char* name) { return b::state(module(), name); }


// The SDK's list covers running containers only unless told otherwise, which is what lets
// get_all_algorithms_running skip a status check.
nb::object get_all() { return bound("client").attr("get")().attr("containers").attr("list")(); }

nb::object get(nb::handle image_id_or_name) {
    return bound("client").attr("get")().attr("containers").attr("get")(image_id_or_name);
}

nb::list get_all_algorithms_running() {
    nb::object image = bound("image");
    nb::list algorithms;
    for (nb::handle container : module().attr("get_all")()) {
        nb::object container_id = container.attr("short_id");
        nb::object image_name = image.attr("get_name")(container.attr("image"));
        // Containers of other images are passed over, so the result holds only algorithms, each as
        // a dict with the short id and the algorithm name.
        if (!b::truthy(image.attr("is_an_algorithm")(image_name))) continue;
        nb::dict entry;
        entry["id"] = container_id;
        entry["name"] = image.attr("get_algorithm_name")(image_name);
        algorithms.append(entry);
    }
    return algorithms;
}

void kill_algorithm(nb::handle algorithm_id) {
    nb::object self = module();
    std::string not_found_message = "no algorithm with ID " + b::shown(algorithm_id) + " was found";
    nb::object image = bound("image");
    // Resolved before the try block because the handler needs it to recognise the engine's error.
    nb::object not_found = b::state(self, "docker_errors").attr("NotFound");
    // Container ids and names are text: an id whose bytes are none names no container.
    if (PyUnicode_Check(algorithm_id.ptr()) && !b::fs_utf8(algorithm_id))
        b::raise_instance(b::state(self, "exceptions").attr("DockerContainerNotFound")(b::shown_text(not_found_message)));
    try {
        nb::object algorithm_container = self.attr("get")(algorithm_id);
        nb::object image_name = image.attr("get_name")(algorithm_container.attr("image"));
        if (!b::truthy(image.attr("is_an_algorithm")(image_name))) {
            // Raised inside the try, so it also passes through the handler below, which rethrows
            // whatever does not match the engine's NotFound.
            b::raise_instance(b::state(self, "exceptions").attr("DockerImageNotFound")(b::shown_text(not_found_message)));
        }
        nb::object algorithm_name = image.attr("get_algorithm_name")(image_name);
        std::string line = "killing " + b::shown(algorithm_name) + " with ID " + b::shown(algorithm_id) + "...";
        b::state(self, "log").attr("info")(b::shown_text(line));
        // Stop comes first to let the container end in an orderly way before its forced removal.
        // Should it vanish in between, the resulting NotFound is translated below like a failed
        // lookup.
        algorithm_container.attr("stop")();
        algorithm_container.attr("remove")(nb::arg("force") = true);
    } catch (nb::python_error& error) {
        if (!error.matches(not_found)) throw;
        nb::object replacement = b::state(self, "exceptions").attr("DockerContainerNotFound")(b::shown_text(not_found_message));
        b::raise_instance(replacement);
    }
}

void kill_all_algorithms() {
    nb::object self = module();
    // The list is complete before the first kill, so removals do not disturb the iteration. An
    // error from one kill ends the loop.
    for (nb::handle algorithm : self.attr("get_all_algorithms_running")()) {
        self.attr("kill_algorithm")(algorithm["id"]);
    }
}

// Returns a pair: what the engine's run call gave, and whether the requested runtime was used.
// Tries with the runtime first, then once without it.
nb::object run_algorithm(nb::handle algorithm_name, nb::handle ports, nb::handle runtime, nb::handle volumes,
                         nb::handle detach) {
    nb::object self = module();
    // For the name "demo" this gives "orvex/demo"; with no tag, the engine takes it as "latest".
    std::string image_name = "orvex/" + b::str(algorithm_name);
    nb::object name = nb::str(image_name.data(), image_name.size());
    // Checked up front so that a missing image is reported as such and does not enter the runtime
    // fallback.
    if (!b::truthy(bound("image").attr("exists")(name))) {
        b::raise("orvex.__internal.utils.docker.exceptions", "DockerImageNotFound",
                 "docker image " + image_name + " not found");
    }
    nb::object containers = bound("client").attr("get")().attr("containers");
    try {
        nb::object container = containers.attr("run")(name, nb::arg("ports") = ports, nb::arg("runtime") = runtime,
                                                      nb::arg("volumes") = volumes, nb::arg("ipc_mode") = "host",
                                                      nb::arg("detach") = detach);
        return nb::make_tuple(container, true);
    } catch (nb::python_error& error) {
        // Whatever failed, the engine may lack the requested runtime: start without it.
        if (!error.matches(PyExc_Exception)) throw;
    }
    // Same arguments apart from runtime. This call has no handler, so a failure unrelated to the
    // runtime reaches the caller from here.
    nb::object container = containers.attr("run")(name, nb::arg("ports") = ports, nb::arg("volumes") = volumes,
                                                  nb::arg("ipc_mode") = "host", nb::arg("detach") = detach);
    return nb::make_tuple(container, false);
}

}  // namespace

NB_MODULE(container, m) {
    m.attr("client") = b::import("orvex.__internal.utils.docker.client");
    m.attr("image") = b::import("orvex.__internal.utils.docker.image");
    m.attr("exceptions") = b::import("orvex.__internal.utils.docker.exceptions");
    m.attr("log") = b::import("orvex.__internal.utils.log");
    m.attr("docker_errors") = b::import("docker.errors");

    m.def("get_all", get_all);
    m.def("get", get, nb::arg("image_id_or_name").none());
    m.def("get_all_algorithms_running", get_all_algorithms_running);
    m.def("kill_algorithm", kill_algorithm, nb::arg("algorithm_id").none());
    m.def("kill_all_algorithms", kill_all_algorithms);
    // With detach left at true the SDK returns a container object at once; with false it waits for
    // the container to finish and returns its output, which then fills the pair's first slot.
    m.def("run_algorithm", run_algorithm, nb::arg("algorithm_name").none(), nb::arg("ports").none(),
          nb::arg("runtime").none(), nb::arg("volumes").none(), nb::arg("detach").none() = true);
}
