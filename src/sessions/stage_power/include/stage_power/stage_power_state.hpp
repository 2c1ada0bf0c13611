#pragma once
#include <memory>
#include <mutex>
#include <optional>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/thread.hpp"
#include "stage_power/power_channel.hpp"
#include "stage_power/power_worker.hpp"

namespace stage_power {

inline constexpr const char* kWorkerStopped = "Power worker stopped";
inline constexpr const char* kWorkerSilent = "Power worker did not respond";
inline constexpr double kReplyWaitMs = 2000.0;

// Holds the running stage-power worker (its command sender and thread), from
// the ready event until the exit hook stops it.
class StagePowerState {
 public:
  // Starts the worker on the thread "tessaro-power". The error is the
  // system's text when the thread cannot start.
  // Thread-safe: yes. Real-time safe: no.
  static core::Result<std::shared_ptr<StagePowerState>> start(
      std::shared_ptr<const audio::EngineShared> engine, EventEmitter emit,
      std::shared_ptr<const core::Clock> clock = core::process_clock());

  StagePowerState(std::shared_ptr<const core::Clock> clock, CommandSender commands, core::JoinableThread thread);
  ~StagePowerState();  // stops the worker
  StagePowerState(const StagePowerState&) = delete;
  StagePowerState& operator=(const StagePowerState&) = delete;

  // The body of "stage_power_perform": tells the worker whether the musician
  // performs and waits up to 2 s (on the clock) for its answer: success,
  // "Power worker stopped", "Power worker did not respond" or the failed
  // acquisition's text. The lock is not held while waiting.
  // Thread-safe: yes. Real-time safe: no.
  core::Result<void> perform(bool active);

  // Takes the worker out, tells it to stop and joins it; it gives back any
  // inhibitor first. Later calls do nothing. Thread-safe: yes. Real-time safe: no.
  void stop();

 private:
  struct Worker {
    CommandSender commands;
    core::JoinableThread thread;
  };
  std::shared_ptr<const core::Clock> clock_;
  std::mutex mutex_;
  std::optional<Worker> worker_;  // guarded by mutex_
};

}  // namespace stage_power
