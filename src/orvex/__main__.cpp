// orvex.__main__: loading it runs the console tool once.
#include "bridge/bridge.hpp"

namespace b = orvex::bridge;

NB_MODULE(__main__, m) {
    nb::object cli = b::import("orvex.__internal.cli");
    m.attr("cli") = cli;
    cli.attr("main")();
}
