// An output port whose destination leaves the JACK graph and comes back:
// the device is a real JACK client that ends, and a new one of the same
// name that starts. What the sync answers, what a send does meanwhile and
// what the MIDI state tells the interface on its own, from the server's
// notifications, without a sync.
#include <gtest/gtest.h>

#include <condition_variable>

#include "core/json.hpp"
#include "midi/midi_core.hpp"
#include "support/midi/jack_peer.hpp"

namespace {

using midi_test::Bytes;
using Json = core::json::Json;
using namespace std::chrono_literals;

// The events the MIDI state emits.
class Told {
 public:
  midi::EventEmitter emitter() {
    return [this](std::string_view event, const Json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), payload});
      changed_.notify_all();
    };
  }
  // The event after the first `from`, waiting at most `limit`.
  std::optional<std::pair<std::string, Json>> after(std::size_t from, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return events_.size() > from; })) return std::nullopt;
    return events_[from];
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> events_;
};

Json status(const std::string& port, bool connected) {
  return {{"portName", port}, {"connected", connected}, {"error", nullptr}};
}

class OutputDestinationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    midi_test::use_jack();
    if (!midi_test::jack_running()) GTEST_FAIL() << midi_test::kNoJack;
  }
  Json sync(const std::vector<std::string>& names, bool reopen = false) {
    auto reply = midi::to_json(midi::MidiCore::sync_ports(state_, names, reopen, told_.emitter()));
    EXPECT_TRUE(midi_test::wait_for_connections(reply, midi_test::kOutputPort)) << reply.dump();
    return reply;
  }
  core::Result<void> program_change(const std::string& port, std::uint8_t program) {
    const Bytes message = {0xC0, program};
    return midi::MidiCore::send(state_, port, message);
  }

  midi_test::JackTurn turn_;  // first in, last out
  Told told_;
  midi::SharedMidi state_;
  const std::string client_ = midi_test::unique_client("amp");
  const std::string port_ = client_ + ":in";
};

TEST_F(OutputDestinationTest, ADestinationThatLeftIsNotConnectedUntilItIsBack) {
  auto device = std::make_unique<midi_test::Receiver>(client_);
  midi_test::Receiver other;
  ASSERT_EQ(sync({port_, other.name()}), Json::array({status(port_, true), status(other.name(), true)}));
  ASSERT_TRUE(program_change(port_, 1));
  EXPECT_EQ(device->wait_for(1), (std::vector<Bytes>{{0xC0, 1}}));
  EXPECT_EQ(told_.count(), 0u);

  // The device's client ends: the state says so by itself, and only of it.
  std::size_t from = told_.count();
  device.reset();
  auto gone = told_.after(from);
  ASSERT_TRUE(gone) << "no word of the destination that left";
  EXPECT_EQ(gone->first, "midi-output-status");
  EXPECT_EQ(gone->second, status(port_, false));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(told_.count(), from + 1) << "told once";

  // A sync reads it as it is now, and a send fails (and keeps it open).
  EXPECT_EQ(sync({port_, other.name()}), Json::array({status(port_, false), status(other.name(), true)}));
  auto refused = program_change(port_, 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "MIDI port not connected: " + port_);
  ASSERT_TRUE(program_change(other.name(), 3));
  EXPECT_EQ(other.wait_for(1), (std::vector<Bytes>{{0xC0, 3}}));

  // A new client of the same name: connected again, told without a sync,
  // and what is sent next reaches it.
  from = told_.count();
  device = std::make_unique<midi_test::Receiver>(client_);
  auto back = told_.after(from);
  ASSERT_TRUE(back) << "no word of the destination that came back";
  EXPECT_EQ(back->first, "midi-output-status");
  EXPECT_EQ(back->second, status(port_, true));
  ASSERT_TRUE(program_change(port_, 4));
  EXPECT_EQ(device->wait_for(1), (std::vector<Bytes>{{0xC0, 4}}));
  EXPECT_EQ(sync({port_, other.name()}), Json::array({status(port_, true), status(other.name(), true)}));
}

// A port the interface does not ask for any more tells nothing when its
// destination leaves.
TEST_F(OutputDestinationTest, AClosedPortTellsNothing) {
  auto device = std::make_unique<midi_test::Receiver>(client_);
  ASSERT_EQ(sync({port_}), Json::array({status(port_, true)}));
  EXPECT_EQ(sync({}), Json::array());
  device.reset();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(told_.count(), 0u);
}

}  // namespace
