// Shared by the connector modules: the error for a reply the platform should never give.
#pragma once

#include "bridge/bridge.hpp"

#include <string>

namespace orvex::connectors {

[[noreturn]] inline void raise_unknown_server_error() {
    nb::object config = bridge::import("orvex.__internal.connectors.config");
    bridge::raise("orvex.__internal.connectors.exceptions", "UnkownServerError",
                  "an unkown error occured in our servers. If this keeps happening, please contact us at " +
                      bridge::str(config.attr("CONTACT_EMAIL")));
}

}  // namespace orvex::connectors
