#pragma once
// One MIDI message as the interface hands it over: a control change, a
// program change or a whole system-exclusive packet. Channels count from 0.
#include <cstdint>
#include <variant>
#include <vector>

#include "core/json_fwd.hpp"
#include "core/result.hpp"

namespace midi {

struct MidiOutputMessage {
  struct Cc {
    std::uint8_t channel = 0;
    std::uint8_t controller = 0;
    std::uint8_t value = 0;
  };
  struct Pc {
    std::uint8_t channel = 0;
    std::uint8_t program = 0;
  };
  struct Sysex {
    std::vector<std::uint8_t> data;  // opening 0xF0 and closing 0xF7 included
  };

  MidiOutputMessage(Cc cc) : value(cc) {}
  MidiOutputMessage(Pc pc) : value(pc) {}
  MidiOutputMessage(Sysex sysex) : value(std::move(sysex)) {}

  std::variant<Cc, Pc, Sysex> value;
};

// The bytes of one packet. Numbers out of range are masked, never refused.
// Thread-safe: yes. Real-time safe: no.
std::vector<std::uint8_t> control_change_bytes(std::uint8_t channel, std::uint8_t controller,
                                               std::uint8_t value);
std::vector<std::uint8_t> program_change_bytes(std::uint8_t channel, std::uint8_t program);
// "invalid SysEx packet" unless at least 2 bytes, 0xF0 first and 0xF7 last.
core::Result<void> check_sysex(const std::vector<std::uint8_t>& data);
// The packet of one message, or the sysex check's text. Thread-safe: yes.
core::Result<std::vector<std::uint8_t>> encode(const MidiOutputMessage& message);

}  // namespace midi

template <>
struct core::json::Reader<midi::MidiOutputMessage> {
  static core::Result<midi::MidiOutputMessage> read(const Json& value);
};
