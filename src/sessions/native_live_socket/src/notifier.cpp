/*
 * Lets a coroutine sleep until it is notified or a deadline passes, using a timer set never to
 * expire by itself and cancelled to wake the sleeper.
 */
#include "notifier.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>

namespace native_live_socket {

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
  // A notify that came while nothing waited ends the next wait at once; several merge into one.
  if (pending_) {
    pending_ = false;
    co_return;
  }
  if (deadline_ms <= now()) co_return;
  core::TimerId alarm = 0;
  // An infinite deadline sets no alarm, leaving the wake-up to notify().
  if (std::isfinite(deadline_ms)) {
    alarm = executor_.at(deadline_ms, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->notify();
    });
  }
  boost::system::error_code ignored;
  timer_.expires_at(asio::steady_timer::time_point::max());
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (alarm != 0) executor_.cancel(alarm);
  pending_ = false;
}

}  // namespace native_live_socket
