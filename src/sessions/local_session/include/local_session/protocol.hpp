#pragma once
// The lines of a LAN session and the clocks they are written in: the session
// clock every LAN time is expressed in, the conversions of times between the
// master's session clock, the wall clock and a joiner's own session clock,
// and the heartbeat and the 2 s ticker each connection keeps. The estimate
// of the other end's clock each connection keeps beside them is ClockSync,
// in local_session/clock_sync.hpp, which comes with this header.

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "core/json.hpp"
#include "local_session/clock_sync.hpp"

namespace local_session::protocol {

using core::json::Json;

// The two clocks a session reads: the session clock (wall time captured once
// plus monotonic time since) and the wall clock itself, both milliseconds
// since the Unix epoch. Tests put both on virtual time.
struct LanTime {
  std::function<double()> session_ms;
  std::function<double()> wall_ms;

  double clock_ms() const { return session_ms(); }
  double wall() const { return wall_ms(); }
  // The program's clocks: core::session_clock_ms and the system's wall clock
  // (0 before the epoch).
  static LanTime system();
};

// The wall clock now; 0 when the system time lies before the epoch.
double system_wall_ms();

// How far apart two devices' clocks, and a peer's times from now, may lie:
// a day. A peer that claims more is mistaken or lying, and believing it
// would put every start it names out of reach.
inline constexpr double kMaxClockSkewMs = 86'400'000;
// Whether `ms` lies within kMaxClockSkewMs of `now_ms` (both finite).
bool near_in_time(double ms, double now_ms);

// executeAt + delta as a float (null when not finite) when `target` is an
// object whose "executeAt" is a number; anything else is left alone.
void shift_execute_at(Json& target, double delta_ms);
// The same for "validUntil" and "transition"."executeAt".
void shift_confirmation(Json& target, double delta_ms);

// The line the master writes to one joiner: unchanged for a joiner on the
// session clock; for another, executeAt values shifted to wall-clock time and
// "server_ms" replaced by the wall clock.
std::string wire_message(Json message, bool native, const LanTime& time);

// A master message brought into this device's session clock, marked
// "native_clock": true. clock_offset is master clock minus local clock.
Json client_command(Json message, double clock_offset);

// The pings one side has sent and the moment of the last valid pong, on the
// connection's monotonic clock (milliseconds). One per connection, no lock.
class Heartbeat {
 public:
  static constexpr double kTimeoutMs = 6000;
  static constexpr double kPeriodMs = 2000;

  explicit Heartbeat(double now_ms) : last_pong_(now_ms) {}
  std::uint64_t ping();
  bool pong(std::uint64_t id, double now_ms);
  double deadline() const { return last_pong_ + kTimeoutMs; }
  bool expired(double now_ms) const { return now_ms - last_pong_ >= kTimeoutMs; }

 private:
  std::deque<std::uint64_t> outstanding_;  // oldest first, at most 8
  double last_pong_;
  std::uint64_t counter_ = 0;
};

// A tick every 2 s whose first tick comes at once and which skips the ticks
// a busy connection missed instead of making them up.
class Ticker {
 public:
  explicit Ticker(double start_ms, double period_ms = Heartbeat::kPeriodMs) : next_(start_ms), period_(period_ms) {}
  double next() const { return next_; }
  // Whether a tick is due at `now`; moves to the first tick after it.
  bool due(double now_ms);

 private:
  double next_;
  double period_;
};

}  // namespace local_session::protocol
