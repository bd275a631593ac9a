// Blocking download of a publicly shared file whose service may first answer with a
// confirmation step: a cookie named "download_warning..." whose value, sent back as the
// "confirm" parameter, releases the file.
#pragma once

#include "core/net/transfer_policy.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace orvex::net {

struct SharedLinkRequest {
    std::string endpoint;  // base address with its fixed query ("...?export=download")
    std::string id;        // the file id, appended as "&id=..."
    long timeout_seconds = kTimeoutSeconds;
};

// What the caller does with the final reply. Any of these may throw; the transfer then stops
// and the exception leaves shared_link_download unchanged.
struct SharedLinkSink {
    // The final reply's head is in (called once, before any piece, even for an empty body).
    std::function<void()> on_reply;
    // One piece of the body, at most `piece_size` bytes.
    std::function<void(std::string_view)> on_piece;
    // Called about every 50 ms while waiting; for Ctrl-C checks.
    std::function<void()> on_wait;
    size_t piece_size = 1024;
};

struct LinkError {
    enum Kind { connection, status } kind;
    std::string message;
};

// Sends the GET (and the confirmed GET when the service asks for it). Throws LinkError for
// a connection failure or an error status of the final reply.
void shared_link_download(const SharedLinkRequest& request, const SharedLinkSink& sink);

}  // namespace orvex::net
