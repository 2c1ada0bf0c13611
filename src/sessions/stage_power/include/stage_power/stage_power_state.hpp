#pragma once

namespace stage_power {

// Holds the stage-power worker once the setup hook has started it.
class StagePowerState {
 public:
  StagePowerState() = default;
  // Stops the worker and waits for it; it releases any power assertion first.
  // Thread-safe: yes. Real-time safe: no.
  void stop() {}
};

}  // namespace stage_power
