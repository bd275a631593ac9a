#include "bridge/json.hpp"

#include "bridge/bridge.hpp"

namespace orvex::bridge {

std::string json_dumps(nb::handle value, const JsonOptions& options) {
    nb::object json = import("json");
    nb::object indent = options.indent < 0 ? nb::none() : nb::object(nb::int_(options.indent));
    nb::object text = json.attr("dumps")(value, nb::arg("indent") = indent,
                                         nb::arg("ensure_ascii") = options.ensure_ascii,
                                         nb::arg("allow_nan") = options.allow_nan,
                                         nb::arg("sort_keys") = options.sort_keys);
    return str(text);
}

nb::object json_loads(std::string_view text) {
    return import("json").attr("loads")(nb::str(text.data(), text.size()));
}

}  // namespace orvex::bridge
