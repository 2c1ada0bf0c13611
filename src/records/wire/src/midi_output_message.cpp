/*
 * Builds the raw bytes of MIDI messages and reads the messages from JSON, where the "kind" tag
 * picks the variant. encode() dispatches on the variant held and hands over to the byte builders
 * or the sysex check.
 */
#include "records/midi_output_message.hpp"

#include "core/json_record.hpp"

namespace midi {

std::vector<std::uint8_t> control_change_bytes(std::uint8_t channel, std::uint8_t controller,
                                               std::uint8_t value) {
  // The masks keep the channel in the status byte's low four bits and both data bytes below 0x80,
  // where they cannot be taken for a status byte. Channel 17, controller 200 and value 5 give
  // 0xB1, 72, 5.
  return {static_cast<std::uint8_t>(0xB0 | (channel & 0x0F)), static_cast<std::uint8_t>(controller & 0x7F),
          static_cast<std::uint8_t>(value & 0x7F)};
}

std::vector<std::uint8_t> program_change_bytes(std::uint8_t channel, std::uint8_t program) {
  return {static_cast<std::uint8_t>(0xC0 | (channel & 0x0F)), static_cast<std::uint8_t>(program & 0x7F)};
}

core::Result<void> check_sysex(const std::vector<std::uint8_t>& data) {
  // The size test must come first: front() and back() are undefined on an empty vector, and a
  // single byte cannot be both opening and closing byte. The shortest accepted packet is 0xF0
  // 0xF7.
  if (data.size() < 2 || data.front() != 0xF0 || data.back() != 0xF7) {
    return core::fail("invalid SysEx packet");
  }
  return {};
}

core::Result<std::vector<std::uint8_t>> encode(const MidiOutputMessage& message) {
  using M = MidiOutputMessage;
  if (const auto* cc = std::get_if<M::Cc>(&message.value)) {
    return control_change_bytes(cc->channel, cc->controller, cc->value);
  }
  if (const auto* pc = std::get_if<M::Pc>(&message.value)) {
    return program_change_bytes(pc->channel, pc->program);
  }
  // Sysex is the only alternative left here. A further one would need its own branch above, or
  // std::get throws.
  const auto& sysex = std::get<M::Sysex>(message.value);
  if (auto checked = check_sysex(sysex.data); !checked) return core::fail(checked.error());
  return sysex.data;
}

}  // namespace midi

namespace {
using M = midi::MidiOutputMessage;
using namespace core::json;
// The order cc, pc, sysex is also the numbering that the preset route reader uses for its
// messages, so the two must change together.
constexpr auto kMessageShape = tagged_enum<M>(
    "MidiOutputMessage", "kind",
    variant("cc", record<M::Cc>("Cc", required("channel", &M::Cc::channel),
                                required("controller", &M::Cc::controller), required("value", &M::Cc::value))),
    variant("pc", record<M::Pc>("Pc", required("channel", &M::Pc::channel), required("program", &M::Pc::program))),
    variant("sysex", record<M::Sysex>("Sysex", required("data", &M::Sysex::data))));
}  // namespace

core::Result<midi::MidiOutputMessage> core::json::Reader<midi::MidiOutputMessage>::read(const Json& value) {
  return kMessageShape.read(value);
}
