#include "input_splitter.hpp"

namespace midi {
namespace {

std::size_t message_length(std::uint8_t status) {
  if (status < 0xC0 || (status >= 0xE0 && status < 0xF0) || status == 0xF2) return 3;
  if (status < 0xE0 || status == 0xF3 || status == 0xF1) return 2;
  return 1;
}

bool filtered(std::uint8_t status) {
  return status == 0xF0 || status == 0xF1 || status == 0xF8 || status == 0xFE;
}

bool is_realtime(std::uint8_t byte) { return byte >= 0xF8; }

}  // namespace

void InputSplitter::feed(std::span<const std::uint8_t> packet, const Deliver& deliver) {
  for (const std::uint8_t byte : packet) {
    // Real-time bytes may sit inside any other message without ending it.
    if (is_realtime(byte)) {
      if (!filtered(byte)) deliver(std::span<const std::uint8_t>(&byte, 1));
      continue;
    }
    if (byte < 0x80) {
      if (in_sysex_) continue;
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
    // A status byte ends whatever came before it: a sysex in progress, or a
    // message that was cut short (dropped rather than delivered half-built).
    pending_.clear();
    if (byte == 0xF7 && in_sysex_) {
      in_sysex_ = false;
      continue;
    }
    in_sysex_ = byte == 0xF0;
    if (in_sysex_) continue;
    expected_ = message_length(byte);
    if (expected_ == 1) {
      deliver(std::span<const std::uint8_t>(&byte, 1));
    } else {
      pending_.push_back(byte);
    }
  }
  // A message still missing data bytes at the end of its packet is dropped;
  // the next packet starts afresh. Only a sysex carries over.
  pending_.clear();
}

}  // namespace midi
