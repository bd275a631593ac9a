#include "core/host/network.hpp"

#include "core/host/os_error.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <stdexcept>

namespace orvex::host {

namespace {

struct Socket {
    int fd;
    ~Socket() { ::close(fd); }
};

int open_socket(int type) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    check_os(fd);
    return fd;
}

size_t collect(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

int progress(void* keep_going, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& check = *static_cast<const std::function<bool()>*>(keep_going);
    return (check && !check()) ? 1 : 0;
}

}  // namespace

std::string private_ipv4() {
    Socket sock{open_socket(SOCK_DGRAM)};
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(1);
    ::inet_pton(AF_INET, "10.255.255.255", &target.sin_addr);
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
    any.sin_port = 0;
    check_os(::bind(sock.fd, reinterpret_cast<sockaddr*>(&any), sizeof any));
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    check_os(::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&bound), &size));
    return ntohs(bound.sin_port);
}

std::string http_get_body(const std::string& url, long timeout_seconds, const std::function<bool()>& keep_going) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) throw std::runtime_error("cannot start an HTTP transfer");
    std::string body;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, timeout_seconds);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &keep_going);
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    CURLcode rc = curl_easy_perform(curl.get());
    if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));
    return body;
}

}  // namespace orvex::host
