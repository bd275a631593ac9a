// Addresses and ports of this host, and the one plain GET the host services make.
#pragma once

#include <functional>
#include <string>

namespace orvex::host {

// The IPv4 address of the interface the routing table picks towards 10.255.255.255
// (no packet is sent); "127.0.0.1" when there is no such route. Throws OsError when the
// datagram socket cannot be created.
std::string private_ipv4();

// A TCP port that the system reported free on every local IPv4 interface.
int free_tcp_port();

// The body of a GET on `url` (status not looked at). Throws std::runtime_error on any
// transfer failure, after `timeout_seconds`, or when `keep_going` returns false.
std::string http_get_body(const std::string& url, long timeout_seconds, const std::function<bool()>& keep_going);

}  // namespace orvex::host
