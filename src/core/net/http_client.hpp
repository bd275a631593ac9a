// Blocking HTTP client for the platform's JSON API: one request at a time on a libcurl handle
// that the owner keeps for its whole life (connections are reused between its own requests).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvex::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;  // sent as given: "GET", "POST", ...
    std::string url;
    Headers headers;     // in this order, after the client's own Host line
    std::string body;    // sent with every method, GET included; empty: none (POST, PUT, PATCH: length 0)
};

struct Response {
    long status = 0;
    std::string body;  // read into one buffer, sized from Content-Length when the reply gives one
};

// The least average rate of a request, in bytes a second counted from its start, once it has
// had `low_speed_time`: a reply may take that long plus a second per this many bytes.
inline constexpr long kLeastBytesPerSecond = 1024;

struct Options {
    // A connection must be made within `connect_timeout`, and a transfer that moves less than
    // one byte a second for `low_speed_time`, or on average less than kLeastBytesPerSecond
    // after that time, is given up.
    std::chrono::milliseconds connect_timeout{30000};
    std::chrono::seconds low_speed_time{60};
    // Called about every 50 ms (never more often) while a transfer runs; returning true stops
    // it with `Aborted`. An exception it throws also stops the transfer and passes through.
    std::function<bool()> abort_hook;
    // A PEM file of the certificate authorities to trust in place of the system's.
    std::string ca_file;
};

// The request never reached a whole reply: refused, unresolved, timed out, TLS handshake
// failed, redirects went round in a loop, or the connection was dropped before the reply was
// complete.
struct ConnectionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Any other failure (bad URL, bad header, unsupported scheme, out of memory...). `lasting`:
// no later try clears it (lasting_transfer_error).
struct RequestError : std::runtime_error {
    explicit RequestError(const std::string& what, bool lasting = false)
        : std::runtime_error(what), lasting(lasting) {}
    bool lasting;
};

// The abort hook asked to stop.
struct Aborted : std::runtime_error {
    Aborted() : std::runtime_error("transfer aborted") {}
};

class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends one request, follows redirects, and returns the final reply read whole. libcurl is
    // opened and set up on the first request, never before.
    // Not safe to call from two threads at once on one client.
    Response perform(const Request& request, const Options& options = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Clients for one peer, each used by one request at a time: a request leases an idle client, or
// a new one when all are busy, and gives it back at its end. Nothing is held while a request
// runs, so a request that never ends (its thread stopped for good) keeps only its own client.
class ClientPool {
public:
    class Lease {
    public:
        Lease(ClientPool& pool, std::unique_ptr<HttpClient> client) : pool_(pool), client_(std::move(client)) {}
        ~Lease() { pool_.give_back(std::move(client_)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        HttpClient& operator*() const { return *client_; }
        HttpClient* operator->() const { return client_.get(); }

    private:
        ClientPool& pool_;
        std::unique_ptr<HttpClient> client_;
    };

    Lease lease();

private:
    void give_back(std::unique_ptr<HttpClient> client);
    static constexpr std::size_t kIdleKept = 4;
    std::mutex mutex_;  // held only to take or put an idle client
    std::vector<std::unique_ptr<HttpClient>> idle_;
};

}  // namespace orvex::net
