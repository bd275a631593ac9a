#include "bridge/loop.hpp"

#include <cerrno>
#include <system_error>

#ifdef __linux__
#include <sys/epoll.h>
#include <unistd.h>
#endif

namespace orvex::bridge {
namespace {

constexpr unsigned char kRead = 1, kWrite = 2;

}  // namespace

LoopWatcher::LoopWatcher(nb::object loop, Ready ready, Due due)
    : loop_(std::move(loop)), ready_(std::move(ready)), due_(std::move(due)),
      self_(std::make_shared<LoopWatcher*>(this)) {
    std::weak_ptr<LoopWatcher*> self = self_;
    on_due_ = nb::cpp_function(
        [self]() {
            auto alive = self.lock();
            if (alive && *alive) {
                (*alive)->timer_ = nb::object();
                (*alive)->due_();
            }
        },
        nb::name("on_due"));
#ifdef __linux__
    set_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (set_ >= 0) {
        on_set_ready_ = nb::cpp_function(
            [self]() {
                if (auto alive = self.lock()) drain(alive);
            },
            nb::name("on_set_ready"));
        return;
    }
#endif
    on_readable_ = nb::cpp_function(
        [self](int fd) {
            auto alive = self.lock();
            if (alive && *alive) (*alive)->ready_(fd, true, false);
        },
        nb::name("on_readable"));
    on_writable_ = nb::cpp_function(
        [self](int fd) {
            auto alive = self.lock();
            if (alive && *alive) (*alive)->ready_(fd, false, true);
        },
        nb::name("on_writable"));
}

LoopWatcher::~LoopWatcher() {
    *self_ = nullptr;  // a batch of readiness being handled stops here
    self_.reset();
    // The loop may be closed already; then there is nothing left to remove.
    in_finalizer("removing native watches from an event loop", [&] {
        if (!nb::cast<bool>(loop_.attr("is_closed")())) {
            if (set_on_loop_) loop_.attr("remove_reader")(set_);
            if (set_ < 0) {
                for (auto [fd, mask] : watched_) {
                    if (mask & kRead) loop_.attr("remove_reader")(fd);
                    if (mask & kWrite) loop_.attr("remove_writer")(fd);
                }
            }
        }
        if (timer_.is_valid()) timer_.attr("cancel")();
    });
#ifdef __linux__
    if (set_ >= 0) ::close(set_);
#endif
}

void LoopWatcher::watch(int fd, bool read, bool write) {
    unsigned char wanted = (read ? kRead : 0) | (write ? kWrite : 0);
    auto found = watched_.find(fd);
    unsigned char now = found == watched_.end() ? 0 : found->second;
    if (wanted == now) return;
    if (set_ >= 0)
        watch_in_set(fd, wanted, now);
    else
        watch_on_loop(fd, wanted, now);
    if (wanted)
        watched_[fd] = wanted;
    else
        watched_.erase(fd);
}

void LoopWatcher::watch_on_loop(int fd, unsigned char wanted, unsigned char now) {
    if ((wanted & kRead) != (now & kRead)) {
        if (wanted & kRead)
            loop_.attr("add_reader")(fd, on_readable_, fd);
        else
            loop_.attr("remove_reader")(fd);
    }
    if ((wanted & kWrite) != (now & kWrite)) {
        if (wanted & kWrite)
            loop_.attr("add_writer")(fd, on_writable_, fd);
        else
            loop_.attr("remove_writer")(fd);
    }
}

#ifdef __linux__
void LoopWatcher::watch_in_set(int fd, unsigned char wanted, unsigned char now) {
    if (!set_on_loop_) {
        loop_.attr("add_reader")(set_, on_set_ready_);
        set_on_loop_ = true;
    }
    epoll_event event{};
    event.events = ((wanted & kRead) ? EPOLLIN : 0u) | ((wanted & kWrite) ? EPOLLOUT : 0u);
    event.data.fd = fd;
    int operation = !wanted ? EPOLL_CTL_DEL : now ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(set_, operation, fd, &event) == 0) return;
    // A descriptor closed without a word leaves the set by itself, and its number may come
    // back as a new one: the set, not our record, says whether it is in.
    if (operation == EPOLL_CTL_DEL) return;
    if (operation == EPOLL_CTL_MOD && errno == ENOENT && ::epoll_ctl(set_, EPOLL_CTL_ADD, fd, &event) == 0) return;
    if (operation == EPOLL_CTL_ADD && errno == EEXIST && ::epoll_ctl(set_, EPOLL_CTL_MOD, fd, &event) == 0) return;
    throw std::system_error(errno, std::generic_category(), "watching a socket");
}

void LoopWatcher::drain(const Alive& alive) {
    if (!*alive) return;
    epoll_event events[512];
    int count = ::epoll_wait((*alive)->set_, events, 512, 0);
    // An interrupted wait, or more ready than fit: the loop reports the set again.
    for (int i = 0; i < count; ++i) {
        LoopWatcher* self = *alive;
        if (!self) return;
        int fd = events[i].data.fd;
        auto found = self->watched_.find(fd);
        if (found == self->watched_.end()) continue;  // forgotten by an earlier callback
        // As the loop's own selectors do: hang-up and error wake a reader and a writer alike.
        bool readable = (found->second & kRead) && (events[i].events & ~static_cast<uint32_t>(EPOLLOUT));
        bool writable = (found->second & kWrite) && (events[i].events & ~static_cast<uint32_t>(EPOLLIN));
        if (readable || writable) self->ready_(fd, readable, writable);
    }
}
#else
void LoopWatcher::watch_in_set(int, unsigned char, unsigned char) {}
void LoopWatcher::drain(const Alive&) {}
#endif

void LoopWatcher::set_timer(long milliseconds) {
    if (milliseconds < 0) {
        if (timer_.is_valid()) timer_.attr("cancel")();
        timer_ = nb::object();
        return;
    }
    double due = nb::cast<double>(loop_.attr("time")()) + static_cast<double>(milliseconds) / 1000.0;
    // A pending call that comes no later does as well: an early call only makes the owner
    // ask again. This spares the loop a cancel and a new handle for most requests.
    if (timer_.is_valid() && timer_due_ <= due) return;
    if (timer_.is_valid()) timer_.attr("cancel")();
    timer_due_ = due;
    if (milliseconds == 0)
        timer_ = loop_.attr("call_soon")(on_due_);
    else
        timer_ = loop_.attr("call_at")(due, on_due_);
}

}  // namespace orvex::bridge
