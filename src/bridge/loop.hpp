// Native I/O on a running asyncio loop: file descriptors watched with add_reader/add_writer and
// one timer with call_later, each reported back to C++ callbacks on the loop's thread.
#pragma once

#include "bridge/bridge.hpp"

#include <functional>
#include <memory>
#include <unordered_map>

namespace orvex::bridge {

class LoopWatcher {
public:
    using Ready = std::function<void(int fd, bool readable, bool writable)>;
    using Due = std::function<void()>;

    LoopWatcher(nb::object loop, Ready ready, Due due);
    // Stops watching everything; the loop will not call back afterwards.
    ~LoopWatcher();
    LoopWatcher(const LoopWatcher&) = delete;
    LoopWatcher& operator=(const LoopWatcher&) = delete;

    // Watch `fd` for reading and/or writing; both false: forget it.
    void watch(int fd, bool read, bool write);
    // Call `due` once, `milliseconds` from now or earlier (the caller must cope with an early
    // call); negative: cancel.
    void set_timer(long milliseconds);

    const nb::object& loop() const { return loop_; }

private:
    nb::object loop_;
    Ready ready_;
    Due due_;
    std::shared_ptr<LoopWatcher*> self_;  // cleared on destruction; the callbacks hold a copy
    nb::object on_readable_, on_writable_, on_due_;
    nb::object timer_;
    double timer_due_ = 0;  // loop time at which timer_ fires
    std::unordered_map<int, unsigned char> watched_;  // bit 1 read, bit 2 write
};

}  // namespace orvex::bridge
