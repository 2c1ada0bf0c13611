#include "input_budget.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/executor.hpp"
#include "core/log.hpp"

namespace midi {
namespace {

// One place for each value only the latest of matters.
constexpr std::size_t kControlSlots = 0;          // channel * 128 + controller
constexpr std::size_t kKeyPressureSlots = 2048;   // channel * 128 + key
constexpr std::size_t kChannelPressureSlots = 4096;
constexpr std::size_t kPitchBendSlots = 4112;
constexpr std::size_t kSongPositionSlot = 4128;
constexpr std::size_t kClockSlot = 4129;
constexpr std::size_t kActiveSensingSlot = 4130;
constexpr std::size_t kSlots = 4131;

// What a controller's last value said: nothing yet, released (0) or pressed.
enum class Held : std::uint8_t { unknown, released, pressed };

struct Message {
  std::vector<std::uint8_t> bytes;
  std::uint64_t stamp_us = 0;
};

struct Slot {
  std::array<std::uint8_t, 3> bytes{};
  std::uint8_t size = 0;
  std::uint64_t stamp_us = 0;
  bool waiting = false;
  std::uint64_t turn = 0;  // which of its entries in the order is the live one
};

// The slot of a message only the latest value matters for; none for the
// ones kept (a controller's press or release is told apart by the caller).
std::optional<std::size_t> slot_of(std::span<const std::uint8_t> m) {
  const std::uint8_t status = m[0];
  const std::size_t channel = status & 0x0Fu;
  switch (status & 0xF0u) {
    case 0xA0:
      if (m.size() == 3) return kKeyPressureSlots + channel * 128 + (m[1] & 0x7Fu);
      return std::nullopt;
    case 0xB0:
      if (m.size() == 3) return kControlSlots + channel * 128 + (m[1] & 0x7Fu);
      return std::nullopt;
    case 0xD0:
      if (m.size() == 2) return kChannelPressureSlots + channel;
      return std::nullopt;
    case 0xE0:
      if (m.size() == 3) return kPitchBendSlots + channel;
      return std::nullopt;
    default:
      break;
  }
  if (status == 0xF2 && m.size() == 3) return kSongPositionSlot;
  if (status == 0xF8 && m.size() == 1) return kClockSlot;
  if (status == 0xFE && m.size() == 1) return kActiveSensingSlot;
  return std::nullopt;
}

}  // namespace

struct InputBudget::State : std::enable_shared_from_this<State> {
  State(core::Executor& on, std::string port, Deliver hand_on, Limits given)
      : executor(on), name(std::move(port)), deliver(std::move(hand_on)), limits(given) {
    tokens = limits.burst;
    refilled_ms = executor.clock().now_ms();
    slots.resize(kSlots);
    held.fill(Held::unknown);
  }

  core::Executor& executor;
  const std::string name;
  const Deliver deliver;
  const Limits limits;

  mutable std::mutex mutex;
  double tokens = 0.0;              // guarded by mutex
  double refilled_ms = 0.0;         // guarded by mutex
  bool armed = false;               // guarded by mutex: a hand-over is set
  std::deque<Message> kept;         // guarded by mutex: kept ones waiting
  std::vector<Slot> slots;          // guarded by mutex
  // Waiting slots in the order they began to wait; an entry whose turn is
  // not its slot's any more is passed over.
  std::deque<std::pair<std::size_t, std::uint64_t>> order;  // guarded by mutex
  std::size_t slots_waiting = 0;    // guarded by mutex
  std::uint64_t turns = 0;          // guarded by mutex
  std::array<Held, 2048> held{};    // guarded by mutex: per channel * 128 + controller
  std::uint64_t dropped = 0;        // guarded by mutex

  void refill(double now) {
    if (now > refilled_ms) {
      tokens = std::min(limits.burst, tokens + (now - refilled_ms) * limits.per_second / 1000.0);
      refilled_ms = now;
    }
  }

  void offer(std::span<const std::uint8_t> m, std::uint64_t stamp) {
    if (m.empty()) return;
    std::lock_guard lock(mutex);
    refill(executor.clock().now_ms());
    std::optional<std::size_t> slot = slot_of(m);
    if (slot && *slot < kKeyPressureSlots) {
      // A controller: its value turning zero or non-zero is a release or a
      // press, kept; so is its first value. Only the values between merge.
      Held& was = held[*slot - kControlSlots];
      const Held now = m[2] == 0 ? Held::released : Held::pressed;
      if (was != now) {
        was = now;
        drop_waiting(*slot);  // older than this one: it must not follow it
        slot.reset();
      }
    }
    if (slot) {
      merge(*slot, m, stamp);
    } else {
      keep(m, stamp);
    }
  }

  void keep(std::span<const std::uint8_t> m, std::uint64_t stamp) {
    if (kept.empty() && tokens >= 1.0) {
      tokens -= 1.0;
      deliver(m, stamp);
      return;
    }
    if (kept.size() >= limits.max_waiting) {
      if (dropped++ == 0) {
        core::log::warn("midi", "input from " + name +
                                    " sends more than the program can take in: messages past its budget are dropped");
      }
      return;
    }
    kept.push_back({std::vector<std::uint8_t>(m.begin(), m.end()), stamp});
    arm();
  }

  void merge(std::size_t index, std::span<const std::uint8_t> m, std::uint64_t stamp) {
    Slot& slot = slots[index];
    // Never before a kept one that waits: it may be this controller's press.
    if (!slot.waiting && kept.empty() && tokens >= limits.reserve + 1.0) {
      tokens -= 1.0;
      deliver(m, stamp);
      return;
    }
    std::copy(m.begin(), m.end(), slot.bytes.begin());
    slot.size = static_cast<std::uint8_t>(m.size());
    slot.stamp_us = stamp;
    if (!slot.waiting) {
      slot.waiting = true;
      slot.turn = ++turns;
      ++slots_waiting;
      order.emplace_back(index, slot.turn);
      // Passed-over entries pile up only while presses and releases keep
      // dropping values: the order is rebuilt from the slots then.
      if (order.size() > 2 * kSlots) compact();
    }
    arm();
  }

  void drop_waiting(std::size_t index) {
    Slot& slot = slots[index];
    if (!slot.waiting) return;
    slot.waiting = false;
    --slots_waiting;
  }

  void compact() {
    std::erase_if(order, [&](const auto& entry) {
      return !slots[entry.first].waiting || slots[entry.first].turn != entry.second;
    });
  }

  // Sets the next hand-over for when the budget has room for what waits
  // first (so at most one a message's worth of time apart).
  void arm() {
    if (armed) return;
    double need = 0.0;
    if (!kept.empty()) {
      need = 1.0;
    } else if (slots_waiting > 0) {
      need = limits.reserve + 1.0;
    } else {
      return;
    }
    const double room_ms = tokens >= need ? 0.0 : (need - tokens) * 1000.0 / limits.per_second;
    const double at = refilled_ms + room_ms;
    armed = true;
    executor.at(at, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->hand_over();
    });
  }

  void hand_over() {
    std::lock_guard lock(mutex);
    armed = false;
    const double now = executor.clock().now_ms();
    refill(now);
    while (!kept.empty() && tokens >= 1.0) {
      tokens -= 1.0;
      const Message message = std::move(kept.front());
      kept.pop_front();
      deliver(message.bytes, message.stamp_us);
    }
    // Only once every kept one went (the reserve is more than what is left then).
    while (slots_waiting > 0 && tokens >= limits.reserve + 1.0) {
      const auto [index, turn] = order.front();
      order.pop_front();
      Slot& slot = slots[index];
      if (!slot.waiting || slot.turn != turn) continue;
      slot.waiting = false;
      --slots_waiting;
      tokens -= 1.0;
      deliver(std::span<const std::uint8_t>(slot.bytes.data(), slot.size), slot.stamp_us);
    }
    if (slots_waiting == 0) order.clear();
    arm();
  }
};

InputBudget::InputBudget(core::Executor& executor, std::string name, Deliver deliver, Limits limits)
    : state_(std::make_shared<State>(executor, std::move(name), std::move(deliver), limits)) {}

InputBudget::InputBudget(core::Executor& executor, std::string name, Deliver deliver)
    : InputBudget(executor, std::move(name), std::move(deliver), Limits{}) {}

InputBudget::~InputBudget() = default;

void InputBudget::offer(std::span<const std::uint8_t> message, std::uint64_t stamp_us) {
  state_->offer(message, stamp_us);
}

std::uint64_t InputBudget::dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

}  // namespace midi
