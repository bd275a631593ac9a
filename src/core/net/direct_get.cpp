#include "core/net/direct_get.hpp"

#include "core/lazy/library.hpp"
#include "core/net/download_engine.hpp"
#include "core/net/transfer.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace orvex::net {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kHookInterval = std::chrono::milliseconds(50);
constexpr size_t kMaxLine = 100 * 1024;  // libcurl's own limit on a line of a reply's head

// Thrown inside: the request is libcurl's after all.
struct Fallback {};

bool equal_nocase(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() && starts_with_nocase(text, lower);
}

bool digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---------------------------------------------------------------- what goes out

struct Target {
    bool tls = false;
    bool numeric = false;   // the host is an IPv4 address
    std::string host;       // as the URL writes it
    std::string port;
    std::string authority;  // the Host line
    std::string path;       // path and query, at least "/"
};

// Dot segments, written out or percent-encoded, which libcurl may remove before sending.
bool has_dot_segment(std::string_view path) {
    if (path.find("%2e") != std::string_view::npos || path.find("%2E") != std::string_view::npos) return true;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = std::min(path.find('/', start), path.size());
        std::string_view segment = path.substr(start, end - start);
        if (segment == "." || segment == "..") return true;
        start = end + 1;
    }
    return false;
}

// The parts of a URL (as wire_url gives it) in the forms libcurl sends them, or nothing for any
// URL libcurl would rewrite or treat on its own: user info, an IPv6 or non-ASCII host, a number
// written other than as a dotted quad, a trailing dot, the scheme's own port written out, dot
// segments in the path.
std::optional<Target> parse_target(std::string_view url) {
    Target target;
    if (url.substr(0, 7) == "http://") {
        url.remove_prefix(7);
    } else if (url.substr(0, 8) == "https://") {
        target.tls = true;
        url.remove_prefix(8);
    } else {
        return std::nullopt;
    }
    size_t authority_end = std::min(url.find_first_of("/?#"), url.size());
    std::string_view authority = url.substr(0, authority_end);
    std::string_view rest = url.substr(authority_end);
    rest = rest.substr(0, rest.find('#'));  // the fragment is never sent
    if (has_dot_segment(rest.substr(0, rest.find('?')))) return std::nullopt;
    target.path = std::string(rest);
    if (rest.empty() || rest.front() != '/') target.path.insert(0, 1, '/');

    size_t colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
        std::string_view port = authority.substr(colon + 1);
        if (!digits(port) || port.size() > 5 || port.front() == '0' || std::stol(std::string(port)) > 65535 ||
            port == (target.tls ? "443" : "80"))
            return std::nullopt;
        target.port = std::string(port);
    } else {
        target.port = target.tls ? "443" : "80";
    }
    bool plain = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
    if (!plain || host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos)
        return std::nullopt;
    target.host = std::string(host);
    size_t last_label = host.rfind('.');
    char first = host[last_label == std::string_view::npos ? 0 : last_label + 1];
    if (first >= '0' && first <= '9') {
        in_addr address{};
        char written[INET_ADDRSTRLEN] = {};
        if (::inet_pton(AF_INET, target.host.c_str(), &address) != 1 ||
            !::inet_ntop(AF_INET, &address, written, sizeof written) || target.host != written)
            return std::nullopt;
        target.numeric = true;
    }
    target.authority = std::string(authority);
    return target;
}

// Only headers libcurl passes on as they are; a header it refuses is refused on its path.
bool passed_as_is(const std::string& name, const std::string& value) {
    bool kind = equal_nocase(name, "content-type") || equal_nocase(name, "authorization") ||
                starts_with_nocase(name, "x-");
    return kind && name.find_first_of(std::string(": \t\r\n\0", 6)) == std::string::npos &&
           value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// The request as libcurl writes it: its own Host and Accept lines, the caller's headers in
// order ("Name:" for an empty value), the body's length when there is a body.
std::optional<std::string> request_text(const Request& request, const Target& target) {
    std::string text = "GET " + target.path + " HTTP/1.1\r\nHost: " + target.authority + "\r\nAccept: */*\r\n";
    for (const auto& [name, value] : request.headers) {
        if (!passed_as_is(name, value)) return std::nullopt;
        text += value.empty() ? name + ":\r\n" : name + ": " + value + "\r\n";
    }
    if (!request.body.empty()) text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    text += "\r\n";
    text += request.body;
    return text;
}

// libcurl reads proxies from these (and no_proxy): any of them set leaves the request to it.
bool proxy_in_environment() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

// ---------------------------------------------------------------- the connection

// OpenSSL writes to its socket with write(), which raises SIGPIPE once the peer has gone: the
// signal is held back on this thread while OpenSSL works, and one it raised is taken away.
class QuietPipe {
public:
    QuietPipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        pending_before_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~QuietPipe() {
        if (!pending_before_) {
            timespec none{};
            while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    QuietPipe(const QuietPipe&) = delete;
    QuietPipe& operator=(const QuietPipe&) = delete;

private:
    sigset_t pipe_, old_;
    bool pending_before_ = false;
};

// A name looked up on a thread of its own, as libcurl's resolver does, so that a slow name
// server does not hold off the abort hook (Ctrl-C). The thread owns it with the waiter.
struct Lookup {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    int error = 0;
    addrinfo* result = nullptr;
    ~Lookup() {
        if (result) ::freeaddrinfo(result);
    }
};

class Wire {
public:
    explicit Wire(const Options& options) : options_(options), next_hook_(Clock::now() + kHookInterval) {}
    ~Wire() {
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    // Connected (and, for https, the peer verified) within the connect time-out.
    void open(const Target& target) {
        auto deadline = Clock::now() + options_.connect_timeout;
        std::shared_ptr<Lookup> lookup = resolve(target, deadline);
        int left = 0;
        for (addrinfo* a = lookup->result; a; a = a->ai_next) ++left;
        // Each address gets its share of the time left, as libcurl gives it.
        for (addrinfo* a = lookup->result; a && fd_ < 0 && Clock::now() < deadline; a = a->ai_next, --left) {
            auto share = Clock::now() + (deadline - Clock::now()) / left;
            fd_ = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
            if (fd_ < 0) continue;
            bool connected = ::connect(fd_, a->ai_addr, a->ai_addrlen) == 0 ||
                             (errno == EINPROGRESS && wait(POLLOUT, share) && socket_error() == 0);
            if (!connected) {
                ::close(fd_);
                fd_ = -1;
            }
        }
        if (fd_ < 0) throw ConnectionError("could not connect to " + target.host);
        int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (target.tls) shake_hands(target, deadline);
    }

    void send_all(std::string_view data) {
        while (!data.empty()) {
            auto deadline = Clock::now() + options_.low_speed_time;
            size_t sent = 0;
            if (ssl_) {
                int size = static_cast<int>(std::min<size_t>(data.size(), INT_MAX));
                sent = static_cast<size_t>(tls([&] { return SSL_write(ssl_, data.data(), size); }, deadline));
                if (sent == 0) throw ConnectionError("the connection was closed while sending");
            } else {
                ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    if (errno != EAGAIN && errno != EWOULDBLOCK) throw ConnectionError(std::strerror(errno));
                    if (!wait(POLLOUT, deadline)) throw ConnectionError("sending timed out");
                    continue;
                }
                sent = static_cast<size_t>(n);
            }
            data.remove_prefix(sent);
        }
    }

    // Bytes into `buffer`; 0 when the peer has ended the stream.
    size_t receive(char* buffer, size_t size) {
        auto deadline = Clock::now() + options_.low_speed_time;
        if (ssl_) {
            int most = static_cast<int>(std::min<size_t>(size, INT_MAX));
            return static_cast<size_t>(tls([&] { return SSL_read(ssl_, buffer, most); }, deadline));
        }
        for (;;) {
            ssize_t n = ::recv(fd_, buffer, size, 0);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) throw ConnectionError(std::strerror(errno));
            if (!wait(POLLIN, deadline)) throw ConnectionError("the reply stalled");
        }
    }

private:
    // The abort hook, at most every 50 ms.
    void tick() {
        if (!options_.abort_hook) return;
        auto now = Clock::now();
        if (now < next_hook_) return;
        next_hook_ = now + kHookInterval;
        if (options_.abort_hook()) throw Aborted();
    }

    // Waits for `events` on the socket; false when `deadline` passed first.
    bool wait(short events, Clock::time_point deadline) {
        for (;;) {
            tick();
            auto now = Clock::now();
            if (now >= deadline) return false;
            auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(deadline, next_hook_) - now);
            pollfd entry{fd_, events, 0};
            int ready = ::poll(&entry, 1, static_cast<int>(std::clamp<long long>(slice.count() + 1, 1, 50)));
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) throw ConnectionError(std::strerror(errno));
        }
    }

    int socket_error() const {
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
        return error;
    }

    std::shared_ptr<Lookup> resolve(const Target& target, Clock::time_point deadline) {
        auto lookup = std::make_shared<Lookup>();
        auto look_up = [lookup, host = target.host, port = target.port, numeric = target.numeric] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_flags = numeric ? AI_NUMERICHOST : 0;
            addrinfo* result = nullptr;
            int error = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
            std::lock_guard lock(lookup->mutex);
            lookup->error = error;
            lookup->result = result;
            lookup->done = true;
            lookup->finished.notify_all();
        };
        if (target.numeric) {
            look_up();  // an address asks no name server
        } else {
            try {
                std::thread(look_up).detach();
            } catch (const std::system_error&) {
                throw Fallback{};
            }
        }
        std::unique_lock lock(lookup->mutex);
        while (!lookup->done) {
            lock.unlock();
            tick();
            lock.lock();
            auto now = Clock::now();
            if (lookup->done) break;
            if (now >= deadline) throw ConnectionError("resolving " + target.host + " timed out");
            lookup->finished.wait_until(lock, std::min(deadline, now + kHookInterval));
        }
        if (lookup->error != 0 || !lookup->result) throw ConnectionError("could not resolve " + target.host);
        return lookup;
    }

    // The peer's certificate checked against the system's store (or `ca_file`), and its name
    // against the host, as libcurl checks them. The store is OpenSSL's compiled-in one, not
    // one that SSL_CERT_FILE or SSL_CERT_DIR name: libcurl does not read those either.
    void shake_hands(const Target& target, Clock::time_point deadline) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (!ctx_) throw Fallback{};
        bool own = !options_.ca_file.empty();
        if (SSL_CTX_load_verify_locations(ctx_, own ? options_.ca_file.c_str() : X509_get_default_cert_file(),
                                          own ? nullptr : X509_get_default_cert_dir()) != 1)
            throw Fallback{};
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) throw Fallback{};
        const char* host = target.host.c_str();
        if (target.numeric) {
            if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host) != 1) throw Fallback{};
        } else {
            SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (SSL_set1_host(ssl_, host) != 1 || SSL_set_tlsext_host_name(ssl_, host) != 1) throw Fallback{};
        }
        static const unsigned char http11[] = "\x08http/1.1";
        if (SSL_set_alpn_protos(ssl_, http11, sizeof http11 - 1) != 0) throw Fallback{};
        if (tls([this] { return SSL_connect(ssl_); }, deadline) <= 0)
            throw ConnectionError("the TLS handshake with " + target.host + " failed");
    }

    // One OpenSSL call, repeated as the socket becomes ready; 0 when the peer closed the stream.
    template <class Call>
    int tls(Call call, Clock::time_point deadline) {
        QuietPipe quiet;
        for (;;) {
            ERR_clear_error();
            int result = call();
            if (result > 0) return result;
            switch (SSL_get_error(ssl_, result)) {
                case SSL_ERROR_WANT_READ:
                    if (!wait(POLLIN, deadline)) throw ConnectionError("TLS timed out");
                    break;
                case SSL_ERROR_WANT_WRITE:
                    if (!wait(POLLOUT, deadline)) throw ConnectionError("TLS timed out");
                    break;
                case SSL_ERROR_ZERO_RETURN:
                    return 0;
                default:
                    throw ConnectionError("TLS failure");
            }
        }
    }

    const Options& options_;
    Clock::time_point next_hook_;
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

// ---------------------------------------------------------------- what comes back

class Reader {
public:
    explicit Reader(Wire& wire) : wire_(wire) {}

    // The next line without its line end (CRLF or a bare LF). Valid until the next call.
    std::string_view line() {
        for (;;) {
            size_t end = data_.find('\n', at_);
            if (end != std::string::npos) {
                std::string_view line(data_.data() + at_, end - at_);
                at_ = end + 1;
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                return line;
            }
            if (data_.size() - at_ > kMaxLine) throw Fallback{};
            if (!more()) throw ConnectionError("the reply was cut short");
        }
    }

    std::string take(size_t size) {
        while (data_.size() - at_ < size) {
            if (!more()) throw ConnectionError("the reply was cut short");
        }
        std::string out = data_.substr(at_, size);
        at_ += size;
        return out;
    }

    std::string rest() {
        while (more()) {
        }
        return data_.substr(at_);
    }

private:
    bool more() {
        if (at_ == data_.size()) {
            data_.clear();
            at_ = 0;
        }
        char chunk[16384];
        size_t n = wire_.receive(chunk, sizeof chunk);
        data_.append(chunk, n);
        return n > 0;
    }

    Wire& wire_;
    std::string data_;
    size_t at_ = 0;
};

struct Head {
    long status = 0;
    std::optional<unsigned long long> length;
    bool chunked = false;
    bool location = false;
};

// A reply head in the form libcurl takes without fuss; anything else (another protocol, a
// folded line, an encoding, lengths that disagree) is libcurl's to judge.
Head read_head(Reader& in) {
    Head head;
    std::string_view status = in.line();
    bool http1 = status.size() >= 12 && status.substr(0, 7) == "HTTP/1." && (status[7] == '0' || status[7] == '1') &&
                 status[8] == ' ' && digits(status.substr(9, 3)) && (status.size() == 12 || status[12] == ' ');
    if (!http1) throw Fallback{};
    head.status = std::stol(std::string(status.substr(9, 3)));
    if (head.status < 100) throw Fallback{};
    for (;;) {
        std::string_view line = in.line();
        if (line.empty()) return head;
        size_t colon = line.find(':');
        if (line.front() == ' ' || line.front() == '\t' || colon == std::string_view::npos) throw Fallback{};
        std::string_view name = line.substr(0, colon);
        std::string_view value = trim(line.substr(colon + 1));
        if (equal_nocase(name, "content-length")) {
            if (!digits(value) || value.size() > 18) throw Fallback{};
            unsigned long long length = std::stoull(std::string(value));
            if (head.length && *head.length != length) throw Fallback{};
            head.length = length;
        } else if (equal_nocase(name, "transfer-encoding")) {
            if (!equal_nocase(value, "chunked")) throw Fallback{};
            head.chunked = true;
        } else if (equal_nocase(name, "content-encoding")) {
            if (!value.empty()) throw Fallback{};
        } else if (equal_nocase(name, "location")) {
            head.location = !value.empty();
        }
    }
}

std::string read_chunked(Reader& in) {
    std::string body;
    for (;;) {
        std::string_view line = in.line();
        unsigned long long size = 0;
        size_t count = 0;
        for (; count < line.size() && std::isxdigit(static_cast<unsigned char>(line[count])); ++count) {
            if (count == 16) throw ConnectionError("chunk size too large");
            char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[count])));
            size = size * 16 + static_cast<unsigned long long>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        if (count == 0) throw ConnectionError("bad chunk size");  // what follows the digits is ignored
        if (size == 0) {
            while (!in.line().empty()) {  // trailer lines
            }
            return body;
        }
        body += in.take(size);
        if (!in.line().empty()) throw ConnectionError("bad chunk end");
    }
}

Response read_reply(Wire& wire) {
    Reader in(wire);
    Head head = read_head(in);
    while (head.status >= 100 && head.status < 200) {  // interim replies come before the final one
        if (head.status == 101) throw Fallback{};
        head = read_head(in);
    }
    if (head.status >= 300 && head.status < 400 && head.location) throw Fallback{};  // libcurl follows it
    Response response;
    response.status = head.status;
    if (head.status == 204 || head.status == 304) return response;
    if (head.chunked) {
        response.body = read_chunked(in);
    } else if (head.length) {
        response.body = in.take(static_cast<size_t>(*head.length));
    } else {
        response.body = in.rest();
    }
    return response;
}

}  // namespace

std::optional<Response> direct_get(const Request& request, const Options& options) {
    if (request.method != "GET" || proxy_in_environment()) return std::nullopt;
    std::optional<Target> target = parse_target(wire_url(request.url));
    if (!target) return std::nullopt;
    std::optional<std::string> text = request_text(request, *target);
    if (!text) return std::nullopt;
    try {
        Wire wire(options);
        wire.open(*target);
        wire.send_all(*text);
        return read_reply(wire);
    } catch (const Fallback&) {
        return std::nullopt;
    } catch (const lazy::LoadError&) {
        return std::nullopt;  // no usable libssl: libcurl brings its own
    }
}

}  // namespace orvex::net
