/*
 * Keeps the table of open sockets by id, and opens, feeds, closes and counts them for callers on
 * other threads. Opening registers a connection and then posts its task to an executor that starts
 * on first use; from there the task reports through emit and ends in finish. Closing only cancels
 * and unregisters, and the task notices its token and finishes by itself. One mutex guards the
 * table and a second the layers, whose base class here passes messages straight to the emitter.
 */
#include "registry.hpp"

#include "core/json.hpp"
#include "core/log.hpp"
#include "native_live_socket/url.hpp"
#include "shared.hpp"

namespace native_live_socket {

void SocketLayers::activate(std::string_view, std::string_view) {}
void SocketLayers::deactivate(std::string_view) {}
void SocketLayers::socket_closed(std::string_view) {}
void SocketLayers::socket_roster(std::string_view, const Json&) {}
void SocketLayers::observe_command(std::string_view, const Json& message, const Json&, ReplySender,
                                   MessageEmitter emit) {
  emit(message);
}
void SocketLayers::accept_confirmation(std::string_view, const Json&) {}
void SocketLayers::abort_queue(std::string_view, const Json& message, MessageEmitter emit) { emit(message); }
// Passes on only the inner abort: {"type":"command","queue_abort":{"x":1}} emits {"x":1}, and a
// message without that member emits nothing.
void SocketLayers::handle_queue_abort(std::string_view, const Json& message, MessageEmitter emit) {
  auto abort = message.find("queue_abort");
  if (abort != message.end()) emit(*abort);
}

core::Executor& Registry::runtime() {
  // The executor keeps the clock configured at the first call. A constructor that throws leaves
  // the flag unset, so the next call tries again.
  std::call_once(executor_started, [this] { executor = std::make_unique<core::Executor>("tessaro-ws", options.clock); });
  return *executor;
}

void Registry::emit(std::string_view id, std::string_view event, const Json& data) const noexcept {
  // Without this callback nothing is emitted, not even through emit_latest.
  if (!options.emit) return;
  try {
    Json payload = Json::object();
    payload["data"] = data;
    payload["event"] = event;
    payload["id"] = id;
    // A newer participant list of the room makes the one still waiting for
    // the page worthless: a server sending lists by the thousand then costs
    // the page one.
    if (options.emit_latest && event == "message" && data.is_object()) {
      auto type = data.find("type");
      if (type != data.end() && *type == "participants") {
        options.emit_latest(std::string(id) + ":participants", payload);
        return;
      }
    }
    options.emit(payload);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    // Building the log text can throw too, and an exception leaving a noexcept function would end
    // the process.
    try {
      log_exception(id, "emitting \"" + std::string(event) + "\" threw", failure);
    } catch (...) {
    }
  }
}

void Registry::remove(std::string_view id) {
  std::lock_guard lock(mutex);
  auto found = sockets.find(std::string(id));
  if (found == sockets.end()) return;
  // The task's copy of the connection shares this token, so it learns of the removal although the
  // entry is gone.
  found->second.cancel();
  sockets.erase(found);
}

void Registry::finish(const std::string& id) noexcept {
  std::shared_ptr<SocketLayers> layers_now;
  const auto step = [&](std::string_view what, auto&& work) {
    try {
      work();
    } catch (...) {
      log_exception(id, what, std::current_exception());
    }
  };
  // Fetched once, so both layer calls below reach the same object even if set_layers swaps it in
  // between.
  step("finishing threw", [&] { layers_now = current_layers(); });
  if (layers_now) step("ending its starts threw", [&] { layers_now->socket_closed(id); });
  step("removing it threw", [&] { remove(id); });
  if (layers_now) step("unbinding it threw", [&] { layers_now->deactivate(id); });
  emit(id, "close", nullptr);
}

void log_exception(std::string_view id, std::string_view what, const std::exception_ptr& failure) noexcept {
  try {
    std::string cause = "an exception of unknown type";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      cause = e.what();
    } catch (...) {
    }
    core::log::warn_once("native_live_socket",
                         "live socket " + std::string(id) + ": " + std::string(what) + ": " + cause);
  } catch (...) {
    // Nothing is left to tell it with.
  }
}

NativeSocketState::NativeSocketState() : NativeSocketState(SocketOptions{}) {}

NativeSocketState::NativeSocketState(SocketOptions options) : registry_(std::make_shared<Registry>()) {
  configure(std::move(options));
}

NativeSocketState::~NativeSocketState() {
  {
    // This lock must be released before the executor goes: a finishing task takes the same mutex
    // in remove, and waiting for its thread while holding it could deadlock.
    std::lock_guard lock(registry_->mutex);
    for (auto& [id, socket] : registry_->sockets) socket.cancel();
    registry_->sockets.clear();
  }
  // The executor's thread ends first, and the tasks with it.
  registry_->stopping = true;
  // The stopping flag is set before this because coroutine frames destroyed here run Guard's
  // destructor, which then leaves the executor's timers alone.
  registry_->executor.reset();
}

void NativeSocketState::configure(SocketOptions options) {
  if (!options.clock) options.clock = core::process_clock();
  if (!options.native_clock) options.native_clock = [] { return core::session_clock_ms(); };
  // The defaults are filled in first because clock() and native_now() use both clocks unchecked.
  // No lock guards options, so configure before opening sockets.
  registry_->options = std::move(options);
}

void NativeSocketState::set_layers(std::shared_ptr<SocketLayers> layers) {
  std::lock_guard lock(registry_->layers_mutex);
  // Null restores the pass-through layers, so current_layers never returns null.
  registry_->layers = layers ? std::move(layers) : std::make_shared<SocketLayers>();
}

core::Result<void> open(NativeSocketState& state, std::string_view id, std::string_view url) {
  if (id.empty() || id.size() > 128) return core::fail("invalid socket identity");
  auto target = socket_target(url);
  if (!target) return core::fail(target.error());
  auto& registry = state.registry();
  Connection connection = Connection::create(registry->options.clock);
  {
    std::lock_guard lock(registry->mutex);
    // Check and insertion share one lock, so two opens of one id cannot both succeed.
    if (registry->sockets.contains(std::string(id))) return core::fail("socket identity already exists");
    registry->sockets.emplace(std::string(id), connection);
  }
  // The entry must exist by now, since a task that finds no entry quits without any event. Success
  // means registered, not connected.
  spawn_socket_task(registry, std::string(id), std::move(target->url), std::move(target->code));
  return {};
}

core::Result<void> send(NativeSocketState& state, std::string_view id, std::string_view data) {
  if (data.size() > 524288) return core::fail("group message too large");
  auto& registry = state.registry();
  std::lock_guard lock(registry->mutex);
  auto found = registry->sockets.find(std::string(id));
  if (found == registry->sockets.end()) return core::fail("group socket closed");
  auto value = core::json::parse(data);
  if (!value) return core::fail("invalid group message");
  return found->second.send(*value);
}

// The "close" event comes later, from the task's finish, which calls both layer methods again, so
// they must tolerate repeats.
void close(NativeSocketState& state, std::string_view id) {
  auto& registry = state.registry();
  auto layers = registry->current_layers();
  layers->socket_closed(id);
  registry->remove(id);
  layers->deactivate(id);
}

core::Result<Connection> connection(NativeSocketState& state, std::string_view id) {
  auto& registry = state.registry();
  std::lock_guard lock(registry->mutex);
  auto found = registry->sockets.find(std::string(id));
  if (found == registry->sockets.end()) return core::fail("Подключение WS закрыто");
  return found->second;
}

// Sockets still connecting or reconnecting count as well.
std::size_t open_count(NativeSocketState& state) {
  std::lock_guard lock(state.registry()->mutex);
  return state.registry()->sockets.size();
}

}  // namespace native_live_socket
