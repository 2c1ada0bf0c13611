/*
 * Wakes coroutines at a deadline or on a signal, including one from another thread, and builds
 * cancellation and task completion on that. A waiter sleeps on a timer that never expires by
 * itself; notify cancels it, and a pending flag keeps a signal that came before the wait. Other
 * threads, the cancel token among them, post notify to the executor's context instead of touching
 * the timer.
 */
#include "local_session/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <exception>

#include "core/log.hpp"

namespace local_session::async {

Notifier::Notifier(core::Executor& executor) : executor_(executor), timer_(executor.context()) {
  timer_.expires_at(asio::steady_timer::time_point::max());
}

void Notifier::notify() {
  pending_ = true;
  timer_.cancel();
}

void Notifier::notify_from_any_thread() {
  asio::post(executor_.context(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->notify();
  });
}

awaitable<void> Notifier::wait_until(double deadline_ms) {
  if (pending_) {
    pending_ = false;
    co_return;
  }
  if (deadline_ms <= now()) co_return;
  core::TimerId alarm = 0;
  // An infinite deadline sets no alarm, so only notify ends the wait.
  if (std::isfinite(deadline_ms)) {
    alarm = executor_.at(deadline_ms, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->notify();
    });
  }
  // Cancelling the timer ends the wait with an error code; it is caught here, as otherwise each
  // wake-up would throw.
  boost::system::error_code ignored;
  timer_.expires_at(asio::steady_timer::time_point::max());
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (alarm != 0) executor_.cancel(alarm);
  pending_ = false;
}

void CancelToken::cancel() {
  std::vector<std::weak_ptr<Notifier>> watchers;
  {
    std::lock_guard lock(mutex_);
    cancelled_.store(true, std::memory_order_release);
    watchers.swap(watchers_);
  }
  for (auto& weak : watchers) {
    if (auto notifier = weak.lock()) notifier->notify_from_any_thread();
  }
}

void CancelToken::watch(const std::shared_ptr<Notifier>& notifier) {
  {
    std::lock_guard lock(mutex_);
    // Checked under the mutex that cancel holds while it sets the flag, so a notifier is either in
    // the list cancel takes or notified below.
    if (!cancelled()) {
      std::erase_if(watchers_, [](const std::weak_ptr<Notifier>& w) { return w.expired(); });
      watchers_.push_back(notifier);
      return;
    }
  }
  notifier->notify_from_any_thread();
}

Task spawn(core::Executor& executor, awaitable<void> body) {
  auto done = std::make_shared<std::promise<void>>();
  Task task(done->get_future().share());
  asio::co_spawn(executor.context(), std::move(body), [done](std::exception_ptr failure) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        core::log::warn("local_session", std::string("LAN task failed: ") + e.what());
      } catch (...) {
        core::log::warn("local_session", "LAN task failed");
      }
    }
    // Set after a failure too, so whoever waits on the task sees it end and gets no exception.
    done->set_value();
  });
  return task;
}

}  // namespace local_session::async
