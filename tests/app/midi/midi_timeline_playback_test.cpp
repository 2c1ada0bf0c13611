// The cue timeline while the engine really plays on the sound server: the
// position, pass and seek counters come from the render path itself.
#include <gtest/gtest.h>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "audio/audio_engine.hpp"
#include "support/midi/jack_peer.hpp"
#include "kestrin/kestrin_core.hpp"
#include "midi/midi_core.hpp"
#include "show/midi_timeline.hpp"
#include "show/preset_timeline.hpp"

namespace {

using app::Json;
using midi_test::Bytes;
using namespace std::chrono_literals;

class MidiTimelinePlaybackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    midi_test::use_jack();
    turn_ = std::make_unique<midi_test::JackTurn>();
    if (!midi_test::jack_running()) GTEST_FAIL() << midi_test::kNoJack;
    app_.states().manage<core::PoisonMutex<kestrin::KestrinCore>>();
    app_.states().manage<midi::SharedMidi>();
    app_.states().manage<audio::AudioEngine>();
    app_.states().manage<midi::CueTimeline>();
    app_.states().manage<audio::PresetTimeline>();
    device_ = std::make_unique<midi_test::Receiver>();
    ASSERT_EQ(call("midi_sync_ports", {{"portNames", {device_->name()}}})->at(0)["connected"], true);
    ASSERT_TRUE(midi_test::wait_for_connection(device_->name(), midi_test::kOutputPort));
    auto rate = call("audio_init", {{"outputs", {{{"id", "output-1"}, {"device", "stage_a"}, {"channels", {0, 1}}}}},
                                    {"metroOutputId", "output-1"}});
    ASSERT_TRUE(rate) << "the sound server with the sink stage_a is needed (`make test` starts it): "
                      << rate.error();
  }
  void TearDown() override {
    (void)call("audio_pause");
    // The worker holds the engine of this test's application: let it end.
    (void)call("audio_schedule_midi_timeline", {{"cues", Json::array()}});
  }
  app::Reply call(const std::string& name, Json args = Json::object()) {
    return app::dispatch(app_, table_, name, std::move(args)).get();
  }
  Json cue(double at, int program, bool on_play = false) const {
    return {{"atSec", at}, {"onPlay", on_play}, {"portName", device_->name()}, {"messages", {{"pc", 0, program}}}};
  }
  // A preset block whose MIDI route sends program `program` to the device
  // (program + 50 to re-establish it in full) and mutes with program 99.
  Json preset(double at, double prepare_at, int program) const {
    auto pc = [](int p) { return Json{{"kind", "pc"}, {"channel", 0}, {"program", p}}; };
    return {{"atSec", at},
            {"prepareAtSec", prepare_at},
            {"route",
             {{"kind", "midi"},
              {"portName", device_->name()},
              {"messages", {pc(program)}},
              {"restoreMessages", {pc(program + 50)}}}},
            {"mute", {{{"portName", device_->name()}, {"messages", {pc(99)}}}}}};
  }
  std::vector<Bytes> programs(const std::vector<int>& list) {
    std::vector<Bytes> out;
    for (int p : list) out.push_back({0xC0, static_cast<std::uint8_t>(p)});
    return out;
  }

  std::unique_ptr<midi_test::JackTurn> turn_;  // first in, last out
  app::App app_;
  app::CommandTable table_ = app::build_command_table();
  std::unique_ptr<midi_test::Receiver> device_;
};

TEST_F(MidiTimelinePlaybackTest, CuesFollowPlaybackSeeksAndRestarts) {
  ASSERT_TRUE(call("audio_click_only", {{"duration", 30.0}}));
  ASSERT_TRUE(call("audio_schedule_midi_timeline",
                   {{"cues", {cue(0.6, 2), cue(0.3, 1), cue(0.9, 3), cue(0, 99, true)}}}));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(device_->settle(), programs({}));  // nothing before playback

  ASSERT_TRUE(call("audio_play"));
  EXPECT_EQ(device_->wait_for(4), programs({99, 1, 2, 3}));

  // Back before the second cue: it and the one after it come again.
  ASSERT_TRUE(call("audio_seek", {{"seconds", 0.45}}));
  EXPECT_EQ(device_->wait_for(6), programs({99, 1, 2, 3, 2, 3}));

  // Pause, go back to the start and play again: the pass-start cue first.
  ASSERT_TRUE(call("audio_pause"));
  ASSERT_TRUE(call("audio_seek", {{"seconds", 0.0}}));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(call("audio_play"));
  EXPECT_EQ(device_->wait_for(10), programs({99, 1, 2, 3, 2, 3, 99, 1, 2, 3}));
  EXPECT_EQ(device_->settle(), programs({99, 1, 2, 3, 2, 3, 99, 1, 2, 3}));
}

TEST_F(MidiTimelinePlaybackTest, PresetsGoOutAtTheirMomentsAndAgainInFullAfterASeek) {
  ASSERT_TRUE(call("audio_click_only", {{"duration", 30.0}}));
  // Armed with replay at 0 s while stopped: block 0 in full at once.
  ASSERT_TRUE(call("audio_schedule_preset_timeline",
                   {{"blocks", {preset(0, 0, 1), preset(0.6, 0.3, 2)}}, {"replayCurrent", true}}));
  EXPECT_EQ(device_->wait_for(2), programs({51, 99}));

  // Playing: block 1's messages at its preparation, its mute at its start.
  ASSERT_TRUE(call("audio_play"));
  EXPECT_EQ(device_->wait_for(4), programs({51, 99, 2, 99}));

  // Paused and back into block 0: re-established in full at once.
  ASSERT_TRUE(call("audio_pause"));
  ASSERT_TRUE(call("audio_seek", {{"seconds", 0.1}}));
  EXPECT_EQ(device_->wait_for(6), programs({51, 99, 2, 99, 51, 99}));
  (void)call("audio_schedule_preset_timeline", {{"blocks", Json::array()}, {"replayCurrent", false}});
  EXPECT_EQ(device_->settle(), programs({51, 99, 2, 99, 51, 99}));
}

TEST_F(MidiTimelinePlaybackTest, EveryLoopWrapBringsTheLoopStartPresetBackInFull) {
  // A loop from 1.0 s to 1.5 s, blocks at 0.8, 1.2 and 3.0 s: block 0.8 is in
  // force at the loop start, block 3.0 lies beyond the loop.
  ASSERT_TRUE(call("audio_click_only", {{"duration", 30.0}}));
  ASSERT_TRUE(call("audio_performance_plan",
                   {{"plan", {{"blocks", Json::array()}, {"durationSeconds", 1.5}, {"loopStartSeconds", 1.0}}}}));
  ASSERT_TRUE(call("audio_seek", {{"seconds", 0.9}}));
  ASSERT_TRUE(call("audio_schedule_preset_timeline",
                   {{"blocks", {preset(0.8, 0.8, 1), preset(1.2, 1.2, 2), preset(3.0, 3.0, 3)}},
                    {"replayCurrent", true}}));
  EXPECT_EQ(device_->wait_for(2), programs({51, 99}));  // in full at once while stopped
  ASSERT_TRUE(call("audio_play"));
  // 1.2, then every wrap the loop start's block in full, then 1.2 again.
  // Three wraps take under 2 s; a loaded machine's sound server may start
  // late.
  EXPECT_EQ(device_->wait_for(14, 10s), programs({51, 99, 2, 99, 51, 99, 2, 99, 51, 99, 2, 99, 51, 99}));
  ASSERT_TRUE(call("audio_pause"));
  (void)call("audio_schedule_preset_timeline", {{"blocks", Json::array()}, {"replayCurrent", false}});
  const auto all = device_->settle();
  EXPECT_EQ(std::count(all.begin(), all.end(), Bytes{0xC0, 3}), 0) << "block 3.0 never comes inside the loop";
}

}  // namespace
