// Reading and writing the shared group records: exact texts for malformed
// input, exact output for what the native side writes.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/json.hpp"
#include "group/messages.hpp"
#include "group/queue_plan.hpp"
#include "local_session_status.hpp"

using core::json::Json;

namespace {

// Gives readers of different record types one signature by dropping the value they read: success
// becomes "ok" and failure its error text. One table can then hold cases for all of them.
template <class T>
std::function<std::string(const Json&)> reading(core::Result<T> (*reader)(const Json&)) {
  return [reader](const Json& v) {
    auto r = reader(v);
    return r ? std::string("ok") : r.error();
  };
}

struct ReadCase {
  const char* what;
  std::function<std::string(const Json&)> read;
  // Not owned. The first row points into plan_obj, so that string has to outlive the table and
  // stay unchanged.
  const char* text;
  std::string expect;  // "ok" or the exact error
};

// The single text for every refused transport action, whether the verb is unknown, the type is
// wrong or a field of the state is bad.
const std::string kUntagged = "data did not match any variant of untagged enum TransportAction";
// Leaves out loopStartSeconds, so the case using it also shows that an entry is complete without
// that field.
const char* kEntry = R"({"entryId":"e","trackId":"t","durationSeconds":10,"startSeconds":0,"rate":1,"breakAfterSec":0})";

// Replaces the first ENTRY only, 5 being the length of that word. A pattern without it makes
// replace throw std::out_of_range, since find then returns npos.
std::string with_entry(const char* pattern) {
  std::string out = pattern;
  out.replace(out.find("ENTRY"), 5, kEntry);
  return out;
}

}  // namespace

// Records are accepted as objects or as arrays in field order. In an array only an optional last
// field may be left off: an entry has seven fields, so six pass and five fail. A plan's optional
// autoAdvance stands third of four, so leaving it out moves entries into its place, and the error
// is then about the expected boolean, not the length.
TEST(GroupRecords, ReadersGiveExactTexts) {
  const auto plan = reading(&group::read_plan);
  const auto action = reading(&group::read_transport_action);
  const auto failure = reading(&group::read_queue_failure);
  const auto ready_for = reading(&group::read_queue_ready_for);
  const auto confirmation = reading(&group::read_confirmation);
  const auto resource = reading(&group::read_resource);
  const auto permit = reading(&group::read_permit);
  // Reads a state directly, where the action reader tries it as one of several variants. The same
  // text with type command therefore gives kUntagged through action but names the unknown variant
  // through state.
  const auto state = reading(&group::read_transport_state);
  const std::string plan_obj = with_entry(R"({"version":1,"id":"p","entries":[ENTRY]})");
  // Integer fields refuse 1.0 even though its value is whole, and u32 fields refuse 4294967296,
  // one above their largest value. Fields expected as f64 take plain integers such as 10.
  const std::vector<ReadCase> cases = {
      {"plan object", plan, plan_obj.c_str(), "ok"},
      {"plan autoAdvance null", plan, R"({"version":1,"id":"p","autoAdvance":null,"entries":[]})", "ok"},
      {"plan version 1.0", plan, R"({"version":1.0,"id":"p","entries":[]})",
       "invalid type: floating point `1.0`, expected u32"},
      {"plan version -1", plan, R"({"version":-1,"id":"p","entries":[]})", "invalid value: integer `-1`, expected u32"},
      {"plan version 2^32", plan, R"({"version":4294967296,"id":"p","entries":[]})",
       "invalid value: integer `4294967296`, expected u32"},
      {"plan without id", plan, R"({"version":1,"entries":[]})", "missing field `id`"},
      {"plan with id twice", plan, R"({"version":1,"id":"p","id":"q","entries":[]})", "duplicate field `id`"},
      {"plan autoAdvance a string", plan, R"({"version":1,"id":"p","autoAdvance":"yes","entries":[]})",
       "invalid type: string \"yes\", expected a boolean"},
      {"plan array of four", plan, R"([1,"p",null,[]])", "ok"},
      {"plan array of three", plan, R"([1,"p",[]])", "invalid type: sequence, expected a boolean"},
      {"plan array of five", plan, R"([1,"p",true,[],null])", "invalid length 5, expected fewer elements in array"},
      {"plan array of two", plan, R"([1,"p"])", "invalid length 2, expected struct GroupQueuePlan with 4 elements"},
      {"entry array of six", plan, R"([1,"p",null,[["e","t",10,0,1,0]]])", "ok"},
      {"entry array of seven", plan, R"([1,"p",null,[["e","t",10,0,1,0,2.5]]])", "ok"},
      {"entry array of five", plan, R"([1,"p",null,[["e","t",10,0,1]]])",
       "invalid length 5, expected struct GroupQueueEntry with 7 elements"},
      {"entry array of eight", plan, R"([1,"p",null,[["e","t",10,0,1,0,2,3]]])",
       "invalid length 8, expected fewer elements in array"},
      {"entry rate as text", plan, R"([1,"p",null,[["e","t",10,0,"1",0]]])",
       "invalid type: string \"1\", expected f64"},
      {"entry without trackId", plan,
       R"({"version":1,"id":"p","entries":[{"entryId":"e","durationSeconds":1,"startSeconds":0,"rate":1,"breakAfterSec":0}]})",
       "missing field `trackId`"},
      {"verb play", action, R"("play")", "ok"},
      {"verb stop", action, R"("stop")", "ok"},
      {"verb Stop", action, R"("Stop")", kUntagged},
      {"verb pause", action, R"("pause")", kUntagged},
      {"number", action, "2", kUntagged},
      {"state", action, R"({"type":"transport","trackId":"a","position":0,"playing":true,"rate":1,"executeAt":5})",
       "ok"},
      {"state without type", action, R"({"trackId":"a","position":0,"playing":true,"rate":1,"executeAt":5})",
       kUntagged},
      {"state of type command", action,
       R"({"type":"command","trackId":"a","position":0,"playing":true,"rate":1,"executeAt":5})", kUntagged},
      {"state playing as text", action,
       R"({"type":"transport","trackId":"a","position":0,"playing":"yes","rate":1,"executeAt":5})", kUntagged},
      {"state with a key twice", action,
       R"({"type":"transport","trackId":"a","trackId":"b","position":0,"playing":true,"rate":1,"executeAt":5})",
       kUntagged},
      {"state array form", action, R"(["transport","a",0,true,1,5,null,null,null,null])", "ok"},
      {"state of type command", state,
       R"({"type":"command","trackId":"a","position":0,"playing":true,"rate":1,"executeAt":5})",
       "unknown variant `command`, expected `transport`"},
      {"state without executeAt", state, R"({"type":"transport","trackId":"a","position":0,"playing":true,"rate":1})",
       "missing field `executeAt`"},
      {"state entryIndex -1", state,
       R"({"type":"transport","trackId":"a","position":0,"playing":true,"rate":1,"executeAt":5,"entryIndex":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"failure array", failure, R"(["r1","p1","e1"])", "ok"},
      {"failure array of two", failure, R"(["r1","p1"])",
       "invalid length 2, expected struct QueueFailure with 3 elements"},
      {"failure array of four", failure, R"(["r1","p1","e1","x"])",
       "invalid length 4, expected fewer elements in array"},
      {"failure with extra keys", failure,
       R"({"type":"queue_aborted","runId":"r","planId":"p","entryId":"e","sender_id":"lan-1","message":"m"})", "ok"},
      {"failure id a number", failure, R"({"runId":1,"planId":"p","entryId":"e"})",
       "invalid type: integer `1`, expected a string"},
      {"ready target of three", ready_for, R"(["p","e",null])", "ok"},
      {"ready target of two", ready_for, R"(["p","e"])", "ok"},
      {"ready target empty array", ready_for, "[]", "invalid length 0, expected struct QueueReadyFor with 3 elements"},
      {"ready target prepared null", ready_for, R"({"planId":"p","entryId":"e","queuePrepared":null})", "ok"},
      {"confirmation without transition", confirmation, R"({"runId":"r","planId":"p","validUntil":5})", "ok"},
      {"confirmation without validUntil", confirmation, R"({"runId":"r","planId":"p"})", "missing field `validUntil`"},
      {"confirmation array", confirmation, R"(["r","p",5.5,["e",1,7]])", "ok"},
      {"permit index 1.5", permit, R"({"entryId":"e","entryIndex":1.5,"executeAt":1})",
       "invalid type: floating point `1.5`, expected u64"},
      {"resource song a number", resource, R"({"trackId":"t","song":5,"startSeconds":0,"occurrence":1})", "ok"},
      {"resource occurrence 2^32", resource, R"({"trackId":"t","song":{},"startSeconds":0,"occurrence":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"resource occurrence -1", resource, R"({"trackId":"t","song":{},"startSeconds":0,"occurrence":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"resource occurrence 1.0", resource, R"({"trackId":"t","song":{},"startSeconds":0,"occurrence":1.0})",
       "invalid type: floating point `1.0`, expected u32"},
      {"resource array of three", resource, R"(["t",{},0])",
       "invalid length 3, expected struct Resource with 4 elements"},
  };
  for (const auto& c : cases) {
    // Parsing has to succeed even for a key given twice, and has to keep both copies and the
    // difference between 1 and 1.0. Otherwise the reader could not report the duplicate field or
    // the floating point number.
    auto value = core::json::parse(c.text);
    // Stops the whole test, because the next line dereferences the value. The streamed name tells
    // which row it was.
    ASSERT_TRUE(value) << c.what;
    EXPECT_EQ(c.read(*value), c.expect) << c.what;
  }
}

// The reader takes the raw line here, so JSON syntax errors and record errors come out of the same
// call. In the array form the tag comes first and is not counted: transition_ready with three
// values after it reports length 3, and hello with six reports length 6.
TEST(GroupRecords, ClientMessageLines) {
  // An empty expectation means the line must be refused but its text is not compared. It is used
  // for the two lines that are not valid JSON. The id 18446744073709551615 is the largest u64 and
  // must still be accepted.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {R"({"type":"hello","code":"123456","name":"A"})", "ok"},
      {R"({"type":"hello","code":"1","name":"A","start_protocol":300})", "invalid value: integer `300`, expected u8"},
      {R"({"type":"hello","code":"1","name":"A","lan_protocol":null})", "invalid type: null, expected u64"},
      {R"({"type":"ping","id":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"ping","id":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"ping","id":18446744073709551615})", "ok"},
      {R"({"type":"ready","ready":true})", "ok"},
      {R"({"type":"ready","ready":true,"readyFor":null})", "ok"},
      {R"({"type":"ready","ready":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"dance"})",
       "unknown variant `dance`, expected one of `transition_ready`, `queue_failure`, `hello`, `ready`, `ping`, "
       "`pong`, `clock`"},
      {R"({"id":1})", "missing field `type`"},
      {R"({"type":"ping","type":"pong","id":1})", "duplicate field `type`"},
      {R"(["clock",7])", "ok"},
      {R"(["hello","c","n"])", "ok"},
      {R"(["hello","c","n",2,4,1])", "ok"},
      {R"(["hello","c","n",2,4,1,9])", "invalid length 6, expected 5 elements in sequence"},
      {R"(["transition_ready","r","p","e",3])", "ok"},
      {R"(["transition_ready","r","p","e"])",
       "invalid length 3, expected struct variant ClientMessage::TransitionReady with 4 elements"},
      {"5", "invalid type: integer `5`, expected internally tagged enum ClientMessage"},
      {R"({"type":"ping","id":1} x)", ""},
      {"not json", ""},
  };
  for (const auto& [line, expect] : cases) {
    auto r = group::read_client_message(line);
    // The error is asked for only when the read failed, both in the message here and in the branch
    // below.
    if (expect == "ok") {
      EXPECT_TRUE(r) << line << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << line;
      if (!expect.empty()) {
        EXPECT_EQ(r.error(), expect) << line;
      }
    }
  }
  // Protocol numbers that are left out read as 0. That differs from an explicit null, which the
  // table above shows refused for lan_protocol.
  auto hello = group::read_client_message(R"({"type":"hello","code":"123456","name":"A"})");
  const auto& h = std::get<group::Hello>(*hello);
  EXPECT_EQ(h.lan_protocol + h.start_protocol + h.queue_failure_protocol, 0u);
  // The target is in array form inside a message in object form, so the two forms may be mixed at
  // different depths.
  auto ready = group::read_client_message(R"({"type":"ready","ready":true,"readyFor":["p","e",true]})");
  EXPECT_EQ(std::get<group::Ready>(*ready).ready_for, (group::QueueReadyFor{"p", "e", true}));
}

TEST(GroupRecords, WritersUseSortedKeysAndFloatForm) {
  // The four optional fields are given as null, which reads as absent, and the writer then leaves
  // their keys out altogether. The whole numbers 0, 1 and 5 come back as 0.0, 1.0 and 5.0 because
  // those fields are floating point.
  auto state = group::read_transport_action(
      *core::json::parse(R"({"type":"transport","trackId":"a","position":0,"playing":true,"rate":1,"executeAt":5,
        "queue":null,"entryIndex":null,"cancelledStart":null,"confirmationRequired":null})"));
  ASSERT_TRUE(state);
  EXPECT_EQ(core::json::dump(group::transport_action_json(*state)),
            R"({"executeAt":5.0,"playing":true,"position":0.0,"rate":1.0,"trackId":"a","type":"transport"})");
  // A verb is written as a bare string, with no object or type around it.
  EXPECT_EQ(core::json::dump(group::transport_action_json(group::TransportVerb::stop)), R"("stop")");

  // The queue arrives as arrays, with 2 as breakAfterSec and 3 as loopStartSeconds in its only
  // entry. An entryIndex of 0 is a real value, so it has to be written and not taken for absent.
  auto full = group::read_transport_action(*core::json::parse(
      R"({"type":"transport","trackId":"a","position":1.5,"playing":false,"rate":1,"executeAt":5,"entryIndex":0,
        "cancelledStart":"x:1","confirmationRequired":true,
        "queue":[1,"p",true,[["e","a",10,0,1,2,3]]]})"));
  ASSERT_TRUE(full);
  // Sorting reaches into the nested queue and its entries, which are written as objects although
  // they were read from arrays. The version and entryIndex are integers and keep their form, while
  // the durations and rates gain a decimal part.
  EXPECT_EQ(core::json::dump(group::transport_action_json(*full)),
            R"({"cancelledStart":"x:1","confirmationRequired":true,"entryIndex":0,"executeAt":5.0,)"
            R"("playing":false,"position":1.5,"queue":{"autoAdvance":true,"entries":[{"breakAfterSec":2.0,)"
            R"("durationSeconds":10.0,"entryId":"e","loopStartSeconds":3.0,"rate":1.0,"startSeconds":0.0,)"
            R"("trackId":"a"}],"id":"p","version":1},"rate":1.0,"trackId":"a","type":"transport"})");
  // A plan written on its own keeps its declared order.
  EXPECT_EQ(core::json::dump(group::plan_json(*std::get<group::TransportState>(*full).queue)),
            R"({"version":1,"id":"p","autoAdvance":true,"entries":[{"entryId":"e","trackId":"a",)"
            R"("durationSeconds":10.0,"startSeconds":0.0,"rate":1.0,"breakAfterSec":2.0,"loopStartSeconds":3.0}]})");

  // An unset queuePrepared leaves no key behind, while a set one is written even next to otherwise
  // equal fields.
  EXPECT_EQ(core::json::dump(group::queue_ready_for_json({"p", "e", std::nullopt})), R"({"entryId":"e","planId":"p"})");
  EXPECT_EQ(core::json::dump(group::queue_ready_for_json({"p", "e", true})),
            R"({"entryId":"e","planId":"p","queuePrepared":true})");
  // The type takes its sorted place at the end here. Written as a client message in the next test,
  // the tag goes first instead.
  EXPECT_EQ(core::json::dump(group::transition_ready_json({"r", "p", "e", 4})),
            R"({"entryId":"e","entryIndex":4,"planId":"p","runId":"r","type":"transition_ready"})");
}

// Each record writes itself from the list it reads by, so what it writes
// reads back field for field, in the object form as a peer sends it.
TEST(GroupRecords, EveryRecordReadsBackWhatItWrites) {
  // Writes the record, parses and reads the text as the same type, then writes the result again
  // and compares the two texts. Comparing texts means the records need no equality of their own,
  // and a value changed on reading shows up in the second text.
  auto round_trip = [](const auto& record) {
    using T = std::decay_t<decltype(record)>;
    // This first text is also the failure message, so a failed read shows exactly what it was
    // given.
    const std::string text = core::json::dump(core::json::write(record));
    auto back = core::json::read<T>(*core::json::parse(text));
    EXPECT_TRUE(back) << text << ": " << back.error();
    return back ? core::json::dump(core::json::write(*back)) == text : false;
  };
  // The first entry has a loop start and the second has none, so both states of the optional field
  // pass through one list. The 5.5 and 0.5 cover fractions beside whole numbers.
  group::GroupQueuePlan plan{1, "p", true, {{"e1", "t", 10, 0, 1, 2, 3}, {"e2", "t", 5.5, 1, 0.5, 0, {}}}};
  EXPECT_TRUE(round_trip(plan));
  // The plan stays without autoAdvance from here on, so the state below also carries a nested plan
  // with an absent field.
  plan.auto_advance.reset();
  EXPECT_TRUE(round_trip(plan));
  // Sets every optional field, with false for the last one, so a value that is present but false
  // has to survive as distinct from absent.
  group::TransportState state{group::TransportType::transport, "t", 1.5, true, 1, 5, plan, 1, "x:1", false};
  EXPECT_TRUE(round_trip(state));
  // The other extreme: a state in which nothing was set by hand.
  EXPECT_TRUE(round_trip(group::TransportState{}));
  // Wrapped in TransportAction so that the helper reads it back as the variant, which has to
  // recognise the verb from the bare string alone.
  EXPECT_TRUE(round_trip(group::TransportAction(group::TransportVerb::play)));
  EXPECT_TRUE(round_trip(group::QueueReadyFor{"p", "e", false}));
  EXPECT_TRUE(round_trip(group::QueueFailure{"r", "p", "e"}));
  // The permit is optional, so the confirmation is tried with one and, on the next line, without.
  EXPECT_TRUE(round_trip(group::Confirmation{"r", "p", 9.25, group::Permit{"e", 2, 100}}));
  EXPECT_TRUE(round_trip(group::Confirmation{"r", "p", 9.25, {}}));
  // The song is kept as free JSON, not as a typed record, so its nested array and its own trackId
  // must come back untouched.
  EXPECT_TRUE(round_trip(group::Resource{"t", Json::parse(R"({"trackId":"t","n":[1,2]})"), 0.5, 2}));
  // Each message is wrapped in ClientMessage so that its tag is written and then used to choose
  // the type again on reading. The ping id is the largest u64, which a detour through a double
  // would change.
  for (const group::ClientMessage& m :
       {group::ClientMessage(group::TransitionReady{"r", "p", "e", 3}),
        group::ClientMessage(group::QueueFailureLine{"r", "p", "e"}),
        group::ClientMessage(group::Hello{"123456", "A", 2, 4, 1}), group::ClientMessage(group::Ready{true, {}}),
        group::ClientMessage(group::Ready{true, group::QueueReadyFor{"p", "e", {}}}),
        group::ClientMessage(group::Ping{18446744073709551615u}), group::ClientMessage(group::Pong{1}),
        group::ClientMessage(group::ClockRequest{2})})
    EXPECT_TRUE(round_trip(m));

  // Lines keep their tag first; a readiness without a target says so with null.
  EXPECT_EQ(core::json::dump(core::json::write(group::ClientMessage(group::Ready{false, {}}))),
            R"({"type":"ready","ready":false,"readyFor":null})");
  // The keys follow the order of the record's fields, so 2, 4 and 1 belong to lan_protocol,
  // start_protocol and queue_failure_protocol.
  EXPECT_EQ(core::json::dump(core::json::write(group::ClientMessage(group::Hello{"1", "B", 2, 4, 1}))),
            R"({"type":"hello","code":"1","name":"B","lan_protocol":2,"start_protocol":4,"queue_failure_protocol":1})");
}

// The status has a fixed set of keys: a field without a value is written as null and not left out,
// as problem and transport show in the first text.
TEST(GroupRecords, SessionStatusWritesEveryKeyInOrder) {
  local_session::LocalSessionStatus status;
  status.operation = 3;
  status.code = "123456";
  status.master = true;
  status.connected = true;
  status.addresses = {"192.168.1.2:4000"};
  // Set as a whole number but written as 5.0, since the offset is a double.
  status.clock_offset = 5;
  status.native_time = true;
  EXPECT_EQ(local_session::status_text(status),
            R"({"operation":3,"connected":true,"code":"123456","master":true,"problem":null,)"
            R"("addresses":["192.168.1.2:4000"],"clockOffset":5.0,"nativeTime":true,"transport":null})");
  // Text outside ASCII has to come out as it is, not as escape sequences.
  status.problem = "нет связи";
  // JSON has no infinity, so an offset that is not finite is written as null, the same as a
  // missing value.
  status.clock_offset = std::numeric_limits<double>::infinity();
  // The transport is free JSON and must be embedded as an object, not as a quoted string.
  status.transport = Json{{"type", "transport"}};
  EXPECT_EQ(local_session::status_text(status),
            R"({"operation":3,"connected":true,"code":"123456","master":true,"problem":"нет связи",)"
            R"("addresses":["192.168.1.2:4000"],"clockOffset":null,"nativeTime":true,)"
            R"("transport":{"type":"transport"}})");
}
