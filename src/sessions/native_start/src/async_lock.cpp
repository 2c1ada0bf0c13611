/*
 * Hands one lock from holder to holder by running continuations: held_ stays true while unlock()
 * passes it on, so a newcomer to acquire() queues behind the waiters instead of slipping in.
 */
#include "native_start/async_lock.hpp"

#include <future>
#include <memory>
#include <thread>

namespace native_start {

void AsyncLock::acquire(std::function<void()> granted) {
  {
    std::lock_guard lock(mutex_);
    if (held_) {
      waiting_.push_back(std::move(granted));
      return;
    }
    held_ = true;
  }
  // Outside mutex_, because the continuation may call unlock(), which takes it again.
  granted();
}

void AsyncLock::unlock() {
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  // Never on the releasing thread: its holder still has its answer to give.
  if (resume_) {
    resume_(std::move(next));
  } else {
    std::thread(std::move(next)).detach();
  }
}

void AsyncLock::lock() {
  auto granted = std::make_shared<std::promise<void>>();
  auto held = granted->get_future();
  acquire([granted] { granted->set_value(); });
  held.wait();
}

}  // namespace native_start
