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

unsigned App::task_workers() { return std::max(4u, std::thread::hardware_concurrency()); }
unsigned App::blocking_workers() { return std::max(4u, std::thread::hardware_concurrency()); }
// Transfers wait on the network, not on the processor: their count is not
// tied to the cores. More than this many at once queue behind each other only.
unsigned App::transfer_workers() { return 8; }

struct App::Runtime {
  // Tasks may wait on timers or local peers, so the task pool is not tied to
  // the core count alone; blocking jobs get their own pool so they never
  // starve the tasks that wait for them, and network transfers theirs, so a
  // stalled download never delays a save.
  boost::asio::thread_pool tasks{task_workers()};
  boost::asio::thread_pool blocking{blocking_workers()};
  boost::asio::thread_pool transfers{transfer_workers()};
};

App::App() = default;

App::~App() {
  if (runtime_) {
    runtime_->tasks.join();
    runtime_->blocking.join();
    runtime_->transfers.join();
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

void App::emit_latest(std::string_view event, std::string_view key, const Json& payload) const {
  if (auto* sink = event_sink()) sink->emit_latest(event, key, payload);
}

void App::spawn_task(std::function<void()> task) {
  std::call_once(runtime_started_, [this] { runtime_ = std::make_unique<Runtime>(); });
  boost::asio::post(runtime_->tasks, std::move(task));
}

void App::spawn_blocking(std::function<void()> job) {
  std::call_once(runtime_started_, [this] { runtime_ = std::make_unique<Runtime>(); });
  boost::asio::post(runtime_->blocking, std::move(job));
}

void App::spawn_transfer(std::function<void()> job) {
  std::call_once(runtime_started_, [this] { runtime_ = std::make_unique<Runtime>(); });
  boost::asio::post(runtime_->transfers, std::move(job));
}

}  // namespace app
