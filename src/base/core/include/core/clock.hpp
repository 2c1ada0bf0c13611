#pragma once
#include <cstdint>

namespace core {

// Milliseconds of the monotonic clock that does not advance while the machine
// sleeps, from an arbitrary origin. Thread-safe: yes. Real-time safe: yes.
double monotonic_ms_rt();

// The engine clock: milliseconds since the moment of construction on the
// monotonic clock; 0 if the clock ever reads earlier than the origin.
class EngineClock {
 public:
  EngineClock();
  // Thread-safe: yes. Real-time safe: yes.
  double now_ms_rt() const;
  double origin_ms() const { return origin_ms_; }

 private:
  double origin_ms_;
};

// The session clock shared by every LAN message and clock sample: wall-clock
// milliseconds read once at the first use in the process, plus the monotonic
// time elapsed since. Thread-safe: yes. Real-time safe: no (first call).
double session_clock_ms();

}  // namespace core
