/*
 * Owns the power worker's thread and turns calls into commands for it, each request carrying the
 * sender for its own answer. start() creates the channel and the thread before the object that
 * takes charge of them. perform() and stop() share worker_ under mutex_, and an empty worker_
 * means stopped.
 */
#include "stage_power/stage_power_state.hpp"

#include "audio/engine_shared.hpp"

namespace stage_power {

core::Result<std::shared_ptr<StagePowerState>> StagePowerState::start(
    std::shared_ptr<const audio::EngineShared> engine, EventEmitter emit, std::shared_ptr<const core::Clock> clock) {
  auto [sender, receiver] = make_command_channel(clock);
  auto thread = core::spawn_joinable(
      kThreadName, 0,
      [receiver = std::make_shared<CommandReceiver>(std::move(receiver)), emit = std::move(emit),
       engine = std::move(engine), clock]() mutable {
        // The captures are moved out, so this closure is good for a single run.
        power_worker(std::move(*receiver), std::move(emit), std::move(engine), std::move(clock));
      });
  if (!thread) return core::fail(thread.error());
  return std::make_shared<StagePowerState>(std::move(clock), std::move(sender), std::move(*thread));
}

StagePowerState::StagePowerState(std::shared_ptr<const core::Clock> clock, CommandSender commands,
                                 core::JoinableThread thread)
    : clock_(std::move(clock)) {
  worker_.emplace(Worker{std::move(commands), std::move(thread)});
}

StagePowerState::~StagePowerState() { stop(); }

core::Result<void> StagePowerState::perform(bool active) {
  std::optional<ReplyReceiver> answer;
  {
    std::lock_guard lock(mutex_);
    if (!worker_) return core::fail(kWorkerStopped);
    auto [sender, receiver] = make_reply(clock_);
    if (!worker_->commands.send(SetCommand{active, std::move(sender)})) return core::fail(kWorkerStopped);
    answer.emplace(std::move(receiver));
  }
  // The lock is already released, so waiting for the answer holds up neither stop() nor another
  // caller.
  auto outcome = answer->wait_until(clock_->now_ms() + kReplyWaitMs);
  if (!outcome) return core::fail(kWorkerSilent);
  return std::move(*outcome);
}

void StagePowerState::stop() {
  std::optional<Worker> worker;
  {
    std::lock_guard lock(mutex_);
    if (!worker_) return;
    // Taking the worker out under the lock lets one caller do the stopping; a later call, such as
    // the destructor's, finds nothing and returns.
    worker.emplace(std::move(*worker_));
    worker_.reset();
  }
  // Must come before the join, which waits for the loop to end.
  worker->commands.send(StopCommand{});
  worker->thread.join();
}

}  // namespace stage_power
