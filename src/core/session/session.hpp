// A session of the algorithm client, as one object with its own lock: what the connection's
// handlers report (the start, items, the end of the run, a failure, the end of the connection),
// what the consumer does next, the flow-control decision, and the one close that every end of
// the session reaches. The handlers run on the connection's thread, the consumer on the user
// program's, the flow control on a thread of its own; the module file wires this to the
// socket.io client and hands the items out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace orvex::session {

using Clock = std::chrono::steady_clock;

// A consumer that finds nothing to hand out waits at most this long before it looks again (and
// lets Ctrl-C through).
inline constexpr auto kWaitSlice = std::chrono::milliseconds(50);
// The streaming flow control decides once a period.
inline constexpr auto kFlowPeriod = std::chrono::seconds(1);

// Why a session was closed. The first close counts; later ones change nothing.
enum class End {
    exhausted,    // every item was handed out (every frame; or the run is over and drained)
    failed,       // the server reported an error, or the start could not be sent
    lost,         // the connection ended before the run did
    thrown,       // an exception reached the session: thrown into its sequence, or raised making an item
    collected,    // the sequence was dropped unfinished
    exit,         // the interpreter is exiting
    interrupted,  // Ctrl-C while the consumer waited
};

// The streaming flow-control decision.
enum class Flow { pause, resume, stop };

// What the caller waiting for a session's start finds, besides the session's own sign.
enum class Start { waiting, failed, lost };

class Session {
public:
    using Generation = std::uint64_t;

    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // ---- what the connection's handlers report
    // The run has begun (the video is loaded, the training runs): items may be handed out.
    void start();
    // The run is over: nothing more is expected.
    void stop();
    // The server's error, or a start that could not be sent. The first message is kept.
    void fail(std::string message);
    // The server's last event of a file session (or a start that failed) has arrived.
    void finish();
    // Ctrl-C has stopped this side's work.
    void interrupt();
    // The connection has ended: lost, unless the run had finished or was interrupted first.
    void disconnected();

    bool running() const;
    void set_running(bool running);
    // The run has begun once (start() was called), whatever came after.
    bool started() const;
    // The request that starts the run has gone out.
    void sent();
    bool request_sent() const;
    // A file session is over for its caller: the server's last event, an interrupt or the end
    // of the connection has arrived.
    bool over() const;
    std::optional<std::string> failure() const;
    bool finished() const;
    bool interrupted() const;
    bool lost() const;

    // The caller waiting for the start, with whether the connection is still up.
    Start starting(bool connected) const;

    // ---- fork
    // In a child made by fork() while this session existed: the session belongs to the parent
    // (its connection, its threads). The child's copy is closed without touching any of it; its
    // lock and condition are made afresh in the child, since a thread of the parent may have
    // held or waited on them when the process was copied.
    bool inherited() const;

    // ---- the end
    // Closes the session for `why`; true for the call that closed it. Wakes every waiter.
    // An inherited session is never closed by the child: false.
    bool close(End why);
    bool closed() const;
    std::optional<End> end() const;

    // ---- waiting (without any interpreter lock held)
    // Changes so far: a waiter passes it to wait() to sleep until the next one.
    Generation generation() const;
    // Until something changed since `since`, the session was closed, or `limit` passed.
    void wait(Generation since, Clock::duration limit) const;
    // Until `period` passed or the session was closed; false once closed.
    bool rest(Clock::duration period) const;

protected:
    void changed(std::unique_lock<std::mutex>& lock);

private:
    friend struct LiveSessions;
    // In the child after fork(), with no other thread running.
    void renew_after_fork();

protected:

    mutable std::mutex mutex_;
    mutable std::condition_variable changes_;
    Generation generation_ = 0;
    bool running_ = false;
    bool started_ = false;
    bool sent_ = false;
    bool finished_ = false;
    bool connection_ended_ = false;
    bool interrupted_ = false;
    bool lost_ = false;
    std::optional<std::string> failure_;
    std::optional<End> end_;
    bool inherited_ = false;
};

// What a consumer does after one look at a buffered session.
enum class Next {
    take,  // hand out `item`
    wait,  // nothing yet: wait(since, kWaitSlice), then look again
    end,   // the session is over for `end`: close it with that reason
    over,  // the sequence had ended already (or the session was closed elsewhere): stop
};

// One consumer's place in a buffered session (several sequences may read one session).
struct Cursor {
    bool counted = true;  // streaming: the item handed out last has been counted
    bool over = false;
};

// A session whose handlers put items into a buffer that the consumer takes them from, oldest
// first. `Queue` is a double-ended queue of items (`empty`, `size`, `push_back`, `front`,
// `pop_front`); its operations run under the session's lock.
template <class Queue>
class Buffered : public Session {
public:
    using Item = typename Queue::value_type;

    struct Look {
        Next next = Next::wait;
        Item item{};
        End end = End::exhausted;
        Generation since = 0;
    };

    // An item has arrived.
    void put(Item item) {
        std::unique_lock lock(mutex_);
        queue_.push_back(std::move(item));
        changed(lock);
    }

    std::size_t buffered() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

    // The buffer itself, for its owner's attribute. The caller keeps other threads out (the
    // module file holds the interpreter lock for every use of the session but its waits).
    Queue& queue() { return queue_; }

protected:
    // Looks that the two kinds share; the lock is held.
    Look take() {
        Look look{Next::take, queue_.front()};
        queue_.pop_front();
        return look;
    }
    static Look ended(Cursor& cursor, End why) {
        cursor.over = true;
        return Look{Next::end, {}, why};
    }
    static Look closed_elsewhere(Cursor& cursor) {
        cursor.over = true;
        return Look{Next::over};
    }

    Queue queue_;
};

// Streaming detection: items are the detections of one frame each; the session is over once
// `total` frames have been handed out (or, after the server's end of the video, the buffer is
// drained), and a frame counts when the next one is asked for.
// Nothing is handed out before start().
template <class Queue>
class FrameStream : public Buffered<Queue> {
public:
    using typename Buffered<Queue>::Look;

    long long consumed() const {
        std::lock_guard lock(this->mutex_);
        return consumed_;
    }
    void set_consumed(long long frames) {
        std::lock_guard lock(this->mutex_);
        consumed_ = frames;
    }

    // The next step of `cursor`'s sequence, given the video's frame count and whether the
    // connection is still up.
    Look next(Cursor& cursor, long long total, bool connected) {
        if (cursor.over) return Look{Next::over};
        std::lock_guard lock(this->mutex_);
        if (this->end_) return this->closed_elsewhere(cursor);
        if (!cursor.counted) {
            ++consumed_;
            cursor.counted = true;
        }
        if (consumed_ >= total) return this->ended(cursor, End::exhausted);
        if (this->running_ && !this->queue_.empty()) {
            cursor.counted = false;
            return this->take();
        }
        // The server ended the video before its declared frames: what came is all there is.
        if (this->finished_) return this->ended(cursor, End::exhausted);
        if (this->failure_) return this->ended(cursor, End::failed);
        if (!connected) return this->ended(cursor, End::lost);
        return Look{Next::wait, {}, End::exhausted, this->generation_};
    }

    // Once a period, until the last frame has been handed out or the session is closed: pause
    // the server while the buffer holds more than `limit` items, else resume it.
    Flow flow(long long limit, long long total) const {
        std::lock_guard lock(this->mutex_);
        if (this->end_ || consumed_ >= total) return Flow::stop;
        return static_cast<long long>(this->queue_.size()) > limit ? Flow::pause : Flow::resume;
    }

private:
    long long consumed_ = 0;
};

// Training: items are metrics records. Every record that arrived is handed out; the session is
// over once the run is (stop()) and the buffer is empty. A connection that ends first ends the
// run for this client: the session is then over for End::lost.
template <class Queue>
class RecordStream : public Buffered<Queue> {
public:
    using typename Buffered<Queue>::Look;

    Look next(Cursor& cursor, bool connected) {
        if (cursor.over) return Look{Next::over};
        std::lock_guard lock(this->mutex_);
        if (this->end_) return this->closed_elsewhere(cursor);
        if (!this->queue_.empty()) return this->take();
        if (this->running_ && !connected) {
            this->running_ = false;
            this->lost_ = true;
        }
        if (!this->running_) return this->ended(cursor, this->lost_ ? End::lost : End::exhausted);
        return Look{Next::wait, {}, End::exhausted, this->generation_};
    }
};

}  // namespace orvex::session
