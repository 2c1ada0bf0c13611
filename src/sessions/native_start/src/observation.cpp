/*
 * Watches commands, roster changes and closed connections for whatever overtakes or upsets a
 * coordinated start, and asks that start to stop through its token. A start is looked for in a
 * pending and an active slot, which have separate mutexes; the code here neither fills nor clears
 * them. Commands with the pending start's own id are held back until release runs them, while
 * others go straight on to the group code. Roster checks compare the roster stored in the start
 * with the new one, more strictly for a pending start than for an active one.
 */
#include <algorithm>
#include <charconv>
#include <thread>

#include "core/json.hpp"
#include "local_session/command_fence.hpp"
#include "native_start/native_start_state.hpp"

namespace native_start {
namespace {

constexpr std::size_t kMaxCancelled = 128;

// Missing, non-string and empty text all give "", so a caller that must tell them apart has to
// check the type as well.
std::string text_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json member_or_null(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it != value.end() ? *it : Json(nullptr);
}

// JSON equality: an object's members in any order. The program keeps
// members in the order they came, and two writers of the same readiness
// need not agree on it.
bool same_value(const Json& a, const Json& b) { return nlohmann::json(a) == nlohmann::json(b); }

bool is_true(const Json& value, std::string_view key) {
  const Json m = member_or_null(value, key);
  return m.is_boolean() && m.get<bool>();
}

// The LAN channel id of a start: its operation in decimal, exactly.
bool owns(const CoordinatedStart& start, std::string_view transport, std::string_view channel) {
  if (transport == "lan") return channel == std::to_string(start.lan_operation);
  if (transport == "ws") return channel == start.socket_id;
  return false;
}

// The caller works on its own copy after the lock is gone, so a later change of the slot does not
// affect it.
StartPtr take(std::mutex& mutex, const StartPtr& slot) {
  std::lock_guard lock(mutex);
  return slot;
}

}  // namespace

NativeStartState::NativeStartState(StartOptions options) { configure(std::move(options)); }

// The other members are still alive in the destructor body, so the timer executor is gone before
// any of them is destroyed.
NativeStartState::~NativeStartState() { timers_.reset(); }

core::Executor& NativeStartState::timers() {
  // The executor keeps the clock that is set at the first call; a later configure does not change
  // it.
  std::call_once(timers_started_, [this] { timers_ = std::make_unique<core::Executor>("tessaro-start", options_.clock); });
  return *timers_;
}

void NativeStartState::configure(StartOptions options) {
  if (!options.clock) options.clock = core::process_clock();
  if (!options.native_clock) options.native_clock = [] { return core::session_clock_ms(); };
  // Nobody joins these threads, so a job must itself keep alive whatever it uses.
  auto detached = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
  if (!options.spawn) options.spawn = detached;
  if (!options.blocking) options.blocking = detached;
  options_ = std::move(options);
  // Reads options_ because the parameter has just been moved from.
  start_lock.set_resume(options_.spawn);
}

double NativeStartState::native_now() const {
  return options_.native_clock ? options_.native_clock() : core::session_clock_ms();
}

void observe_command(NativeStartState& state, std::string_view transport, std::string_view channel, Json message,
                     Json action, native_group::Reply reply, native_group::Emitter emit) {
  const std::string id = text_member(message, "command_id");
  native_group::NativeGroupState* group = state.options().group;
  // This may run after the call has returned, so the string views become strings. The action is
  // copied, not moved, because the checks below still read it. The body moves its captures out, so
  // it may run only once.
  auto observation = [group, transport = std::string(transport), channel = std::string(channel),
                      message = std::move(message), action, reply = std::move(reply),
                      emit = std::move(emit)]() mutable {
    if (group == nullptr) {
      if (emit) emit(message);
      return;
    }
    native_group::observe_group_command(*group, transport, channel, std::move(message), std::move(action),
                                        std::move(reply), std::move(emit));
  };
  StartPtr start = take(state.pending_mutex, state.pending);
  if (!start || !owns(*start, transport, channel)) {
    observation();
    return;
  }
  const auto incoming = local_session::parse_command_id(id);
  const auto own = local_session::parse_command_id(start->command_id);
  // A later command with the same prefix overtakes the start: if the start's counter is 5, then 6
  // stops it, while 4, 5 or another prefix does not.
  if (incoming && own && incoming->prefix == own->prefix && incoming->counter > own->counter) {
    start->token.request_stop();
  } else if (text_member(action, "cancelledStart") == start->command_id &&
             member_or_null(action, "cancelledStart").is_string()) {
    // The string test guards against an empty command_id: a missing cancelledStart also reads as
    // "" and would match it.
    start->token.request_stop();
  }
  // A command with another id is passed on at once, even if it has just stopped the start.
  if (id != start->command_id) {
    observation();
    return;
  }
  // The start's own command is dropped if the start was stopped, run if it was released, and held
  // otherwise. release sets the flag and takes the list under this same mutex, so no command can
  // be added to a list already taken.
  std::unique_lock lock(start->deferral_mutex);
  if (start->token.stop_requested()) return;
  if (start->released) {
    // Unlocked first, so the group code does not run under deferral_mutex.
    lock.unlock();
    observation();
    return;
  }
  // Two observations are held at most; a third is dropped without running.
  if (start->deferred.size() >= 2) return;
  start->deferred.emplace_back(std::move(observation));
}

void release(const StartPtr& start) {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(start->deferral_mutex);
    start->released = true;
    held.swap(start->deferred);
  }
  for (auto& observation : held) {
    // Tested before every item because the start may be stopped while an earlier one runs; the
    // remaining ones are then skipped.
    if (start->token.stop_requested()) continue;
    observation();
  }
}

namespace {

template <class Owns>
void cancel_both(NativeStartState& state, Owns owns_start) {
  {
    // The two mutexes are taken one after the other, never together, so this sets no lock order
    // between them.
    std::lock_guard lock(state.active_mutex);
    if (state.active && owns_start(*state.active)) state.active->token.request_stop();
  }
  std::lock_guard lock(state.pending_mutex);
  if (state.pending && owns_start(*state.pending)) state.pending->token.request_stop();
}

}  // namespace

void local_closed(NativeStartState& state, std::uint64_t operation) {
  cancel_both(state, [operation](const CoordinatedStart& s) { return s.lan_operation == operation; });
}

void socket_closed(NativeStartState& state, std::string_view socket_id) {
  cancel_both(state, [socket_id](const CoordinatedStart& s) { return s.socket_id == socket_id; });
}

// An active start goes on while the members match and the non-masters are ready; a pending one
// also needs unchanged readyFor values.
void socket_roster(NativeStartState& state, std::string_view socket_id, const Json& participants) {
  {
    std::lock_guard lock(state.active_mutex);
    if (state.active && state.active->socket_id == socket_id && !same_roster(state.active->ws_roster, participants)) {
      state.active->token.request_stop();
    }
  }
  std::lock_guard lock(state.pending_mutex);
  if (state.pending && state.pending->socket_id == socket_id &&
      !startup_roster_safe(state.pending->ws_roster, participants)) {
    state.pending->token.request_stop();
  }
}

void lan_roster(NativeStartState& state, std::uint64_t operation, const Json& participants) {
  {
    std::lock_guard lock(state.active_mutex);
    if (state.active && state.active->lan_operation == operation &&
        !same_roster(state.active->lan_roster, participants)) {
      state.active->token.request_stop();
    }
  }
  std::lock_guard lock(state.pending_mutex);
  if (state.pending && state.pending->lan_operation == operation &&
      !startup_roster_safe(state.pending->lan_roster, participants)) {
    state.pending->token.request_stop();
  }
}

void cancel(NativeStartState& state, std::string_view command_id) {
  if (command_id.empty() || command_id.size() > 64) return;
  {
    std::lock_guard lock(state.active_mutex);
    if (state.active && state.active->command_id == command_id) state.active->token.request_stop();
  }
  // Both locks stay held to the end, so recording the id and checking the pending start are one
  // step for code that holds pending_mutex. Code needing both must take them in this order. The id
  // is recorded even if no start matches.
  std::lock_guard pending(state.pending_mutex);
  std::lock_guard cancelled(state.cancelled_mutex);
  // A repeated id keeps its old place in the queue. With 128 ids held, a new one pushes out the
  // oldest.
  if (std::find(state.cancelled_ids.begin(), state.cancelled_ids.end(), command_id) == state.cancelled_ids.end()) {
    state.cancelled_ids.emplace_back(command_id);
    if (state.cancelled_ids.size() > kMaxCancelled) state.cancelled_ids.pop_front();
  }
  if (state.pending && state.pending->command_id == command_id) state.pending->token.request_stop();
}

// Ids compare as text, so "10" comes before "9"; a missing or non-string id counts as "" and sorts
// first.
bool roster_order(const Json& a, const Json& b) {
  auto id = [](const Json& v) {
    const Json m = member_or_null(v, "id");
    return m.is_string() ? m.get<std::string>() : std::string();
  };
  return id(a) < id(b);
}

// Reduces a roster to what identifies it: [{"id":"b","ready":true},{"id":"a","master":true}]
// becomes [{"id":"a","master":true},{"id":"b","master":null}]. Readiness and arrival order thus do
// not count as a change, but master going from absent to false does. Anything but an array becomes
// an empty list.
Json normalize_roster(const Json& roster) {
  Json out = Json::array();
  if (!roster.is_array()) return out;
  std::vector<Json> items;
  for (const auto& element : roster) {
    Json item = Json::object();
    item["id"] = member_or_null(element, "id");
    item["master"] = member_or_null(element, "master");
    items.push_back(std::move(item));
  }
  std::stable_sort(items.begin(), items.end(), roster_order);
  for (auto& item : items) out.push_back(std::move(item));
  return out;
}

bool same_roster(const Json& earlier, const Json& now) {
  if (!now.is_array()) return false;
  if (normalize_roster(earlier) != normalize_roster(now)) return false;
  // Readiness is asked of the new roster only, and must be a real boolean true; 1 or "true" does
  // not count. An empty roster passes if the earlier one was empty too.
  return std::all_of(now.begin(), now.end(), [](const Json& element) {
    return element.is_object() && (is_true(element, "master") || is_true(element, "ready"));
  });
}

bool startup_roster_safe(const Json& earlier, const Json& now) {
  if (!same_roster(earlier, now)) return false;
  for (const auto& element : now) {
    // Only non-masters are held to their earlier readyFor.
    if (is_true(element, "master")) continue;
    const Json id = member_or_null(element, "id");
    const Json ready_for = member_or_null(element, "readyFor");
    if (!earlier.is_array()) return false;
    // If readyFor is absent on both sides, null equals null and the member matches.
    const bool matched = std::any_of(earlier.begin(), earlier.end(), [&](const Json& before) {
      return member_or_null(before, "id") == id && same_value(member_or_null(before, "readyFor"), ready_for);
    });
    if (!matched) return false;
  }
  return true;
}

}  // namespace native_start
