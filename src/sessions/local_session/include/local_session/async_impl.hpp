#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <future>

namespace local_session::async {

template <class T>
T run_and_wait(core::Executor& executor, awaitable<T> body) {
  // The result goes through a promise of a void coroutine: Asio hands a
  // failed coroutine's handler a default-made T, and a room's open sockets
  // have no default.
  auto done = std::make_shared<std::promise<T>>();
  auto future = done->get_future();
  asio::co_spawn(
      executor.context(),
      [done, body = std::move(body)]() mutable -> awaitable<void> { done->set_value(co_await std::move(body)); },
      [done](std::exception_ptr failure) {
        if (failure) done->set_exception(failure);
      });
  return future.get();
}

}  // namespace local_session::async
