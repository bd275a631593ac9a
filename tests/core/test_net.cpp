#include "core/common/reply_text.hpp"
#include "core/net/file_writer.hpp"
#include "core/net/http_client.hpp"
#include "core/net/transfer.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace orvex::net;
using namespace std::chrono_literals;

namespace {

// A one-thread HTTP peer on 127.0.0.1: reads each request whole, keeps its raw text, and
// answers with whatever `respond` does on the connection's socket.
class Peer {
public:
    using Respond = std::function<void(int fd, const std::string& request)>;

    explicit Peer(Respond respond) : respond_(std::move(respond)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0)
            throw std::runtime_error("peer cannot listen");
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~Peer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }

    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int port() const { return port_; }

    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    static void send_all(int fd, const std::string& text) {
        size_t sent = 0;
        while (sent < text.size()) {
            ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    }

    static std::string reply(int status, const std::string& body, const std::string& extra = "") {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n" + body;
    }

private:
    void serve() {
        while (!stopping_) {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            std::string request = read_request(fd);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            respond_(fd, request);
            ::close(fd);
        }
    }

    static std::string read_request(int fd) {
        std::string data;
        char buffer[4096];
        size_t body_start = std::string::npos;
        size_t length = 0;
        for (;;) {
            if (body_start == std::string::npos) {
                size_t end = data.find("\r\n\r\n");
                if (end != std::string::npos) {
                    body_start = end + 4;
                    size_t at = data.find("Content-Length: ");
                    if (at != std::string::npos && at < end) length = std::stoul(data.substr(at + 16));
                }
            }
            if (body_start != std::string::npos && data.size() >= body_start + length) return data;
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return data;
            data.append(buffer, static_cast<size_t>(n));
        }
    }

    Respond respond_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

Peer::Respond answer(int status, std::string body, std::string extra = "") {
    return [=](int fd, const std::string&) { Peer::send_all(fd, Peer::reply(status, body, extra)); };
}

// Holds the connection open without answering until the client goes away.
void stall(int fd, const std::string&) {
    char byte;
    ::recv(fd, &byte, 1, 0);
}

int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace

TEST(HttpClient, SendsMethodHeadersInOrderAndBodyWithGet) {
    Peer peer(answer(201, "{\"ok\": true}"));
    HttpClient client;
    Response response = client.perform(
        {"GET", peer.url("/versions/?a=1"), {{"Content-Type", "application/json"}, {"X-Empty", ""}, {"X-Last", "z"}}, "{}"});
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, "{\"ok\": true}");

    std::string request = peer.requests().at(0);
    EXPECT_EQ(request.rfind("GET /versions/?a=1 HTTP/1.1\r\n", 0), 0u) << request;
    size_t type = request.find("Content-Type: application/json\r\n");
    size_t empty = request.find("X-Empty:\r\n");
    size_t last = request.find("X-Last: z\r\n");
    ASSERT_NE(type, std::string::npos);
    ASSERT_NE(empty, std::string::npos);
    ASSERT_NE(last, std::string::npos);
    EXPECT_LT(type, empty);
    EXPECT_LT(empty, last);
    EXPECT_NE(request.find("Content-Length: 2\r\n"), std::string::npos);
    EXPECT_EQ(request.find("Expect"), std::string::npos);
    EXPECT_EQ(request.substr(request.size() - 4), "\r\n{}");
}

TEST(HttpClient, ARequestWithoutABodyAnnouncesNone) {
    struct Case {
        const char* method;
        std::string body;
        const char* length;  // the Content-Length line expected, or null for none
    };
    const Case cases[] = {
        {"GET", "", nullptr},
        {"DELETE", "", nullptr},
        {"POST", "", "Content-Length: 0\r\n"},  // a POST always says how long its body is
        {"GET", "{}", "Content-Length: 2\r\n"},
    };
    Peer peer(answer(200, "ok"));
    HttpClient client;
    for (const Case& c : cases) EXPECT_EQ(client.perform({c.method, peer.url(), {}, c.body}).body, "ok");
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    for (size_t i = 0; i < requests.size(); ++i) {
        const std::string& request = requests[i];
        EXPECT_EQ(request.rfind(std::string(cases[i].method) + " / HTTP/1.1\r\n", 0), 0u) << request;
        // The body's type is the caller's to name; the client adds none of its own.
        EXPECT_EQ(request.find("Content-Type"), std::string::npos) << request;
        if (cases[i].length)
            EXPECT_NE(request.find(cases[i].length), std::string::npos) << request;
        else
            EXPECT_EQ(request.find("Content-Length"), std::string::npos) << request;
        EXPECT_EQ(request.substr(request.size() - 4 - cases[i].body.size()), "\r\n\r\n" + cases[i].body);
    }
}

TEST(HttpClient, ReusesOneClientForSeveralRequests) {
    Peer peer(answer(200, "x"));
    HttpClient client;
    for (const char* method : {"POST", "GET", "POST"}) {
        EXPECT_EQ(client.perform({method, peer.url(), {}, "{}"}).status, 200);
    }
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].rfind("POST / ", 0), 0u);
    EXPECT_EQ(requests[1].rfind("GET / ", 0), 0u);
    EXPECT_EQ(requests[2].rfind("POST / ", 0), 0u);
}

TEST(HttpClient, AuthorizationStaysWithTheFirstHostAcrossRedirects) {
    Peer target(answer(200, "done"));
    Peer origin(answer(302, "", "Location: " + target.url("/next") + "\r\n"));
    HttpClient client;
    Response response = client.perform({"GET", origin.url(), {{"Authorization", "Token secret"}}, "{}"});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "done");
    EXPECT_NE(origin.requests().at(0).find("Authorization: Token secret"), std::string::npos);
    EXPECT_EQ(target.requests().at(0).find("Authorization"), std::string::npos);
}

struct FailureCase {
    const char* name;
    std::function<std::string(Peer&)> url;  // the peer answers with `respond`
    Peer::Respond respond;
    bool connection;
};

class Failures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Failures, AreClassified) {
    const FailureCase& c = GetParam();
    Peer peer(c.respond);
    HttpClient client;
    Options options;
    options.low_speed_time = 1s;
    auto run = [&] { client.perform({"GET", c.url(peer), {}, "{}"}, options); };
    if (c.connection)
        EXPECT_THROW(run(), ConnectionError);
    else
        EXPECT_THROW(run(), RequestError);
}

INSTANTIATE_TEST_SUITE_P(
    HttpClient, Failures,
    ::testing::Values(
        FailureCase{"refused", [](Peer&) { return "http://127.0.0.1:" + std::to_string(closed_port()) + "/"; },
                    answer(200, ""), true},
        FailureCase{"unresolved", [](Peer&) { return std::string("http://no-such-host.invalid/"); },
                    answer(200, ""), true},
        FailureCase{"closed_without_reply", [](Peer& p) { return p.url(); }, [](int, const std::string&) {}, true},
        FailureCase{"dropped_mid_reply", [](Peer& p) { return p.url(); },
                    [](int fd, const std::string&) {
                        Peer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial\"");
                    },
                    true},
        FailureCase{"timed_out", [](Peer& p) { return p.url(); }, stall, true},
        FailureCase{"redirect_loop", [](Peer& p) { return p.url(); }, answer(302, "", "Location: /\r\n"), true},
        FailureCase{"unsupported_scheme", [](Peer&) { return std::string("ftp://127.0.0.1/"); }, answer(200, ""),
                    false},
        FailureCase{"malformed_url", [](Peer&) { return std::string("http://[bad/"); }, answer(200, ""), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpClient, RejectsHeaderInjectionBeforeSending) {
    Peer peer(answer(200, ""));
    HttpClient client;
    EXPECT_THROW(client.perform({"GET", peer.url(), {{"X-A", "v\r\nX-Injected: 1"}}, ""}), RequestError);
    EXPECT_THROW(client.perform({"GET", peer.url(), {{"X-A: b", "v"}}, ""}), RequestError);
    EXPECT_TRUE(peer.requests().empty());
}

TEST(HttpClient, AbortHookStopsAStalledTransferAndTheClientStaysUsable) {
    Peer stalled(stall);
    HttpClient client;
    Options options;
    std::vector<std::chrono::steady_clock::time_point> calls;
    options.abort_hook = [&] {
        calls.push_back(std::chrono::steady_clock::now());
        return calls.size() == 5;
    };
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(client.perform({"GET", stalled.url(), {}, "{}"}, options), Aborted);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_EQ(calls.size(), 5u);
    for (size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i] - calls[i - 1], 45ms);

    // An exception from the hook passes through as it is.
    options.abort_hook = [] () -> bool { throw std::logic_error("interrupted"); };
    EXPECT_THROW(client.perform({"GET", stalled.url(), {}, "{}"}, options), std::logic_error);

    Peer fine(answer(200, "ok"));
    EXPECT_EQ(client.perform({"GET", fine.url(), {}, "{}"}).body, "ok");
}

TEST(WireUrl, EncodesOnlyWhatMayNotStandInAUrl) {
    struct Case {
        const char* given;
        const char* sent;
    };
    const Case cases[] = {
        {"http://h/projects/1/datasets/image/street signs/manifest/",
         "http://h/projects/1/datasets/image/street%20signs/manifest/"},
        {"http://h/a%20b?x=1&y=%2F#top", "http://h/a%20b?x=1&y=%2F#top"},
        {"http://h/caf\xc3\xa9/\"q\"<>|", "http://h/caf%C3%A9/%22q%22%3C%3E%7C"},
        {"http://h/tab\there", "http://h/tab%09here"},
    };
    for (const Case& c : cases) EXPECT_EQ(orvex::net::wire_url(c.given), c.sent) << c.given;
}

namespace {

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits for the writer's ready descriptor and runs its reports until `done` holds (at most
// `rounds` waits of 10 ms).
void drive(FileWriter& writer, const std::function<bool()>& done, int rounds = 500) {
    for (int i = 0; i < rounds && !done(); ++i) {
        pollfd ready{writer.ready_fd(), POLLIN, 0};
        ::poll(&ready, 1, 10);
        writer.take_closed();
    }
}

}  // namespace

// Files written on the writer's thread: each one's steps in order, its end reported on the
// caller's thread, a failed open seen as the file's error, and an owner that leaves first
// finds its file closed and complete, with no report.
TEST(FileWriter, WritesInOrderReportsEndsAndErrors) {
    char pattern[] = "/tmp/orvex-writer-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    std::string root = pattern;
    std::vector<std::string> ended;
    {
        FileWriter writer;
        auto a = writer.open(root + "/a", O_WRONLY | O_TRUNC);
        auto b = writer.open(root + "/b", O_WRONLY | O_TRUNC);
        auto missing = writer.open(root + "/no/such/folder", O_WRONLY | O_TRUNC);
        std::string expected_a;
        for (int i = 0; i < 200; ++i) {
            std::string piece(1000 + i, char('a' + i % 26));
            writer.write(a, piece);
            expected_a += piece;
            writer.write(b, std::to_string(i) + ",");
        }
        writer.write(missing, "lost");
        writer.close(a, [&] { ended.push_back("a"); });
        writer.close(missing, [&] { ended.push_back("missing"); });
        drive(writer, [&] { return ended.size() == 2; });
        EXPECT_EQ(ended, (std::vector<std::string>{"a", "missing"}));
        EXPECT_EQ(file_text(root + "/a"), expected_a);
        EXPECT_EQ(a->error(), 0);
        EXPECT_EQ(missing->error(), ENOENT);

        writer.write(b, "end");
        writer.close_now(b);  // its owner leaves: closed now, never reported
        std::string b_text = file_text(root + "/b");
        EXPECT_EQ(b_text.substr(b_text.size() - 3), "end");
        drive(writer, [] { return false; }, 3);
        EXPECT_EQ(ended.size(), 2u);

        auto appended = writer.open(root + "/a", O_WRONLY | O_APPEND);
        writer.write(appended, "+tail");  // not closed by its owner: the writer's end finishes it
    }
    std::string a_text = file_text(root + "/a");
    EXPECT_EQ(a_text.substr(a_text.size() - 5), "+tail");
    for (const char* name : {"/a", "/b"}) ::unlink((root + name).c_str());
    ::rmdir(root.c_str());
}

TEST(ReplyStart, ShowsTheStartOfABodyOnOneLine) {
    struct Case {
        std::string body;
        size_t limit;
        std::string start;
    };
    for (const Case& c : std::vector<Case>{
             {"", 80, ""},
             {"  \r\n ", 80, ""},
             {"<html>\n  <head>\t<title>502</title>\n</html>\n", 80, "<html> <head> <title>502</title> </html>"},
             {"abcdefgh", 5, "abcde..."},
             {"abcd   efgh", 5, "abcd..."},
             {"abcde   ", 5, "abcde"},
             {"caf\xc3\xa9 \xe2\x82\xac", 6, "caf\xc3\xa9 \xe2\x82\xac"},
             {std::string("caf\xe9\xff\x00!", 7), 80, "caf\\xe9\\xff !"},
             {"\xed\xa0\x80\xc0\xaf", 80, "\\xed\\xa0\\x80\\xc0\\xaf"},  // a surrogate, an overlong "/"
             {"\xe2\x82", 80, "\\xe2\\x82"},                                  // cut short
         }) {
        EXPECT_EQ(orvex::reply_start(c.body, c.limit), c.start) << c.body;
    }
}
