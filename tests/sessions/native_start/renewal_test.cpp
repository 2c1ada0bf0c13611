// The authority renewal of a confirmed start in virtual time: its cycles
// wait on timers, holding no thread, and its endings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "native_group/native_group_state.hpp"
#include "native_start/coordinated_start.hpp"

namespace native_start {
namespace {

using namespace std::chrono_literals;

// Searched for as a substring of the log, so whatever the logger writes around it does not matter.
// One test requires it, the other requires its absence.
constexpr std::string_view kWarning = "native group authority renewal failed: Истекло подтверждение группы";

// A confirmed start whose group holds no transition of it: its renewal
// fails at its first cycle.
struct Renewal : ::testing::Test {
  void SetUp() override {
    // Process id and test name together keep tests running in parallel from sharing a log
    // directory. Removing it first clears leftovers of an earlier process with the same id.
    log_dir = std::filesystem::temp_directory_path() /
              ("tessaro-renewal-" + std::to_string(::getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(log_dir);
    core::log::init({.dir = log_dir, .product_file = "Tessaro.log", .second_file = "tessaro.log", .to_stdout = false});
    StartOptions options;
    options.group = &group;
    options.clock = clock;
    // The work handed over is dropped, not run; the fixture only counts how often it was handed
    // over. The count has its own mutex because the call may come from another thread.
    options.blocking = [this](std::function<void()>) {
      std::lock_guard lock(mutex);
      ++lapsed;
    };
    state.configure(std::move(options));
    start->command_id = "ui:7";
    start->socket_id = "s1";
    start->code = "123456";
    start->lan_operation = 1;
    // The start must be the active one before maintain is called, otherwise active() could not
    // show that the renewal cleared it.
    std::lock_guard lock(state.active_mutex);
    state.active = start;
  }
  void TearDown() override { std::filesystem::remove_all(log_dir); }

  int lapsed_runs() {
    std::lock_guard lock(mutex);
    return lapsed;
  }
  bool active() {
    std::lock_guard lock(state.active_mutex);
    return state.active == start;
  }
  std::string log() {
    // Flushing first makes lines still waiting in the logger visible to the read below.
    core::log::flush();
    std::ifstream file(log_dir / "Tessaro.log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  std::filesystem::path log_dir;
  std::shared_ptr<core::VirtualClock> clock = std::make_shared<core::VirtualClock>(0);
  native_group::NativeGroupState group;
  NativeStartState state;
  StartPtr start = std::make_shared<CoordinatedStart>();
  std::mutex mutex;
  int lapsed = 0;  // guarded by mutex
};

TEST_F(Renewal, AStartWhoseTransitionWentEndsWithTheWarning) {
  maintain(state, start);
  // No thread waits for the next cycle.
  EXPECT_FALSE(clock->wait_for_waiters(1, 50ms));
  clock->advance(299);
  EXPECT_FALSE(start->token.stop_requested()) << "the first cycle came before 300 ms";
  // This reaches 300 ms on a clock that began at 0. The checks below follow without polling, so
  // the whole cycle has to finish inside advance.
  clock->advance(1);
  EXPECT_TRUE(start->token.stop_requested());
  EXPECT_EQ(lapsed_runs(), 1);
  EXPECT_FALSE(active());
  const std::string written = log();
  EXPECT_NE(written.find(kWarning), std::string::npos) << written;
  EXPECT_NE(written.find("native_start"), std::string::npos) << written;
  // Three more periods of 300 ms pass, and the count stays at 1: the renewal has ended and sets no
  // further timer.
  clock->advance(900);
  EXPECT_EQ(lapsed_runs(), 1);
}

TEST_F(Renewal, ACancelledStartEndsItsRenewalAtOnceWithoutAWarning) {
  maintain(state, start);
  start->token.request_stop();
  // The virtual clock stands still here, so the ending can only come from the stop request and not
  // from a cycle. It may arrive on another thread, hence the polling in real time with a 10 s
  // limit.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while ((lapsed_runs() == 0 || active()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(lapsed_runs(), 1);
  EXPECT_FALSE(active());
  clock->advance(900);
  EXPECT_EQ(lapsed_runs(), 1);
  EXPECT_EQ(log().find(kWarning), std::string::npos);
}

}  // namespace
}  // namespace native_start
