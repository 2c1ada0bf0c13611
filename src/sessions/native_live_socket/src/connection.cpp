/*
 * Carries messages and start requests between any thread and one socket's task through shared
 * parts guarded by separate locks. Outgoing text passes through send() into a bounded queue whose
 * waker is called after each push. Incoming server messages update the state or, through reply(),
 * fill the slot a blocked request_with_reply() waits on. Blocked waits sleep on the socket's
 * clock, so each change they test for is followed by a notify_all() on it. After lost(), send()
 * refuses until mark_connected(), and snapshot() also needs a new welcome, roster and clock
 * offset.
 */
#include <utility>

#include "native_live_socket/connection.hpp"
#include "shared.hpp"

namespace native_live_socket {
namespace {

constexpr std::string_view kClosed = "Подключение WS закрыто";
constexpr std::string_view kNotReady = "Нативный WS-канал ещё не готов к согласованию.";

// A level sent as 4.0 or as the text "4" does not match: it has to arrive as a JSON integer.
bool exact_integer(const Json& value, std::int64_t expected) {
  return (value.is_number_integer() || value.is_number_unsigned()) && value.get<std::int64_t>() == expected;
}

bool member_is(const Json& object, std::string_view key, std::int64_t expected) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && exact_integer(*it, expected);
}

}  // namespace

// Refuses text once closed or when 64 entries wait. The waker is copied under the lock but run
// after its release, so it may call back into the queue, and it can still run just after close().
// send() calls this with the state lock held, so a waker must not take that lock.
bool Outgoing::try_push(std::string text) {
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || texts_.size() >= kOutgoingCapacity) return false;
    texts_.push_back(std::move(text));
    waker = waker_;
  }
  if (waker) waker();
  return true;
}

std::optional<std::string> Outgoing::pop() {
  std::lock_guard lock(mutex_);
  if (texts_.empty()) return std::nullopt;
  std::string text = std::move(texts_.front());
  texts_.pop_front();
  return text;
}

bool Outgoing::empty() const {
  std::lock_guard lock(mutex_);
  return texts_.empty();
}

// Unlike close(), this leaves the queue open and its waker in place, so later pushes still work.
void Outgoing::clear() {
  std::lock_guard lock(mutex_);
  texts_.clear();
}

void Outgoing::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  texts_.clear();
  waker_ = nullptr;
}

void Outgoing::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

Connection Connection::create(std::shared_ptr<const core::Clock> clock) {
  auto shared = std::make_shared<Shared>();
  shared->clock = clock ? std::move(clock) : core::process_clock();
  // Set before any handshake, so send() can queue messages straight away while snapshot() still
  // refuses.
  shared->state.connected = true;
  return Connection(std::move(shared));
}

core::Result<void> Connection::send(const Json& message) const {
  // Held across the push so that lost() cannot reset the state between the check and the queueing.
  std::lock_guard lock(shared_->state_mutex);
  if (!shared_->state.connected || shared_->token.stop_requested()) return core::fail(std::string(kClosed));
  if (!shared_->outgoing->try_push(core::json::dump(message))) {
    return core::fail("Подключение WS закрыто или переполнено");
  }
  return {};
}

core::Result<Snapshot> Connection::snapshot() const {
  std::lock_guard lock(shared_->state_mutex);
  const ConnectionState& s = shared_->state;
  if (shared_->token.stop_requested() || !s.connected || !s.master || !s.native_start || !s.roster.is_array()) {
    return core::fail(std::string(kNotReady));
  }
  if (!s.queue_failure_protocol) return core::fail("Обновите сервер группы: обработка отказов очереди недоступна.");
  // An empty roster passes this loop, while a single participant lacking either level refuses the
  // whole start.
  for (const auto& participant : s.roster) {
    if (!member_is(participant, "startProtocol", 4) || !member_is(participant, "queueFailureProtocol", 1)) {
      return core::fail("Обновите все устройства группы для нативного согласования");
    }
  }
  if (!s.clock_offset) return core::fail("Часы WS ещё не сверены");
  return Snapshot{s.code, s.roster, *s.clock_offset, s.clock_disputed};
}

core::Result<Snapshot> Connection::settled_snapshot(std::stop_token start, double wait_ms) const {
  const core::Clock& clock = *shared_->clock;
  const double deadline = clock.now_ms() + wait_ms;
  const std::stop_token socket = shared_->token.get_token();
  // The wait below is given only the `start` token, so a stop of the socket needs this callback to
  // wake it.
  std::stop_callback wake_on_close(socket, [&clock] { clock.notify_all(); });
  const auto settled = [&] {
    std::lock_guard lock(shared_->state_mutex);
    return !shared_->state.clock_disputed;
  };
  // With the clock at 1000 and `wait_ms` 250, the loop gives up once the clock reads 1250,
  // disputed or not. lost() ends it too: the reset state holds no dispute, and snapshot() then
  // refuses that emptied state.
  while (!settled() && clock.now_ms() < deadline) {
    if (start.stop_requested()) return core::fail("Запуск группы отменён");
    if (socket.stop_requested()) return core::fail(std::string(kClosed));
    clock.wait_until(deadline, start, [&] { return socket.stop_requested() || settled(); });
  }
  if (start.stop_requested()) return core::fail("Запуск группы отменён");
  return snapshot();
}

void Connection::reply(const Json& message) const {
  if (!message.is_object()) return;
  auto type = message.find("type");
  auto id = message.find("command_id");
  if (type == message.end() || id == message.end() || !type->is_string() || !id->is_string()) return;
  const auto& name = type->get_ref<const std::string&>();
  if (name != "start_prepared" && name != "start_committed" && name != "start_released" &&
      name != "start_confirmation") {
    return;
  }
  {
    std::lock_guard lock(shared_->replies_mutex);
    auto found = shared_->replies.find(name + ":" + id->get_ref<const std::string&>());
    if (found == shared_->replies.end()) return;
    auto slot = std::move(found->second);
    // With the entry gone, a repeated reply finds nothing and is ignored; the waiter keeps the
    // slot alive through its own pointer. Anything but a boolean true in `accepted` counts as a
    // refusal.
    shared_->replies.erase(found);
    auto accepted = message.find("accepted");
    if (accepted != message.end() && accepted->is_boolean() && accepted->get<bool>()) {
      slot->value = core::Result<void>{};
    } else {
      auto text = message.find("message");
      slot->value = core::fail(text != message.end() && text->is_string() ? text->get<std::string>()
                                                                           : std::string("WS отклонил запуск"));
    }
  }
  shared_->clock->notify_all();
}

// The state is reset before the slots are failed. A request registered before the table is cleared
// gets its failure there, and one registered later finds `connected` false in send(). In the
// opposite order a request could slip between the two steps and wait out its whole deadline.
void Connection::lost() const {
  {
    std::lock_guard lock(shared_->state_mutex);
    shared_->state = ConnectionState{};
  }
  {
    std::lock_guard lock(shared_->replies_mutex);
    for (auto& [key, slot] : shared_->replies) slot->value = core::fail("Подключение WS прервано");
    shared_->replies.clear();
  }
  shared_->clock->notify_all();
}

core::Result<void> Connection::request_with_reply(const std::string& command_id, const Json& message,
                                                  const std::string& reply_type, std::stop_token start) const {
  const std::string key = reply_type + ":" + command_id;
  auto slot = std::make_shared<ReplySlot>();
  {
    // The slot is registered before the message is sent, so even an immediate reply finds it.
    std::lock_guard lock(shared_->replies_mutex);
    if (shared_->replies.size() >= kMaxWaitingReplies || shared_->replies.contains(key)) {
      return core::fail("Запуск WS уже согласуется");
    }
    shared_->replies.emplace(key, slot);
  }
  auto forget = [&] {
    std::lock_guard lock(shared_->replies_mutex);
    auto found = shared_->replies.find(key);
    // reply() may already have removed this entry and another request may have reused the key, so
    // only the caller's own slot is erased.
    if (found != shared_->replies.end() && found->second == slot) shared_->replies.erase(found);
  };
  if (auto sent = send(message); !sent) {
    forget();
    return sent;
  }
  const core::Clock& clock = *shared_->clock;
  // Counted from after the queueing: sent at 5000, "start_prepared" waits until 6000 and the other
  // types until 5250.
  const double deadline = clock.now_ms() + (reply_type == "start_prepared" ? 1000.0 : 250.0);
  const std::stop_token socket = shared_->token.get_token();
  std::stop_callback wake_on_close(socket, [&clock] { clock.notify_all(); });
  auto completed = [&] {
    std::lock_guard lock(shared_->replies_mutex);
    return slot->value.has_value();
  };
  core::Result<void> outcome;
  for (;;) {
    clock.wait_until(deadline, start, [&] { return socket.stop_requested() || completed(); });
    if (start.stop_requested()) {
      outcome = core::fail("Запуск группы отменён");
      break;
    }
    if (socket.stop_requested()) {
      outcome = core::fail(std::string(kClosed));
      break;
    }
    {
      // Read before the deadline check, so a reply that lands just as time runs out still counts.
      std::lock_guard lock(shared_->replies_mutex);
      if (slot->value) {
        outcome = *slot->value;
        break;
      }
    }
    if (clock.now_ms() >= deadline) {
      outcome = core::fail("WS не подтвердил запуск вовремя");
      break;
    }
  }
  forget();
  return outcome;
}

void Connection::store_clock_offset(double offset) const {
  std::lock_guard lock(shared_->state_mutex);
  shared_->state.clock_offset = offset;
}

void Connection::mark_clock_disputed(bool disputed) const {
  {
    std::lock_guard lock(shared_->state_mutex);
    shared_->state.clock_disputed = disputed;
  }
  shared_->clock->notify_all();
}

void Connection::mark_connected() const {
  std::lock_guard lock(shared_->state_mutex);
  shared_->state.connected = true;
}

// Missing or wrongly typed fields become false or empty instead of keeping their earlier values;
// the roster and clock offset are not touched.
void Connection::apply_welcome(const Json& welcome, bool resumed_socket) const {
  std::lock_guard lock(shared_->state_mutex);
  ConnectionState& s = shared_->state;
  auto code = welcome.find("code");
  s.code = code != welcome.end() && code->is_string() ? code->get<std::string>() : std::string();
  auto master = welcome.find("master");
  s.master = master != welcome.end() && master->is_boolean() && master->get<bool>();
  auto coordinated = welcome.find("coordinated_start");
  s.native_start = coordinated != welcome.end() && coordinated->is_boolean() && coordinated->get<bool>() &&
                   member_is(welcome, "native_start_protocol", 4);
  s.queue_failure_protocol = member_is(welcome, "queue_failure_protocol", 1);
  // These go straight to the queue because send() would take the state lock already held here.
  if (resumed_socket) {
    // A reconnected device is no longer prepared for anything and asks the
    // room for what it missed; answers that do not fit are simply lost.
    shared_->outgoing->try_push(core::json::dump(Json{{"ready", false}, {"type", "ready"}}));
    shared_->outgoing->try_push(core::json::dump(Json{{"type", "resume"}}));
  }
}

void Connection::apply_roster(const Json& participants) const {
  std::lock_guard lock(shared_->state_mutex);
  shared_->state.roster = participants;
}

ConnectionState Connection::state() const {
  std::lock_guard lock(shared_->state_mutex);
  return shared_->state;
}

// The returned copy shares its stop state with the socket, so stopping it has the same effect as
// cancel().
std::stop_source Connection::token() const { return shared_->token; }
// Leaves `connected` as it was, which is why send() and snapshot() test the token as well. Waiting
// requests are woken by their stop callbacks, on the calling thread.
void Connection::cancel() const { shared_->token.request_stop(); }
bool Connection::cancelled() const { return shared_->token.stop_requested(); }

}  // namespace native_live_socket
