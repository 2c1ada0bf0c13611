// Reading the playback records from the interface's JSON: both forms,
// defaults, tags, and the exact texts of every refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/playback_records.hpp"

namespace {

using core::json::Json;

// The EXPECT marks text that is not JSON as a fault of the test itself, even where the case
// expects a refusal. It does not stop the function, so the error still has to be returned before
// the dereference.
template <class T>
core::Result<T> read(const std::string& text) {
  auto json = core::json::parse(text);
  EXPECT_TRUE(json) << text;
  if (!json) return core::fail(json.error());
  return core::json::read<T>(*json);
}

// Holds bare pointers and owns nothing, so the strings behind them must live until check has
// returned.
struct Case {
  const char* json;
  const char* error;  // nullptr: reads
};

// T cannot be deduced from the cases, so each call names the record type. The trace adds the JSON
// text to a failure, since the cases share the same two assertions.
template <class T>
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = read<T>(c.json);
    // Where a refusal is expected but the read succeeds, "(read)" stands in for the error text.
    // The comparison then fails with a readable message, and error() is not called on a result
    // that holds a value.
    if (c.error == nullptr)
      EXPECT_TRUE(r) << r.error();
    else
      EXPECT_EQ(r ? std::string("(read)") : r.error(), c.error);
  }
}

// Has the four required fields and leaves out offsetMs and outputId, so that reading it also
// exercises their defaults.
const std::string kStem = R"({"id":"s1","path":"/a.wav","enabled":true,"volume":1})";
const std::string kPlan = R"({"blocks":[]})";
// The inside of a song object without its braces: callers put the opening brace and the leading
// fields before it and the closing brace after it. It is built from kStem and kPlan when the
// program starts, so it must stay below them in this file.
const std::string kSongTail =
    R"("trackId":"t","stemSets":[[)" + kStem + R"(]],"plan":)" + kPlan +
    R"(,"playbackRate":1,"offsetMs":0,"backingVolume":1,"breakAfterSec":2,"midi":[],"loadMidi":[],"presets":[])";

TEST(PlaybackRecords, StemDefaultsAndForms) {
  auto object = read<audio::AudioStemInput>(kStem);
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->offset_ms, 0.0);
  EXPECT_EQ(object->output_id, "output-1");
  // The array form gives fields by position, and trailing fields that have defaults may be left
  // off. Here four of six elements are given, and offsetMs and outputId take the same defaults as
  // in the object form.
  auto array = read<audio::AudioStemInput>(R"(["s1","/a.wav",true,1])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->id, "s1");
  EXPECT_EQ(array->path, "/a.wav");
  EXPECT_TRUE(array->enabled);
  EXPECT_EQ(array->volume, 1.0);
  EXPECT_EQ(array->offset_ms, 0.0);
  EXPECT_EQ(array->output_id, "output-1");
  // The state record has no path, so enabled moves up to second place and the full array has five
  // elements.
  auto full = read<audio::AudioStemStateInput>(R"(["s1",false,0.5,-12.5,"output-2"])");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->offset_ms, -12.5);
  EXPECT_EQ(full->output_id, "output-2");

  // A default stands in for an absent key, not for an explicit null, which is refused by type.
  // Unknown keys are skipped whatever they hold, and key case matters: "Volume" is just another
  // unknown key. Too few elements are reported with the record's name and full count, too many
  // with a general text.
  check<audio::AudioStemInput>({
      {R"({"id":"s1","path":"/a.wav","enabled":true,"volume":1,"outputId":null})",
       "invalid type: null, expected a string"},
      {R"({"id":"s1","path":"/a.wav","enabled":true,"volume":1,"offsetMs":null})",
       "invalid type: null, expected f64"},
      {R"({"id":"s1","path":"/a.wav","enabled":1,"volume":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"id":"s1","path":"/a.wav","enabled":true,"volume":"1"})",
       "invalid type: string \"1\", expected f64"},
      {R"({"id":"s1","enabled":true,"volume":1})", "missing field `path`"},
      {R"({"id":"s1","path":"/a.wav","enabled":true,"volume":1,"title":{"any":[1]},"Volume":"x"})", nullptr},
      {R"(["s1","/a.wav",true])", "invalid length 3, expected struct AudioStemInput with 6 elements"},
      {R"(["s1","/a.wav",true,1,0,"output-1",1])", "invalid length 7, expected fewer elements in array"},
      {R"("s1")", "invalid type: string \"s1\", expected struct AudioStemInput"},
      {"null", "invalid type: null, expected struct AudioStemInput"},
  });
  // Both cases stop short of volume, which has no default. The array error names the full count of
  // 5 although a shorter array could be read, as the stem arrays above show.
  check<audio::AudioStemStateInput>({
      {R"(["s1",true])", "invalid length 2, expected struct AudioStemStateInput with 5 elements"},
      {R"({"id":"s1","enabled":true})", "missing field `volume`"},
  });
}

TEST(PlaybackRecords, PlanBlocksAndGrids) {
  // Of the plan's fields blocks is the one that must be present; the others stay empty when their
  // keys are absent.
  auto empty = read<audio::PerformancePlanInput>(kPlan);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->track_id);
  EXPECT_FALSE(empty->duration_seconds);
  EXPECT_FALSE(empty->loop_start_seconds);
  // Array order: trackId, blocks, durationSeconds, loopStartSeconds.
  auto array = read<audio::PerformancePlanInput>(
      R"(["t",[[0,[120,4,0],[["s1",true,1]]],{"seconds":8.5,"grid":{"bpm":90.5,"beats":3,"phaseSeconds":8.5},"stems":[]}],10,2])");
  // Array and object forms may be mixed inside one document. The first block is an array holding
  // an array grid and an array stem, the second is an object with an object grid, and both sit in
  // an array plan.
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->track_id, "t");
  EXPECT_EQ(array->duration_seconds, 10.0);
  EXPECT_EQ(array->loop_start_seconds, 2.0);
  // Stops the test before the indexing below could run past the end of a shorter list.
  ASSERT_EQ(array->blocks.size(), 2u);
  EXPECT_EQ(array->blocks[0].grid.bpm, 120.0);
  // The stem was given as three elements after its place in the block, so its output comes from
  // the default, which also applies this deep in the nesting.
  EXPECT_EQ(array->blocks[0].stems[0].output_id, "output-1");
  EXPECT_EQ(array->blocks[1].seconds, 8.5);
  EXPECT_EQ(array->blocks[1].grid.beats, 3u);

  // Null is fine for the three optional fields. The array form is stricter than for stems:
  // [null,[]] is refused although the two missing elements are optional, so all four places must
  // be filled. Whole-number fields refuse 4.0, while number fields such as bpm accept the integer
  // 120.
  check<audio::PerformancePlanInput>({
      {"{}", "missing field `blocks`"},
      {R"({"trackId":null,"blocks":[],"durationSeconds":null,"loopStartSeconds":null})", nullptr},
      {"[null,[]]", "invalid length 2, expected struct PerformancePlanInput with 4 elements"},
      {"[null,[],null,null,null]", "invalid length 5, expected fewer elements in array"},
      {R"({"blocks":[{"seconds":0,"grid":{"bpm":120,"beats":4.0,"phaseSeconds":0},"stems":[]}]})",
       "invalid type: floating point `4.0`, expected u32"},
      {R"({"blocks":[{"seconds":0,"grid":[120,4],"stems":[]}]})",
       "invalid length 2, expected struct PerformanceGrid with 3 elements"},
      {R"({"blocks":[[0,[120,4,0]]]})", "invalid length 2, expected struct PerformanceBlockInput with 3 elements"},
      {R"({"blocks":[{"seconds":0,"grid":{"bpm":120,"beats":4,"phaseSeconds":0}}]})", "missing field `stems`"},
      {R"({"blocks":{}})", "invalid type: map, expected a sequence"},
  });
  // The beats cases sit on both sides of the u32 limit: 4294967295 reads and 4294967296 is
  // refused. Numbers out of range give "invalid value", wrong JSON types give "invalid type".
  check<audio::PerformanceGrid>({
      {R"({"bpm":120,"beats":4,"phaseSeconds":0})", nullptr},
      {R"({"bpm":120,"beats":-1,"phaseSeconds":0})", "invalid value: integer `-1`, expected u32"},
      {R"({"bpm":120,"beats":4294967296,"phaseSeconds":0})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"bpm":120,"beats":4294967295,"phaseSeconds":0})", nullptr},
      {R"({"bpm":true,"beats":4,"phaseSeconds":0})", "invalid type: boolean `true`, expected f64"},
      {R"({"bpm":120,"beats":4,"phaseSeconds":0,"extra":null})", nullptr},
      {R"([120,4,0,0])", "invalid length 4, expected fewer elements in array"},
  });
}

TEST(PlaybackRecords, SetlistSongs) {
  // "title" is an unknown key here and is skipped; the field that is read is called trackTitle, as
  // the checks further down show.
  auto song = read<audio::SetlistSongInput>(R"({"entryIndex":3,"title":"ignored",)" + kSongTail + "}");
  ASSERT_TRUE(song) << song.error();
  EXPECT_EQ(song->entry_index, 3u);
  EXPECT_FALSE(song->transition_barrier_required);
  EXPECT_FALSE(song->group_plan_id);
  EXPECT_FALSE(song->execute_at_ms);
  EXPECT_FALSE(song->output_latency_ms);
  // stemSets is a list of lists, so the path below is reached through set 0 and then stem 0. This
  // assertion guards the outer index.
  ASSERT_EQ(song->stem_sets.size(), 1u);
  EXPECT_EQ(song->stem_sets[0][0].path, "/a.wav");
  EXPECT_EQ(song->break_after_sec, 2.0);

  // Gives the fields that the first song left out, to show that they are read and do not just keep
  // their empty or false defaults.
  auto group = read<audio::SetlistSongInput>(
      R"({"entryIndex":0,"transitionBarrierRequired":true,"groupPlanId":"g","executeAtMs":1500.5,"outputLatencyMs":12,)" +
      kSongTail + "}");
  ASSERT_TRUE(group) << group.error();
  EXPECT_TRUE(group->transition_barrier_required);
  EXPECT_EQ(group->group_plan_id, "g");
  EXPECT_EQ(group->execute_at_ms, 1500.5);
  EXPECT_EQ(group->output_latency_ms, 12.0);

  // The array form has fifteen places and none for the title. Optional fields still need their
  // null here, because a shorter array is refused.
  const std::string array = R"([7,false,null,null,null,"t",[],{"blocks":[]},1,0,1,0,[],[],[]])";
  auto from_array = read<audio::SetlistSongInput>(array);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(from_array->entry_index, 7u);

  // The title names the song in what the musician reads; the object form
  // carries it, and without it the song has none.
  EXPECT_EQ(song->track_title, "");
  EXPECT_EQ(from_array->track_title, "");
  auto titled = read<audio::SetlistSongInput>(R"({"entryIndex":0,"trackTitle":"Ночной дождь",)" + kSongTail + "}");
  ASSERT_TRUE(titled) << titled.error();
  EXPECT_EQ(titled->track_title, "Ночной дождь");

  const std::string t = kSongTail;
  // The strings whose c_str() is taken are temporaries that live until the end of this whole call,
  // so the pointers stay valid while check runs. Building the list in a variable first would leave
  // them dangling. The "TrackId" case cuts the tail at stemSets, so that the key with the wrong
  // case is the only candidate for trackId. Null is accepted for groupPlanId and trackTitle but
  // not for the boolean.
  check<audio::SetlistSongInput>({
      {(R"({"entryIndex":0,"groupPlanId":null,)" + t + "}").c_str(), nullptr},
      {(R"({"entryIndex":0,"trackTitle":null,)" + t + "}").c_str(), nullptr},
      {(R"({"entryIndex":0,"trackTitle":7,)" + t + "}").c_str(), "invalid type: integer `7`, expected a string"},
      {(R"({"entryIndex":0,"transitionBarrierRequired":null,)" + t + "}").c_str(),
       "invalid type: null, expected a boolean"},
      {(R"({"entryIndex":2.0,)" + t + "}").c_str(), "invalid type: floating point `2.0`, expected u32"},
      {(R"({"entryIndex":-1,)" + t + "}").c_str(), "invalid value: integer `-1`, expected u32"},
      {(R"({"entryIndex":0,"TrackId":"t",)" + t.substr(t.find("\"stemSets\"")) + "}").c_str(),
       "missing field `trackId`"},
      {R"([7,false,null,null,null,"t",[],{"blocks":[]},1,0,1,0,[],[]])",
       "invalid length 14, expected struct SetlistSongInput with 15 elements"},
      {R"([7,false,null,null,null,"t",[],{"blocks":[]},1,0,1,0,[],[],[],null])",
       "invalid length 16, expected fewer elements in array"},
      // A fault deep inside refuses the whole song.
      {(R"({"entryIndex":0,"trackId":"t","stemSets":[[)" + kStem + R"(,{"id":"s2"}]])" +
        t.substr(t.find(",\"plan\"")) + "}")
           .c_str(),
       "missing field `path`"},
      {(R"({"entryIndex":0,)" + t.substr(0, t.find("\"presets\"")) +
        R"("presets":[{"atSec":0,"prepareAtSec":0,"route":{"kind":"none"},"mute":[{"portName":"p","messages":[{"kind":"cc","channel":256,"controller":0,"value":0}]}]}]})")
           .c_str(),
       "invalid value: integer `256`, expected u8"},
  });

  // One bad song refuses the whole list.
  auto list = read<std::vector<audio::SetlistSongInput>>(R"([{"entryIndex":0,)" + t + R"(},{"entryIndex":1}])");
  // The first song is complete and the second has nothing but entryIndex. The error is the bare
  // text of the second song's fault, without its position in the list.
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "missing field `trackId`");
}

// Reading checks the shape and the u8 range and nothing more. Value 128 and an empty sysex are
// both kept as given; masking and the sysex framing check belong to midi::encode.
TEST(PlaybackRecords, MidiMessagesInBatches) {
  auto batch = read<audio::ScheduledMidiBatch>(
      R"({"portName":"Synth","messages":[["cc",0,7,100],{"kind":"pc","channel":15,"program":127},{"kind":"sysex","data":[]},{"kind":"cc","channel":0,"controller":7,"value":128}]})");
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_EQ(batch->messages.size(), 4u);
  // std::get throws when the variant holds another kind, so each get here also checks that the tag
  // chose the right alternative.
  const auto& cc = std::get<midi::MidiOutputMessage::Cc>(batch->messages[0].value);
  EXPECT_EQ(cc.channel, 0);
  EXPECT_EQ(cc.controller, 7);
  EXPECT_EQ(cc.value, 100);
  EXPECT_EQ(std::get<midi::MidiOutputMessage::Pc>(batch->messages[1].value).program, 127);
  EXPECT_TRUE(std::get<midi::MidiOutputMessage::Sysex>(batch->messages[2].value).data.empty());
  EXPECT_EQ(std::get<midi::MidiOutputMessage::Cc>(batch->messages[3].value).value, 128);

  // Wraps one message in a valid batch, so that a refusal can come from the message alone. The
  // expected texts show that the nesting adds nothing to the error.
  auto in_batch = [](const std::string& message) {
    return std::string(R"({"portName":"p","messages":[)") + message + "]}";
  };
  // This named list owns the strings, which keeps the pointers in the cases valid until check has
  // run.
  const std::vector<std::string> inputs = {
      in_batch(R"({"kind":"cc","channel":0,"controller":7,"value":256})"),
      in_batch(R"({"kind":"cc","channel":256,"controller":7,"value":1})"),
      in_batch(R"({"channel":0,"program":1})"),
      in_batch(R"({"kind":"PC","channel":0,"program":1})"),
      in_batch(R"(["cc",0,7])"),
      in_batch(R"(["cc",0,7,1,2])"),
      in_batch(R"(["sysex"])"),
      in_batch(R"({"kind":"sysex","data":[240,256]})"),
      in_batch("5"),
      // A numbered kind is a MIDI route's matter only.
      in_batch(R"({"kind":1,"channel":0,"program":1})"),
      R"({"portName":"p"})",
      R"(["p"])",
  };
  // Matched to the inputs by position, so both lists must keep the same order and length. An
  // overlong tagged array has its own wording: ["cc",0,7,1,2] counts 4 after the tag and is told
  // to have 3, unlike the "fewer elements" text for plain records.
  const char* errors[] = {
      "invalid value: integer `256`, expected u8",
      "invalid value: integer `256`, expected u8",
      "missing field `kind`",
      "unknown variant `PC`, expected one of `cc`, `pc`, `sysex`",
      "invalid length 2, expected struct variant MidiOutputMessage::Cc with 3 elements",
      "invalid length 4, expected 3 elements in sequence",
      "invalid length 0, expected struct variant MidiOutputMessage::Sysex with 1 element",
      "invalid value: integer `256`, expected u8",
      "invalid type: integer `5`, expected internally tagged enum MidiOutputMessage",
      "invalid type: integer `1`, expected variant identifier",
      "missing field `messages`",
      "invalid length 1, expected struct ScheduledMidiBatch with 2 elements",
  };
  std::vector<Case> cases;
  // Pairs input i with error i; c_str() points into inputs, which must not change after this.
  for (std::size_t i = 0; i < inputs.size(); ++i) cases.push_back({inputs[i].c_str(), errors[i]});
  check<audio::ScheduledMidiBatch>(cases);
}

TEST(PlaybackRecords, PresetRoutes) {
  using Route = audio::ScheduledPresetRoute;
  // For kind "none" the other fields are not looked at, so the 5 given as messages, which no list
  // could be read from, does no harm.
  auto none = read<Route>(R"({"kind":"none","portName":"x","messages":5})");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(std::holds_alternative<Route::None>(none->value));

  auto quorrel = read<Route>(R"({"kind":"quorrel","targetId":"default","ccs":[{"cc":1,"value":2}]})");
  ASSERT_TRUE(quorrel) << quorrel.error();
  const auto& q = std::get<Route::Quorrel>(quorrel->value);
  EXPECT_EQ(q.target_id, "default");
  // The program key was absent, which leaves the field empty; it does not become program 0.
  EXPECT_FALSE(q.program);
  ASSERT_EQ(q.ccs.size(), 1u);
  EXPECT_EQ(q.ccs[0].value, 2);
  // After the tag come targetId, program and ccs, so the 5 is the program.
  auto with_program = read<Route>(R"(["quorrel","default",5,[]])");
  ASSERT_TRUE(with_program) << with_program.error();
  EXPECT_EQ(std::get<Route::Quorrel>(with_program->value).program, 5);

  // Inside a MIDI route a message's kind may be its number in tag order.
  auto midi = read<Route>(
      R"({"kind":"midi","portName":"Amp","messages":[{"kind":1,"channel":2,"program":3},{"kind":"cc","channel":0,"controller":1,"value":2}],"restoreMessages":[[0,1,2,3],{"kind":2,"data":[240,247]}]})");
  // The numbers follow the order cc, pc, sysex, counted from 0. Kind 1 is therefore a pc, and the
  // restore message [0,1,2,3] is a cc on channel 1 with controller 2 and value 3.
  ASSERT_TRUE(midi) << midi.error();
  const auto& m = std::get<Route::Midi>(midi->value);
  EXPECT_EQ(m.port_name, "Amp");
  EXPECT_EQ(std::get<midi::MidiOutputMessage::Pc>(m.messages[0].value).program, 3);
  EXPECT_EQ(std::get<midi::MidiOutputMessage::Cc>(m.restore_messages[0].value).value, 3);
  EXPECT_EQ(std::get<midi::MidiOutputMessage::Sysex>(m.restore_messages[1].value).data.size(), 2u);
  // Numbered kinds also work when the route itself is an array: [1,0,4] is a pc on channel 0 with
  // program 4.
  auto midi_array = read<Route>(R"(["midi","Amp",[[1,0,4]],[]])");
  ASSERT_TRUE(midi_array) << midi_array.error();
  EXPECT_EQ(std::get<midi::MidiOutputMessage::Pc>(std::get<Route::Midi>(midi_array->value).messages[0].value).program,
            4);

  // Numbers are accepted for the messages inside a route but not for the route's own kind, so
  // {"kind":2} is refused. Inside, 3, -1 and 1.0 are refused as well, since just the integers 0 to
  // 2 name a kind. In ["quorrel","t",[]] the list lands in the place of program, hence the u8
  // error: an array cannot skip an optional field.
  check<Route>({
      {R"({"kind":"quorrel","targetId":"default","program":null,"ccs":[]})", nullptr},
      {R"(["none"])", nullptr},
      {R"({"portName":"p"})", "missing field `kind`"},
      {R"({"kind":"Midi"})", "unknown variant `Midi`, expected one of `none`, `midi`, `quorrel`"},
      {R"({"kind":2})", "invalid type: integer `2`, expected variant identifier"},
      {R"({"kind":"midi","portName":"p","messages":[]})", "missing field `restoreMessages`"},
      {R"({"kind":"midi","portName":"p","messages":[{"kind":3,"channel":0,"program":0}],"restoreMessages":[]})",
       "invalid type: integer `3`, expected variant identifier"},
      {R"({"kind":"midi","portName":"p","messages":[{"kind":-1,"channel":0,"program":0}],"restoreMessages":[]})",
       "invalid type: integer `-1`, expected variant identifier"},
      {R"({"kind":"midi","portName":"p","messages":[{"kind":1.0,"channel":0,"program":0}],"restoreMessages":[]})",
       "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"kind":"quorrel","targetId":"t","program":256,"ccs":[]})", "invalid value: integer `256`, expected u8"},
      {R"(["quorrel","t"])",
       "invalid length 1, expected struct variant ScheduledPresetRoute::Quorrel with 3 elements"},
      {R"(["quorrel","t",[]])", "invalid type: sequence, expected u8"},
      {R"(["midi","p",[]])", "invalid length 2, expected struct variant ScheduledPresetRoute::Midi with 3 elements"},
      {"7", "invalid type: integer `7`, expected internally tagged enum ScheduledPresetRoute"},
  });
}

// The block leaves out oneShot, bank and repeatPrepareLeadSec, which become false, empty and 0.
TEST(PlaybackRecords, PresetBlocks) {
  auto block = read<audio::ScheduledPresetBlock>(
      R"({"atSec":4,"prepareAtSec":3.5,"route":{"kind":"none"},"mute":[{"portName":"p","messages":[]}]})");
  ASSERT_TRUE(block) << block.error();
  EXPECT_FALSE(block->one_shot);
  EXPECT_FALSE(block->bank);
  EXPECT_EQ(block->repeat_prepare_lead_sec, 0.0);
  EXPECT_EQ(block->at_sec, 4.0);
  EXPECT_EQ(block->mute.size(), 1u);

  auto banked = read<audio::ScheduledPresetBlock>(
      R"([true,{"id":"b1","slots":[{"slot":0,"targetId":"t","program":1,"presetId":"x"}],"initialSlot":0},0,0,1.5,["none"],[]])");
  // By position, oneShot comes first, bank second and repeatPrepareLeadSec fifth, ahead of the
  // route and the mute list. The route inside uses its own array form, ["none"].
  ASSERT_TRUE(banked) << banked.error();
  EXPECT_TRUE(banked->one_shot);
  ASSERT_TRUE(banked->bank);
  EXPECT_EQ(banked->bank->id, "b1");
  EXPECT_EQ(banked->repeat_prepare_lead_sec, 1.5);

  // Of the three fields that may be absent, bank alone also accepts null; the other two have plain
  // defaults and refuse it. A route must be an object or an array that carries the tag, so the
  // bare string "none" is refused although ["none"] reads.
  check<audio::ScheduledPresetBlock>({
      {R"({"bank":null,"atSec":0,"prepareAtSec":0,"route":{"kind":"none"},"mute":[]})", nullptr},
      {R"({"oneShot":null,"atSec":0,"prepareAtSec":0,"route":{"kind":"none"},"mute":[]})",
       "invalid type: null, expected a boolean"},
      {R"({"repeatPrepareLeadSec":null,"atSec":0,"prepareAtSec":0,"route":{"kind":"none"},"mute":[]})",
       "invalid type: null, expected f64"},
      {R"({"atSec":0,"prepareAtSec":0,"route":{"kind":"none"}})", "missing field `mute`"},
      {R"({"atSec":0,"prepareAtSec":0,"mute":[]})", "missing field `route`"},
      {R"([false,null,0,0,0,["none"]])", "invalid length 6, expected struct ScheduledPresetBlock with 7 elements"},
      {R"([false,null,0,0,0,["none"],[],1])", "invalid length 8, expected fewer elements in array"},
      {R"({"atSec":0,"prepareAtSec":0,"route":"none","mute":[]})",
       "invalid type: string \"none\", expected internally tagged enum ScheduledPresetRoute"},
  });
}

}  // namespace
