// The stage-power worker against a private message bus with stand-ins for
// the login manager and the screen saver: when it holds the machine awake,
// how it reports and retries failures, the command's reply wait, and that
// stopping it leaves nothing held. Cycles, retries and the reply wait run in
// virtual time; one check measures the real release delay.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "audio/engine_shared.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "fakes/power_services/power_services.hpp"
#include "stage_power/stage_power_state.hpp"
#include "support/failure.hpp"

namespace {

using power_test::Answer;
using power_test::eventually;
using power_test::PowerServices;
using Json = nlohmann::ordered_json;

// The text expected when the login manager refuses; it comes back from perform and also appears in
// the event and the log.
constexpr const char* kSystemText = "Could not prevent idle system sleep";

// Every event the worker broadcasts, in order.
class Events {
 public:
  // The returned function holds a pointer to this object, so the object must outlive the worker
  // that calls it. Payloads are stored as JSON text: a string keeps its quotes and a cleared
  // problem reads "stage-power-problem null".
  stage_power::EventEmitter emitter() {
    return [this](std::string_view event, const Json& payload) {
      std::lock_guard lock(mutex_);
      seen_.push_back(std::string(event) + " " + payload.dump());
    };
  }
  // Returns a copy made under the lock, so callers can compare it while the worker goes on adding
  // events.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

std::shared_ptr<audio::EngineShared> make_engine() {
  return std::make_shared<audio::EngineShared>();
}

// Members are destroyed in reverse order, so state_ goes before the events, engine, clock and
// services that its worker uses. Keep it declared after them.
class PowerWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    log_dir_ = std::filesystem::temp_directory_path() /
               ("tessaro-power-log-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(log_dir_);
    core::log::init({.dir = log_dir_, .product_file = "Tessaro.log", .second_file = "tessaro.log", .to_stdout = false});
  }
  void TearDown() override {
    // The worker stops before its log directory is removed. The pointer is null in a test that
    // never called start, such as the one that runs the worker by hand.
    if (state_) state_->stop();
    std::filesystem::remove_all(log_dir_);
  }

  void start(std::shared_ptr<const core::Clock> clock) {
    auto started = stage_power::StagePowerState::start(engine_, events_.emitter(), std::move(clock));
    ASSERT_TRUE(started.has_value()) << started.error();
    state_ = *started;
  }
  void start_virtual() { start(clock_); }

  // One worker cycle in virtual time: once the worker waits, its deadline
  // is at most one cycle away.
  void cycle(double ms = stage_power::kCycleMs) {
    // Advancing before the worker waits would lose the cycle: it would then set its deadline from
    // the later time and sleep on.
    ASSERT_TRUE(clock_->wait_for_waiters(1));
    clock_->advance(ms);
  }

  // Exactly one of each, so a second hold taken by mistake fails as clearly as a missing one.
  bool holds_both() const { return services_.held_idle() == 1 && services_.held_screen_saver() == 1; }

  std::vector<std::string> log_lines_with(const std::string& text) const {
    core::log::flush();
    std::ifstream in(log_dir_ / "tessaro.log");
    std::vector<std::string> found;
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  PowerServices services_;
  std::shared_ptr<core::VirtualClock> clock_ = std::make_shared<core::VirtualClock>(1000.0);
  std::shared_ptr<audio::EngineShared> engine_ = make_engine();
  Events events_;
  std::shared_ptr<stage_power::StagePowerState> state_;
  std::filesystem::path log_dir_;
};

TEST_F(PowerWorker, HoldsWhilePerformingTakesOnceAndReleasesWhenItEnds) {
  start_virtual();
  const auto first = state_->perform(true);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(holds_both());
  ASSERT_TRUE(state_->perform(true).has_value());
  cycle();
  cycle();
  EXPECT_EQ(services_.count("login1", "Inhibit"), 1u) << "nothing is taken again while held";
  EXPECT_EQ(services_.count("screensaver", "Inhibit"), 1u);

  ASSERT_TRUE(state_->perform(false).has_value());
  // Polled because the services may see the release only after perform has returned.
  EXPECT_TRUE(eventually([&] { return services_.held() == 0; }));
  // Only the screen saver has a release call to count; a login1 inhibitor ends when its file
  // descriptor is closed.
  EXPECT_EQ(services_.count("screensaver", "UnInhibit"), 1u);
  EXPECT_TRUE(events_.seen().empty());
}

TEST_F(PowerWorker, AnEngineBusyOnItsOwnKeepsTheMachineAwake) {
  start_virtual();
  // Each flag alone must be enough to hold the machine awake. Every round ends with nothing held,
  // so the next flag starts from a clean state.
  std::atomic<bool>* flags[] = {&engine_->playing, &engine_->setlist_active, &engine_->pedalboard_start_pending};
  for (auto* flag : flags) {
    SCOPED_TRACE(flag == &engine_->playing ? "playing" : flag == &engine_->setlist_active ? "setlist" : "preset wait");
    flag->store(true);
    cycle();
    EXPECT_TRUE(eventually([&] { return holds_both(); })) << "taken without any request";
    // The Perform view closes while the engine is still busy.
    ASSERT_TRUE(state_->perform(true).has_value());
    // Ending the performance must not release anything while the flag is still set; the extra
    // cycle gives the worker a chance to get that wrong.
    ASSERT_TRUE(state_->perform(false).has_value());
    cycle();
    EXPECT_TRUE(holds_both());
    flag->store(false);
    cycle();
    EXPECT_TRUE(eventually([&] { return services_.held() == 0; }));
  }
}

TEST_F(PowerWorker, ReleasesAboutOneCycleAfterPlaybackStopsInRealTime) {
  start(core::process_clock());
  engine_->playing.store(true);
  ASSERT_TRUE(state_->perform(true).has_value());
  // The hold now rests on the playing flag alone, so clearing that flag is what starts the release
  // being measured.
  ASSERT_TRUE(state_->perform(false).has_value());
  ASSERT_TRUE(holds_both());
  // Taken before the flag is cleared, so the measured time can't come out shorter than the real
  // delay.
  const auto stopped = std::chrono::steady_clock::now();
  engine_->playing.store(false);
  ASSERT_TRUE(eventually([&] { return services_.held() == 0; }));  // polled, not slept
  const auto took = std::chrono::steady_clock::now() - stopped;
  EXPECT_LT(took, std::chrono::milliseconds(200 + 400)) << "one 200 ms cycle, with room for a loaded machine";
}

TEST_F(PowerWorker, ARepeatedFailureIsReportedOnceAndRetriedEveryFiveSeconds) {
  services_.set_login1(Answer::refuse);
  start_virtual();
  EXPECT_EQ(failure_of(state_->perform(true)), kSystemText);
  // A new request tries at once, and still answers the text.
  EXPECT_EQ(failure_of(state_->perform(true)), kSystemText);
  EXPECT_EQ(services_.count("login1", "Inhibit"), 2u);
  // Five cycles of 900 ms make 4500 ms, still short of the five-second retry, so the count stays
  // at 2. The later 600 ms bring it to 5100 ms and the third attempt follows.
  for (int i = 0; i < 5; ++i) cycle(900.0);  // 4.5 s of cycles without a request
  EXPECT_EQ(services_.count("login1", "Inhibit"), 2u);
  cycle(600.0);
  EXPECT_TRUE(eventually([&] { return services_.count("login1", "Inhibit") == 3u; }));

  // Three attempts failed with the same text, yet there is one event and one log line: a repeat of
  // the current problem is not announced again.
  EXPECT_EQ(events_.seen(), std::vector<std::string>{"stage-power-problem \"Could not prevent idle system sleep\""});
  const auto lines = log_lines_with("stage power protection: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[stage_power][ERROR] stage power protection: Could not prevent idle system sleep"),
            std::string::npos)
      << lines[0];
  // The refusal by login1 must not leave the screen saver held by itself.
  EXPECT_EQ(services_.held(), 0u);
}

TEST_F(PowerWorker, AFailureClearsWithNullWhenARetrySucceedsOrThePerformanceEnds) {
  services_.set_login1(Answer::refuse);
  start_virtual();
  EXPECT_EQ(failure_of(state_->perform(true)), kSystemText);
  services_.set_login1(Answer::grant);
  // One step of the full retry time makes the next attempt due without any new request.
  cycle(stage_power::kRetryMs);
  EXPECT_TRUE(eventually([&] { return events_.seen().size() == 2; }));
  EXPECT_TRUE(holds_both());

  // A different failure is a new problem; ending the performance clears it.
  ASSERT_TRUE(state_->perform(false).has_value());
  EXPECT_TRUE(eventually([&] { return services_.held() == 0; }));
  services_.set_screen_saver(Answer::refuse);
  EXPECT_EQ(failure_of(state_->perform(true)), "Could not prevent idle display sleep");
  ASSERT_TRUE(state_->perform(false).has_value());
  // Four events, not five: ending the first performance adds none, since the successful retry had
  // already cleared its problem. The list is read without polling, so the last null must be sent
  // before perform(false) answers.
  EXPECT_EQ(events_.seen(), (std::vector<std::string>{
                                "stage-power-problem \"Could not prevent idle system sleep\"",
                                "stage-power-problem null",
                                "stage-power-problem \"Could not prevent idle display sleep\"",
                                "stage-power-problem null",
                            }));
  EXPECT_EQ(services_.held(), 0u);
}

TEST_F(PowerWorker, AStalledServiceGivesTheReplyWaitTextAndStopStillEndsPromptly) {
  services_.set_login1(Answer::stall);
  start_virtual();
  // perform blocks until the reply or the wait limit, so it runs on its own thread while the test
  // moves the clock.
  auto answer = std::async(std::launch::async, [&] { return state_->perform(true); });
  // Waiting for the call to arrive ensures that the worker is already stuck in the bus, so the one
  // waiter found below is the command.
  ASSERT_TRUE(eventually([&] { return services_.count("login1", "Inhibit") == 1u; }));
  // The worker is inside the bus call; only the command waits on the clock.
  ASSERT_TRUE(clock_->wait_for_waiters(1));
  clock_->advance(stage_power::kReplyWaitMs);
  EXPECT_EQ(failure_of(answer.get()), "Power worker did not respond");

  // Measured in real time: stop has to return although the service still has not answered the
  // worker's call.
  const auto begin = std::chrono::steady_clock::now();
  state_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));
  EXPECT_EQ(failure_of(state_->perform(true)), "Power worker stopped");
  EXPECT_TRUE(eventually([&] { return services_.held() == 0; }));
}

TEST_F(PowerWorker, StoppingReleasesWhatIsHeldAndLaterCallsFindItStopped) {
  start_virtual();
  ASSERT_TRUE(state_->perform(true).has_value());
  ASSERT_TRUE(holds_both());
  state_->stop();
  // The second call checks that stopping an already stopped worker does no harm.
  state_->stop();
  EXPECT_TRUE(eventually([&] { return services_.held() == 0; }));
  EXPECT_EQ(failure_of(state_->perform(false)), "Power worker stopped");
}

// Runs power_worker directly, without StagePowerState, so that the test owns the only sender and
// can end the worker by destroying it.
TEST_F(PowerWorker, EndsAndReleasesWhenEverySenderIsGone) {
  auto [sender, receiver] = stage_power::make_command_channel(clock_);
  std::thread worker([receiver = std::move(receiver), this]() mutable {
    stage_power::power_worker(std::move(receiver), events_.emitter(), engine_, clock_);
  });
  auto [reply, answer] = stage_power::make_reply(clock_);
  {
    // Moved into this scope so that the closing brace destroys the last sender. If one survived,
    // the join below would never return.
    auto last = std::move(sender);
    ASSERT_TRUE(last.send(stage_power::SetCommand{true, std::move(reply)}));
    // Nothing advances the virtual clock here, so the deadline can't pass and only a reply ends
    // the wait. It must come before the scope closes, while the worker is still taking commands.
    ASSERT_TRUE(answer.wait_until(clock_->now_ms() + stage_power::kReplyWaitMs).has_value());
    EXPECT_TRUE(holds_both());
  }
  worker.join();
  EXPECT_TRUE(eventually([&] { return services_.held() == 0; }));
}

}  // namespace
