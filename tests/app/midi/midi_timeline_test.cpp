// The MIDI cue timeline and the engine-guarded MIDI commands, through the
// real dispatcher, the real engine record and real JACK ports. The engine
// runs on virtual time: the test moves its position and counters the way
// playback moves them and advances the clock; which cue goes out when is
// tested case by case in the show layer, this checks that the armed
// timeline reads the engine and reaches the device.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "audio/audio_engine.hpp"
#include "support/midi/jack_peer.hpp"
#include "midi/midi_core.hpp"
#include "kestrin/kestrin_core.hpp"
#include "show/midi_timeline.hpp"
#include "show/preset_timeline.hpp"

namespace {

using app::Json;
using midi_test::Bytes;
using namespace std::chrono_literals;

// One program for the whole suite, as in the process.
struct Program {
  midi_test::RecordingSink sink;
  app::App app;
  std::shared_ptr<core::VirtualClock> time = std::make_shared<core::VirtualClock>();
  app::CommandTable table = app::build_command_table();
  Program() {
    app.states().manage<midi::SharedMidi>();
    app.states().manage<kestrin::ManagedCore>();
    app.states().manage<audio::AudioEngine>(time);
    app.states().manage<midi::CueTimeline>();
    app.states().manage<audio::PresetTimeline>();
    app.set_event_sink(&sink);
  }
};

Json pc(int program) { return Json::array({"pc", 0, program}); }
Bytes pc_bytes(int program) { return {0xC0, static_cast<std::uint8_t>(program & 0x7F)}; }

class MidiTimelineTest : public ::testing::Test {
 protected:
  // The suite's program keeps its JACK clients from test to test, so the
  // suite holds the JACK turn from before it makes them until after it has
  // closed them. Clients left open past the turn (and past the process's
  // end) met the next test process's clients of the same names.
  static void SetUpTestSuite() {
    midi_test::use_jack();
    suite_turn_ = new midi_test::JackTurn();
    program_ = new Program();
  }
  static void TearDownTestSuite() {
    delete program_;
    program_ = nullptr;
    delete suite_turn_;
    suite_turn_ = nullptr;
  }
  void SetUp() override {
    if (!midi_test::jack_running()) GTEST_FAIL() << midi_test::kNoJack;
    device_ = std::make_unique<midi_test::Receiver>();
    ASSERT_EQ(call("midi_sync_ports", {{"portNames", {device_->name()}}})->at(0)["connected"], true);
    ASSERT_TRUE(midi_test::wait_for_connection(device_->name(), midi_test::kOutputPort));
    ASSERT_TRUE(call("audio_schedule_midi_timeline", {{"cues", Json::array()}}));
    auto& s = shared();
    s.playing.store(false);
    s.position_frames.store(0);
    s.audible_at_ms.store(0);
    s.playback_plan.store(nullptr);
    s.setlist_active.store(false);
    s.pedalboard_start_pending.store(false);
    s.pedalboard_preparing.store(false);
    s.pedalboard_start_failed.store(false);
    s.output_latency_us.store(0);
    s.heard_delay_us.store(0);
  }
  void TearDown() override {
    // Retire the worker and close the port before the device goes.
    (void)call("audio_schedule_midi_timeline", {{"cues", Json::array()}});
    (void)call("midi_sync_ports", {{"portNames", Json::array()}});
  }

  static app::Reply call(const std::string& name, Json args) {
    return app::dispatch(program_->app, program_->table, name, std::move(args)).get();
  }
  static audio::AudioEngine& engine() { return *program_->app.state<audio::AudioEngine>(); }
  static audio::EngineShared& shared() { return *engine().shared(); }

  Json cue(double at, Json messages, bool on_play = false) const {
    return {{"atSec", at}, {"onPlay", on_play}, {"portName", device_->name()}, {"messages", std::move(messages)}};
  }
  void arm(Json cues) {
    auto reply = call("audio_schedule_midi_timeline", {{"cues", std::move(cues)}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, Json(nullptr));
  }
  // Playback as the render path leaves it: the position handed to the
  // output, in song seconds at 48 kHz and rate 1.
  static void rendered(double seconds) {
    idle();
    shared().position_frames.store(static_cast<std::uint64_t>(std::llround(seconds * 48'000.0)));
  }
  // Time passes on the engine clock; the worker wakes at its moments.
  static void pass_ms(double ms) { program_->time->advance(ms); }
  // The cue worker is the one waiting on the clock here (no preset is ever
  // armed). A change made while it is still busy with the last moment would
  // be read in the middle of its look (a seek seen together with the place
  // rendered after it), which the render path never does: each change waits
  // until the worker has looked and waits again.
  static constexpr std::size_t kWorkers = 1;
  static void idle() { ASSERT_TRUE(program_->time->wait_for_waiters(kWorkers)) << "a worker no longer waits"; }
  // A change the engine tells its clock about: the worker looks at once.
  // It runs on its own thread; playback moves on only once it has looked
  // and waits again, as the render path renders the new place only
  // afterwards.
  static void told() {
    program_->time->notify_all();
    idle();
  }
  static void start() {
    idle();
    {
      auto transport = shared().transport_lock.lock_ignoring_poison();
      audio::AudioEngine::start_playback(shared());
    }
    told();
  }
  // Waits for the device to have received `programs` in total and checks it.
  void expect_programs(const std::vector<int>& programs) {
    std::vector<Bytes> expected;
    for (int p : programs) expected.push_back(pc_bytes(p));
    EXPECT_EQ(device_->wait_for(expected.size()), expected);
    EXPECT_EQ(device_->settle(), expected);
  }

  static inline midi_test::JackTurn* suite_turn_ = nullptr;
  static inline Program* program_ = nullptr;
  std::unique_ptr<midi_test::Receiver> device_;
};

TEST_F(MidiTimelineTest, CuesReachTheDeviceWhenTheEngineSaysTheyAreHeard) {
  arm({cue(0.5, {pc(5)}), cue(1.0, {pc(10)}), cue(2.0, {pc(20)}), cue(0, {pc(99)}, true)});
  expect_programs({});  // stopped: nothing goes out

  // Played from 0 s; the output is 20 ms behind what was rendered (what a
  // message sent now meets in the MIDI layer, half a JACK period, is less).
  shared().output_latency_us.store(20'000);
  shared().heard_delay_us.store(20'000);
  start();
  rendered(0.49);
  pass_ms(490);
  expect_programs({99});  // 0.47 s is heard: the cue at 0.5 s waits
  rendered(0.53);
  pass_ms(40);
  expect_programs({99, 5});
  rendered(1.1);
  pass_ms(570);
  expect_programs({99, 5, 10});

  // A seek back to 0.9 s: the cue at 1 s comes again once it is heard.
  rendered(0.9);
  shared().count_jump();
  told();
  rendered(1.05);
  pass_ms(150);
  expect_programs({99, 5, 10, 10});

  // Paused: moving on sends nothing.
  shared().playing.store(false);
  told();
  rendered(3.0);
  pass_ms(2'000);
  expect_programs({99, 5, 10, 10});
}

TEST_F(MidiTimelineTest, ArmingReadsItsArgumentsAndARefusedListChangesNothing) {
  arm({cue(0.5, {pc(1)})});
  Json too_many = Json::array();
  for (int i = 0; i < 2049; ++i) too_many.push_back(cue(0, Json::array()));
  auto refused = call("audio_schedule_midi_timeline", {{"cues", too_many}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid MIDI timeline");
  // The armed timeline goes on.
  start();
  rendered(0.6);
  pass_ms(600);
  expect_programs({1});

  // Reading: a cue is a record of four fields.
  auto short_cue = call("audio_schedule_midi_timeline", {{"cues", {{1.0, false, "p"}}}});
  ASSERT_FALSE(short_cue);
  EXPECT_EQ(short_cue.error(),
            "invalid args `cues` for command `audio_schedule_midi_timeline`: invalid length 3, expected struct "
            "ScheduledMidiCue with 4 elements");
}

TEST_F(MidiTimelineTest, ManualMidiSendsOnlyForTheCurrentSong) {
  const std::string port = device_->name();
  auto manual = [&](const std::string& track, std::uint32_t entry, Json messages, std::string to = "") {
    return call("audio_manual_midi", {{"trackId", track},
                                      {"entryIndex", entry},
                                      {"portName", to.empty() ? port : to},
                                      {"messages", std::move(messages)}});
  };
  Json many = Json::array();
  for (int i = 0; i < 129; ++i) many.push_back(pc(i));

  // No song loaded: nothing matches, nothing changes.
  shared().pedalboard_start_pending.store(true);
  EXPECT_EQ(*manual("song-1", 0, {pc(1)}), Json(false));
  EXPECT_TRUE(shared().pedalboard_start_pending.load());

  auto plan = std::make_shared<audio::PlaybackPlan>();
  plan->track_id = "song-1";
  shared().playback_plan.store(plan);
  // 129 messages are refused before the song is even looked at.
  auto too_large = manual("other", 0, many);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "manual MIDI packet is too large");
  EXPECT_EQ(*manual("other", 0, {pc(2)}), Json(false));
  // Without a setlist the entry index plays no part.
  shared().pedalboard_preparing.store(true);
  shared().pedalboard_start_failed.store(true);
  EXPECT_EQ(*manual("song-1", 7, {pc(3), pc(4)}), Json(true));
  EXPECT_FALSE(shared().pedalboard_start_pending.load());
  EXPECT_FALSE(shared().pedalboard_preparing.load());
  EXPECT_FALSE(shared().pedalboard_start_failed.load());
  many.erase(many.begin());
  EXPECT_EQ(*manual("song-1", 7, many), Json(true));  // 128 are fine

  // A failed send: its text, the failed flag set and the pending start dropped.
  shared().pedalboard_start_pending.store(true);
  auto failed = manual("song-1", 7, {pc(5)}, "not-open");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "MIDI port not connected: not-open");
  EXPECT_TRUE(shared().pedalboard_start_failed.load());
  EXPECT_FALSE(shared().pedalboard_start_pending.load());

  // With a setlist the entry must be the current one.
  shared().setlist_active.store(true);
  shared().setlist_index.store(3);
  EXPECT_EQ(*manual("song-1", 2, {pc(6)}), Json(false));
  EXPECT_EQ(*manual("song-1", 3, {pc(7)}), Json(true));

  std::vector<int> expected = {3, 4};
  for (int i = 1; i < 129; ++i) expected.push_back(i);
  expected.push_back(7);
  expect_programs(expected);
}

TEST_F(MidiTimelineTest, ClaimingTheManualPresetStopsThePresetTimelineOfTheCurrentSong) {
  auto plan = std::make_shared<audio::PlaybackPlan>();
  plan->track_id = "song-1";
  shared().playback_plan.store(plan);
  shared().setlist_active.store(true);
  shared().setlist_index.store(4);
  shared().pedalboard_preparing.store(true);
  shared().pedalboard_start_failed.store(true);
  shared().pedalboard_start_pending.store(true);
  const std::uint64_t generation = engine().preset_timeline_generation().load();

  EXPECT_EQ(*call("audio_claim_manual_preset", {{"trackId", "song-1"}, {"entryIndex", 3}}), Json(false));
  EXPECT_EQ(*call("audio_claim_manual_preset", {{"trackId", "song-2"}, {"entryIndex", 4}}), Json(false));
  EXPECT_EQ(engine().preset_timeline_generation().load(), generation);
  EXPECT_TRUE(shared().pedalboard_preparing.load());

  EXPECT_EQ(*call("audio_claim_manual_preset", {{"trackId", "song-1"}, {"entryIndex", 4}}), Json(true));
  EXPECT_EQ(engine().preset_timeline_generation().load(), generation + 1);
  EXPECT_FALSE(shared().pedalboard_preparing.load());
  EXPECT_FALSE(shared().pedalboard_start_failed.load());
  EXPECT_TRUE(shared().pedalboard_start_pending.load());  // audio_manual_midi clears it
}

// The worker belongs to the program: when the application handle goes (at
// exit, or a test's own program), a timeline still waiting for its cues is
// stopped and joined, and lets go of the MIDI state at once.
TEST(MidiTimelineLifetime, AWaitingWorkerEndsWithTheApplication) {
  std::weak_ptr<midi::SharedMidi> midi_state;
  {
    Program program;
    midi_state = program.app.states().get_shared<midi::SharedMidi>();
    Json cue = {{"atSec", 100.0}, {"onPlay", false}, {"portName", "nowhere"}, {"messages", Json::array({pc(1)})}};
    Json args = Json::object();
    args["cues"] = Json::array({cue});
    auto armed = app::dispatch(program.app, program.table, "audio_schedule_midi_timeline", args).get();
    ASSERT_TRUE(armed) << armed.error();
    program.app.state<audio::AudioEngine>()->shared()->playing.store(true);
    ASSERT_TRUE(program.time->wait_for_waiters(1));
    ASSERT_FALSE(midi_state.expired()) << "the worker shares the MIDI state while it runs";
  }
  EXPECT_TRUE(midi_state.expired()) << "the worker did not end with the application";
}

}  // namespace
