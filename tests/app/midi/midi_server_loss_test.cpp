// The MIDI server going away under open ports and coming back, through the
// real commands: each test runs a JACK server of its own and stops and starts
// it, as a musician's machine does when its sound services restart.
#include <gtest/gtest.h>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "midi/midi_core.hpp"
#include "support/midi/jack_peer.hpp"
#include "support/midi/jack_server.hpp"

namespace {

using app::Json;
using midi_test::Bytes;
using namespace std::chrono_literals;

constexpr const char* kUnavailable = "MIDI support could not be initialized";

class MidiServerLossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    midi_test::use_jack();
    ASSERT_TRUE(server_.start()) << "jackd could not be started:\n" << server_.log();
    app_.states().manage<midi::SharedMidi>();
    app_.set_event_sink(&sink_);
  }
  void TearDown() override { app_.set_event_sink(nullptr); }

  app::Reply call(const std::string& name, Json args) {
    return app::dispatch(app_, table_, name, std::move(args)).get();
  }
  Json sync(const std::string& port, bool reopen = false) {
    auto reply = call("midi_sync_ports", {{"portNames", {port}}, {"reopen", reopen}});
    EXPECT_TRUE(reply) << reply.error();
    if (reply) {
      EXPECT_TRUE(midi_test::wait_for_connections(*reply, midi_test::kOutputPort)) << reply->dump();
    }
    return reply ? *reply : Json();
  }
  Json sync_inputs(const std::string& port) {
    auto reply = call("midi_sync_input_ports", {{"portNames", {port}}});
    EXPECT_TRUE(reply) << reply.error();
    if (reply) {
      EXPECT_TRUE(midi_test::wait_for_connections(*reply, midi_test::kInputPort)) << reply->dump();
    }
    return reply ? *reply : Json();
  }
  // The program hears that its server went from the server's notice, which
  // its JACK clients take on threads of their own a moment after the server
  // ended: a message sent before it came is accepted as one sent a moment
  // before the end would be. A sync asks the server itself; a send waits
  // for the notice, which an output shows by asking for no lead.
  bool heard_gone(const std::string& port) {
    auto& midi = *app_.states().get_shared<midi::SharedMidi>();
    return midi_test::wait_until([&] { return midi::MidiCore::lead_ms(midi, port) == 0.0; });
  }
  app::Reply control_change(const std::string& port, int value) {
    return call("midi_control_change", {{"portName", port}, {"channel", 0}, {"cc", 7}, {"value", value}});
  }
  // The error text, or a word that no error text equals.
  static std::string failure(const app::Reply& reply) { return reply ? "(answered success)" : reply.error(); }
  static Json status(const std::string& name, const char* error = nullptr) {
    return Json::array(
        {{{"portName", name}, {"connected", error == nullptr}, {"error", error ? Json(error) : Json(nullptr)}}});
  }

  midi_test::OwnJackServer server_;
  midi_test::RecordingSink sink_;
  app::App app_;
  app::CommandTable table_ = app::build_command_table();
  const std::string device_client_ = midi_test::unique_client("dev");
};

TEST_F(MidiServerLossTest, OutputsSayTheServerIsGoneAndReconnectWhenItIsBack) {
  const std::string port = device_client_ + ":in";
  auto device = std::make_unique<midi_test::Receiver>(device_client_);
  ASSERT_EQ(sync(port), status(port));
  ASSERT_TRUE(control_change(port, 1));
  EXPECT_EQ(device->wait_for(1), (std::vector<Bytes>{{0xB0, 7, 1}}));

  // The server stops: the open port is gone, and a sync says so even
  // without a reopen.
  server_.stop();
  device.reset();
  EXPECT_EQ(sync(port), status(port, kUnavailable));
  EXPECT_EQ(failure(control_change(port, 2)), "MIDI port not connected: " + port);

  // Back: asked again, the port connects to the device under its name.
  ASSERT_TRUE(server_.start()) << server_.log();
  device = std::make_unique<midi_test::Receiver>(device_client_);
  ASSERT_EQ(sync(port), status(port));
  ASSERT_TRUE(control_change(port, 3));
  EXPECT_EQ(device->wait_for(1), (std::vector<Bytes>{{0xB0, 7, 3}}));

  // Gone again, with the port still open: nothing can be delivered, so the
  // first send fails and drops the connection, and the next ones find it
  // closed; none answers success.
  server_.stop();
  device.reset();
  ASSERT_TRUE(heard_gone(port));
  EXPECT_EQ(failure(control_change(port, 4)), "error sending MIDI message to port");
  EXPECT_EQ(failure(call("midi_program_change", {{"portName", port}, {"channel", 0}, {"program", 5}})),
            "MIDI port not connected: " + port);
  EXPECT_EQ(failure(call("midi_send_sysex", {{"portName", port}, {"data", {0xF0, 0x01, 0xF7}}})),
            "MIDI port not connected: " + port);
  ASSERT_TRUE(server_.start()) << server_.log();
  device = std::make_unique<midi_test::Receiver>(device_client_);
  ASSERT_EQ(sync(port), status(port));

  // The explicit Refresh while the server is down answers, and the program
  // is still there a while later, when the port it closed is released.
  server_.stop();
  device.reset();
  EXPECT_EQ(sync(port, true), status(port, kUnavailable));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(failure(control_change(port, 6)), "MIDI port not connected: " + port);
  auto listed = call("midi_list_ports", Json::object());
  EXPECT_EQ(failure(listed), kUnavailable);

  ASSERT_TRUE(server_.start()) << server_.log();
  device = std::make_unique<midi_test::Receiver>(device_client_);
  ASSERT_EQ(sync(port, true), status(port));
  ASSERT_TRUE(control_change(port, 7));
  EXPECT_EQ(device->wait_for(1), (std::vector<Bytes>{{0xB0, 7, 7}}));
  EXPECT_EQ(device->settle(), (std::vector<Bytes>{{0xB0, 7, 7}}));
}

TEST_F(MidiServerLossTest, InputsSayTheServerIsGoneAndReconnectWhenItIsBack) {
  const std::string port = device_client_ + ":out";
  auto device = std::make_unique<midi_test::Sender>(device_client_);
  ASSERT_EQ(sync_inputs(port), status(port));
  device->send({0xC0, 1});
  ASSERT_EQ(sink_.wait_for(1).size(), 1u);

  server_.stop();
  device.reset();
  EXPECT_EQ(sync_inputs(port), status(port, kUnavailable));

  ASSERT_TRUE(server_.start()) << server_.log();
  device = std::make_unique<midi_test::Sender>(device_client_);
  ASSERT_EQ(sync_inputs(port), status(port));
  device->send({0xC0, 2});
  auto events = sink_.wait_for(2);
  events = sink_.settle();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].payload["portName"], port);
  EXPECT_EQ(events[1].payload["data"], Json({0xC0, 2}));
}

}  // namespace
