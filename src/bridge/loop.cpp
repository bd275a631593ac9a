#include "bridge/loop.hpp"

namespace orvex::bridge {
namespace {

constexpr unsigned char kRead = 1, kWrite = 2;

}  // namespace

LoopWatcher::LoopWatcher(nb::object loop, Ready ready, Due due)
    : loop_(std::move(loop)), ready_(std::move(ready)), due_(std::move(due)),
      self_(std::make_shared<LoopWatcher*>(this)) {
    std::weak_ptr<LoopWatcher*> self = self_;
    on_readable_ = nb::cpp_function([self](int fd) {
        if (auto alive = self.lock()) (*alive)->ready_(fd, true, false);
    });
    on_writable_ = nb::cpp_function([self](int fd) {
        if (auto alive = self.lock()) (*alive)->ready_(fd, false, true);
    });
    on_due_ = nb::cpp_function([self]() {
        if (auto alive = self.lock()) {
            (*alive)->timer_ = nb::object();
            (*alive)->due_();
        }
    });
}

LoopWatcher::~LoopWatcher() {
    self_.reset();
    // The loop may be closed already; then there is nothing left to remove.
    try {
        if (!nb::cast<bool>(loop_.attr("is_closed")())) {
            for (auto [fd, mask] : watched_) {
                if (mask & kRead) loop_.attr("remove_reader")(fd);
                if (mask & kWrite) loop_.attr("remove_writer")(fd);
            }
        }
        if (timer_.is_valid()) timer_.attr("cancel")();
    } catch (nb::python_error& error) {
        error.discard_as_unraisable("removing native watches from an event loop");
    }
}

void LoopWatcher::watch(int fd, bool read, bool write) {
    unsigned char wanted = (read ? kRead : 0) | (write ? kWrite : 0);
    auto found = watched_.find(fd);
    unsigned char now = found == watched_.end() ? 0 : found->second;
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
    if (wanted)
        watched_[fd] = wanted;
    else if (found != watched_.end())
        watched_.erase(found);
}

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
