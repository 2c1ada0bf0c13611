// Timed sends on real JACK ports: a message handed over ahead of its moment
// is written at the frame of that moment, an immediate one never waits
// behind it, and a server that has gone refuses timed sends as it refuses
// the others. The device notes each message by the moment of its frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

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

// The shared test server's dummy driver keeps time by the machine's
// scheduler: on a loaded machine it now and then wakes late, and a message
// then lands periods after its frame, or in a cycle the device misses,
// through no fault of the sender. The device's record of the server's
// cycles tells such an attempt from the sender's fault: an attempt that was
// off while the server kept its cycles fails at once; one the server
// spoiled is made again, and when the server spoiled every one the test is
// skipped, saying how. Each attempt answers what was off ("" for nothing).
constexpr int kAttempts = 5;
void expect_on_time(const midi_test::FrameReceiver& device, const std::function<std::string()>& attempt) {
  std::string spoiled;
  for (int i = 0; i < kAttempts; ++i) {
    const double from = core::monotonic_ms_rt();
    const std::string off = attempt();
    if (off.empty()) {
      // What the server spoiled stays in the test's output.
      if (!spoiled.empty()) std::printf("attempts the server spoiled:%s\n", spoiled.c_str());
      return;
    }
    const std::string server = device.irregular(from, core::monotonic_ms_rt());
    const std::string what = "\n attempt " + std::to_string(i + 1) + ":" + off;
    if (server.empty()) {
      ADD_FAILURE() << "the server kept every cycle, and the sender was off:" << what << spoiled;
      return;
    }
    spoiled += what + " (the server: " + server + ")";
  }
  GTEST_SKIP() << "the server ran late in every attempt:" << spoiled;
}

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
  ASSERT_TRUE(midi_test::wait_for_connection(device.name(), midi_test::kOutputPort));

  // Moments at every phase of the cycle; two messages of one moment (a cue
  // of several) share its frame and keep their order.
  const auto attempt = [&]() -> std::string {
    device.take();
    const double first = core::monotonic_ms_rt() + kAheadMs;
    std::vector<double> moments;
    std::vector<Bytes> expected;
    for (int i = 0; i < 24; ++i) {
      const double at = first + 0.37 * i * device.period_ms();
      if (!send_at(device.name(), {pc(i), MidiOutputMessage::Cc{0, 7, static_cast<std::uint8_t>(i)}}, at)) return "send";
      moments.insert(moments.end(), {at, at});
      expected.push_back({0xC0, static_cast<std::uint8_t>(i)});
      expected.push_back({0xB0, 7, static_cast<std::uint8_t>(i)});
    }
    const auto arrivals = device.wait_for(expected.size());
    if (arrivals.size() != expected.size()) return "arrived " + std::to_string(arrivals.size());
    std::string off;
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
      // A device that missed a cycle, or ran one twice, has lost or
      // repeated messages.
      if (arrivals[i].bytes != expected[i]) return " #" + std::to_string(i) + " not the message sent there";
      // Within the frame it falls in (a frame is about 0.02 ms).
      if (std::abs(arrivals[i].at_ms - moments[i]) > 0.05) {
        off += " #" + std::to_string(i) + " off by " + std::to_string(arrivals[i].at_ms - moments[i]) + " ms";
      }
    }
    // They spread over the cycle instead of all starting it.
    std::size_t off_first_frame = 0;
    for (const auto& arrival : arrivals) off_first_frame += arrival.frame > 0 ? 1 : 0;
    if (off_first_frame <= arrivals.size() / 2) {
      off += " only " + std::to_string(off_first_frame) + " off a first frame";
    }
    return off;
  };
  expect_on_time(device, attempt);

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
  ASSERT_TRUE(midi_test::wait_for_connection(device.name(), midi_test::kOutputPort));

  const auto attempt = [&]() -> std::string {
    device.take();
    std::string off;
    // Off its frame, it says also when the device ran the cycle that
    // carried it, from the moment.
    const auto on_time = [&](const midi_test::FrameReceiver::Arrival& arrival, double moment, const char* what) {
      if (std::abs(arrival.at_ms - moment) <= 0.05) return;
      off += std::string(" ") + what + " off by " + std::to_string(arrival.at_ms - moment) + " ms (its cycle ran at " +
             std::to_string(arrival.processed_ms - moment) + " ms)";
    };
    // A preset change sent while a cue waits for its moment goes first.
    const double later = core::monotonic_ms_rt() + 2 * kAheadMs;
    if (!send_at(device.name(), {pc(1)}, later)) return "send";
    EXPECT_TRUE(call("midi_program_change", {{"portName", device.name()}, {"channel", 0}, {"program", 2}}));
    auto got = device.wait_for(2);
    if (got.size() != 2u) return "arrived " + std::to_string(got.size());
    if (got[0].bytes != Bytes{0xC0, 2} || got[1].bytes != Bytes{0xC0, 1}) return " not the messages sent, in order";
    if (got[0].at_ms >= later - kAheadMs) off += " the immediate one waited";
    on_time(got[1], later, "the waiting cue");

    // A cue whose moment has passed goes at once, long before one handed
    // over after it for a moment ahead.
    if (!send_at(device.name(), {pc(3)}, core::monotonic_ms_rt() - 50.0)) return "send";
    const double ahead = core::monotonic_ms_rt() + kAheadMs;
    if (!send_at(device.name(), {pc(4)}, ahead)) return "send";
    got = device.wait_for(4);
    if (got.size() != 4u) return "arrived " + std::to_string(got.size());
    if (got[2].bytes != Bytes{0xC0, 3} || got[3].bytes != Bytes{0xC0, 4}) return " not the messages sent, in order";
    if (got[2].at_ms >= ahead - kAheadMs / 2) off += " the late one waited";
    on_time(got[3], ahead, "the cue after the late one");
    return off;
  };
  expect_on_time(device, attempt);
}

// A cue accepted for a moment ahead is played at that moment although its
// port is reopened or closed before it: the port stays until it is written.
TEST_F(MidiTimedOutputTest, ATimedMessageOutlivesTheClosingOfItsPort) {
  midi_test::FrameReceiver device(midi_test::unique_client("timed"));
  ASSERT_TRUE(device.ok());
  struct Case {
    const char* what;
    Json sync;  // what follows the send
  };
  const Case cases[] = {
      {"reopened", {{"portNames", {device.name()}}, {"reopen", true}}},
      {"no longer asked for", {{"portNames", Json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto attempt = [&]() -> std::string {
      device.take();
      auto opened = call("midi_sync_ports", {{"portNames", {device.name()}}});
      if (!opened || opened->at(0)["connected"] != true) return "not opened";
      const double moment = core::monotonic_ms_rt() + kAheadMs;
      if (!send_at(device.name(), {pc(5)}, moment)) return "send";
      if (!call("midi_sync_ports", c.sync)) return "sync";
      const auto got = device.wait_for(1);
      if (got.size() != 1u) return "arrived " + std::to_string(got.size());
      if (got[0].bytes != Bytes{0xC0, 5}) return " not the message sent";
      if (std::abs(got[0].at_ms - moment) > 0.05) return " off by " + std::to_string(got[0].at_ms - moment) + " ms";
      return "";
    };
    expect_on_time(device, attempt);
  }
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
  ASSERT_TRUE(midi_test::wait_for_connection(port, midi_test::kOutputPort));
  auto& midi = *program.states().get_shared<midi::SharedMidi>();
  const std::vector<MidiOutputMessage> message = {pc(1)};
  ASSERT_TRUE(midi::MidiCore::send_messages_at(midi, port, message, core::monotonic_ms_rt() + 5.0));
  EXPECT_EQ(device->wait_for(1).size(), 1u);

  server.stop();
  device.reset();
  // The program hears of it from the server's notice, which its JACK
  // clients take on threads of their own a moment after the server ended;
  // a message sent before it came is accepted as one sent a moment before
  // the end would be. An output that heard it asks for no lead.
  ASSERT_TRUE(midi_test::wait_until([&] { return midi::MidiCore::lead_ms(midi, port) == 0.0; }));
  auto sent = midi::MidiCore::send_messages_at(midi, port, message, core::monotonic_ms_rt() + 5.0);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "error sending MIDI message to port");
  sent = midi::MidiCore::send_messages_at(midi, port, message, core::monotonic_ms_rt() + 5.0);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "MIDI port not connected: " + port);
  EXPECT_EQ(midi::MidiCore::lead_ms(midi, port), 0.0);
}

// A server that wakes late (an xrun) gives the cycle after it a start past
// the moment it gave that cycle's end: what waits for a later moment still
// goes out at that moment, not at once, and the device's record shows the
// server's lateness.
TEST(MidiTimedOutputServerLate, AMessageWaitingPastACycleThatRanLateGoesOutAtItsMoment) {
  midi_test::use_jack();
  midi_test::OwnJackServer server;
  ASSERT_TRUE(server.start()) << "jackd could not be started:\n" << server.log();
  app::App program;
  program.states().manage<midi::SharedMidi>();
  const app::CommandTable table = app::build_command_table();
  midi_test::FrameReceiver device(midi_test::unique_client("late"));
  ASSERT_TRUE(device.ok());
  const Json ports = {{"portNames", {device.name()}}};
  ASSERT_EQ(app::dispatch(program, table, "midi_sync_ports", ports).get()->at(0)["connected"], true);
  ASSERT_TRUE(midi_test::wait_for_connection(device.name(), midi_test::kOutputPort));
  auto& midi = *program.states().get_shared<midi::SharedMidi>();
  const double lead = midi::MidiCore::lead_ms(midi, device.name());

  const double moment = core::monotonic_ms_rt() + 2 * kAheadMs;
  ASSERT_TRUE(midi::MidiCore::send_messages_at(midi, device.name(), std::vector<MidiOutputMessage>{pc(6)}, moment));
  // A pause does not always catch the server where its next cycle comes
  // out of it with such a start: three of them, each well before the moment.
  const double paused = core::monotonic_ms_rt();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(20ms);
    server.pause_for(60ms);
  }
  const auto got = device.wait_for(1);
  if (got.empty()) {
    // Lost in the graph only when the server ran late again at its moment.
    ASSERT_NE(device.irregular(moment - 50.0, moment + 50.0), "") << "the message never came";
    GTEST_SKIP() << "the server ran late at the message's moment: " << device.irregular(moment - 50.0, moment + 50.0);
  }
  EXPECT_EQ(got[0].bytes, (Bytes{0xC0, 6}));
  EXPECT_GT(got[0].processed_ms, moment - lead) << "written " << moment - got[0].processed_ms << " ms early";
  EXPECT_NE(device.irregular(paused, paused + 250.0), "");
}

}  // namespace
