#include "stage_power/power_channel.hpp"

#include <deque>
#include <mutex>

namespace stage_power {

// Waiters sleep on the clock and look at these fields through its `woken`
// check, which the clock calls under its own lock: so the fields have a lock
// of their own, and nobody notifies the clock while holding it.
struct ReplySlot {
  std::shared_ptr<const core::Clock> clock;
  std::mutex mutex;
  std::optional<PowerOutcome> outcome;  // guarded by mutex
  bool dropped = false;                 // guarded by mutex
};

struct CommandQueue {
  std::shared_ptr<const core::Clock> clock;
  std::mutex mutex;
  std::deque<StagePowerCommand> items;  // guarded by mutex
  std::size_t senders = 0;              // guarded by mutex
  bool receiver_gone = false;           // guarded by mutex
};

ReplySender::ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}

ReplySender::~ReplySender() {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mutex);
    if (slot_->outcome) return;
    slot_->dropped = true;
  }
  slot_->clock->notify_all();
}

void ReplySender::send(PowerOutcome outcome) {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mutex);
    slot_->outcome = std::move(outcome);
  }
  slot_->clock->notify_all();
}

std::optional<PowerOutcome> ReplyReceiver::wait_until(double deadline_ms) const {
  slot_->clock->wait_until(deadline_ms, {}, [this] {
    std::lock_guard lock(slot_->mutex);
    return slot_->outcome.has_value() || slot_->dropped;
  });
  std::lock_guard lock(slot_->mutex);
  return slot_->outcome;
}

std::pair<ReplySender, ReplyReceiver> make_reply(std::shared_ptr<const core::Clock> clock) {
  auto slot = std::make_shared<ReplySlot>();
  slot->clock = std::move(clock);
  return {ReplySender(slot), ReplyReceiver(slot)};
}

CommandSender::CommandSender(std::shared_ptr<CommandQueue> queue) : queue_(std::move(queue)) {
  std::lock_guard lock(queue_->mutex);
  ++queue_->senders;
}

CommandSender::CommandSender(const CommandSender& other) : CommandSender(other.queue_) {}

CommandSender::CommandSender(CommandSender&& other) noexcept : queue_(std::move(other.queue_)) {}

CommandSender::~CommandSender() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    --queue_->senders;
  }
  queue_->clock->notify_all();
}

bool CommandSender::send(StagePowerCommand command) const {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->receiver_gone) return false;
    queue_->items.push_back(std::move(command));
  }
  queue_->clock->notify_all();
  return true;
}

CommandReceiver::~CommandReceiver() {
  if (!queue_) return;
  std::deque<StagePowerCommand> left;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_gone = true;
    left.swap(queue_->items);
  }
  // Commands nobody will read drop their reply senders here, outside the
  // lock, so their callers learn at once that no answer comes.
}

std::optional<StagePowerCommand> CommandReceiver::receive_until(double deadline_ms) const {
  queue_->clock->wait_until(deadline_ms, {}, [this] {
    std::lock_guard lock(queue_->mutex);
    return !queue_->items.empty() || queue_->senders == 0;
  });
  std::lock_guard lock(queue_->mutex);
  if (queue_->items.empty()) return std::nullopt;
  StagePowerCommand command = std::move(queue_->items.front());
  queue_->items.pop_front();
  return command;
}

bool CommandReceiver::closed() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->items.empty() && queue_->senders == 0;
}

std::pair<CommandSender, CommandReceiver> make_command_channel(std::shared_ptr<const core::Clock> clock) {
  auto queue = std::make_shared<CommandQueue>();
  queue->clock = std::move(clock);
  return {CommandSender(queue), CommandReceiver(queue)};
}

}  // namespace stage_power
