// Addresses and ports of this host.
#pragma once

#include <string>

namespace orvex::host {

// The IPv4 address of the interface the routing table picks towards 10.255.255.255
// (no packet is sent); "127.0.0.1" when there is no such route. Throws OsError when the
// datagram socket cannot be created.
std::string private_ipv4();

// A TCP port that the system reported free on every local IPv4 interface.
int free_tcp_port();

}  // namespace orvex::host
