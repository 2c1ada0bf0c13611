// Records write themselves from the field list they are read by: keys in
// declared order, unset optional fields left out or written as null, floats
// that are not finite as null; what is written reads back as the same record.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/json_record.hpp"

namespace json = core::json;
using json::Json;

namespace {

struct Grid {
  double bpm = 0;
  std::uint32_t beats = 0;
  // Comparing two Block records needs this operator for grids and next. The fields compare as
  // plain doubles, so a record holding NaN is not equal even to itself.
  friend bool operator==(const Grid&, const Grid&) = default;
};

struct Block {
  std::string id;
  std::int32_t slot = -1;
  bool loops = false;
  std::optional<std::string> plan_id;      // left out when unset
  // The member's type is the same as plan_id's. Whether an unset value is left out or written as
  // null is decided in kBlock, not here.
  std::optional<std::string> problem;      // written as null when unset
  std::optional<double> loop_start;        // defaulted optional: left out when unset
  std::vector<Grid> grids;
  std::optional<Grid> next;
  // A default Json is null, so an untouched extra is written as null and not left out.
  Json extra;
  friend bool operator==(const Block&, const Block&) = default;
};

struct Cc {
  std::uint8_t channel = 0, value = 0;
  friend bool operator==(const Cc&, const Cc&) = default;
};
struct Sysex {
  std::vector<std::uint8_t> data;
  friend bool operator==(const Sysex&, const Sysex&) = default;
};
using Message = std::variant<Cc, Sysex>;

enum class Verb { play, stop };

// One list of keys and member pointers serves both reading and writing, so the two cannot drift
// apart. Its order is the order of the keys in the output.
constexpr auto kGrid =
    json::record<Grid>("Grid", json::required("bpm", &Grid::bpm), json::required("beats", &Grid::beats));
// Only the optional kinds of field can drop their key when writing; defaulted ones write their
// value even when it equals the default. A new member of Block that is not listed here would be
// neither written nor read.
constexpr auto kBlock = json::record<Block>(
    "Block", json::required("id", &Block::id), json::defaulted("slot", &Block::slot),
    json::defaulted("loops", &Block::loops), json::optional("planId", &Block::plan_id),
    json::optional("problem", &Block::problem).null_if_unset(),
    json::optional_default("loopStart", &Block::loop_start), json::required("grids", &Block::grids),
    json::optional("next", &Block::next), json::defaulted("extra", &Block::extra));
// The tag sits in the same object as the fields of the chosen alternative, so an alternative
// should have no field of its own called "kind".
constexpr auto kMessage = json::tagged_enum<Message>(
    "Message", "kind",
    json::variant("cc", json::record<Cc>("Cc", json::required("channel", &Cc::channel),
                                         json::required("value", &Cc::value))),
    json::variant("sysex", json::record<Sysex>("Sysex", json::required("data", &Sysex::data))));
// The table is used both ways: write looks up the name for a value, read the value for a name.
constexpr std::pair<std::string_view, Verb> kVerbNames[] = {{"play", Verb::play}, {"stop", Verb::stop}};
constexpr auto kVerb = json::string_enum(kVerbNames);

}  // namespace

// A specialization must stand in a namespace that encloses core::json, so the unnamed namespace is
// closed before it and opened again after it. It also has to come before the first use that needs
// a Grid reader, which is kBlock reading its grids.
template <>
struct core::json::Reader<Grid> {
  static Result<Grid> read(const Json& v) { return kGrid.read(v); }
};
template <>
struct core::json::Writer<Grid> {
  // Grids inside a vector or an optional are written through this, and so with the same field list
  // as a Grid on its own.
  static Json write(const Grid& v) { return kGrid.write(v); }
};

namespace {

TEST(JsonRecordWriter, KeysInDeclaredOrderAndUnsetOptionalsAsDeclared) {
  Block block;
  block.id = "b";
  block.grids = {{120, 4}, {90.5, 3}};
  // slot and loops appear with their defaults, while planId, loopStart and next are absent.
  // problem is null because of null_if_unset, and extra because an empty Json is null.
  EXPECT_EQ(json::dump(kBlock.write(block)),
            R"({"id":"b","slot":-1,"loops":false,"problem":null,"grids":[{"bpm":120.0,"beats":4},)"
            R"({"bpm":90.5,"beats":3}],"extra":null})");

  block.plan_id = "p";
  block.problem = "нет связи";
  block.loop_start = 2.5;
  block.next = Grid{60, 2};
  // Free-form content must pass through untouched: "z" stays ahead of "a", and the null inside it
  // is data, not an unset field to leave out.
  block.extra = Json::parse(R"({"z":[1,{"a":null}],"a":"x"})");
  EXPECT_EQ(json::dump(kBlock.write(block)),
            R"({"id":"b","slot":-1,"loops":false,"planId":"p","problem":"нет связи","loopStart":2.5,)"
            R"("grids":[{"bpm":120.0,"beats":4},{"bpm":90.5,"beats":3}],"next":{"bpm":60.0,"beats":2},)"
            R"("extra":{"z":[1,{"a":null}],"a":"x"}})");
}

TEST(JsonRecordWriter, WhatIsWrittenReadsBackAsTheSameRecord) {
  Block block;
  block.id = "b";
  block.slot = 7;
  block.loops = true;
  block.problem = "late";
  // These values test the edges of the number forms: 1e-7 is written with an exponent, and
  // 4294967295 is the largest value beats can hold.
  block.grids = {{1e-7, 4294967295u}};
  block.next = Grid{-0.0, 0};
  block.extra = Json::array({1, "two", nullptr});
  // The second record has nothing but an id. Its empty grids must still be written, since the
  // field is required on reading, and the null written for problem must come back as unset.
  for (const Block& b : {block, Block{.id = "empty"}}) {
    const Json written = kBlock.write(b);
    // The trip goes through text, not just through the Json value, so the number and string forms
    // that dump chooses are checked too.
    auto back = kBlock.read(*json::parse(json::dump(written)));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, b) << json::dump(written);
  }
}

TEST(JsonRecordWriter, FloatsThatAreNotFiniteAreNull) {
  Block block;
  block.id = "b";
  // An optional holding NaN is set, so its key is written with null; an unset loop_start would
  // leave the key out.
  block.loop_start = std::nan("");
  block.grids = {{std::numeric_limits<double>::infinity(), 1}};
  const Json written = kBlock.write(block);
  // written is const, so operator[] cannot add a missing key. The lookup relies on the key being
  // present.
  EXPECT_TRUE(written["loopStart"].is_null());
  EXPECT_TRUE(written["grids"][0]["bpm"].is_null());
  EXPECT_EQ(json::dump(written["grids"]), R"([{"bpm":null,"beats":1}])");
}

TEST(JsonTaggedEnumWriter, TagFirstThenTheVariantsFields) {
  EXPECT_EQ(json::dump(kMessage.write(Cc{2, 100})), R"({"kind":"cc","channel":2,"value":100})");
  EXPECT_EQ(json::dump(kMessage.write(Sysex{{240, 1, 247}})), R"({"kind":"sysex","data":[240,1,247]})");
  // Both alternatives make the round trip, and the comparison of variants also checks that the tag
  // led back to the same alternative.
  for (const Message& m : {Message(Cc{0, 7}), Message(Sysex{{240, 247}})}) {
    auto back = kMessage.read(kMessage.write(m));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, m);
  }
}

TEST(JsonStringEnumWriter, WritesTheDeclaredName) {
  EXPECT_EQ(kVerb.write(Verb::stop), "stop");
  EXPECT_EQ(kVerb.read(kVerb.write(Verb::play)), Verb::play);
}

}  // namespace
