// MIDI output and input through the real commands and real JACK ports: the
// bytes a device receives, the events the program emits for what a device
// sends, and the reconciling of open ports.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <jack/jack.h>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "support/midi/jack_peer.hpp"
#include "midi/midi_core.hpp"
#include "support/failure.hpp"

namespace {

using app::Json;
using midi_test::Bytes;

// Sends commands through the dispatcher and watches both ends: JACK peers stand for the devices,
// and the sink collects what the program emits. A test normally syncs the ports it needs first,
// because sends are refused for a port that is not open. The sync helpers also wait on the
// connections named in the reply, so a test can send as soon as they return.
class MidiPortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    midi_test::use_jack();
    // The turn is taken before the first look at the server and, being the first member, is
    // released after the app and its ports are gone.
    turn_ = std::make_unique<midi_test::JackTurn>();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a server.
    if (!midi_test::jack_running()) GTEST_FAIL() << midi_test::kNoJack;
    app_.states().manage<midi::SharedMidi>();
    app_.set_event_sink(&sink_);
  }
  // Detaches the sink first, so closing the ports while the app is destroyed records nothing.
  void TearDown() override { app_.set_event_sink(nullptr); }

  app::Reply call(const std::string& name, Json args) {
    return app::dispatch(app_, table_, name, std::move(args)).get();
  }
  Json sync(const std::vector<std::string>& names, Json reopen = nullptr) {
    auto reply = call("midi_sync_ports", {{"portNames", names}, {"reopen", reopen}});
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used here. A failed call gives a null Json, which equals none of the arrays the tests
    // expect.
    EXPECT_TRUE(reply) << reply.error();
    if (reply) {
      EXPECT_TRUE(midi_test::wait_for_connections(*reply, midi_test::kOutputPort)) << reply->dump();
    }
    return reply ? *reply : Json();
  }
  Json sync_inputs(const std::vector<std::string>& names) {
    auto reply = call("midi_sync_input_ports", {{"portNames", names}});
    EXPECT_TRUE(reply) << reply.error();
    if (reply) {
      EXPECT_TRUE(midi_test::wait_for_connections(*reply, midi_test::kInputPort)) << reply->dump();
    }
    return reply ? *reply : Json();
  }
  // Connected follows from the absence of an error, so this cannot express a port that is open,
  // not connected and without an error.
  static Json status(const std::string& name, const char* error = nullptr) {
    return {{"portName", name}, {"connected", error == nullptr}, {"error", error ? Json(error) : Json(nullptr)}};
  }

  std::unique_ptr<midi_test::JackTurn> turn_;  // first in, last out
  midi_test::RecordingSink sink_;
  app::App app_;
  app::CommandTable table_ = app::build_command_table();
};

// Channels and data bytes are masked to their MIDI width rather than refused: channel 16 & 0x0F
// gives 0, so the status byte is 0xB0; program 200 & 0x7F gives 0x48, controller 130 gives 2 and
// value 255 gives 0x7F. A block sends its program before its controllers, and leaves the program
// out when it is null or absent.
TEST_F(MidiPortsTest, CommandsSendTheExactBytes) {
  midi_test::Receiver device;
  ASSERT_EQ(sync({device.name()}), Json::array({status(device.name())}));
  const std::string port = device.name();
  struct Case {
    std::string command;
    Json args;
    // Null means the command succeeds and answers null; a string is the exact error text.
    Json reply;
    // What the device must receive, also from a command that fails. A batch is sent in order up to
    // its first bad message: the cc before the unfinished sysex goes out, the pc after it does
    // not.
    std::vector<Bytes> packets;
  } cases[] = {
      {"midi_program_change", {{"channel", 0}, {"program", 127}}, nullptr, {{0xC0, 0x7F}}},
      {"midi_program_change", {{"channel", 15}, {"program", 200}}, nullptr, {{0xCF, 0x48}}},
      {"midi_control_change", {{"channel", 16}, {"cc", 130}, {"value", 255}}, nullptr, {{0xB0, 0x02, 0x7F}}},
      {"midi_send_sysex", {{"data", {0xF0, 0xF7}}}, nullptr, {{0xF0, 0xF7}}},
      {"midi_send_sysex", {{"data", {0xF0, 0x43, 0x10, 0xF7}}}, nullptr, {{0xF0, 0x43, 0x10, 0xF7}}},
      {"midi_send_sysex", {{"data", {0xF0, 0x43}}}, "invalid SysEx packet", {}},
      {"midi_send_messages",
       {{"messages", Json::parse(R"([{"kind":"cc","channel":1,"controller":7,"value":90},
                                    ["pc",1,3],{"kind":"sysex","data":[240,1,247]}])")}},
       nullptr,
       {{0xB1, 7, 90}, {0xC1, 3}, {0xF0, 1, 0xF7}}},
      {"midi_send_messages",
       {{"messages", Json::parse(R"([["cc",0,1,2],{"kind":"sysex","data":[240,1]},["pc",0,9]])")}},
       "invalid SysEx packet",
       {{0xB0, 1, 2}}},
      {"midi_send_messages", {{"messages", Json::array()}}, nullptr, {}},
      {"midi_send_block", {{"channel", 2}, {"program", 4}, {"ccs", {{7, 100}, {11, 127}}}}, nullptr,
       {{0xC2, 4}, {0xB2, 7, 100}, {0xB2, 11, 127}}},
      {"midi_send_block", {{"channel", 2}, {"program", nullptr}, {"ccs", Json::array()}}, nullptr, {}},
      {"midi_send_block", {{"channel", 2}, {"ccs", {{1, 2}}}}, nullptr, {{0xB2, 1, 2}}},
  };
  // Collects the packets of all cases in order, since one device receives them all and is compared
  // once at the end.
  std::vector<Bytes> expected;
  for (auto& c : cases) {
    // The port name is known only at run time, so it is added to each case here.
    c.args["portName"] = port;
    auto reply = call(c.command, c.args);
    if (c.reply.is_null()) {
      ASSERT_TRUE(reply) << c.command << " " << c.args.dump() << ": " << reply.error();
      EXPECT_EQ(*reply, Json(nullptr));
    } else {
      ASSERT_FALSE(reply) << c.command << " " << c.args.dump();
      EXPECT_EQ(reply.error(), c.reply.get<std::string>());
    }
    expected.insert(expected.end(), c.packets.begin(), c.packets.end());
  }
  EXPECT_EQ(device.wait_for(expected.size()), expected);
  // Read again after a quiet spell, so that surplus messages arriving late are caught too.
  EXPECT_EQ(device.settle(), expected);
}

TEST_F(MidiPortsTest, BadInputIsRefusedAndTheConnectionKeepsWorking) {
  midi_test::Receiver device;
  ASSERT_EQ(sync({device.name()}), Json::array({status(device.name())}));
  const std::string port = device.name();
  // Correctly framed with 0xF0 and 0xF7, so the length is the only ground for refusing it.
  Bytes huge(20000, 0x01);
  huge.front() = 0xF0;
  huge.back() = 0xF7;
  // Exactly the limit named in the error text, 16379 bytes, which must still pass.
  Bytes largest(16379, 0x02);
  largest.front() = 0xF0;
  largest.back() = 0xF7;
  struct Case {
    std::string command;
    Json args;
    // Compared in full, not searched for. Program 256 does not fit a u8 and fails in the argument
    // reader, unlike 200, which is read and then masked. The name with an added X shows that a
    // port is not found by a prefix.
    std::string error;
  } cases[] = {
      {"midi_program_change", {{"portName", port}, {"channel", 0}, {"program", 256}},
       "invalid args `program` for command `midi_program_change`: invalid value: integer `256`, expected u8"},
      {"midi_control_change", {{"portName", port}, {"channel", 0}, {"cc", 1}},
       "invalid args `value` for command `midi_control_change`: command midi_control_change missing required key value"},
      {"midi_send_block", {{"portName", port}, {"channel", 0}, {"ccs", {{1, 2, 3}}}},
       "invalid args `ccs` for command `midi_send_block`: invalid length 3, expected a tuple of size 2"},
      {"midi_send_messages", {{"portName", port}, {"messages", {{{"kind", "PC"}}}}},
       "invalid args `messages` for command `midi_send_messages`: unknown variant `PC`, expected one of `cc`, "
       "`pc`, `sysex`"},
      {"midi_send_sysex", {{"portName", port}, {"data", huge}}, "MIDI message too long: 20000 bytes, at most 16379"},
      {"midi_send_messages", {{"portName", port}, {"messages", {{{"kind", "sysex"}, {"data", huge}}}}},
       "MIDI message too long: 20000 bytes, at most 16379"},
      {"midi_program_change", {{"portName", "nowhere"}, {"channel", 0}, {"program", 1}},
       "MIDI port not connected: nowhere"},
      {"midi_program_change", {{"portName", port + "X"}, {"channel", 0}, {"program", 1}},
       "MIDI port not connected: " + port + "X"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.command, c.args);
    // The dump is cut to 200 characters because the oversized packets would flood the log.
    ASSERT_FALSE(reply) << c.command << " " << c.args.dump().substr(0, 200);
    EXPECT_EQ(reply.error(), c.error);
  }
  // Nothing of the refused calls went out, and the port still carries the
  // largest message the layer takes and whatever follows it.
  ASSERT_TRUE(call("midi_send_sysex", {{"portName", port}, {"data", largest}}));
  ASSERT_TRUE(call("midi_program_change", {{"portName", port}, {"channel", 1}, {"program", 2}}));
  // The device has listened since before the refused calls, so anything they had sent would stand
  // ahead of these two messages.
  EXPECT_EQ(device.wait_for(2), (std::vector<Bytes>{largest, {0xC1, 2}}));
}

// JACK takes a message at the start of its next cycle: an open output says
// it waits half a period on average (the cue timeline sends that much
// early); a port that is not open has nothing to wait for.
TEST_F(MidiPortsTest, AnOpenOutputSaysHowLongJackKeepsAMessage) {
  midi_test::Receiver device;
  ASSERT_EQ(sync({device.name()}), Json::array({status(device.name())}));
  jack_status_t opened{};
  // JackNoStartServer makes the open fail instead of starting a server, so the period is read from
  // the server already running.
  jack_client_t* probe = jack_client_open(midi_test::unique_client("period").c_str(), JackNoStartServer, &opened);
  ASSERT_NE(probe, nullptr);
  // Frames divided by rate is the period in seconds; times 1000 for milliseconds and halved gives
  // the factor 500. With 1024 frames at 48000 Hz that is about 10.67 ms, half of a 21.33 ms
  // period.
  const double half_period_ms = 500.0 * jack_get_buffer_size(probe) / jack_get_sample_rate(probe);
  jack_client_close(probe);
  auto& state = *app_.states().get_shared<midi::SharedMidi>();
  // Guards the comparison below: a zero here would look the same as the answer for a closed port.
  EXPECT_GT(half_period_ms, 0.0);
  EXPECT_DOUBLE_EQ(midi::MidiCore::handoff_ms(state, device.name()), half_period_ms);
  EXPECT_EQ(midi::MidiCore::handoff_ms(state, "no-such-client:in"), 0.0);
  // The device itself is still there, so the zero that follows comes from closing the output.
  sync({});
  EXPECT_EQ(midi::MidiCore::handoff_ms(state, device.name()), 0.0);
}

TEST_F(MidiPortsTest, SyncReconcilesOutputs) {
  // Held by pointer so that this device can leave in the middle of the test while b stays.
  auto a = std::make_unique<midi_test::Receiver>();
  midi_test::Receiver b;
  const std::string name_a = a->name();
  const std::string missing = "no-such-client:in";
  // Replaces only the character at index 2, as "device:in" would become "deXice:in". The name
  // keeps its length but must not be found.
  const std::string upper = b.name().substr(0, 2) + "X" + b.name().substr(3);

  // Repeated names answer once, in order of first occurrence.
  EXPECT_EQ(sync({name_a, name_a, missing, b.name(), upper}),
            Json::array({status(name_a), status(missing, ("port not found: " + missing).c_str()), status(b.name()),
                         status(upper, ("port not found: " + upper).c_str())}));
  auto listed = call("midi_list_ports", Json::object());
  ASSERT_TRUE(listed) << listed.error();
  // Searched for rather than compared as a whole list, since the server may have other ports.
  EXPECT_NE(std::find(listed->begin(), listed->end(), Json(name_a)), listed->end());
  EXPECT_NE(std::find(listed->begin(), listed->end(), Json(b.name())), listed->end());

  // Ports not asked for any more are closed.
  EXPECT_EQ(sync({b.name()}), Json::array({status(b.name())}));
  // The device is still running, so the refusal shows that the sync closed the port.
  EXPECT_EQ(failure_of(call("midi_program_change", {{"portName", name_a}, {"channel", 0}, {"program", 1}})),
            "MIDI port not connected: " + name_a);

  // An open port whose device left stays open, not connected (the device
  // may come back), until a reopen looks again.
  sync({name_a, b.name()});
  a.reset();
  // Written out by hand because status() ties a lost connection to an error text.
  const Json gone = {{"portName", name_a}, {"connected", false}, {"error", nullptr}};
  EXPECT_EQ(sync({name_a, b.name()}), Json::array({gone, status(b.name())}));
  EXPECT_EQ(failure_of(call("midi_program_change", {{"portName", name_a}, {"channel", 0}, {"program", 1}})),
            "MIDI port not connected: " + name_a);
  // With reopen the same request looks the name up again, so the missing device now shows as an
  // error.
  EXPECT_EQ(sync({name_a, b.name()}, true),
            Json::array({status(name_a, ("port not found: " + name_a).c_str()), status(b.name())}));
  // The reopen covered b as well, and b must still carry messages afterwards.
  ASSERT_TRUE(call("midi_control_change", {{"portName", b.name()}, {"channel", 0}, {"cc", 1}, {"value", 2}}));
  EXPECT_EQ(b.wait_for(1), (std::vector<Bytes>{{0xB0, 1, 2}}));

  // An empty request closes everything.
  EXPECT_EQ(sync({}), Json::array());
  EXPECT_EQ(failure_of(call("midi_program_change", {{"portName", b.name()}, {"channel", 0}, {"program", 1}})),
            "MIDI port not connected: " + b.name());
}

TEST_F(MidiPortsTest, InputMessagesBecomeEventsFilteredAndSplit) {
  midi_test::Sender device;
  const std::string port = device.name();
  auto listed = call("midi_list_input_ports", Json::object());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_NE(std::find(listed->begin(), listed->end(), Json(port)), listed->end());
  // A name given twice is opened once and answered once, otherwise each message could arrive
  // twice.
  EXPECT_EQ(sync_inputs({port, port}), Json::array({status(port)}));

  // Taken before the first send and, below, after the last event, so that each stamp must fall
  // between the two on the program's own clock.
  const std::uint64_t before = midi::host_time_us();
  // Nine packets make five events. The 0xF8, 0xFE, sysex and 0xF1 packets are filtered out, as is
  // the note without its velocity byte. The packet with two control changes is split into two
  // events, and 0xFA passes.
  const std::vector<Bytes> packets = {
      {0x92, 0x3C, 0x64},  {0xF8}, {0xFE}, {0xF0, 0x43, 0x10, 0xF7}, {0xB0, 1, 2, 0xB0, 3, 4},
      {0xF1, 0x10},        {0xFA}, {0x90, 0x3C},  // cut short: dropped
      {0x80, 0x3C, 0x00},
  };
  for (const auto& packet : packets) {
    device.send(packet);
    // Spaces the packets out in time, because the check below demands a strictly later stamp for
    // each new packet.
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
  }
  const std::vector<Json> expected_data = {{0x92, 0x3C, 0x64}, {0xB0, 1, 2}, {0xB0, 3, 4}, {0xFA}, {0x80, 0x3C, 0}};
  auto events = sink_.wait_for(expected_data.size());
  // The settled list replaces the first one, so a message that should have been filtered but came
  // late still breaks the count.
  events = sink_.settle();
  const std::uint64_t after = midi::host_time_us();
  // Fatal, because the loop uses the same index for expected_data.
  ASSERT_EQ(events.size(), expected_data.size());
  std::uint64_t previous = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& payload = events[i].payload;
    EXPECT_EQ(events[i].name, "midi-input-message");
    ASSERT_EQ(payload.size(), 3u);
    // The order of the keys is part of the check. It is not alphabetical, so it relies on a Json
    // that keeps the order of insertion.
    auto key = payload.begin();
    EXPECT_EQ(key.key(), "portName");
    EXPECT_EQ((++key).key(), "timestamp");
    EXPECT_EQ((++key).key(), "data");
    EXPECT_EQ(payload["portName"], port);
    EXPECT_EQ(payload["data"], expected_data[i]) << i;
    const auto stamp = payload["timestamp"].get<std::uint64_t>();
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // Messages of one packet share the stamp; separate packets do not.
    if (i == 2) {
      // Index 2 is {0xB0, 3, 4}, the second half of the packet that also gave index 1.
      EXPECT_EQ(stamp, previous);
    } else {
      EXPECT_GT(stamp, previous);
    }
    previous = stamp;
  }
}

// A sysex never becomes an event; it takes the rest of its packet with it,
// and every packet after it up to one that ends with its end byte; what
// follows is delivered again.
TEST_F(MidiPortsTest, ASysexIsDroppedWithItsPacketsAndNothingElse) {
  midi_test::Sender device;
  const std::string port = device.name();
  EXPECT_EQ(sync_inputs({port}), Json::array({status(port)}));
  // The first packet has an end byte inside but ends with 0x7F, so the sysex stays open: {0xC0, 1}
  // is lost, and so is {0xB0, 7, 0xF7}, whose last byte closes it. {0xC0, 2} is then delivered.
  // The second round spreads a sysex over packets until the one ending with 0xF7, after which
  // {0xC0, 3} gets through.
  const std::vector<Bytes> packets = {
      {0xF0, 0x01, 0xF7, 0x90, 0x40, 0x7F}, {0xC0, 1}, {0xB0, 7, 0xF7}, {0xC0, 2},
      {0xF0, 0x01, 0x02}, {0x03, 0x04}, {0x90, 0x40, 0x7F, 0xF7}, {0xC0, 3},
  };
  // No pause is needed between packets here, since only their order and data are compared, not
  // their stamps.
  for (const auto& packet : packets) device.send(packet);
  auto events = sink_.wait_for(2);
  events = sink_.settle();
  std::vector<Json> data;
  for (const auto& event : events) data.push_back(event.payload["data"]);
  EXPECT_EQ(data, (std::vector<Json>{{0xC0, 2}, {0xC0, 3}}));
}

// What a send answered with success goes out, even when the port is
// reopened at once (it is written before the old port closes), and the
// reopened port delivers what is sent next (its connection is in the graph
// before the sync answers).
TEST_F(MidiPortsTest, AMessageAcceptedRightBeforeAReopenIsNotLost) {
  midi_test::Receiver device;
  ASSERT_EQ(sync({device.name()}), Json::array({status(device.name())}));
  std::vector<Bytes> sent;
  for (int value = 0; value < 20; ++value) {
    // The value differs in every round, so a lost, repeated or reordered message shows in the
    // final comparison.
    auto cc = call("midi_control_change", {{"portName", device.name()}, {"channel", 0}, {"cc", 7}, {"value", value}});
    ASSERT_TRUE(cc) << cc.error();
    sent.push_back({0xB0, 7, static_cast<std::uint8_t>(value)});
    // Calls the command directly instead of using sync(), which would wait for the connection
    // itself and hide a reply given too early.
    auto reopened = call("midi_sync_ports", {{"portNames", {device.name()}}, {"reopen", true}});
    ASSERT_TRUE(reopened) << reopened.error();
    ASSERT_EQ(*reopened, Json::array({status(device.name())}));
  }
  // One receiver listens through all twenty reopenings, so the full list must arrive in the order
  // of sending.
  EXPECT_EQ(device.wait_for(sent.size()), sent);
}

TEST_F(MidiPortsTest, SyncReconcilesInputs) {
  auto a = std::make_unique<midi_test::Sender>();
  midi_test::Sender b;
  const std::string name_a = a->name();
  const std::string missing = "no-such-client:out";
  // The missing port in the middle does not stop b from opening. Unlike for outputs, the error
  // text does not contain the name.
  EXPECT_EQ(sync_inputs({name_a, missing, b.name()}),
            Json::array({status(name_a), status(missing, "MIDI input port is unavailable"), status(b.name())}));

  // Dropped from the request: b no longer delivers.
  EXPECT_EQ(sync_inputs({name_a}), Json::array({status(name_a)}));
  // b is still running and sends first; its message must leave no trace beside the one from a.
  b.send({0xC0, 1});
  a->send({0xC0, 2});
  auto events = sink_.wait_for(1);
  events = sink_.settle();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["portName"], name_a);
  EXPECT_EQ(events[0].payload["data"], Json({0xC0, 2}));

  // The device of an open input leaves: the next sync closes it.
  a.reset();
  // No reopen is asked for here, whereas an output in the same state stays open without an error
  // until one is.
  EXPECT_EQ(sync_inputs({name_a}), Json::array({status(name_a, "MIDI input port is unavailable")}));

  // Empty request: everything closes.
  EXPECT_EQ(sync_inputs({b.name()}), Json::array({status(b.name())}));
  EXPECT_EQ(sync_inputs({}), Json::array());
  b.send({0xC0, 3});
  // The sink keeps earlier events, so one is still the message from a, and the last send from b
  // added nothing.
  EXPECT_EQ(sink_.settle().size(), 1u);
}

TEST_F(MidiPortsTest, WithoutAServerEveryPortReportsThatMidiIsUnavailable) {
  // A server name nobody runs stands for a machine without MIDI services.
  const char* previous = std::getenv("JACK_DEFAULT_SERVER");
  // Copied because the pointer from getenv may become invalid once setenv changes the variable.
  const std::string server = previous != nullptr ? previous : "";
  ::setenv("JACK_DEFAULT_SERVER", "tessaro-no-server", 1);
  const Json unavailable = "MIDI support could not be initialized";
  // All four calls run while the variable is changed, and their replies are kept for later checks.
  auto outputs = call("midi_sync_ports", {{"portNames", {"a", "a"}}});
  auto inputs = call("midi_sync_input_ports", {{"portNames", {"a", "a"}}});
  auto list = call("midi_list_ports", Json::object());
  auto list_inputs = call("midi_list_input_ports", Json::object());
  // Restored before the first ASSERT, which would leave the test at once on failure and let the
  // changed server name reach later tests in this process.
  if (previous != nullptr) {
    ::setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
  } else {
    ::unsetenv("JACK_DEFAULT_SERVER");
  }
  ASSERT_TRUE(outputs && inputs);
  // The syncs themselves succeed and carry the error per port. Without a server, outputs still
  // merge the repeated name, while inputs answer once for each name given.
  EXPECT_EQ(*outputs, Json::array({status("a", "MIDI support could not be initialized")}));
  EXPECT_EQ(*inputs, Json::array({status("a", "MIDI support could not be initialized"),
                                  status("a", "MIDI support could not be initialized")}));
  // A listing has no port to attach the error to, so the whole command fails with the same text.
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), unavailable);
  ASSERT_FALSE(list_inputs);
  EXPECT_EQ(list_inputs.error(), unavailable);
}

}  // namespace
