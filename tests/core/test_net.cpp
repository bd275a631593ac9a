#include "core/common/reply_text.hpp"
#include "core/net/direct_get.hpp"
#include "core/net/file_writer.hpp"
#include "core/net/http_client.hpp"
#include "core/net/transfer.hpp"

#include <gtest/gtest.h>

#include "http_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace orvex::net;
using orvex::testing::Peer;
using namespace std::chrono_literals;

namespace {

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
    bool direct;  // the direct GET gives the verdict itself rather than leave it to libcurl
};

class Failures : public ::testing::TestWithParam<FailureCase> {};

// Classified alike whichever way the request goes.
TEST_P(Failures, AreClassified) {
    const FailureCase& c = GetParam();
    Peer peer(c.respond);
    HttpClient client;
    Options options;
    options.low_speed_time = 1s;
    Request request{"GET", c.url(peer), {}, "{}"};
    for (bool direct : {false, true}) {
        options.direct = direct;
        auto run = [&] { client.perform(request, options); };
        if (c.connection)
            EXPECT_THROW(run(), ConnectionError) << "direct: " << direct;
        else
            EXPECT_THROW(run(), RequestError) << "direct: " << direct;
    }
    if (c.direct)
        EXPECT_THROW(direct_get(request, options), ConnectionError);
    else
        EXPECT_FALSE(direct_get(request, options).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    HttpClient, Failures,
    ::testing::Values(
        FailureCase{"refused", [](Peer&) { return "http://127.0.0.1:" + std::to_string(closed_port()) + "/"; },
                    answer(200, ""), true, true},
        FailureCase{"unresolved", [](Peer&) { return std::string("http://no-such-host.invalid/"); },
                    answer(200, ""), true, true},
        FailureCase{"closed_without_reply", [](Peer& p) { return p.url(); }, [](int, const std::string&) {}, true,
                    true},
        FailureCase{"dropped_mid_reply", [](Peer& p) { return p.url(); },
                    [](int fd, const std::string&) {
                        Peer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial\"");
                    },
                    true, true},
        FailureCase{"chunks_cut_short", [](Peer& p) { return p.url(); },
                    [](int fd, const std::string&) {
                        Peer::send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab");
                    },
                    true, true},
        FailureCase{"timed_out", [](Peer& p) { return p.url(); }, stall, true, true},
        FailureCase{"redirect_loop", [](Peer& p) { return p.url(); }, answer(302, "", "Location: /\r\n"), true,
                    false},
        FailureCase{"unsupported_scheme", [](Peer&) { return std::string("ftp://127.0.0.1/"); }, answer(200, ""),
                    false, false},
        FailureCase{"malformed_url", [](Peer&) { return std::string("http://[bad/"); }, answer(200, ""), false,
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpClient, RejectsHeaderInjectionBeforeSending) {
    Peer peer(answer(200, ""));
    HttpClient client;
    EXPECT_THROW(client.perform({"GET", peer.url(), {{"X-A", "v\r\nX-Injected: 1"}}, ""}), RequestError);
    EXPECT_THROW(client.perform({"GET", peer.url(), {{"X-A: b", "v"}}, ""}), RequestError);
    EXPECT_TRUE(peer.requests().empty());
}

TEST(HttpClient, AbortHookStopsAStalledTransferAndTheClientStaysUsable) {
    for (bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct" : "libcurl");
        Peer stalled(stall);
        HttpClient client;
        Options options;
        options.direct = direct;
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
        Options plain;
        plain.direct = direct;
        EXPECT_EQ(client.perform({"GET", fine.url(), {}, "{}"}, plain).body, "ok");
    }
}

// ---------------------------------------------------------------- the direct GET against libcurl

namespace {

Response through_libcurl(const Request& request, Options options = {}) {
    HttpClient client;
    options.direct = false;
    return client.perform(request, options);
}

std::string http_url(const std::string& host, int port, const std::string& rest) {
    return "http://" + host + ":" + std::to_string(port) + rest;
}

Peer::Respond raw(std::string reply) {
    return [reply](int fd, const std::string&) { Peer::send_all(fd, reply); };
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST(DirectGet, SendsTheBytesLibcurlSends) {
    struct Case {
        std::string host, rest;
        Headers headers;
        std::string body;
    };
    const Case cases[] = {
        {"127.0.0.1", "/versions/", {{"Content-Type", "application/json"}}, "{}"},
        {"localhost", "/street signs/?page=2#top",
         {{"Content-Type", "text/plain"}, {"Authorization", "Token tok en"}, {"X-Empty", ""}}, "{\"k\": 1}"},
        {"LocalHost", "", {}, ""},
        {"127.0.0.1", "?q=1", {{"Content-Type", ""}}, "{}"},
    };
    Peer peer(answer(200, "{\"ok\": true}"));
    for (const Case& c : cases) {
        Request request{"GET", http_url(c.host, peer.port(), c.rest), c.headers, c.body};
        std::optional<Response> direct = direct_get(request, {});
        ASSERT_TRUE(direct.has_value()) << request.url;
        Response curl = through_libcurl(request);
        EXPECT_EQ(direct->status, curl.status);
        EXPECT_EQ(direct->body, curl.body);
    }
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2 * std::size(cases));
    for (size_t i = 0; i < requests.size(); i += 2) EXPECT_EQ(requests[i], requests[i + 1]);
}

TEST(DirectGet, ReadsRepliesAsLibcurlDoes) {
    const std::string replies[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello and more",
        "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n4;ext=1\r\nwiki\r\n5\r\npedia\r\n0\r\nX-Sum: 9\r\n\r\n",
        "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"until\": \"the end\"}",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}",
        "HTTP/1.1 204 No Content\r\n\r\n",
        "HTTP/1.1 302 Found\r\nLocation: \r\nContent-Length: 3\r\n\r\nabc",  // nowhere to go
        "HTTP/1.1 200 OK\nContent-Length: 2\n\nok",
        "HTTP/1.1 500\r\nContent-Length: 0\r\n\r\n",
    };
    for (const std::string& reply : replies) {
        Peer peer(raw(reply));
        Request request{"GET", peer.url("/versions/"), {{"Content-Type", "application/json"}}, "{}"};
        std::optional<Response> direct = direct_get(request, {});
        ASSERT_TRUE(direct.has_value()) << reply;
        Response curl = through_libcurl(request);
        EXPECT_EQ(direct->status, curl.status) << reply;
        EXPECT_EQ(direct->body, curl.body) << reply;
    }
}

// What libcurl would rewrite, or treat on its own, is left to it: before anything is sent
// when the request shows it, after the reply's head otherwise.
TEST(DirectGet, LeavesToLibcurlWhatItTreatsOnItsOwn) {
    struct Case {
        const char* name;
        std::string rest;  // after "http://", with PORT for the peer's port
        Headers headers = {};
        const char* environment = nullptr;  // a variable set to the peer's address
        std::string reply = "";             // a reply read before leaving: the request was sent
        const char* method = "GET";
    };
    const Case cases[] = {
        {"post", "127.0.0.1:PORT/", {}, nullptr, "", "POST"},
        {"user_info", "user:secret@127.0.0.1:PORT/"},
        {"ipv6_host", "[::1]:PORT/"},
        {"short_number", "127.1:PORT/"},
        {"trailing_dot", "localhost.:PORT/"},
        {"dot_segments", "127.0.0.1:PORT/a/../b"},
        {"encoded_dot", "127.0.0.1:PORT/a/%2e%2e/b"},
        {"own_accept", "127.0.0.1:PORT/", {{"Accept", "text/plain"}}},
        {"own_host", "127.0.0.1:PORT/", {{"Host", "elsewhere"}}},
        {"header_injection", "127.0.0.1:PORT/", {{"X-A", "v\r\nX-Injected: 1"}}},
        {"http_proxy", "127.0.0.1:PORT/", {}, "http_proxy"},
        {"https_proxy", "127.0.0.1:PORT/", {}, "HTTPS_PROXY"},
        {"all_proxy", "127.0.0.1:PORT/", {}, "all_proxy"},
        {"redirect", "127.0.0.1:PORT/", {}, nullptr, "HTTP/1.1 301 Moved\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n"},
        {"compressed", "127.0.0.1:PORT/", {}, nullptr,
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 2\r\n\r\nxx"},
        {"other_coding", "127.0.0.1:PORT/", {}, nullptr, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"},
        {"lengths_disagree", "127.0.0.1:PORT/", {}, nullptr,
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc"},
        {"folded_header", "127.0.0.1:PORT/", {}, nullptr, "HTTP/1.1 200 OK\r\nX-A: 1\r\n  2\r\nContent-Length: 0\r\n\r\n"},
        {"switching_protocols", "127.0.0.1:PORT/", {}, nullptr, "HTTP/1.1 101 Switching Protocols\r\n\r\n"},
        {"other_protocol", "127.0.0.1:PORT/", {}, nullptr, "HTTP/2 200\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(raw(c.reply.empty() ? Peer::reply(200, "ok") : c.reply));
        std::string rest = c.rest;
        rest.replace(rest.find("PORT"), 4, std::to_string(peer.port()));
        ScopedEnv proxy(c.environment ? c.environment : "ORVEX_UNUSED", c.environment ? peer.url().c_str() : nullptr);
        EXPECT_FALSE(direct_get({c.method, "http://" + rest, c.headers, "{}"}, {}).has_value());
        EXPECT_EQ(peer.requests().size(), c.reply.empty() ? 0u : 1u);
    }
}

// ---------------------------------------------------------------- https

namespace {

// A test certificate authority and two server certificates it signed, for "localhost" and for
// "other.test", made with the openssl command in a scratch folder that goes with the process.
struct Pki {
    std::string dir;
    Pki() {
        char pattern[] = "/tmp/orvex-pki-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("no scratch folder");
        dir = pattern;
        std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        std::string script =
            "cd " + dir + " && openssl req -x509 " + key + " -keyout ca.key -out ca.pem -days 2 -subj /CN=orvex-test-ca";
        for (std::string name : {"localhost", "other.test"}) {
            script += " && openssl req " + key + " -keyout " + name + ".key -out " + name + ".csr -subj /CN=" + name +
                      " && printf 'subjectAltName=DNS:" + name + "\\n' > " + name + ".ext" +
                      " && openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2" +
                      " -extfile " + name + ".ext -out " + name + ".pem";
        }
        if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0)
            throw std::runtime_error("the openssl command could not make the test certificates");
    }
    ~Pki() { std::filesystem::remove_all(dir); }
};

const std::string& pki() {
    static const Pki made;
    return made.dir;
}

// A TLS peer on 127.0.0.1: `openssl s_server`, whose -HTTP mode answers "GET /reply" with the
// bytes of the file "reply", here a whole HTTP reply.
class TlsPeer {
public:
    TlsPeer(const std::string& certificate, const std::string& reply) {
        const std::string& dir = pki();
        std::ofstream(dir + "/reply", std::ios::binary) << reply;
        std::string cert = dir + "/" + certificate + ".pem", key = dir + "/" + certificate + ".key";
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("no pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            int null = ::open("/dev/null", O_RDONLY);
            if (::chdir(dir.c_str()) != 0 || ::dup2(null, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0)
                ::_exit(127);
            ::execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert.c_str(), "-key",
                     key.c_str(), "-HTTP", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        output_ = out[0];
        std::string text;
        char buffer[256];
        size_t at;
        while ((at = text.find("ACCEPT 127.0.0.1:")) == std::string::npos || text.find('\n', at) == std::string::npos) {
            ssize_t n = ::read(output_, buffer, sizeof buffer);
            if (n <= 0) throw std::runtime_error("openssl s_server did not start: " + text);
            text.append(buffer, static_cast<size_t>(n));
        }
        port_ = std::stoi(text.substr(at + 17));
    }
    ~TlsPeer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        ::close(output_);  // kept open until now: the server reports each request there
    }
    std::string url(const std::string& host) const {
        return "https://" + host + ":" + std::to_string(port_) + "/reply";
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    int port_ = 0;
};

}  // namespace

// The peer's certificate and name are checked as libcurl checks them, against the test
// authority when it is trusted and the system's store otherwise.
TEST(DirectGet, VerifiesThePeerAsLibcurlDoes) {
    struct Case {
        const char* name;
        const char* certificate;
        const char* host;
        bool trusted;  // the test authority in place of the system's
        bool verified;
    };
    const Case cases[] = {
        {"verified", "localhost", "localhost", true, true},
        {"address_not_named", "localhost", "127.0.0.1", true, false},
        {"other_name", "other.test", "localhost", true, false},
        {"unknown_authority", "localhost", "localhost", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsPeer peer(c.certificate, "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\nhello over tls");
        Request request{"GET", peer.url(c.host), {{"Content-Type", "application/json"}}, "{}"};
        Options options;
        if (c.trusted) options.ca_file = pki() + "/ca.pem";
        if (c.verified) {
            std::optional<Response> direct = direct_get(request, options);
            ASSERT_TRUE(direct.has_value());
            Response curl = through_libcurl(request, options);
            EXPECT_EQ(direct->status, 200);
            EXPECT_EQ(direct->body, "hello over tls");
            EXPECT_EQ(curl.status, direct->status);
            EXPECT_EQ(curl.body, direct->body);
        } else {
            EXPECT_THROW(direct_get(request, options), ConnectionError);
            EXPECT_THROW(through_libcurl(request, options), ConnectionError);
        }
    }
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
