// A GET of our own for the platform's small JSON replies: a plain socket for http, OpenSSL's
// libssl (opened on first use) for https. Loading libcurl and the thirty-odd libraries it links
// costs about half of an interpreter's start, and the console's version gate sends one such
// GET before every command.
//
// It sends the bytes libcurl sends for the same request and reads the reply as libcurl does.
// Whatever it cannot do faithfully it leaves to libcurl: a proxy named in the environment, a
// URL or header that libcurl would rewrite or treat on its own, a redirect, an encoded or
// otherwise unusual reply. Only the reply's kind is found out after sending; the request then
// goes out once more, through libcurl.
#pragma once

#include "core/net/http_client.hpp"

#include <optional>

namespace orvex::net {

// The reply of a GET, or nothing when the request must go through libcurl instead. Failures
// are libcurl's kinds: ConnectionError (no whole reply came back: refused, unresolved, timed
// out, TLS handshake or certificate verification failed, cut short), Aborted, and whatever
// the abort hook throws. `options` are honoured as HttpClient honours them.
std::optional<Response> direct_get(const Request& request, const Options& options);

}  // namespace orvex::net
