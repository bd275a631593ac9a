/*
 * Learns a local address and an unused port by opening a short-lived IPv4 socket, letting the
 * kernel fill in its local end and reading that back with getsockname.
 */
#include "core/host/network.hpp"

#include "core/common/os_error.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvex::host {

namespace {

// Closes the descriptor on every way out, early returns and exceptions included; open_socket has
// checked it before it gets here.
struct Socket {
    int fd;
    ~Socket() { ::close(fd); }
};

int open_socket(int type) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    check_os(fd);
    return fd;
}

}  // namespace

std::string private_ipv4() {
    Socket sock{open_socket(SOCK_DGRAM)};
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(1);
    ::inet_pton(AF_INET, "10.255.255.255", &target.sin_addr);
    // Connecting a datagram socket makes the kernel settle its local address from the chosen
    // route.
    if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) return "127.0.0.1";
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return "127.0.0.1";
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return "127.0.0.1";
    return text;
}

int free_tcp_port() {
    Socket sock{open_socket(SOCK_STREAM)};
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 asks bind to choose an unused port.
    any.sin_port = 0;
    check_os(::bind(sock.fd, reinterpret_cast<sockaddr*>(&any), sizeof any));
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    check_os(::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&bound), &size));
    return ntohs(bound.sin_port);
}

}  // namespace orvex::host
