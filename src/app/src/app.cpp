#include "app/app.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace app {

void StateRegistry::insert(std::type_index type, std::shared_ptr<void> value) {
  if (!try_insert(type, std::move(value))) {
    std::fprintf(stderr, "state of type %s registered twice\n", type.name());
    std::abort();
  }
}

bool StateRegistry::try_insert(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mutex_);
  return values_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> StateRegistry::find_shared(std::type_index type) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(type);
  return it == values_.end() ? nullptr : it->second;
}

struct App::Runtime {
  // Tasks may wait on the network or timers, so the task pool is not tied to
  // the core count alone; blocking jobs get their own pool so they never
  // starve the tasks that wait for them.
  boost::asio::thread_pool tasks{std::max(4u, std::thread::hardware_concurrency())};
  boost::asio::thread_pool blocking{std::max(4u, std::thread::hardware_concurrency())};
};

App::App() = default;

App::~App() {
  if (runtime_) {
    runtime_->tasks.join();
    runtime_->blocking.join();
  }
}

void App::set_event_sink(core::EventSink* sink) {
  std::lock_guard lock(sink_mutex_);
  sink_ = sink;
}

core::EventSink* App::event_sink() const {
  std::lock_guard lock(sink_mutex_);
  return sink_;
}

void App::emit(std::string_view event, const Json& payload) const {
  if (auto* sink = event_sink()) sink->emit(event, payload);
}

void App::spawn_task(std::function<void()> task) {
  std::call_once(runtime_started_, [this] { runtime_ = std::make_unique<Runtime>(); });
  boost::asio::post(runtime_->tasks, std::move(task));
}

void App::spawn_blocking(std::function<void()> job) {
  std::call_once(runtime_started_, [this] { runtime_ = std::make_unique<Runtime>(); });
  boost::asio::post(runtime_->blocking, std::move(job));
}

}  // namespace app
