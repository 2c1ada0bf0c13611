// MIDI input as a device sends it, packet by packet, through the input
// filter; and MIDI messages as the interface hands them over. The filter is
// held to a model of its rules written apart from it; what is encoded for a
// device and received again is the message that was sent.
#include <algorithm>

#include "fuzz_check.hpp"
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

std::vector<Bytes> split(midi::InputSplitter& splitter, const Bytes& packet) {
  std::vector<Bytes> out;
  splitter.feed(packet, [&](std::span<const std::uint8_t> m) { out.emplace_back(m.begin(), m.end()); });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Packets: a length byte, then that many bytes.
  midi::InputSplitter splitter;
  Model model;
  for (std::size_t at = 0; at < size;) {
    const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
    const Bytes packet(data + at + 1, data + at + 1 + length);
    at += 1 + length;
    const auto messages = split(splitter, packet);
    FUZZ_CHECK(messages == model.feed(packet), "the input filter keeps its rules");
    for (const auto& message : messages) {
      FUZZ_CHECK(!message.empty() && message[0] >= 0x80 && message[0] != 0xF0, "a message starts with a status");
      FUZZ_CHECK(message.size() == length_of(message[0]), "a message is whole");
    }
  }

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
