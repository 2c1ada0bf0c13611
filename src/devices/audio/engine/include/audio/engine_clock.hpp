#pragma once
#include <memory>

namespace audio {

// The engine clock and the sleeps of the engine's waiting threads. The
// engine runs on the monotonic clock; tests hand in a virtual one so that
// scheduled starts can be checked step by step without waiting.
class EngineTime {
 public:
  virtual ~EngineTime() = default;
  // Milliseconds since the engine was created, with fraction; 0 if the clock
  // reads earlier. Thread-safe: yes. Real-time safe: yes.
  virtual double now_ms_rt() const = 0;
  // Thread-safe: yes. Real-time safe: no.
  virtual void sleep_ms(double ms) const = 0;
};

// The monotonic clock (does not advance while the machine sleeps), counted
// from the moment of this call.
std::shared_ptr<const EngineTime> monotonic_engine_time();

}  // namespace audio
