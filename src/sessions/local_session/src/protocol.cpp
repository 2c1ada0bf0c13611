#include "protocol.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>

#include "core/clock.hpp"

namespace local_session::protocol {

namespace {
constexpr std::size_t kMaxSamples = 8;
constexpr std::size_t kMaxPending = 8;
constexpr std::size_t kMaxOutstanding = 8;
constexpr double kMaxRttMs = 10'000;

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
    if (server != message.end()) *server = core::json::finite_or_null(time.wall());
  }
  return core::json::dump(message);
}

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

double ClockSync::request_phase_ms(std::uint64_t id) {
  // The request's place among eight (the first at once), its three bits reversed.
  const std::uint64_t k = (id + 7) % 8;
  const std::uint64_t reversed = ((k & 1) << 2) | (k & 2) | ((k & 4) >> 2);
  return static_cast<double>(reversed) / 8.0;
}

std::uint64_t ClockSync::request(double now_ms) {
  const std::uint64_t id = ++counter_;
  if (pending_.size() >= kMaxPending) pending_.clear();
  pending_[id] = now_ms;
  return id;
}

std::optional<double> ClockSync::response(std::uint64_t id, double received_ms, double server_ms) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  const double sent = it->second;
  pending_.erase(it);
  return sample(sent, received_ms, server_ms);
}

std::optional<double> ClockSync::sample(double sent_ms, double received_ms, double server_ms) {
  if (!std::isfinite(sent_ms) || !std::isfinite(received_ms) || !std::isfinite(server_ms)) return std::nullopt;
  const double rtt = received_ms - sent_ms;
  if (rtt < 0 || rtt > kMaxRttMs) return std::nullopt;
  const double offset = (server_ms - sent_ms) - rtt / 2;
  if (!near_in_time(offset, 0)) return std::nullopt;
  const bool whole = std::floor(server_ms) == server_ms;
  samples_.push_back({rtt, offset, server_ms - received_ms, server_ms - sent_ms, whole});
  if (samples_.size() > kMaxSamples) samples_.pop_front();
  if (reading_ == Reading::MaybeWhole) return within_bounds();
  return best_round_trip();
}

std::optional<double> ClockSync::best_round_trip() const {
  const Sample* best = nullptr;
  for (const Sample& s : samples_) {
    if (best == nullptr || s.rtt_ms <= best->rtt_ms) best = &s;
  }
  return best->offset_ms;
}

ClockSync::Bounds ClockSync::bounds_of(const Sample& s) const {
  // A whole millisecond may have been read anywhere within it.
  return {s.low_ms, s.high_ms + (s.whole ? 1 : 0)};
}

std::optional<ClockSync::Bounds> ClockSync::believed_bounds(std::size_t before, std::size_t* resting) const {
  std::optional<Bounds> left;
  if (resting != nullptr) *resting = 0;
  for (std::size_t i = before; i-- > 0;) {
    if (!samples_[i].believed) continue;
    const Bounds b = bounds_of(samples_[i]);
    if (left) {
      const Bounds next{std::max(left->low_ms, b.low_ms), std::min(left->high_ms, b.high_ms)};
      if (next.low_ms > next.high_ms) break;
      left = next;
    } else {
      left = b;
    }
    if (resting != nullptr) ++*resting;
  }
  return left;
}

std::optional<double> ClockSync::within_bounds() {
  Sample& newest = samples_.back();
  const auto meet = [](const Bounds& a, const Bounds& b) { return std::max(a.low_ms, b.low_ms) <= std::min(a.high_ms, b.high_ms); };
  const Bounds mine = bounds_of(newest);
  const auto before = believed_bounds(samples_.size() - 1, nullptr);
  const bool meets_believed = !before || meet(*before, mine);
  // A reading whose bounds leave what the believed samples leave is
  // believed once the next one agrees with it and not with them (a clock
  // that stepped); until then it yields no estimate, and one the next does
  // not agree with (a stale or garbled answer) never counts.
  if (samples_.size() >= 2) {
    Sample& previous = samples_[samples_.size() - 2];
    if (!previous.believed && !meets_believed && meet(bounds_of(previous), mine)) previous.believed = newest.believed = true;
  }
  if (!newest.believed) newest.believed = meets_believed;
  if (!newest.believed) return std::nullopt;
  const auto left = believed_bounds(samples_.size(), &resting_);
  return (left->low_ms + left->high_ms) / 2;
}

std::uint64_t Heartbeat::ping() {
  const std::uint64_t id = ++counter_;
  outstanding_.push_back(id);
  if (outstanding_.size() > kMaxOutstanding) outstanding_.pop_front();
  return id;
}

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
  next_ += (missed + 1) * period_;
  return true;
}

}  // namespace local_session::protocol
