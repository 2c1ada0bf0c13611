// A MIDI client of the program going while another process's client comes
// to the same JACK server. The server tells every client of the newcomer
// and waits for each to answer; a client's thread answering it holds a lock
// the whole library shares within the process. A client closed just then
// takes that thread down with the lock held, and from then on every client
// call of the process waits for ever: no MIDI goes out, a sync never
// answers, the program cannot quit.
//
// The answer is made slow here (the library opens the newcomer's shared
// memory while it holds the lock), so that the close meets it every time.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>

#include "core/clock.hpp"
#include "port_layer.hpp"
#include "timed_ring.hpp"
#include "support/midi/jack_peer.hpp"

extern char** environ;

namespace {

// While armed, each opening of a shared memory name that contains the
// marker waits this long, and is counted.
std::atomic<const char*> slow_marker{nullptr};
std::atomic<int> slow_calls{0};
constexpr auto kSlowAnswer = std::chrono::milliseconds(600);

}  // namespace

extern "C" int shm_open(const char* name, int flags, mode_t mode) {
  using Real = int (*)(const char*, int, mode_t);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "shm_open"));
  const char* marker = slow_marker.load();
  if (marker != nullptr && name != nullptr && std::strstr(name, marker) != nullptr) {
    slow_calls.fetch_add(1);
    std::this_thread::sleep_for(kSlowAnswer);
  }
  return real(name, flags, mode);
}

namespace {

using namespace std::chrono_literals;
namespace port_layer = midi::port_layer;

class ClientLifetimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    midi_test::use_jack();
    if (!midi_test::jack_running()) GTEST_FAIL() << midi_test::kNoJack;
  }
  void TearDown() override { slow_marker.store(nullptr); }

  midi_test::JackTurn turn_;  // first in, last out
};

// Starts `jack_lsp`, a client of another process, named "lsp"; answers its pid.
pid_t another_process_client() {
  pid_t pid = -1;
  char name[] = "jack_lsp";
  char* argv[] = {name, nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&pid, name, &quiet, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&quiet);
  return spawned == 0 ? pid : -1;
}

TEST_F(ClientLifetimeTest, AClientThatGoesWhileAnotherProcessJoinsLeavesTheProcessItsClients) {
  // The first client of a run brings the run's own; the one that goes is the
  // newest, told of the newcomer last.
  auto going = port_layer::OutputClient::create();
  ASSERT_TRUE(going) << going.error();
  slow_calls.store(0);
  slow_marker.store("_lsp");
  const pid_t newcomer = another_process_client();
  ASSERT_GT(newcomer, 0) << "jack_lsp could not be started";
  // Each client of this process answers in turn; the going one is the last
  // of the two, so it is answering once the second answer has begun.
  ASSERT_TRUE(midi_test::wait_until([] { return slow_calls.load() >= 2; }, 10s))
      << "the server told " << slow_calls.load() << " clients of this process of the newcomer";
  std::this_thread::sleep_for(50ms);
  midi_test::finish_within(30s, "a client's going and a new client after it", [&] {
    going->reset();
    auto next = port_layer::OutputClient::create();
    ASSERT_TRUE(next) << next.error();
    (void)(*next)->destinations();
  });
  slow_marker.store(nullptr);
  int status = 0;
  EXPECT_EQ(waitpid(newcomer, &status, 0), newcomer);
}

// The ports of the graph, this process's and others', whose own name (after
// the client's) is `port`.
std::vector<std::string> ports_named(std::string_view port) {
  std::vector<std::string> names;
  jack_client_t* probe = jack_client_open(midi_test::unique_client("ports").c_str(), JackNoStartServer, nullptr);
  if (probe == nullptr) return names;
  const std::string pattern = ":" + std::string(port) + "$";
  if (const char** found = jack_get_ports(probe, pattern.c_str(), JACK_DEFAULT_MIDI_TYPE, 0)) {
    for (const char** name = found; *name != nullptr; ++name) names.emplace_back(*name);
    jack_free(static_cast<void*>(found));
  }
  jack_client_close(probe);
  return names;
}

// A client kept after it went is the next output's. Its port leaves the
// graph with it, as a closed client's would, and what it still had queued
// goes with it, not to the next one's device.
TEST_F(ClientLifetimeTest, AnOutputThatGoesLeavesTheGraphWithWhatItHadQueued) {
  midi_test::Receiver first;
  midi_test::Receiver second;
  const midi_test::Bytes timed{0x90, 60, 100};
  const midi_test::Bytes now{0xB0, 7, 64};
  {
    auto going = port_layer::OutputClient::create();
    ASSERT_TRUE(going) << going.error();
    ASSERT_TRUE((*going)->open(first.name())) << "to " << first.name();
    ASSERT_TRUE((*going)->send_at(timed, core::monotonic_ms_rt() + 800.0, port_layer::kNoSongTime));
    ASSERT_TRUE((*going)->timed_waiting());
  }
  EXPECT_EQ(ports_named(midi_test::kOutputPort), std::vector<std::string>());
  auto next = port_layer::OutputClient::create();
  ASSERT_TRUE(next) << next.error();
  ASSERT_TRUE((*next)->open(second.name())) << "to " << second.name();
  ASSERT_TRUE(midi_test::wait_for_connection(second.name(), midi_test::kOutputPort));
  EXPECT_FALSE((*next)->timed_waiting());
  ASSERT_TRUE((*next)->send(now));
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(second.settle(), std::vector<midi_test::Bytes>({now}))
      << "the second device hears what was sent to it, and nothing queued for the first";
  EXPECT_TRUE(first.settle().empty());
}

// An input kept after it went is the next input's: its port leaves the
// graph with it, and the next one hears its own source.
TEST_F(ClientLifetimeTest, AnInputThatGoesLeavesTheGraphAndTheNextHearsItsSource) {
  midi_test::Sender first;
  midi_test::Sender second;
  const midi_test::Bytes note{0x90, 62, 90};
  std::mutex mutex;
  std::vector<midi_test::Bytes> heard;
  {
    auto going = port_layer::InputClient::create();
    ASSERT_TRUE(going) << going.error();
    ASSERT_TRUE((*going)->open(first.name(), [](std::span<const std::uint8_t>) {})) << "from " << first.name();
  }
  EXPECT_EQ(ports_named(midi_test::kInputPort), std::vector<std::string>());
  auto next = port_layer::InputClient::create();
  ASSERT_TRUE(next) << next.error();
  ASSERT_TRUE((*next)->open(second.name(), [&](std::span<const std::uint8_t> packet) {
    std::lock_guard lock(mutex);
    heard.emplace_back(packet.begin(), packet.end());
  })) << "from " << second.name();
  ASSERT_TRUE(midi_test::wait_for_connection(second.name(), midi_test::kInputPort));
  second.send(note);
  EXPECT_TRUE(midi_test::wait_until([&] {
    std::lock_guard lock(mutex);
    return !heard.empty();
  }, 3s)) << "the next input heard nothing from its source";
  std::lock_guard lock(mutex);
  EXPECT_EQ(heard, std::vector<midi_test::Bytes>({note}));
}

}  // namespace
