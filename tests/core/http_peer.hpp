// A one-thread HTTP peer on 127.0.0.1 for the core units (one connection at a time).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvex::testing {

// A one-thread HTTP peer on 127.0.0.1: reads each request whole, keeps its raw text, and
// answers with whatever `respond` does on the connection's socket. A peer made with a
// `Connection` hands it each accepted socket instead (to speak TLS on it, say).
class Peer {
public:
    using Respond = std::function<void(int fd, const std::string& request)>;
    using Connection = std::function<void(int fd)>;

    explicit Peer(Respond respond, Connection connection = {})
        : respond_(std::move(respond)), connection_(std::move(connection)) {
        // address is zeroed and its port left at 0, so bind() lets the kernel pick a free port and
        // several peers can run side by side.
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0)
            throw std::runtime_error("peer cannot listen");
        // getsockname() overwrites address with the bound one; only then is the chosen port known
        // to url() and port().
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started in the body and not in the initializer list: serve() locks mutex_ and fills
        // requests_, which are declared after thread_ and so are constructed later than it.
        thread_ = std::thread([this] { serve(); });
    }

    ~Peer() {
        // The flag is set first, so that a loop just done with a connection stops. shutdown()
        // wakes an accept() that is still blocked, and join() waits for a running respond_ before
        // the members go away.
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }

    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int port() const { return port_; }

    // Returns a copy taken under the lock, since the serving thread may append at the same time.
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    static void send_all(int fd, const std::string& text) {
        size_t sent = 0;
        while (sent < text.size()) {
            // send() may take only part of the text, so sent moves on by what it took.
            // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE
            // that would end the test process.
            ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    }

    // extra must be whole header lines, each with its own \r\n, because the blank line that ends
    // the head follows it directly. A body of "ok" gives Content-Length: 2.
    static std::string reply(int status, const std::string& body, const std::string& extra = "") {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n" + body;
    }

private:
    void serve() {
        while (!stopping_) {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            if (connection_) {
                // In this mode no request is read or recorded. The callback must leave fd open, as
                // it is closed here.
                connection_(fd);
                ::close(fd);
                continue;
            }
            std::string request =
                read_request([fd](char* buffer, size_t size) { return long(::recv(fd, buffer, size, 0)); });
            {
                // Recorded before the answer is sent, so a client that has its reply finds its
                // request in requests(). The lock ends before respond_ runs, which may therefore
                // call requests() itself.
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            respond_(fd, request);
            ::close(fd);
        }
    }

public:
    // Reads one request whole (its head, and a body of Content-Length bytes) through `receive`,
    // which fills a buffer as recv() does.
    template <typename Receive>
    static std::string read_request(Receive receive) {
        std::string data;
        char buffer[4096];
        size_t body_start = std::string::npos;
        size_t length = 0;
        for (;;) {
            if (body_start == std::string::npos) {
                // Searches all the data again after each receive, so a blank line split over two
                // receives is still found.
                size_t end = data.find("\r\n\r\n");
                if (end != std::string::npos) {
                    body_start = end + 4;
                    size_t at = data.find("Content-Length: ");
                    // 16 is the length of "Content-Length: ", matched in exactly this case. The at
                    // < end test keeps the same words inside a body from counting; without the
                    // header the length stays 0.
                    if (at != std::string::npos && at < end) length = std::stoul(data.substr(at + 16));
                }
            }
            if (body_start != std::string::npos && data.size() >= body_start + length) return data;
            long n = receive(buffer, sizeof buffer);
            // On end of stream or an error the caller gets what has arrived, which may be cut
            // short or empty.
            if (n <= 0) return data;
            data.append(buffer, static_cast<size_t>(n));
        }
    }

private:
    Respond respond_;
    Connection connection_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

}  // namespace orvex::testing
