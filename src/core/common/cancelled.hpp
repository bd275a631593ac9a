// Work that the user stopped (Ctrl-C) rather than work that failed. The bridge raises it in
// Python as the plain Exception(message) callers have always seen, marked so that code that
// must tell a cancellation from a failure asks the bridge instead of reading the message.
#pragma once

#include <stdexcept>

namespace orvex {

class Cancelled : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace orvex
