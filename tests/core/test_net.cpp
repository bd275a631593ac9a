/*
 * Exercises the HTTP client, the URL encoder, the threaded file writer and the shortener for reply
 * bodies. The HTTP tests start a local Peer with a function that writes the reply, send a request
 * through HttpClient, then check the Response or the exception type, and often the request text
 * the peer recorded. The TLS tests run libssl over the same Peer, with certificates that pki()
 * makes once per process. Whatever a reply function captures by reference must outlive its peer.
 * The file tests run the writer's reports on their own thread through drive().
 */
#include "core/common/reply_text.hpp"
#include "core/net/file_writer.hpp"
#include "core/net/http_client.hpp"
#include "core/net/transfer.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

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
#include <memory>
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

// The lambda copies its arguments because it runs after this function has returned. The extra text
// goes in as raw header lines, so each line must bring its own \r\n, as in "Location: /\r\n".
Peer::Respond answer(int status, std::string body, std::string extra = "") {
    return [=](int fd, const std::string&) { Peer::send_all(fd, Peer::reply(status, body, extra)); };
}

// Holds the connection open without answering until the client goes away.
void stall(int fd, const std::string&) {
    // The recv blocks while the client merely waits, and returns 0 once the client closes the
    // connection.
    char byte;
    ::recv(fd, &byte, 1, 0);
}

// Options that end a stalled transfer after one second.
Options stall_limit() {
    Options options;
    options.low_speed_time = 1s;
    return options;
}

// Finds a port that refuses connections. The zeroed sin_port asks the kernel for a free port,
// getsockname reads back which one it chose, and the socket closes without ever having listened.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // getsockname reads this as the size of the buffer and writes the size of the address back
    // into it.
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
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    EXPECT_EQ(request.rfind("GET /versions/?a=1 HTTP/1.1\r\n", 0), 0u) << request;
    size_t type = request.find("Content-Type: application/json\r\n");
    // An empty value must still reach the wire. libcurl takes a plain "X-Empty:" in its header
    // list as an order to leave that header out, so such a header needs its own treatment.
    size_t empty = request.find("X-Empty:\r\n");
    size_t last = request.find("X-Last: z\r\n");
    // These must stop the test on a miss: npos is the largest size_t, so a missing later header
    // would pass the order checks below.
    ASSERT_NE(type, std::string::npos);
    ASSERT_NE(empty, std::string::npos);
    ASSERT_NE(last, std::string::npos);
    EXPECT_LT(type, empty);
    EXPECT_LT(empty, last);
    EXPECT_NE(request.find("Content-Length: 2\r\n"), std::string::npos);
    // An "Expect: 100-continue" header would make the client wait for an interim reply before
    // sending the body.
    EXPECT_EQ(request.find("Expect"), std::string::npos);
    // The last four characters are the line end that closes the head and the two-byte body, so
    // nothing follows the body.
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
    // Stops here on a mismatch, because the loop below uses a request's index to pick its case.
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
        // The 4 is the length of the blank line that ends the head. With the body "{}" the last
        // six characters are compared, and with no body the request must end at the blank line.
        EXPECT_EQ(request.substr(request.size() - 4 - cases[i].body.size()), "\r\n\r\n" + cases[i].body);
    }
}

TEST(HttpClient, ReusesOneClientForSeveralRequests) {
    Peer peer(answer(200, "x"));
    HttpClient client;
    // The methods alternate on one client, so a setting left over from one request would show in
    // the request line of the next.
    for (const char* method : {"POST", "GET", "POST"}) {
        EXPECT_EQ(client.perform({method, peer.url(), {}, "{}"}).status, 200);
    }
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].rfind("POST / ", 0), 0u);
    EXPECT_EQ(requests[1].rfind("GET / ", 0), 0u);
    EXPECT_EQ(requests[2].rfind("POST / ", 0), 0u);
}

// One way for a request to fail. The URL is a function because the peer's port is known only once
// the test has started the peer.
struct FailureCase {
    const char* name;
    std::function<std::string(Peer&)> url;  // the peer answers with `respond`
    Peer::Respond respond;
    // True when perform() must throw ConnectionError, false when it must throw RequestError.
    bool connection;
};

class Failures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Failures, AreClassified) {
    const FailureCase& c = GetParam();
    Peer peer(c.respond);
    HttpClient client;
    // The limit applies to every case, but it is the silent peer of timed_out that needs it to
    // end.
    Options options = stall_limit();
    auto run = [&] { client.perform({"GET", c.url(peer), {}, "{}"}, options); };
    if (c.connection)
        EXPECT_THROW(run(), ConnectionError);
    else
        EXPECT_THROW(run(), RequestError);
}

// A ConnectionError is expected where the network or the server failed: a refused port, a name
// under .invalid (a domain reserved never to resolve), silence past the stall limit, or a redirect
// to itself that runs until the client gives up. A RequestError is expected where the URL cannot
// be served at all, whether the caller gave it or a redirect led to it. The last lambda turns each
// name into part of the test's name, where gtest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    HttpClient, Failures,
    ::testing::Values(
        FailureCase{"refused", [](Peer&) { return "http://127.0.0.1:" + std::to_string(closed_port()) + "/"; },
                    answer(200, ""), true},
        FailureCase{"unresolved", [](Peer&) { return std::string("http://no-such-host.invalid/"); },
                    answer(200, ""), true},
        FailureCase{"timed_out", [](Peer& p) { return p.url(); }, stall, true},
        FailureCase{"redirect_loop", [](Peer& p) { return p.url(); }, answer(302, "", "Location: /\r\n"), true},
        FailureCase{"unsupported_scheme", [](Peer&) { return std::string("ftp://127.0.0.1/"); }, answer(200, ""),
                    false},
        FailureCase{"redirect_to_another_scheme", [](Peer& p) { return p.url(); },
                    answer(302, "", "Location: ftp://127.0.0.1/\r\n"), false},
        FailureCase{"malformed_url", [](Peer&) { return std::string("http://[bad/"); }, answer(200, ""), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpClient, RejectsHeaderInjectionBeforeSending) {
    Peer peer(answer(200, ""));
    HttpClient client;
    // A line break in the value would start a header line of its own, here X-Injected.
    EXPECT_THROW(client.perform({"GET", peer.url(), {{"X-A", "v\r\nX-Injected: 1"}}, ""}), RequestError);
    // A colon in the name would move the point where the name ends, sending X-A with the value "b:
    // v".
    EXPECT_THROW(client.perform({"GET", peer.url(), {{"X-A: b", "v"}}, ""}), RequestError);
    // No request reached the peer, so both were refused before anything was sent.
    EXPECT_TRUE(peer.requests().empty());
}

TEST(HttpClient, AbortHookStopsAStalledTransferAndTheClientStaysUsable) {
    Peer stalled(stall);
    HttpClient client;
    Options options;
    std::vector<std::chrono::steady_clock::time_point> calls;
    // Runs during the transfer, and returning true ends it with Aborted. The times are recorded to
    // check how often the hook is called.
    options.abort_hook = [&] {
        calls.push_back(std::chrono::steady_clock::now());
        return calls.size() == 5;
    };
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(client.perform({"GET", stalled.url(), {}, "{}"}, options), Aborted);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_EQ(calls.size(), 5u);
    // Five calls leave four gaps of at least 45 ms, so the hook is polled at a steady pace and not
    // in a busy loop. The abort then comes after 180 ms at the earliest, well inside the five
    // seconds allowed above.
    for (size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i] - calls[i - 1], 45ms);

    // An exception from the hook passes through as it is.
    options.abort_hook = [] () -> bool { throw std::logic_error("interrupted"); };
    EXPECT_THROW(client.perform({"GET", stalled.url(), {}, "{}"}, options), std::logic_error);

    // The same client now serves a normal request after two transfers that were broken off midway.
    Peer fine(answer(200, "ok"));
    EXPECT_EQ(client.perform({"GET", fine.url(), {}, "{}"}).body, "ok");
}

// ---------------------------------------------------------------- hostile servers

namespace {

// Sends the bytes exactly as given, with no head or length added, so a case can be malformed.
// Cases such as until_the_close and dropped_mid_body count on the connection closing once the
// lambda returns.
Peer::Respond raw(std::string reply) {
    return [reply](int fd, const std::string&) { Peer::send_all(fd, reply); };
}

// Sends `start`, then one byte every `interval` until the client goes away.
Peer::Respond trickle(std::string start, std::chrono::milliseconds interval) {
    return [=](int fd, const std::string&) {
        Peer::send_all(fd, start);
        for (;;) {
            pollfd gone{fd, POLLIN, 0};
            // The poll is both the timer and the check on the client. It returns 0 when the
            // interval has passed in silence, and anything else means the client closed the
            // connection, sent more or failed.
            if (::poll(&gone, 1, static_cast<int>(interval.count())) != 0) return;
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE would end the whole test process.
            if (::send(fd, "a", 1, MSG_NOSIGNAL) != 1) return;
        }
    };
}

// A reply head whose header lines never end, until the client goes away.
void endless_head(int fd, const std::string&) {
    // Each line is 1010 bytes: 8 for the name and its separator, 1000 of filler and 2 for the line
    // end. The loop below stops after 100000 of them, about 101 MB, so the handler ends even if a
    // client reads everything.
    std::string line = "X-Fill: " + std::string(1000, 'f') + "\r\n";
    Peer::send_all(fd, "HTTP/1.1 200 OK\r\n");
    for (int i = 0; i < 100000; ++i) {
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return;
    }
}

// Sends `start`, then resets the connection (no orderly close).
Peer::Respond reset_after(std::string start) {
    return [start](int fd, const std::string&) {
        Peer::send_all(fd, start);
        // Lingering switched on with a time of zero makes the later close send a reset and drop
        // unsent data, in place of the usual orderly end.
        linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    };
}

// Sends `start`, then `piece` every `interval` until the client goes away.
Peer::Respond paced(std::string start, std::string piece, std::chrono::milliseconds interval) {
    return [=](int fd, const std::string&) {
        Peer::send_all(fd, start);
        for (;;) {
            pollfd gone{fd, POLLIN, 0};
            if (::poll(&gone, 1, static_cast<int>(interval.count())) != 0) return;
            // A short send counts as a client that has gone, so a piece is never continued from
            // its middle.
            if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) return;
        }
    };
}

// One server behaviour and the outcome it must lead to. The body is compared only when status is
// not 0.
struct HostileCase {
    const char* name;
    Peer::Respond respond;
    long status;       // 0: the request fails with ConnectionError
    std::string body;  // the body read when it succeeds
};

class HostilePeers : public ::testing::TestWithParam<HostileCase> {};

}  // namespace

// Each server ends in a reply read as HTTP reads it, or in a connection failure within the
// client's limits (here a stall limit of one second): none hangs or grows without bound.
TEST_P(HostilePeers, EndInAReplyOrAConnectionFailure) {
    const HostileCase& c = GetParam();
    Peer peer(c.respond);
    HttpClient client;
    Options options = stall_limit();
    // Every case sends this same request, so the outcomes differ only through the server's bytes
    // and timing.
    Request request{"GET", peer.url("/versions/"), {{"Content-Type", "application/json"}}, "{}"};
    auto start = std::chrono::steady_clock::now();
    if (c.status == 0) {
        EXPECT_THROW(client.perform(request, options), ConnectionError);
    } else {
        Response response = client.perform(request, options);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
    }
    // Forty seconds is far above the one-second stall limit, so this bound catches a hang and does
    // not measure the limit itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
}

// Where a reply succeeds, the framing decides the body. The chunks of 4 and 5 bytes join to
// "wikipedia", without the extension or the trailer; a length of 5 keeps "hello" out of 14 bytes
// sent; the interim 100 and 103 are passed over for the final 404. Equal lengths given repeatedly
// count as one, while 2 and 7 together fail. A body that ends before its announced length fails
// too: chunks_cut_short promises 5 bytes and sends 2. An empty Location is not followed, so the
// 302 itself comes back.
INSTANTIATE_TEST_SUITE_P(
    HttpClient, HostilePeers,
    ::testing::Values(
        // Less than a byte a second, however steadily it comes, is a stall.
        HostileCase{"trickling_head", trickle("HTTP/1.1 200 OK\r\n", 1500ms), 0, ""},
        HostileCase{"trickling_body", trickle("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", 1500ms), 0, ""},
        // Never silent for the stall limit, but far below the least average rate.
        HostileCase{"two_bytes_a_second", paced("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", "a", 500ms), 0,
                    ""},
        HostileCase{"endless_head", endless_head, 0, ""},
        // A head line beyond libcurl's limit, and a reply with no status line (HTTP/0.9): the
        // peer's fault, as a dropped connection is.
        HostileCase{"megabyte_header_line",
                    raw("HTTP/1.1 200 OK\r\nX-Big: " + std::string(1 << 20, 'b') + "\r\nContent-Length: 2\r\n\r\n{}"),
                    0, ""},
        HostileCase{"megabyte_status_line", raw("HTTP/1.1 200 " + std::string(1 << 20, 'b') + "\r\n\r\n{}"), 0, ""},
        HostileCase{"http_0_9", raw("{\"no\": \"head\"}"), 0, ""},
        // Two lengths: which one ends the body would be the sender's choice.
        HostileCase{"two_lengths", raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 7\r\n\r\n{}\"a\":1"),
                    0, ""},
        HostileCase{"two_lengths_in_a_list", raw("HTTP/1.1 200 OK\r\nContent-Length: 2, 7\r\n\r\n{}\"a\":1"), 0, ""},
        HostileCase{"one_length_twice",
                    raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length: 2, 2\r\n\r\n{}"), 200, "{}"},
        HostileCase{"closed_without_reply", [](int, const std::string&) {}, 0, ""},
        HostileCase{"reset_before_reply", reset_after(""), 0, ""},
        HostileCase{"reset_mid_body", reset_after("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial\""), 0,
                    ""},
        HostileCase{"dropped_mid_body", raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial\""), 0, ""},
        HostileCase{"chunks_cut_short", raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"), 0, ""},
        HostileCase{"interim_replies",
                    raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n"
                        "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}"),
                    404, "{}"},
        HostileCase{"chunked_with_extensions_and_trailer",
                    raw("HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "4;ext=1\r\nwiki\r\n5\r\npedia\r\n0\r\nX-Sum: 9\r\n\r\n"),
                    201, "wikipedia"},
        HostileCase{"more_than_its_length", raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello and more"), 200,
                    "hello"},
        HostileCase{"until_the_close", raw("HTTP/1.0 200 OK\r\n\r\n{\"until\": \"the end\"}"), 200,
                    "{\"until\": \"the end\"}"},
        HostileCase{"bare_line_feeds", raw("HTTP/1.1 200 OK\nContent-Length: 2\n\nok"), 200, "ok"},
        HostileCase{"no_content", raw("HTTP/1.1 204 No Content\r\n\r\n"), 204, ""},
        // Slow but steady above the least average rate: read whole, though it outlasts the
        // stall limit.
        HostileCase{"slow_and_honest",
                    [](int fd, const std::string&) {
                        // Five pieces of 2000 bytes make up the announced 10000. They take about
                        // two seconds, twice the stall limit, but each pause is only 400 ms and
                        // the average is near 5000 bytes a second.
                        std::string piece(2000, 'x');
                        Peer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n");
                        for (int i = 0; i < 5; ++i) {
                            std::this_thread::sleep_for(400ms);
                            Peer::send_all(fd, piece);
                        }
                    },
                    200, std::string(10000, 'x')},
        HostileCase{"redirect_to_nowhere", raw("HTTP/1.1 302 Found\r\nLocation: \r\nContent-Length: 3\r\n\r\nabc"),
                    302, "abc"}),
    [](const auto& info) { return std::string(info.param.name); });

// A redirect keeps the caller's Authorization header on its own host and port only.
TEST(HttpClient, AuthorizationNeverFollowsARedirectToAnotherHost) {
    // Each case builds the redirect's address from the second peer, whose port is known only at
    // run time. same_origin tells which peer must get the second request and whether the header
    // may go with it.
    struct Case {
        const char* name;
        std::function<std::string(const Peer& target)> location;
        bool same_origin;
    };
    const Case cases[] = {
        {"same_host", [](const Peer&) { return std::string("/next"); }, true},
        {"other_port", [](const Peer& target) { return target.url("/next"); }, false},
        {"other_name", [](const Peer& target) { return "http://localhost:" + std::to_string(target.port()) + "/next"; },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer target(answer(200, "done"));
        // Must be declared before origin, whose handler holds a reference to it and reads it while
        // the peer runs.
        std::string location = c.location(target);
        // Answers 302 to everything except /next, so in the same_host case this one peer both
        // sends the redirect and serves its target.
        Peer origin([&](int fd, const std::string& request) {
            if (request.rfind("GET /next ", 0) == 0)
                Peer::send_all(fd, Peer::reply(200, "done"));
            else
                Peer::send_all(fd, Peer::reply(302, "", "Location: " + location + "\r\n"));
        });
        HttpClient client;
        Response response = client.perform({"GET", origin.url(), {{"Authorization", "Token secret"}}, "{}"});
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "done");
        auto first = origin.requests();
        // Guards first[0] and the begin() + 1 below, neither of which is valid on an empty list.
        ASSERT_FALSE(first.empty());
        EXPECT_NE(first[0].find("Authorization: Token secret"), std::string::npos);
        // On the same origin the followed request is whatever came after the first one; otherwise
        // it is what the second peer received. Exactly one is expected either way.
        auto followed = c.same_origin ? std::vector<std::string>(first.begin() + 1, first.end()) : target.requests();
        ASSERT_EQ(followed.size(), 1u);
        EXPECT_EQ(followed[0].rfind("GET /next ", 0), 0u) << followed[0];
        // Checks both directions: the header must be present on the same origin and absent
        // elsewhere.
        EXPECT_EQ(followed[0].find("Authorization") != std::string::npos, c.same_origin) << followed[0];
    }
}

// ---------------------------------------------------------------- https

namespace {

// A test certificate authority and the server certificates it signed, made with the openssl
// command in a scratch folder that goes with the process: each named for what it names.
struct Pki {
    std::string dir;
    Pki() {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/orvex-pki-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("no scratch folder");
        dir = pattern;
        // An elliptic-curve key is quick to make, and -nodes leaves it unencrypted, so the server
        // can load it without a passphrase.
        std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        // The commands are joined with &&, so the first one to fail gives the whole script a
        // failing status. The authority comes first because it signs the certificates that follow.
        std::string script =
            "cd " + dir + " && openssl req -x509 " + key + " -keyout ca.key -out ca.pem -days 2 -subj /CN=orvex-test-ca";
        struct Made {
            const char* name;
            const char* subject;
            const char* names;  // the subjectAltName extension, or empty for none
        };
        for (const Made& made : {Made{"localhost", "/CN=localhost", "DNS:localhost"},
                                 Made{"other.test", "/CN=other.test", "DNS:other.test"},
                                 Made{"ip-only", "/CN=localhost", "IP:127.0.0.1"},
                                 Made{"cn-only", "/CN=localhost", ""},
                                 Made{"cn-address", "/CN=127.0.0.1", ""}}) {
            std::string name = made.name;
            // Three steps for each certificate: a key with a signing request, a small extension
            // file, and the certificate signed by the authority. With no alternative names to
            // write, the file holds basicConstraints=CA:FALSE, which leaves the common name as the
            // only name in the certificate.
            script += " && openssl req " + key + " -keyout " + name + ".key -out " + name + ".csr -subj " +
                      made.subject + " && printf '" +
                      (*made.names ? std::string("subjectAltName=") + made.names : std::string("basicConstraints=CA:FALSE")) +
                      "\\n' > " + name + ".ext" + " && openssl x509 -req -in " + name +
                      ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile " + name + ".ext -out " +
                      name + ".pem";
        }
        // The parentheses run the script in a subshell, so the redirection silences all of its
        // commands and not just the last.
        if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0)
            throw std::runtime_error("the openssl command could not make the test certificates");
    }
    ~Pki() { std::filesystem::remove_all(dir); }
};

// Makes the certificates on the first call, and later calls reuse the same folder. The reference
// stays valid until the static is destroyed at process exit, which also removes the folder.
const std::string& pki() {
    static const Pki made;
    return made.dir;
}

// A TLS peer on 127.0.0.1 that answers every request with `reply`, then closes the connection
// with or without a close_notify alert.
class TlsPeer {
public:
    TlsPeer(const std::string& certificate, std::string reply, bool close_notify)
        : reply_(std::move(reply)), close_notify_(close_notify), context_(SSL_CTX_new(TLS_server_method())) {
        ::signal(SIGPIPE, SIG_IGN);  // libssl writes with send(): a client that hung up must not end the process
        std::string cert = pki() + "/" + certificate + ".pem", key = pki() + "/" + certificate + ".key";
        if (!context_ || SSL_CTX_use_certificate_file(context_, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("the TLS peer cannot use " + cert);
        // Created last, because a connection can arrive as soon as the peer exists and serve()
        // needs the context with its certificate and key loaded. The first argument is empty since
        // the second takes over the whole connection.
        peer_ = std::make_unique<Peer>(Peer::Respond{}, [this](int fd) { serve(fd); });
    }
    ~TlsPeer() {
        // The peer goes before the context, because serve() makes its sessions from that context.
        peer_.reset();
        SSL_CTX_free(context_);
    }
    std::string url(const std::string& host) const {
        return "https://" + host + ":" + std::to_string(peer_->port()) + "/versions/";
    }

private:
    // Runs one connection: handshake, one request, one reply. A client that rejects the
    // certificate makes SSL_accept fail, and then nothing is read or sent.
    void serve(int fd) {
        SSL* tls = SSL_new(context_);
        SSL_set_fd(tls, fd);
        if (SSL_accept(tls) == 1) {
            // The reader is passed in as a function, so the peer's own request parsing works on
            // decrypted bytes.
            Peer::read_request([tls](char* buffer, size_t size) { return long(SSL_read(tls, buffer, int(size))); });
            SSL_write(tls, reply_.data(), int(reply_.size()));
            // SSL_shutdown sends the close_notify alert. Without it the client sees only the TCP
            // connection end.
            if (close_notify_) SSL_shutdown(tls);
        }
        // SSL_set_fd does not hand over the descriptor, so this frees the session and leaves fd
        // open for the peer.
        SSL_free(tls);
    }

    std::string reply_;
    bool close_notify_;
    // Owned by this object and freed in the destructor.
    SSL_CTX* context_;
    std::unique_ptr<Peer> peer_;
};

}  // namespace

// Certificates are checked as libcurl checks them: against the trusted authority, and the
// URL's host against the names the certificate gives (its alternative names when it has any,
// its common name otherwise). A close without close_notify after a whole reply is no failure.
TEST(HttpClient, VerifiesThePeerAndReadsItsReply) {
    // The last two members have defaults, so most rows give only five values. The default reply
    // announces 14 bytes, the length of "hello over tls".
    struct Case {
        const char* name;
        const char* certificate;
        const char* host;
        bool trusted;  // the test authority in place of the system's
        bool verified;
        bool close_notify = true;
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\nhello over tls";
    };
    const Case cases[] = {
        {"verified", "localhost", "localhost", true, true},
        {"address_not_named", "localhost", "127.0.0.1", true, false},
        {"other_name", "other.test", "localhost", true, false},
        {"unknown_authority", "localhost", "localhost", false, false},
        {"only_an_address_named", "ip-only", "127.0.0.1", true, true},
        {"common_name_beside_an_address", "ip-only", "localhost", true, false},
        {"only_a_common_name", "cn-only", "localhost", true, true},
        {"only_a_common_name_other_host", "cn-only", "127.0.0.1", true, false},
        {"address_as_common_name", "cn-address", "127.0.0.1", true, true},
        {"no_close_notify", "localhost", "localhost", true, true, false},
        {"no_close_notify_until_the_close", "localhost", "localhost", true, true, false,
         "HTTP/1.0 200 OK\r\n\r\nhello over tls"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new peer and a new client for each case, so no connection or TLS session carries over
        // from a case that verified.
        TlsPeer peer(c.certificate, c.reply, c.close_notify);
        Request request{"GET", peer.url(c.host), {{"Content-Type", "application/json"}}, "{}"};
        Options options;
        // Left unset, the system's authorities apply. They do not know the test authority, which
        // is what unknown_authority relies on.
        if (c.trusted) options.ca_file = pki() + "/ca.pem";
        HttpClient client;
        if (c.verified) {
            Response response = client.perform(request, options);
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(response.body, "hello over tls");
        } else {
            // A certificate that fails the check is reported as a ConnectionError, like a server
            // that cannot be reached.
            EXPECT_THROW(client.perform(request, options), ConnectionError);
        }
    }
}

TEST(WireUrl, EncodesOnlyWhatMayNotStandInAUrl) {
    struct Case {
        const char* given;
        const char* sent;
    };
    // Escapes already present stay as they are: %20 does not become %2520. Delimiters such as ?,
    // &, = and # also pass through. Other characters are encoded byte by byte, so the two UTF-8
    // bytes of an accented e become %C3%A9 and a tab becomes %09.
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

// Reads in binary so the bytes compare exactly. A file that cannot be opened gives an empty
// string.
std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits for the writer's ready descriptor and runs its reports until `done` holds (at most
// `rounds` waits of 10 ms).
void drive(FileWriter& writer, const std::function<bool()>& done, int rounds = 500) {
    // The condition is tested before each wait, so nothing is waited for once it holds. The
    // default of 500 rounds allows about five seconds.
    for (int i = 0; i < rounds && !done(); ++i) {
        pollfd ready{writer.ready_fd(), POLLIN, 0};
        ::poll(&ready, 1, 10);
        // Called after a timeout as well as after a signal. The close callbacks run inside it on
        // this thread, so the vector they fill needs no lock.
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
        // The inner block ends the writer before the last checks, which depend on its destructor
        // finishing the open file.
        FileWriter writer;
        // No flag here asks for creation although the folder is still empty, so the test counts on
        // open() to create the files.
        auto a = writer.open(root + "/a", O_WRONLY | O_TRUNC);
        auto b = writer.open(root + "/b", O_WRONLY | O_TRUNC);
        // The folders in this path do not exist. The call still returns a file object, which
        // reports ENOENT later through error().
        auto missing = writer.open(root + "/no/such/folder", O_WRONLY | O_TRUNC);
        std::string expected_a;
        for (int i = 0; i < 200; ++i) {
            // Lengths run from 1000 to 1199 bytes and the letter changes with each piece, so a
            // lost, repeated or swapped piece changes the text. Writes to b come in between, which
            // would show pieces landing in the wrong file.
            std::string piece(1000 + i, char('a' + i % 26));
            writer.write(a, piece);
            expected_a += piece;
            writer.write(b, std::to_string(i) + ",");
        }
        // A write to a file that failed to open is accepted and dropped, so the caller need not
        // check before each write.
        writer.write(missing, "lost");
        writer.close(a, [&] { ended.push_back("a"); });
        writer.close(missing, [&] { ended.push_back("missing"); });
        // Both files are complete once their reports have run, so their contents and errors are
        // read only after this.
        drive(writer, [&] { return ended.size() == 2; });
        EXPECT_EQ(ended, (std::vector<std::string>{"a", "missing"}));
        EXPECT_EQ(file_text(root + "/a"), expected_a);
        EXPECT_EQ(a->error(), 0);
        EXPECT_EQ(missing->error(), ENOENT);

        writer.write(b, "end");
        writer.close_now(b);  // its owner leaves: closed now, never reported
        std::string b_text = file_text(root + "/b");
        EXPECT_EQ(b_text.substr(b_text.size() - 3), "end");
        // The condition never holds, so all three rounds run and give a stray report for b about
        // 30 ms to appear.
        drive(writer, [] { return false; }, 3);
        EXPECT_EQ(ended.size(), 2u);

        // Opened to append after the first writer file on this path was closed, so the new text
        // lands behind the existing pieces.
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
    // Runs of white space become one space and vanish at both ends. The limit counts characters,
    // not bytes: the accented text with the euro sign is 9 bytes but fits a limit of 6. Dots
    // appear only when text was cut, so "abcde" followed by spaces gets none, and "abcd   efgh" at
    // 5 loses the space before its dots. Bytes that are not valid UTF-8 are written as \xNN, and a
    // null byte becomes a space; its row passes the length 7 because the literal would otherwise
    // end at the null.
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
