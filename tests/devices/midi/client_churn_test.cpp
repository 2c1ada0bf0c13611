// The MIDI state takes and lets go of JACK clients from several threads at
// once: a reopened output's old client goes on the retirer's thread while
// the sync that reopened it takes a new one, an input sync takes a client to
// list the sources, and every port listing takes one of its own. All of it
// at once, for a while, must never leave the process's clients waiting on
// each other (a client call that never returns takes every later one with
// it, and the program can neither send MIDI nor quit), and a client given
// back and taken again must work as a new one.
#include <gtest/gtest.h>

#include <thread>

#include "midi/midi_core.hpp"
#include "support/midi/jack_peer.hpp"

namespace {

using namespace std::chrono_literals;

class ClientChurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    midi_test::use_jack();
    if (!midi_test::jack_running()) GTEST_FAIL() << midi_test::kNoJack;
  }

  midi_test::JackTurn turn_;  // first in, last out
};

TEST_F(ClientChurnTest, ClientsOpenedAndClosedOnSeveralThreadsAtOnceNeverWaitOnEachOther) {
  midi_test::Receiver destination;
  midi_test::Sender source;
  constexpr int kRounds = 40;
  midi_test::finish_within(240s, "opening and closing MIDI clients on four threads", [&] {
    midi::SharedMidi state;
    std::atomic<bool> reopening{true};
    std::thread reopen([&] {
      for (int round = 0; round < kRounds; ++round) {
        const auto reply = midi::MidiCore::sync_ports(state, {destination.name()}, true, {});
        EXPECT_TRUE(reply.size() == 1 && reply[0].connected) << "round " << round;
      }
      reopening = false;
    });
    std::thread inputs([&] {
      while (reopening) {
        // Open, then let go again: two clients each round, taken and given back.
        (void)midi::MidiCore::sync_input_ports(state, {source.name()}, {});
        (void)midi::MidiCore::sync_input_ports(state, {}, {});
      }
    });
    std::thread listing([&] {
      while (reopening) EXPECT_TRUE(midi::list_ports()) << "listing the destinations";
    });
    reopen.join();
    inputs.join();
    listing.join();
    // The state goes last: its retired clients are closed and freed here.
  });
}

}  // namespace
