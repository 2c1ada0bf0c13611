// "stage_power_perform" through the real dispatcher, the state the setup
// hook registers, the event reaching the page's sink, and the exit hook's
// stop, against stand-ins for the desktop's power services.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "app/stage_power_setup.hpp"
#include "audio/audio_engine.hpp"
#include "core/event_sink.hpp"
#include "fakes/power_services/power_services.hpp"
#include "stage_power/stage_power_state.hpp"
#include "support/failure.hpp"

namespace {

using app::Json;
using power_test::Answer;
using power_test::eventually;

// Keeps each event as one line of text, its name, a space and the payload's JSON, so a test can
// compare the whole sequence at once. The mutex lets events arrive from another thread while a
// test reads.
class Sink final : public core::EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::string(event) + " " + payload.dump());
  }
  // Channel messages are dropped and do not show up in seen.
  void channel_send(std::uint32_t, std::uint64_t, const Json&) override {}
  // Returns a copy made under the lock, so the caller compares without holding it.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

// The setup hook is left to each test, since one of them needs to see the command fail before it
// has run.
class StagePowerCommand : public ::testing::Test {
 protected:
  StagePowerCommand() : table_(app::build_command_table()) {
    // Set before any state is registered, so no event can be emitted without a sink to take it.
    app_.set_event_sink(&sink_);
    app_.states().manage<audio::AudioEngine>();
  }
  app::Reply call(std::optional<Json> args) {
    return app::dispatch(app_, table_, "stage_power_perform", std::move(args)).get();
  }

  power_test::PowerServices services_;
  Sink sink_;  // outlives the application handle, whose states still emit when they end
  app::App app_;
  app::CommandTable table_;
};

TEST_F(StagePowerCommand, ReadsItsArgumentAndNeedsTheStateTheSetupHookRegisters) {
  const std::pair<std::optional<Json>, std::string> refused[] = {
      {Json::object(), "invalid args `active` for command `stage_power_perform`: command stage_power_perform "
                       "missing required key active"},
      {Json{{"active", "yes"}},
       "invalid args `active` for command `stage_power_perform`: invalid type: string \"yes\", expected a boolean"},
      {Json{{"active", nullptr}},
       "invalid args `active` for command `stage_power_perform`: invalid type: null, expected a boolean"},
  };
  // The argument is valid here, so the call gets as far as the state lookup and fails there.
  EXPECT_EQ(failure_of(call(Json{{"active", true}})),
            "state not managed for field `state` on command `stage_power_perform`. You must call `.manage()` "
            "before using this command");
  ASSERT_TRUE(app::start_stage_power(app_).has_value());
  // Each row holds a value, so args can be dereferenced for the message.
  for (const auto& [args, want] : refused) EXPECT_EQ(failure_of(call(args)), want) << args->dump();
  // Neither the setup hook nor a refused argument reaches the power services.
  EXPECT_TRUE(services_.calls().empty());
}

TEST_F(StagePowerCommand, PerformingHoldsTheMachineAwakeAndTheExitHookLetsItGo) {
  ASSERT_TRUE(app::start_stage_power(app_).has_value());
  auto* power = app_.state<stage_power::StagePowerState>();
  ASSERT_NE(power, nullptr);
  // A second start keeps the registered state and stops the new worker.
  ASSERT_TRUE(app::start_stage_power(app_).has_value());
  EXPECT_EQ(app_.state<stage_power::StagePowerState>(), power);

  // Success is answered with a JSON null, not with an empty reply.
  EXPECT_EQ(call(Json{{"active", true}}), app::Reply(Json(nullptr)));
  EXPECT_EQ(services_.held_idle(), 1u);
  EXPECT_EQ(services_.held_screen_saver(), 1u);
  // Had the second start left its own worker running, a second Inhibit call could show up here.
  EXPECT_EQ(services_.count("login1", "Inhibit"), 1u) << "one worker only";

  power->stop();
  // The release is polled for rather than checked at once.
  EXPECT_TRUE(eventually([&] { return services_.held() == 0; }));
  // The state stays registered after the stop, so the error is the worker's and not the missing
  // state's. Even letting go is refused then.
  EXPECT_EQ(failure_of(call(Json{{"active", false}})), "Power worker stopped");
}

TEST_F(StagePowerCommand, AFailureAnswersItsTextAndReachesThePageOnce) {
  // The service answers, but with something that cannot be used, which has to count as a failure
  // to hold the screen.
  services_.set_screen_saver(Answer::garbage);
  ASSERT_TRUE(app::start_stage_power(app_).has_value());
  EXPECT_EQ(failure_of(call(Json{{"active", true}})), "Could not prevent idle display sleep");
  // Asking again fails again and the caller gets the text each time, while the page hears of it
  // once.
  EXPECT_EQ(failure_of(call(Json{{"active", true}})), "Could not prevent idle display sleep");
  EXPECT_EQ(call(Json{{"active", false}}), app::Reply(Json(nullptr)));
  // Three calls give two events: the first failure, then null once the request to stop performing
  // succeeds. The repeated failure adds nothing.
  EXPECT_EQ(sink_.seen(), (std::vector<std::string>{"stage-power-problem \"Could not prevent idle display sleep\"",
                                                     "stage-power-problem null"}));
  // Checks that the failed attempts left no hold behind.
  EXPECT_EQ(services_.held(), 0u);
}

}  // namespace
