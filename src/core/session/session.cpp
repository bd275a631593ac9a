/*
 * Keeps the state of one client session and lets threads sleep until it changes. Each method that
 * reports an event sets its flags under mutex_ and ends in changed(), which advances a counter and
 * wakes the sleepers; wait() and rest() sleep on that same condition. Several flags may be set at
 * once, while the reason for closing is written once, by close(). The constructor and destructor
 * maintain a process-wide registry, through which a forked child renews the sessions it inherited.
 */
#include "core/session/session.hpp"

#include <pthread.h>

#include <new>
#include <unordered_set>

namespace orvex::session {

// Every session of the process, so that a child made by fork() can renew their locks and mark
// them inherited. The set's own lock is held across fork() (prepare to parent/child), so the
// child finds it consistent.
struct LiveSessions {
    std::mutex mutex;
    std::unordered_set<Session*> sessions;

    static LiveSessions& get() {
        static LiveSessions* live = [] {
            auto* created = new LiveSessions();  // never destroyed: sessions may outlive statics
            pthread_atfork([] { get().mutex.lock(); }, [] { get().mutex.unlock(); }, [] {
                LiveSessions& self = get();
                // The prepare handler left this mutex locked in the copied memory; the child
                // replaces it with a fresh, unlocked one.
                new (&self.mutex) std::mutex();
                for (Session* session : self.sessions) session->renew_after_fork();
            });
            return created;
        }();
        return *live;
    }
};

Session::Session() {
    LiveSessions& live = LiveSessions::get();
    std::lock_guard lock(live.mutex);
    live.sessions.insert(this);
}

Session::~Session() {
    LiveSessions& live = LiveSessions::get();
    std::lock_guard lock(live.mutex);
    live.sessions.erase(this);
}

void Session::renew_after_fork() {
    // The parent's threads are gone: whatever they held or waited on is void in this copy.
    new (&mutex_) std::mutex();
    new (&changes_) std::condition_variable();
    inherited_ = true;
}

bool Session::inherited() const {
    std::lock_guard lock(mutex_);
    return inherited_;
}

// Every change wakes the waiters: the consumer looks again, the flow control sees a close.
void Session::changed(std::unique_lock<std::mutex>& lock) {
    // Expects the lock held and returns with it released, so a caller must touch no guarded field
    // afterwards. Unlocking before the notify lets a woken thread take the mutex at once.
    ++generation_;
    lock.unlock();
    changes_.notify_all();
}

void Session::start() {
    std::unique_lock lock(mutex_);
    running_ = true;
    started_ = true;
    changed(lock);
}

void Session::stop() { set_running(false); }

void Session::set_running(bool running) {
    std::unique_lock lock(mutex_);
    // started_ is left alone, so started() still answers true after stop().
    running_ = running;
    changed(lock);
}

void Session::fail(std::string message) {
    std::unique_lock lock(mutex_);
    if (!failure_) failure_ = std::move(message);
    changed(lock);
}

void Session::finish() {
    std::unique_lock lock(mutex_);
    finished_ = true;
    changed(lock);
}

void Session::interrupt() {
    std::unique_lock lock(mutex_);
    interrupted_ = true;
    changed(lock);
}

void Session::disconnected() {
    std::unique_lock lock(mutex_);
    // finish() followed by disconnected() leaves lost_ false; in the reverse order lost_ stays
    // true. Either way over() becomes true.
    if (!finished_ && !interrupted_) lost_ = true;
    connection_ended_ = true;
    changed(lock);
}

bool Session::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

bool Session::started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

void Session::sent() {
    std::unique_lock lock(mutex_);
    sent_ = true;
    changed(lock);
}

bool Session::request_sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

bool Session::over() const {
    std::lock_guard lock(mutex_);
    return finished_ || interrupted_ || connection_ended_;
}

Session::Generation Session::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

std::optional<std::string> Session::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

bool Session::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

bool Session::interrupted() const {
    std::lock_guard lock(mutex_);
    return interrupted_;
}

bool Session::lost() const {
    std::lock_guard lock(mutex_);
    return lost_;
}

Start Session::starting(bool connected) const {
    std::lock_guard lock(mutex_);
    // A reported failure outranks a dropped connection, so the caller is pointed to the message in
    // failure().
    if (failure_) return Start::failed;
    return connected ? Start::waiting : Start::lost;
}

bool Session::close(End why) {
    std::unique_lock lock(mutex_);
    // Test and assignment share one lock, so of two racing closers exactly one gets true and its
    // reason stays.
    if (end_ || inherited_) return false;
    end_ = why;
    changed(lock);
    return true;
}

bool Session::closed() const {
    std::lock_guard lock(mutex_);
    return end_.has_value();
}

std::optional<End> Session::end() const {
    std::lock_guard lock(mutex_);
    return end_;
}

void Session::wait(Generation since, Clock::duration limit) const {
    std::unique_lock lock(mutex_);
    // A change made after the caller read generation() is not missed: with `since` 7 and the
    // counter already at 8, this returns at once.
    changes_.wait_for(lock, limit, [&] { return generation_ != since || end_.has_value(); });
}

bool Session::rest(Clock::duration period) const {
    std::unique_lock lock(mutex_);
    // wait_for returns the predicate's value, so the negation gives true when the period passed
    // unclosed. Other changes wake the thread too, but it sleeps on for the time left.
    return !changes_.wait_for(lock, period, [&] { return end_.has_value(); });
}

}  // namespace orvex::session
