#pragma once
// The stage-power worker's mailbox: an unbounded multi-producer channel of
// commands, and a one-shot reply for each `SetCommand`. Waiting happens on
// the worker's core::Clock, so tests drive the worker's cycle, its retry and
// the command's reply wait in virtual time.
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace stage_power {

// What the worker answers a `SetCommand`: success or the failure text.
using PowerOutcome = core::Result<void>;

struct ReplySlot;

// The worker's end of a one-shot reply. Dropping it unsent tells the waiter
// that no answer will come. Thread-safe: yes (one sender).
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplySlot> slot);
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) noexcept = default;
  ~ReplySender();
  // A waiter that has given up is no error.
  void send(PowerOutcome outcome);

 private:
  std::shared_ptr<ReplySlot> slot_;
};

// The caller's end. Thread-safe: yes (one waiter).
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
  // The answer, or none when the deadline (on the reply's clock) passed or
  // the sender was dropped unsent. Real-time safe: no.
  std::optional<PowerOutcome> wait_until(double deadline_ms) const;

 private:
  std::shared_ptr<ReplySlot> slot_;
};

std::pair<ReplySender, ReplyReceiver> make_reply(std::shared_ptr<const core::Clock> clock);

struct SetCommand {
  bool active = false;
  ReplySender reply;
};
struct StopCommand {};
using StagePowerCommand = std::variant<SetCommand, StopCommand>;

struct CommandQueue;

// A sending end; copies are further senders. The channel closes for the
// receiver once every sender is gone. Thread-safe: yes.
class CommandSender {
 public:
  explicit CommandSender(std::shared_ptr<CommandQueue> queue);
  CommandSender(const CommandSender& other);
  CommandSender& operator=(const CommandSender&) = delete;
  CommandSender(CommandSender&& other) noexcept;
  CommandSender& operator=(CommandSender&&) = delete;
  ~CommandSender();
  // False when the receiver is gone (the worker has ended).
  bool send(StagePowerCommand command) const;

 private:
  std::shared_ptr<CommandQueue> queue_;
};

// The worker's receiving end. Thread-safe: one receiving thread.
class CommandReceiver {
 public:
  explicit CommandReceiver(std::shared_ptr<CommandQueue> queue) : queue_(std::move(queue)) {}
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&&) noexcept = default;
  ~CommandReceiver();
  // The next command, or none when the deadline passed first or the channel
  // is closed (see closed()). Real-time safe: no.
  std::optional<StagePowerCommand> receive_until(double deadline_ms) const;
  // Every sender is gone and nothing is left to read.
  bool closed() const;

 private:
  std::shared_ptr<CommandQueue> queue_;
};

std::pair<CommandSender, CommandReceiver> make_command_channel(std::shared_ptr<const core::Clock> clock);

}  // namespace stage_power
