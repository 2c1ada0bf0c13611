// Timed sends on real JACK ports: a message handed over ahead of its moment
// is written at the frame of that moment, an immediate one never waits
// behind it, and a server that has gone refuses timed sends as it refuses
// the others. The device notes each message by the moment of its frame.
#include <gtest/gtest.h>

#include <cmath>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "core/clock.hpp"
#include "midi/midi_core.hpp"
#include "support/midi/frame_receiver.hpp"
#include "support/midi/jack_peer.hpp"
#include "support/midi/jack_server.hpp"

namespace {

using app::Json;
using midi::MidiOutputMessage;
using midi_test::Bytes;
using namespace std::chrono_literals;

// Far enough ahead that a sender on a loaded machine is never late.
constexpr double kAheadMs = 200.0;

MidiOutputMessage pc(int program) { return MidiOutputMessage::Pc{0, static_cast<std::uint8_t>(program)}; }

class MidiTimedOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    midi_test::use_jack();
    turn_ = std::make_unique<midi_test::JackTurn>();
    if (!midi_test::jack_running()) GTEST_FAIL() << midi_test::kNoJack;
    app_.states().manage<midi::SharedMidi>();
  }
  app::Reply call(const std::string& name, Json args) {
    return app::dispatch(app_, table_, name, std::move(args)).get();
  }
  midi::SharedMidi& midi() { return *app_.states().get_shared<midi::SharedMidi>(); }
  core::Result<void> send_at(const std::string& port, std::vector<MidiOutputMessage> messages, double at_ms) {
    return midi::MidiCore::send_messages_at(midi(), port, messages, at_ms);
  }

  std::unique_ptr<midi_test::JackTurn> turn_;  // first in, last out
  app::App app_;
  app::CommandTable table_ = app::build_command_table();
};

TEST_F(MidiTimedOutputTest, ATimedMessageIsPlayedAtTheFrameOfItsMoment) {
  midi_test::FrameReceiver device(midi_test::unique_client("timed"));
  ASSERT_TRUE(device.ok());
  ASSERT_EQ(call("midi_sync_ports", {{"portNames", {device.name()}}})->at(0)["connected"], true);
  midi_test::let_connections_settle();

  // Moments at every phase of the cycle; two messages of one moment (a cue
  // of several) share its frame and keep their order.
  const double first = core::monotonic_ms_rt() + kAheadMs;
  std::vector<double> moments;
  std::vector<Bytes> expected;
  for (int i = 0; i < 24; ++i) {
    const double at = first + 0.37 * i * device.period_ms();
    ASSERT_TRUE(send_at(device.name(), {pc(i), MidiOutputMessage::Cc{0, 7, static_cast<std::uint8_t>(i)}}, at));
    moments.insert(moments.end(), {at, at});
    expected.push_back({0xC0, static_cast<std::uint8_t>(i)});
    expected.push_back({0xB0, 7, static_cast<std::uint8_t>(i)});
  }
  const auto arrivals = device.wait_for(expected.size());
  ASSERT_EQ(arrivals.size(), expected.size());
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    EXPECT_EQ(arrivals[i].bytes, expected[i]) << i;
    // Within the frame it falls in (a frame is about 0.02 ms).
    EXPECT_NEAR(arrivals[i].at_ms, moments[i], 0.05) << i;
  }
  // They spread over the cycle instead of all starting it.
  std::size_t off_first_frame = 0;
  for (const auto& arrival : arrivals) off_first_frame += arrival.frame > 0 ? 1 : 0;
  EXPECT_GT(off_first_frame, arrivals.size() / 2);

  // The output asks for a period and a little more ahead; a port that is
  // not open for nothing.
  const double lead = midi::MidiCore::lead_ms(midi(), device.name());
  EXPECT_GE(lead, device.period_ms());
  EXPECT_LE(lead, device.period_ms() + 5.0);
  EXPECT_EQ(midi::MidiCore::lead_ms(midi(), "no-such-client:in"), 0.0);
}

TEST_F(MidiTimedOutputTest, ImmediateAndLateMessagesGoOutAtOnceWhileATimedOneWaits) {
  midi_test::FrameReceiver device(midi_test::unique_client("timed"));
  ASSERT_TRUE(device.ok());
  ASSERT_EQ(call("midi_sync_ports", {{"portNames", {device.name()}}})->at(0)["connected"], true);
  midi_test::let_connections_settle();

  // A preset change sent while a cue waits for its moment goes first.
  const double later = core::monotonic_ms_rt() + 2 * kAheadMs;
  ASSERT_TRUE(send_at(device.name(), {pc(1)}, later));
  ASSERT_TRUE(call("midi_program_change", {{"portName", device.name()}, {"channel", 0}, {"program", 2}}));
  auto got = device.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bytes, (Bytes{0xC0, 2}));
  EXPECT_LT(got[0].at_ms, later - kAheadMs);
  EXPECT_EQ(got[1].bytes, (Bytes{0xC0, 1}));
  EXPECT_NEAR(got[1].at_ms, later, 0.05);

  // A cue whose moment has passed goes at once, long before one handed
  // over after it for a moment ahead.
  ASSERT_TRUE(send_at(device.name(), {pc(3)}, core::monotonic_ms_rt() - 50.0));
  const double ahead = core::monotonic_ms_rt() + kAheadMs;
  ASSERT_TRUE(send_at(device.name(), {pc(4)}, ahead));
  got = device.wait_for(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].bytes, (Bytes{0xC0, 3}));
  EXPECT_EQ(got[3].bytes, (Bytes{0xC0, 4}));
  EXPECT_LT(got[2].at_ms, ahead - kAheadMs / 2);
  EXPECT_NEAR(got[3].at_ms, ahead, 0.05);
}

// A server that stopped: the timed send fails like any other and drops the
// connection; its client is never touched again.
TEST(MidiTimedOutputServerLoss, ATimedSendToAGoneServerFailsAndDropsTheConnection) {
  midi_test::use_jack();
  midi_test::OwnJackServer server;
  ASSERT_TRUE(server.start()) << "jackd could not be started:\n" << server.log();
  app::App program;
  program.states().manage<midi::SharedMidi>();
  const app::CommandTable table = app::build_command_table();
  auto device = std::make_unique<midi_test::FrameReceiver>(midi_test::unique_client("gone"));
  ASSERT_TRUE(device->ok());
  const std::string port = device->name();
  const Json ports = {{"portNames", {port}}};
  ASSERT_EQ(app::dispatch(program, table, "midi_sync_ports", ports).get()->at(0)["connected"], true);
  midi_test::let_connections_settle();
  auto& midi = *program.states().get_shared<midi::SharedMidi>();
  const std::vector<MidiOutputMessage> message = {pc(1)};
  ASSERT_TRUE(midi::MidiCore::send_messages_at(midi, port, message, core::monotonic_ms_rt() + 5.0));
  EXPECT_EQ(device->wait_for(1).size(), 1u);

  server.stop();
  device.reset();
  auto sent = midi::MidiCore::send_messages_at(midi, port, message, core::monotonic_ms_rt() + 5.0);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "error sending MIDI message to port");
  sent = midi::MidiCore::send_messages_at(midi, port, message, core::monotonic_ms_rt() + 5.0);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "MIDI port not connected: " + port);
  EXPECT_EQ(midi::MidiCore::lead_ms(midi, port), 0.0);
}

}  // namespace
