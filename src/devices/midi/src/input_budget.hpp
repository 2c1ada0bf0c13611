#pragma once
// Holds one input port to what the page can take in. A device gone wild (or
// a hostile one) can send a hundred thousand messages a second; each one the
// page is handed queues ahead of the answers to its own commands, so the
// stage screen would stall and a press among them could be lost. What a
// port hands on is therefore held to a rate, and what only the latest value
// matters for is merged while it waits:
// - Kept, each one, in order: notes, program changes, the presses and
//   releases of a controller (a control value that turns zero or non-zero,
//   and a controller's first value), and every other message. Past the rate
//   they wait their turn; past `max_waiting` waiting, further ones are
//   dropped (and logged once per port).
// - Merged while they wait, only the newest value going out: control values
//   that keep a controller pressed (or released), pitch bend and channel
//   pressure per channel, key pressure per key, song position, timing clock
//   and active sensing. They use only what the kept ones leave of the
//   budget (`reserve`), so a press goes out at once in a stream of them.
// A merged value never overtakes a kept message of its controller: a press
// or release drops the older value still waiting. Messages of different
// kinds may change their order while they wait.
// Thread-safe: yes (offers from the port's delivery thread, its timers on
// the executor's). Real-time safe: no.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace core {
class Executor;
}

namespace midi {

class InputBudget {
 public:
  using Deliver = std::function<void(std::span<const std::uint8_t> message, std::uint64_t stamp_us)>;
  struct Limits {
    double per_second = 250.0;      // messages handed on in the long run
    double burst = 64.0;            // handed on at once after a quiet spell
    double reserve = 32.0;          // of the burst, what only kept ones may use
    std::size_t max_waiting = 256;  // kept messages waiting for their turn
  };

  // `executor`: where the waiting ones are handed on; it must outlive the
  // budget. `name`: the port, for the log. `deliver` runs under the budget's
  // lock, so a port's messages go out one at a time, in the budget's order.
  InputBudget(core::Executor& executor, std::string name, Deliver deliver, Limits limits);
  InputBudget(core::Executor& executor, std::string name, Deliver deliver);
  // Nothing is handed on after this returns, unless a hand-over runs at
  // that moment.
  ~InputBudget();
  InputBudget(const InputBudget&) = delete;
  InputBudget& operator=(const InputBudget&) = delete;

  // One complete message, status byte first, stamped when it arrived.
  void offer(std::span<const std::uint8_t> message, std::uint64_t stamp_us);

  // Kept messages dropped for want of room, since the start.
  std::uint64_t dropped() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace midi
