/*
 * Converts message times between clocks and keeps the timing state of the heartbeat. wire_message
 * moves times from the master's session clock to wall time for peers that are not native, while
 * client_command takes a clock offset off the times it is given. Both leave absent or non-numeric
 * times as they are.
 */
#include "protocol.hpp"

#include <chrono>
#include <cmath>

#include "core/clock.hpp"

namespace local_session::protocol {

namespace {
constexpr std::size_t kMaxOutstanding = 8;

// Does nothing for a holder that is not an object, so callers may pass a null action. A result
// that is not finite becomes null.
void shift_number(Json& holder, const char* key, double delta_ms) {
  if (!holder.is_object()) return;
  auto it = holder.find(key);
  if (it == holder.end() || !it->is_number()) return;
  *it = core::json::finite_or_null(it->get<double>() + delta_ms);
}
}  // namespace

double system_wall_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const double ms = std::chrono::duration<double, std::milli>(since).count();
  return ms > 0 ? ms : 0;
}

bool near_in_time(double ms, double now_ms) {
  return std::isfinite(ms) && std::isfinite(now_ms) && std::fabs(ms - now_ms) <= kMaxClockSkewMs;
}

LanTime LanTime::system() { return LanTime{[] { return core::session_clock_ms(); }, [] { return system_wall_ms(); }}; }

void shift_execute_at(Json& target, double delta_ms) { shift_number(target, "executeAt", delta_ms); }

void shift_confirmation(Json& target, double delta_ms) {
  if (!target.is_object()) return;
  shift_number(target, "validUntil", delta_ms);
  auto transition = target.find("transition");
  if (transition != target.end()) shift_number(*transition, "executeAt", delta_ms);
}

// With the wall clock at 1700000000000 and the session clock at 5000, an executeAt of 7000 becomes
// 1700000002000: two seconds ahead in either clock.
std::string wire_message(Json message, bool native, const LanTime& time) {
  if (native) return core::json::dump(message);
  const double wall = time.wall();
  const double delta = wall - time.clock_ms();
  if (message.is_object()) {
    auto type = message.find("type");
    if (type != message.end() && *type == "command") {
      auto action = message.find("action");
      if (action != message.end()) shift_execute_at(*action, delta);
    }
    auto transport = message.find("transport");
    if (transport != message.end() && transport->is_object()) {
      auto action = transport->find("action");
      if (action != transport->end()) shift_execute_at(*action, delta);
    }
    auto server = message.find("server_ms");
    // Replaced by a fresh wall reading, not shifted.
    if (server != message.end()) *server = core::json::finite_or_null(time.wall());
  }
  return core::json::dump(message);
}

// With an offset of 250, an executeAt of 10250 becomes 10000. A start_confirmed message holds the
// confirmation fields itself; other messages may nest them under confirmation.
Json client_command(Json message, double clock_offset) {
  const double delta = -clock_offset;
  if (!message.is_object()) return message;
  auto type = message.find("type");
  if (type != message.end() && *type == "start_confirmed") shift_confirmation(message, delta);
  auto confirmation = message.find("confirmation");
  if (confirmation != message.end() && confirmation->is_object()) shift_confirmation(*confirmation, delta);
  auto action = message.find("action");
  if (action == message.end()) {
    message["action"] = nullptr;
  } else {
    shift_execute_at(*action, delta);
  }
  message["native_clock"] = true;
  return message;
}

std::uint64_t Heartbeat::ping() {
  const std::uint64_t id = ++counter_;
  outstanding_.push_back(id);
  // The ninth unanswered ping pushes out the oldest, whose late pong then no longer counts.
  if (outstanding_.size() > kMaxOutstanding) outstanding_.pop_front();
  return id;
}

// Only an id still outstanding moves last_pong_, and it is erased, so a repeated or made-up pong
// cannot keep the connection alive.
bool Heartbeat::pong(std::uint64_t id, double now_ms) {
  for (auto it = outstanding_.begin(); it != outstanding_.end(); ++it) {
    if (*it == id) {
      outstanding_.erase(it);
      last_pong_ = now_ms;
      return true;
    }
  }
  return false;
}

bool Ticker::due(double now_ms) {
  if (now_ms < next_) return false;
  // Ticks a busy loop missed are skipped, not made up.
  const double missed = std::floor((now_ms - next_) / period_);
  // Stays on the original grid: with next_ 1000, period 500 and now 2300, two ticks were missed
  // and next_ becomes 2500.
  next_ += (missed + 1) * period_;
  return true;
}

}  // namespace local_session::protocol
