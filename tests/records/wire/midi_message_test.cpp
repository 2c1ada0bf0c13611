// Reading MidiOutputMessage from the interface's JSON and the bytes each
// message becomes.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "records/midi_output_message.hpp"

namespace {

using core::json::Json;
using Bytes = std::vector<std::uint8_t>;

// Parse, typed read and encode run in that order, and the first failure's text is handed back as
// it is. A case can therefore fail at any of the three stages and still be compared as one string.
core::Result<Bytes> encode_json(std::string_view text) {
  auto json = core::json::parse(text);
  if (!json) return core::fail(json.error());
  auto message = core::json::read<midi::MidiOutputMessage>(*json);
  if (!message) return core::fail(message.error());
  return midi::encode(*message);
}

// The channel keeps its low four bits, so 17 becomes 1 and the status byte is 0xC1. Program,
// controller and value keep seven: 200 (0xC8) becomes 0x48, 130 becomes 2, 128 becomes 0. Sysex
// data is not masked, so its 200 stays 0xC8.
TEST(MidiOutputMessage, ReadsAndEncodesWithMasking) {
  struct Case {
    std::string_view json;
    Bytes bytes;
  } cases[] = {
      {R"({"kind":"pc","channel":0,"program":127})", {0xC0, 0x7F}},
      {R"({"kind":"pc","channel":15,"program":200})", {0xCF, 0x48}},
      {R"({"kind":"pc","channel":17,"program":1})", {0xC1, 0x01}},
      {R"({"kind":"cc","channel":16,"controller":130,"value":128})", {0xB0, 0x02, 0x00}},
      {R"({"kind":"cc","channel":3,"controller":7,"value":100,"label":"vol"})", {0xB3, 0x07, 0x64}},
      {R"(["cc",0,7,100])", {0xB0, 0x07, 0x64}},
      {R"(["pc",2,5])", {0xC2, 0x05}},
      {R"({"kind":"sysex","data":[240,247]})", {0xF0, 0xF7}},
      {R"({"kind":"sysex","data":[240,1,200,247]})", {0xF0, 0x01, 0xC8, 0xF7}},
  };
  for (const auto& c : cases) {
    auto bytes = encode_json(c.json);
    // Must be an ASSERT, because the next check dereferences the result.
    ASSERT_TRUE(bytes) << c.json << ": " << bytes.error();
    EXPECT_EQ(*bytes, c.bytes) << c.json;
  }
}

// Two stages refuse here: wrong shapes and numbers outside u8 fail in the read, sysex framing
// fails in encode. Sysex data must start with 240 and end with 247, and a lone 240 is not enough.
// The lengths in the array errors leave out the tag, so ["cc",0,7] counts as 2.
TEST(MidiOutputMessage, RefusesBadShapesAndSysexWithExactTexts) {
  struct Case {
    std::string_view json;
    std::string_view error;
  } cases[] = {
      {R"({"channel":0,"program":1})", "missing field `kind`"},
      {R"({"kind":"PC","channel":0,"program":1})", "unknown variant `PC`, expected one of `cc`, `pc`, `sysex`"},
      {R"({"kind":"cc","channel":0,"controller":7,"value":256})", "invalid value: integer `256`, expected u8"},
      {R"({"kind":"cc","channel":-1,"controller":7,"value":1})", "invalid value: integer `-1`, expected u8"},
      {R"({"kind":"pc","channel":1.0,"program":1})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"kind":"pc","channel":1})", "missing field `program`"},
      {R"(["cc",0,7])", "invalid length 2, expected struct variant MidiOutputMessage::Cc with 3 elements"},
      {R"(["sysex"])", "invalid length 0, expected struct variant MidiOutputMessage::Sysex with 1 element"},
      {R"("pc")", "invalid type: string \"pc\", expected internally tagged enum MidiOutputMessage"},
      {R"({"kind":"sysex","data":[240]})", "invalid SysEx packet"},
      {R"({"kind":"sysex","data":[]})", "invalid SysEx packet"},
      {R"({"kind":"sysex","data":[1,2,247]})", "invalid SysEx packet"},
      {R"({"kind":"sysex","data":[240,1,2]})", "invalid SysEx packet"},
  };
  for (const auto& c : cases) {
    auto bytes = encode_json(c.json);
    ASSERT_FALSE(bytes) << c.json;
    EXPECT_EQ(bytes.error(), c.error) << c.json;
  }
}

}  // namespace
