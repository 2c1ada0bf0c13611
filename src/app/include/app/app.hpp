#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include "core/json_fwd.hpp"

#include "core/event_sink.hpp"

namespace app {

using Json = nlohmann::ordered_json;

// One value per type for the whole run: created once, never replaced or
// removed, shared by reference. Every managed type guards itself.
class StateRegistry {
 public:
  // Registers a new value. A type registered twice is a programming error
  // that stops start-up. Thread-safe: yes.
  template <class T, class... Args>
  T& manage(Args&&... args) {
    auto value = std::make_shared<T>(std::forward<Args>(args)...);
    T& ref = *value;
    insert(std::type_index(typeid(T)), std::move(value));
    return ref;
  }
  // Registers the value unless one of that type exists; answers whether it did.
  template <class T>
  bool try_manage(std::shared_ptr<T> value) {
    return try_insert(std::type_index(typeid(T)), std::move(value));
  }
  // The registered value or null. Thread-safe: yes.
  template <class T>
  T* get() const {
    return static_cast<T*>(find_shared(std::type_index(typeid(T))).get());
  }
  // The same, owned: for a detached thread that may outlive the registry.
  template <class T>
  std::shared_ptr<T> get_shared() const {
    return std::static_pointer_cast<T>(find_shared(std::type_index(typeid(T))));
  }

 private:
  void insert(std::type_index type, std::shared_ptr<void> value);
  bool try_insert(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> find_shared(std::type_index type) const;

  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// The application handle: managed states, events to the page and the
// asynchronous runtime. One per process (tests make their own).
class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  StateRegistry& states() { return states_; }
  template <class T>
  T* state() const {
    return states_.get<T>();
  }

  // Events go nowhere until the shell (or a test) installs its sink.
  void set_event_sink(core::EventSink* sink);
  core::EventSink* event_sink() const;
  // Broadcasts an event to the page. Thread-safe: yes. Real-time safe: no.
  void emit(std::string_view event, const Json& payload) const;
  // An event that supersedes the one of the same key still waiting for the page.
  void emit_latest(std::string_view event, std::string_view key, const Json& payload) const;

  // Runs an asynchronous command's task on the runtime; the runtime starts
  // with the first task. Thread-safe: yes.
  void spawn_task(std::function<void()> task);
  // Runs blocking work (decoding, checksums, searches) on the blocking pool.
  // A job here must not wait for another blocking job: the pool may be full.
  void spawn_blocking(std::function<void()> job);
  // Runs a network transfer on the transfer pool. A transfer may wait on a
  // slow peer for minutes; it holds a thread of this pool only, so tasks and
  // blocking work never queue behind it.
  void spawn_transfer(std::function<void()> job);

  // Threads of each pool, once the runtime has started (tests size their load by them).
  static unsigned task_workers();
  static unsigned blocking_workers();
  static unsigned transfer_workers();

 private:
  struct Runtime;
  // Destroyed in reverse order: the runtime's tasks end first, then the
  // states (whose threads may still emit), and only then the event sink.
  mutable std::mutex sink_mutex_;
  core::EventSink* sink_ = nullptr;
  std::once_flag runtime_started_;
  StateRegistry states_;
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace app
