// MIDI input as a device sends it, packet by packet, through the input
// filter and the port's budget; and MIDI messages as the interface hands
// them over. The filter is held to a model of its rules written apart from
// it; the budget to its promises (its pace, every kept message in order,
// each value's newest one last, nothing of one controller out of order);
// what is encoded for a device and received again is the message that was
// sent.
#include <algorithm>
#include <map>
#include <mutex>

#include "core/clock.hpp"
#include "core/executor.hpp"
#include "fuzz_check.hpp"
#include "input_budget.hpp"
#include "input_splitter.hpp"
#include "records/midi_output_message.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::size_t length_of(std::uint8_t status) {
  if (status >= 0x80 && status < 0xC0) return 3;
  if (status >= 0xC0 && status < 0xE0) return 2;
  if (status >= 0xE0 && status < 0xF0) return 3;
  if (status == 0xF1 || status == 0xF3) return 2;
  if (status == 0xF2) return 3;
  return 1;
}

bool dropped(std::uint8_t status) { return status == 0xF1 || status == 0xF8 || status == 0xFE; }

// The rules, one packet at a time: messages split by their status bytes,
// real-time bytes wherever they stand, a data byte where a status belongs
// ending the packet, a cut-short message dropped. System-exclusive data is
// dropped from a 0xF0 to the end of its packet, and every following packet
// until one that ends with 0xF7, that one included; the packet of the 0xF0
// may itself be that one. Where else a 0xF7 stands does not matter.
struct Model {
  bool sysex = false;  // packets still belong to a sysex

  std::vector<Bytes> feed(const Bytes& packet) {
    std::vector<Bytes> out;
    if (packet.empty()) return out;  // ends nothing, starts nothing
    const bool last_is_end = packet.back() == 0xF7;
    if (sysex) {
      if (last_is_end) sysex = false;
      return out;
    }
    std::size_t i = 0;
    while (i < packet.size()) {
      const std::uint8_t status = packet[i];
      if (status >= 0xF8) {
        if (!dropped(status)) out.push_back({status});
        ++i;
        continue;
      }
      if (status == 0xF0) {
        if (!last_is_end) sysex = true;
        return out;
      }
      if (status < 0x80) return out;
      Bytes message{status};
      std::size_t j = i + 1;
      while (message.size() < length_of(status) && j < packet.size()) {
        const std::uint8_t byte = packet[j];
        if (byte >= 0xF8) {
          if (!dropped(byte)) out.push_back({byte});
          ++j;
          continue;
        }
        if (byte >= 0x80) break;
        message.push_back(byte);
        ++j;
      }
      if (message.size() == length_of(status)) {
        if (!dropped(status)) out.push_back(message);
      } else if (j == packet.size()) {
        return out;
      }
      i = j;
    }
    return out;
  }
};

// What the budget keeps each one of, told apart as its rules say: what is
// not a value only the newest of matters, and a controller's value that
// turns zero or non-zero (or its first).
struct KeptModel {
  std::map<std::pair<int, int>, bool> pressed;  // channel, controller → last value non-zero
  bool kept(const Bytes& m) {
    const int kind = m[0] & 0xF0;
    if (kind == 0xB0) {
      const auto key = std::make_pair(m[0] & 0x0F, m[1] & 0x7F);
      const bool now = m[2] != 0;
      const auto found = pressed.find(key);
      const bool edge = found == pressed.end() || found->second != now;
      pressed[key] = now;
      return edge;
    }
    if (kind == 0xA0 || kind == 0xD0 || kind == 0xE0) return false;
    return !(m[0] == 0xF2 || m[0] == 0xF8 || m[0] == 0xFE);
  }
};

// Which value a message is of: a channel message's kind, channel and (for
// those that have one) its number; a system message's status.
std::vector<int> value_of(const Bytes& m) {
  const int kind = m[0] & 0xF0;
  if (kind == 0xA0 || kind == 0xB0) return {kind, m[0] & 0x0F, m[1] & 0x7F};
  if (kind < 0xF0) return {kind, m[0] & 0x0F};
  return {m[0]};
}

// Whether a value is one only the newest of matters (its messages are never
// dropped, only merged).
bool merged_only(const std::vector<int>& value) {
  return value[0] == 0xA0 || value[0] == 0xD0 || value[0] == 0xE0 || value[0] == 0xF2 || value[0] == 0xF8 ||
         value[0] == 0xFE;
}

// The budget on virtual time: what it was offered (each stamped with its
// place), what it handed on (by those stamps).
void check_budget(const std::vector<Bytes>& offered, const std::vector<double>& steps) {
  static auto clock = std::make_shared<core::VirtualClock>();
  static core::Executor executor("fuzz-budget", clock);
  std::mutex mutex;
  std::vector<std::size_t> out;
  const midi::InputBudget::Limits limits;
  midi::InputBudget budget(executor, "fuzz", [&](std::span<const std::uint8_t> m, std::uint64_t stamp) {
    std::lock_guard lock(mutex);
    FUZZ_CHECK(stamp < offered.size() && Bytes(m.begin(), m.end()) == offered[stamp], "what goes out was offered");
    out.push_back(stamp);
  });
  const double began = clock->now_ms();
  for (std::size_t i = 0; i < offered.size(); ++i) {
    budget.offer(offered[i], i);
    if (steps[i] > 0.0) clock->advance(steps[i]);
    std::lock_guard lock(mutex);
    const double allowed = limits.burst + (clock->now_ms() - began) * limits.per_second / 1000.0;
    FUZZ_CHECK(static_cast<double>(out.size()) <= allowed + 1e-6, "the budget keeps its pace");
  }
  // Long enough for everything that may wait to go out.
  clock->advance(1000.0 * static_cast<double>(limits.max_waiting + 4200) / limits.per_second);
  std::lock_guard lock(mutex);

  KeptModel model;
  std::vector<std::size_t> kept_offered;
  std::map<std::vector<int>, std::size_t> last_offered;
  std::vector<bool> kept(offered.size());
  for (std::size_t i = 0; i < offered.size(); ++i) {
    kept[i] = model.kept(offered[i]);
    if (kept[i]) kept_offered.push_back(i);
    last_offered[value_of(offered[i])] = i;
  }
  std::vector<std::size_t> kept_out;
  std::map<std::vector<int>, std::size_t> last_out;
  for (const std::size_t i : out) {
    const auto value = value_of(offered[i]);
    const auto seen = last_out.find(value);
    FUZZ_CHECK(seen == last_out.end() || seen->second < i, "one value's messages go out in the order they came");
    last_out[value] = i;
    if (kept[i]) {
      FUZZ_CHECK(kept_out.empty() || kept_out.back() < i, "kept messages go out in the order they came");
      kept_out.push_back(i);
    }
  }
  const bool dropped = budget.dropped() > 0;
  if (!dropped) FUZZ_CHECK(kept_out == kept_offered, "every kept message goes out");
  for (const auto& [value, i] : last_offered) {
    if (dropped && !merged_only(value)) continue;  // its newest may have been kept and found no room
    const auto handed = last_out.find(value);
    FUZZ_CHECK(handed != last_out.end() && handed->second == i, "each value's newest message goes out");
  }
}

std::vector<Bytes> split(midi::InputSplitter& splitter, const Bytes& packet) {
  std::vector<Bytes> out;
  splitter.feed(packet, [&](std::span<const std::uint8_t> m) { out.emplace_back(m.begin(), m.end()); });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Packets: a length byte, then that many bytes; after a packet whose
  // length byte has its low bits set, that many milliseconds pass.
  midi::InputSplitter splitter;
  Model model;
  std::vector<Bytes> offered;
  std::vector<double> steps;
  for (std::size_t at = 0; at < size;) {
    const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
    const double step = static_cast<double>(data[at] & 3);
    const Bytes packet(data + at + 1, data + at + 1 + length);
    at += 1 + length;
    const auto messages = split(splitter, packet);
    FUZZ_CHECK(messages == model.feed(packet), "the input filter keeps its rules");
    for (const auto& message : messages) {
      FUZZ_CHECK(!message.empty() && message[0] >= 0x80 && message[0] != 0xF0, "a message starts with a status");
      FUZZ_CHECK(message.size() == length_of(message[0]), "a message is whole");
      offered.push_back(message);
      steps.push_back(0.0);
    }
    if (!steps.empty()) steps.back() += step;
  }
  check_budget(offered, steps);

  // A message from the interface, encoded and received by a device.
  auto value = core::json::parse(fuzz::text(data, size));
  if (!value) return 0;
  auto message = core::json::read<midi::MidiOutputMessage>(*value);
  if (!message) return 0;
  auto bytes = midi::encode(*message);
  if (std::holds_alternative<midi::MidiOutputMessage::Sysex>(message->value)) {
    const auto& sysex = std::get<midi::MidiOutputMessage::Sysex>(message->value).data;
    const bool valid = sysex.size() >= 2 && sysex.front() == 0xF0 && sysex.back() == 0xF7;
    FUZZ_CHECK(bytes.has_value() == valid, "a sysex is sent exactly when it is framed");
    if (bytes) FUZZ_CHECK(*bytes == sysex, "a sysex goes out unchanged");
    if (bytes) FUZZ_CHECK(split(*std::make_unique<midi::InputSplitter>(), *bytes).empty(), "a sysex never comes in");
    return 0;
  }
  FUZZ_CHECK(bytes.has_value(), "a control or program change is always sent");
  midi::InputSplitter device;
  const auto received = split(device, *bytes);
  FUZZ_CHECK(received.size() == 1 && received[0] == *bytes, "what is sent is received the same");
  return 0;
}
