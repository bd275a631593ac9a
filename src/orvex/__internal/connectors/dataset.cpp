// orvex.__internal.connectors.dataset: asks the platform to build a dataset's manifest and
// follows the server task to its end with a percent bar.
#include "bridge/bridge.hpp"
#include "core/console/progress.hpp"

#include <memory>
#include <string>

namespace b = orvex::bridge;

namespace {

constexpr double kPollInterval = 5;

// The bar facility's default stream is standard error.
void write_stderr(std::string_view text) { b::write_stderr(nb::str(text.data(), text.size())); }

bool has(nb::handle map, const char* key) {
    int found = PySequence_Contains(map.ptr(), nb::str(key).ptr());
    if (found < 0) throw nb::python_error();
    return found != 0;
}

nb::object get(nb::handle module, nb::handle url) {
    nb::object request = b::state(module, "HttpRequest")(url, nb::arg("with_auth") = true, nb::arg("retry") = true);
    return request.attr("get")();
}

nb::object get_dataset_manifest_url(nb::handle module, nb::handle project_id, nb::handle dataset) {
    std::string base = b::str(b::state(module, "config").attr("API_BASE_URL"));
    nb::object reply = get(module, nb::str((base + "/projects/" + b::str(project_id) + "/datasets/image/" +
                                            b::str(dataset) + "/manifest/")
                                               .c_str()));
    nb::object status = reply[0], data = reply[1];
    b::state(module, "errors").attr("__raise_request_errors_if_present")(status, data);
    std::string task_id = b::str(data["task_id"]);

    nb::object manifest_url = nb::str("");
    bool complete = false;
    b::state(module, "log").attr("info")(nb::str(("creating " + b::str(dataset) + " dataset manifest:").c_str()));
    b::write_stdout("\n");
    auto bar = std::make_unique<orvex::console::ProgressBar>(100, orvex::console::ProgressStyle{}, write_stderr,
                                                              orvex::console::bar_columns(2));
    std::string poll_url = base + "/tasks/" + task_id + "/";
    // Ctrl-C (and every error) leaves as it is: the bar is dropped as it is.
    while (!complete) {
        nb::object polled = get(module, nb::str(poll_url.c_str()))[1];
        if (has(polled, "state") && b::str(polled["state"]) == "SUCCESS" && has(polled, "result"))
            manifest_url = polled["result"];
        if (has(polled, "progress")) {
            nb::object progress = polled["progress"];
            if (has(progress, "percent")) {
                // The bar moves to the reported value, fraction included; a percent that
                // is no number fails here.
                nb::object percent = progress["percent"];
                double position = PyFloat_AsDouble(percent.ptr());
                if (position == -1.0 && PyErr_Occurred()) throw nb::python_error();
                bar->move_to(position);
                bar->flush();  // polls are seconds apart: show every reported percent
            }
        }
        if (has(polled, "complete")) {
            int truth = PyObject_IsTrue(nb::object(polled["complete"]).ptr());
            if (truth < 0) throw nb::python_error();
            complete = truth != 0;
        }
        b::sleep(kPollInterval);
    }
    bar->close();
    b::write_stdout("\n");
    return manifest_url;
}

}  // namespace

NB_MODULE(dataset, m) {
    m.attr("HttpRequest") = b::import("orvex.__internal.utils.http").attr("HttpRequest");
    m.attr("log") = b::import("orvex.__internal.utils.log");
    m.attr("config") = b::import("orvex.__internal.connectors.config");
    m.attr("errors") = b::import("orvex.__internal.connectors.errors");
    nb::object module = nb::borrow(m);
    m.def(
        "get_dataset_manifest_url",
        [module](nb::handle project_id, nb::handle dataset) {
            return get_dataset_manifest_url(module, project_id, dataset);
        },
        nb::arg("project_id").none(), nb::arg("dataset").none());
}
