#include "input_splitter.hpp"

namespace midi {
namespace {

constexpr std::uint8_t kSysexStart = 0xF0;
constexpr std::uint8_t kSysexEnd = 0xF7;

std::size_t message_length(std::uint8_t status) {
  if (status < 0xC0 || (status >= 0xE0 && status < 0xF0) || status == 0xF2) return 3;
  if (status < 0xE0 || status == 0xF3 || status == 0xF1) return 2;
  return 1;
}

bool filtered(std::uint8_t status) { return status == 0xF1 || status == 0xF8 || status == 0xFE; }

bool is_realtime(std::uint8_t byte) { return byte >= 0xF8; }

// A sysex travels in packets of its own, so only a packet that ends with the
// end byte closes it; an end byte with more behind it in its packet closes
// nothing, and what follows it goes with the sysex.
bool ends_sysex(std::span<const std::uint8_t> packet) { return packet.back() == kSysexEnd; }

}  // namespace

void InputSplitter::feed(std::span<const std::uint8_t> packet, const Deliver& deliver) {
  if (packet.empty()) return;
  if (in_sysex_) {
    // A packet that goes on with a sysex belongs to it whole, the one that
    // brings its end included, whatever status bytes it holds.
    in_sysex_ = !ends_sysex(packet);
    return;
  }
  pending_.clear();
  for (std::size_t i = 0; i < packet.size(); ++i) {
    const std::uint8_t byte = packet[i];
    // Real-time bytes may sit inside any other message without ending it.
    if (is_realtime(byte)) {
      if (!filtered(byte)) deliver(packet.subspan(i, 1));
      continue;
    }
    if (byte == kSysexStart) {
      // Dropped to the end of its packet, whatever follows it there; unless
      // that packet ends with its end byte, the packets after go with it. A
      // message cut short by it is dropped too.
      in_sysex_ = !ends_sysex(packet);
      pending_.clear();
      return;
    }
    if (byte < 0x80) {
      if (pending_.empty()) {
        // A data byte where a status byte belongs: running status is not
        // expanded, and the rest of this packet cannot be trusted.
        break;
      }
      pending_.push_back(byte);
      if (pending_.size() == expected_) {
        if (!filtered(pending_.front())) deliver(pending_);
        pending_.clear();
      }
      continue;
    }
    // A status byte ends a message that was cut short (dropped rather than
    // delivered half-built).
    pending_.clear();
    expected_ = message_length(byte);
    if (expected_ == 1) {
      deliver(packet.subspan(i, 1));
    } else {
      pending_.push_back(byte);
    }
  }
  // A message still missing data bytes at the end of its packet is dropped;
  // the next packet starts afresh.
  pending_.clear();
}

}  // namespace midi
