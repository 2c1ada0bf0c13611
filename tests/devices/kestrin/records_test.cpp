// The reply record, the requested-bank records and the request line: tables
// of inputs against the reader's outcome.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kestrin/banks.hpp"
#include "kestrin/kestrin_core.hpp"
#include "records/kestrin_records.hpp"
#include "records/kestrin_response.hpp"

namespace {

using kestrin::Json;
using kestrin::KestrinResponse;

// Checks how replies, requested banks and request lines are read and written as JSON, and how long
// a reply may take. The readers take a record either as an object, by member name, or as an array,
// by position. write_response puts members in declared order, which is also the order of the array
// form, so its values can be fed back as an array. A request line sorts its members instead. Error
// cases look for a fragment of the text, not the whole.
struct ReadCase {
  const char* line;
  const char* error;  // nullptr: readable
};

// Unknown members are skipped, even when repeated or null, while a known one may appear only once.
// Null is not the same as absent: hostVersion may be left out, but hostVersion set to null is
// refused.
TEST(KestrinResponseReader, AcceptsAndRefusesAsTheRecordRulesSay) {
  // The range rows sit just past each limit: 256 for u8, 4294967296 for u32 and 2147483648 for
  // i32. A whole number is accepted where a float is expected, but 1.5 is refused for an integer.
  // Spaces and tabs around the record are allowed, a second record after it is not, and a line of
  // blanks counts as empty input, not as a parse error.
  const ReadCase cases[] = {
      {R"({"ok":true})", nullptr},
      {R"([true])", nullptr},
      {" \t{\"ok\":false}\r ", nullptr},
      {R"({"ok":true,"unknown":[1,{"x":null}],"unknown":2,"other":null})", nullptr},
      {R"({"ok":true,"activeBankSlot":-1})", nullptr},
      {R"({"ok":true,"sampleRate":48000})", nullptr},
      {R"({"ok":true,"targets":[["rack-1"]],"bankSlots":[[0]]})", nullptr},
      {R"({})", "missing field `ok`"},
      {R"([])", "invalid length 0"},
      {R"({"hostVersion":"1"})", "missing field `ok`"},
      {R"({"ok":true,"hostVersion":null})", "invalid type: null, expected a string"},
      {R"({"ok":null})", "invalid type: null, expected a boolean"},
      {R"({"ok":true,"ok":true})", "duplicate field `ok`"},
      {R"({"ok":true,"targets":[{"id":"a","id":"b"}]})", "duplicate field `id`"},
      {R"({"ok":true,"targets":[{}]})", "missing field `id`"},
      {R"({"ok":true,"programA":256})", "invalid value: integer `256`, expected u8"},
      {R"({"ok":true,"generation":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"ok":true,"blockSize":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"ok":true,"protocolVersion":4294967296})", "expected u32"},
      {R"({"ok":true,"activeBankSlot":2147483648})", "expected i32"},
      {R"({"ok":true,"bankSlots":[{"slot":300}]})", "expected u8"},
      {R"({"ok":true,"capabilities":"asyncPreparation"})", "expected a sequence"},
      {R"({"ok":true,"crossfadeMs":"5"})", "expected f64"},
      {R"("ok")", "invalid type: string \"ok\", expected struct KestrinResponse"},
      {R"(null)", "expected struct KestrinResponse"},
      {R"({"ok":true} {"ok":true})", "parse error"},
      {R"({"ok":true}x)", "parse error"},
      {R"({"ok":tru)", "parse error"},
      {"", "unexpected end of input"},
      {"   \r", "unexpected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto reply = kestrin::read_response(c.line);
    if (c.error == nullptr) {
      EXPECT_TRUE(reply.has_value()) << reply.error();
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_NE(reply.error().find(c.error), std::string::npos) << reply.error();
    }
  }
}

// The array form may stop early: in [true] the one value goes to ok, the first member, and the
// rest take the same defaults as in the object form.
TEST(KestrinResponseReader, AbsentMembersTakeTheirDefaultsInBothForms) {
  auto object = kestrin::read_response(R"({"ok":true})");
  auto array = kestrin::read_response("[true]");
  ASSERT_TRUE(object && array);
  EXPECT_EQ(object->protocol_version, 0u);
  EXPECT_EQ(object->active_bank_slot, -1);
  EXPECT_EQ(object->target_id, "default");
  EXPECT_TRUE(object->capabilities.empty());
  EXPECT_FALSE(object->pending);
  // Comparing the written forms also covers the members that have no check of their own above.
  EXPECT_EQ(kestrin::write_response(*object), kestrin::write_response(*array));

  // A number written without a fraction must still arrive as a double.
  auto rate = kestrin::read_response(R"({"ok":true,"sampleRate":48000})");
  ASSERT_TRUE(rate);
  EXPECT_EQ(rate->sample_rate, 48000.0);
}

// Gives many members a value unlike their default, so that one lost or swapped on the way shows
// up. The underrun count is the largest 64-bit value, which a double cannot hold exactly, so a
// detour through floating point would change it; 255 is likewise the top of u8.
KestrinResponse full_reply() {
  KestrinResponse r;
  r.ok = true;
  r.protocol_version = 3;
  r.host_version = "2.1";
  r.capabilities = {"asyncPreparation", "stagedBanks"};
  r.crossfade_ms = 12.5;
  r.instance_id = "inst";
  r.sample_rate = 44100;
  r.block_size = 256;
  r.audio_bridge_underruns = std::numeric_limits<std::uint64_t>::max();
  r.request_id = "p1";
  r.generation = 7;
  r.bank_id = "bank";
  r.bank_revision = 9;
  r.active_bank_slot = 2;
  r.bank_slots = {{1, true, "rack-1", 5, 2, "A1"}};
  r.program_b = 255;
  r.target_id = "rack-2";
  r.targets = {{"rack-1", "Amp", "port", true, true, false, "B"}};
  r.error = "e";
  return r;
}

// The declared order is part of the format, since the array form has no names to go by. Moving a
// member in the record changes what each position means and fails here.
TEST(KestrinResponseWriter, WritesAll43MembersInDeclaredOrderAndReadsBackFromTheArrayForm) {
  const Json written = kestrin::write_response(full_reply());
  const std::vector<std::string> order = {
      "ok", "protocolVersion", "hostVersion", "settingsSaveError", "fullStatePending",
      "parameterRecoveryRejected", "capabilities", "crossfadeMs", "bankCrossfadeMs", "maximumTailSeconds",
      "instanceId", "ready", "pluginsReady", "audioReady", "sampleRate", "blockSize", "audioBridgeActive",
      "audioBridgePlaying", "audioBridgeFill", "audioBridgeUnderruns", "prepared", "pending", "requestId",
      "activated", "generation", "bankReady", "bankId", "bankLease", "bankRevision", "stagedBankReady",
      "stagedBankId", "stagedBankLease", "stagedBankRevision", "retryable", "activeBankSlot", "bankSlots",
      "activeSlot", "inactiveSlot", "programA", "programB", "targetId", "targets", "error"};
  std::vector<std::string> keys;
  Json as_array = Json::array();
  // The loop relies on the written object keeping the order in which members were added, and it
  // builds the name list and the array form from the same pass.
  for (const auto& [key, value] : written.items()) {
    keys.push_back(key);
    as_array.push_back(value);
  }
  EXPECT_EQ(keys, order);
  EXPECT_EQ(core::json::dump(written["targets"][0]),
            R"({"id":"rack-1","name":"Amp","midiPort":"port","ready":true,"pluginsReady":true,"active":false,"activeSlot":"B"})");
  EXPECT_EQ(core::json::dump(written["bankSlots"][0]),
            R"({"slot":1,"ready":true,"targetId":"rack-1","program":5,"rack":2,"physicalSlot":"A1"})");

  auto back = kestrin::read_response(core::json::dump(as_array));
  ASSERT_TRUE(back) << back.error();
  // Writing the record again compares all members at once, those of the nested targets and bank
  // slots included.
  EXPECT_EQ(kestrin::write_response(*back), written);
  // One value more than there are members must be refused, not ignored.
  Json too_long = as_array;
  too_long.push_back(1);
  EXPECT_FALSE(kestrin::read_response(core::json::dump(too_long)));
}

// JSON has no spelling for NaN or infinity. Members left at their default are still written, as
// the -1 shows.
TEST(KestrinResponseWriter, NonFiniteFloatsAreWrittenAsNull) {
  KestrinResponse r;
  r.ok = true;
  r.audio_bridge_fill = std::nan("");
  r.sample_rate = std::numeric_limits<double>::infinity();
  const Json written = kestrin::write_response(r);
  EXPECT_TRUE(written["audioBridgeFill"].is_null());
  EXPECT_TRUE(written["sampleRate"].is_null());
  EXPECT_EQ(written["activeBankSlot"], -1);
}

// The name must match in full and in letter case; other names and repeats do no harm.
TEST(KestrinCapabilities, AsyncPreparationIsMatchedExactly) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(kestrin::has_async_preparation(V{"x", "asyncPreparation", "asyncPreparation"}));
  EXPECT_FALSE(kestrin::has_async_preparation(V{"AsyncPreparation", "asyncpreparation"}));
  EXPECT_FALSE(kestrin::has_async_preparation(V{}));
}

TEST(KestrinRequestedBankRecords, ReadByTheSameRules) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Leaving out ccs gives an empty list in both forms, so [1,"t",2] is enough, but ccs set to null
  // is refused.
  const Case slots[] = {
      {R"({"slot":1,"targetId":"t","program":2,"presetId":"skipped"})", nullptr},
      {R"([1,"t",2])", nullptr},
      {R"({"slot":1,"targetId":"t"})", "missing field `program`"},
      {R"({"slot":1,"targetId":"t","program":2,"ccs":null})", "invalid type: null"},
      {R"({"slot":1,"targetId":"t","program":2,"ccs":[{"cc":1}]})", "missing field `value`"},
      {R"({"slot":256,"targetId":"t","program":2})", "expected u8"},
      {R"({"slot":1,"slot":1,"targetId":"t","program":2})", "duplicate field `slot`"},
  };
  for (const auto& c : slots) {
    SCOPED_TRACE(c.json);
    // The parse result is used without a check, so each text in the table has to be valid JSON;
    // only the record rules are under test.
    auto read = core::json::read<kestrin::KesBankSlot>(*core::json::parse(c.json));
    if (c.error == nullptr) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_TRUE(read->ccs.empty());
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }

  // In an object initialSlot may be null or left out. The array form needs its place filled:
  // ["b",[],null] reads, while ["b",[]] fails with a length of 2.
  const Case banks[] = {
      {R"({"id":"b","slots":[],"initialSlot":null})", nullptr},
      {R"({"id":"b","slots":[]})", nullptr},
      {R"(["b",[],null])", nullptr},
      {R"(["b",[]])", "invalid length 2"},
      {R"({"id":"b"})", "missing field `slots`"},
      {R"({"id":"b","slots":[],"initialSlot":-1})", "expected u8"},
  };
  for (const auto& c : banks) {
    SCOPED_TRACE(c.json);
    auto read = core::json::read<kestrin::ScheduledPedalboardBank>(*core::json::parse(c.json));
    if (c.error == nullptr) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_FALSE(read->initial_slot.has_value());
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }
  // Array forms may be nested inside an object: [0,"t",1,[[7,8]]] is slot 0 on target t with
  // program 1 and a single control, cc 7 with value 8.
  auto with_slot = core::json::read<kestrin::ScheduledPedalboardBank>(
      *core::json::parse(R"({"id":"b","slots":[[0,"t",1,[[7,8]]]],"initialSlot":3})"));
  ASSERT_TRUE(with_slot) << with_slot.error();
  EXPECT_EQ(with_slot->initial_slot, 3);
  EXPECT_EQ(with_slot->slots.at(0).ccs.at(0).value, 8);
}

// Sorting goes by byte value, so Zed comes before async because capitals precede small letters.
// The slots are sorted inside too, an empty ccs is written as [], and the newline that ends the
// request is part of the result.
TEST(KestrinRequestLine, IsCompactWithMembersInByteOrderAtEveryLevel) {
  std::vector<kestrin::KesBankSlot> slots = {{0, "rack-1", 3, {{1, 2}}}, {1, "rack-2", 4, {}}};
  Json request = kestrin::bank_request("bank-a", slots);
  request["async"] = true;
  request["Zed"] = nullptr;
  EXPECT_EQ(kestrin::request_line(request),
            R"({"Zed":null,"async":true,"bankId":"bank-a","command":"loadBank","slots":[)"
            R"({"ccs":[{"cc":1,"value":2}],"program":3,"slot":0,"targetId":"rack-1"},)"
            R"({"ccs":[],"program":4,"slot":1,"targetId":"rack-2"}]})"
            "\n");
}

// The commands prepare, stageBank and loadBank get 60 seconds instead of 3.5. The short time
// applies to them only when the request has async set to the boolean true and the host is known to
// prepare asynchronously: loadBank with async waits 60000 ms if the host cannot, 3500 ms if it
// can. The string "true" does not count, and a command that is not a string gets the short time.
TEST(KestrinReplyTime, LongCommandsWaitLongerUnlessTheHostPreparesAsynchronously) {
  struct Case {
    const char* request;
    std::optional<bool> async_preparation;
    long long ms;
  };
  const Case cases[] = {
      {R"({"command":"status"})", std::nullopt, 3500},
      {R"({"command":"prepare"})", std::nullopt, 60000},
      {R"({"command":"stageBank"})", false, 60000},
      {R"({"command":"loadBank","async":true})", false, 60000},
      {R"({"command":"loadBank","async":true})", true, 3500},
      {R"({"command":"prepare","async":"true"})", true, 60000},
      {R"({"command":"activate","async":true})", true, 3500},
      {R"({"command":7})", std::nullopt, 3500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(kestrin::reply_time(*core::json::parse(c.request), c.async_preparation).count(), c.ms);
  }
}

}  // namespace
