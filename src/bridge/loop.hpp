// Native I/O on a running asyncio loop: file descriptors watched for readiness and one timer
// with call_soon/call_at, each reported back to C++ callbacks on the loop's thread.
//
// On Linux the descriptors sit in an epoll set of the watcher's own, which the loop watches as
// one reader: changing what a descriptor is watched for is one system call, and every descriptor
// ready at once is handled in one callback, with no Python in between. Elsewhere each
// descriptor goes to the loop's add_reader/add_writer.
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
    using Alive = std::shared_ptr<LoopWatcher*>;
    // The descriptors of the epoll set that are ready now, each reported once; stops early
    // when a callback destroyed the watcher.
    static void drain(const Alive& alive);
    void watch_on_loop(int fd, unsigned char wanted, unsigned char now);
    void watch_in_set(int fd, unsigned char wanted, unsigned char now);

    nb::object loop_;
    Ready ready_;
    Due due_;
    Alive self_;  // points to nothing once destroyed; the callbacks hold a copy
    nb::object on_readable_, on_writable_, on_due_, on_set_ready_;
    nb::object timer_;
    double timer_due_ = 0;  // loop time at which timer_ fires
    int set_ = -1;          // the epoll set, or -1: every descriptor on the loop itself
    bool set_on_loop_ = false;
    std::unordered_map<int, unsigned char> watched_;  // bit 1 read, bit 2 write
};

}  // namespace orvex::bridge
