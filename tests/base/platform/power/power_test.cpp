// The two power functions against a private message bus whose login manager
// and screen saver grant, refuse, stall or answer nonsense: the C buffer
// rules, what the services are asked, that failures give fixed texts and
// that nothing stays held after a failure or a release.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fakes/power_services/power_services.hpp"
#include "platform/power.hpp"

namespace {

using power_test::Answer;
using power_test::PowerServices;

// This text must come back unchanged in the arguments recorded for both services.
constexpr const char* kReason = "Tessaro: performance";

// Outcome of one acquire, with the message copied out of the C buffer. A non-null handle still has
// to go to ts_power_release, as nothing here frees it.
struct Acquired {
  PowerHandle* handle;
  std::string message;
};

Acquired acquire(const char* reason = kReason) {
  char buffer[256];
  // The '#' filling shows whether the call wrote a terminator itself: on success the message must
  // be empty, which a buffer left untouched would not give.
  std::memset(buffer, '#', sizeof buffer);
  PowerHandle* handle = ts_power_acquire(reason, buffer, sizeof buffer);
  // strnlen stops at the buffer's end, so a missing terminator yields 256 characters of text
  // instead of a read past the array.
  return {handle, std::string(buffer, ::strnlen(buffer, sizeof buffer))};
}

// The services run here although none should be asked, so that the empty call list at the end
// proves that refusals happen before any bus traffic.
TEST(PowerBufferRules, RefusedReasonsAnswerTheirTextWithinTheBufferAndAskNoService) {
  PowerServices services;
  struct Case {
    const char* reason;
    std::size_t size;
    const char* want;  // the buffer's text; nullptr: the buffer stays untouched
  };
  // The two invalid reasons are not UTF-8: 0xff and 0xfe never occur in it, and 0xc3 opens a
  // two-byte character that the string ends without completing.
  const Case cases[] = {
      {nullptr, 256, "Power assertion requires a reason"},
      {"", 256, "Power assertion requires a reason"},
      {"\xff\xfe performance", 256, "Invalid power assertion reason"},
      {"Tessaro \xc3", 256, "Invalid power assertion reason"},
      {"", 8, "Power a"},  // cut to size - 1 and terminated
      {"", 1, ""},
      {"", 0, nullptr},
  };
  for (const auto& c : cases) {
    // Larger than the biggest size passed (256), so that buffer[c.size] is a valid element to
    // check.
    char buffer[300];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(ts_power_acquire(c.reason, buffer, c.size), nullptr);
    if (c.want == nullptr) {
      EXPECT_EQ(buffer[0], '#') << "size 0 must leave the buffer alone";
    } else {
      EXPECT_EQ(std::string(buffer), c.want) << (c.reason ? c.reason : "(null)") << " size " << c.size;
      // With size 8, "Power a" fills indices 0 to 6, the terminator is at 7, and index 8 must
      // still hold '#'.
      EXPECT_EQ(buffer[c.size], '#') << "nothing past the given size";
    }
  }
  // A null buffer must be accepted whatever size is given with it.
  EXPECT_EQ(ts_power_acquire("", nullptr, 256), nullptr);
  EXPECT_EQ(ts_power_acquire(nullptr, nullptr, 0), nullptr);
  ts_power_release(nullptr);
  EXPECT_TRUE(services.calls().empty());
}

TEST(PowerServicesTest, HoldsBothInhibitorsUntilReleaseScopedToIdleOnly) {
  PowerServices services;
  auto got = acquire();
  ASSERT_NE(got.handle, nullptr) << got.message;
  EXPECT_EQ(got.message, "") << "success leaves an empty message";
  auto calls = services.calls();
  ASSERT_EQ(calls.size(), 2u);
  // "idle" only: a suspend the user asks for is not blocked.
  EXPECT_EQ(calls[0].service, "login1");
  EXPECT_EQ(calls[0].args, "('idle', 'Tessaro', 'Tessaro: performance', 'block')");
  EXPECT_EQ(calls[1].service, "screensaver");
  EXPECT_EQ(calls[1].args, "('Tessaro', 'Tessaro: performance')");
  EXPECT_EQ(services.held_idle(), 1u);
  EXPECT_EQ(services.held_screen_saver(), 1u);

  ts_power_release(got.handle);
  // Polled, so the services may register the release after the call has returned.
  EXPECT_TRUE(power_test::eventually([&] { return services.held() == 0; }));
  EXPECT_EQ(services.count("screensaver", "UnInhibit"), 1u);
  // The release must be the last call recorded, and it must hand back the cookie from the grant;
  // "(7,)" is a tuple of one element.
  EXPECT_EQ(services.calls().back().args, "(7,)") << "the cookie it was given";
}

struct Failure {
  const char* what;
  Answer login1;
  Answer screen_saver;
  power_test::Options present;
  const char* want;
  // Expected Inhibit calls: 0 when the login manager fails, since it is asked first and its
  // failure ends the attempt, and 0 when no screen saver is there to receive one; 1 when the
  // screen saver is reached and fails.
  std::size_t screen_saver_calls;
};

class PowerFailures : public ::testing::TestWithParam<Failure> {};

// In the screen saver cases the login manager has already granted its inhibitor, so the failing
// acquire must give that one back.
TEST_P(PowerFailures, GiveTheFixedTextAndLeaveNothingHeld) {
  const auto& c = GetParam();
  PowerServices services(c.present);
  services.set_login1(c.login1);
  services.set_screen_saver(c.screen_saver);
  auto got = acquire();
  EXPECT_EQ(got.handle, nullptr);
  EXPECT_EQ(got.message, c.want);
  EXPECT_EQ(services.count("screensaver", "Inhibit"), c.screen_saver_calls);
  EXPECT_TRUE(power_test::eventually([&] { return services.held() == 0; }))
      << "idle " << services.held_idle() << ", screen saver " << services.held_screen_saver();
}

INSTANTIATE_TEST_SUITE_P(
    EachService, PowerFailures,
    ::testing::Values(
        Failure{"login_refuses", Answer::refuse, Answer::grant, {}, "Could not prevent idle system sleep", 0},
        Failure{"login_answers_nonsense", Answer::garbage, Answer::grant, {}, "Could not prevent idle system sleep", 0},
        Failure{"login_missing", Answer::grant, Answer::grant, {.login1 = false},
                "Could not prevent idle system sleep", 0},
        Failure{"screen_saver_refuses", Answer::grant, Answer::refuse, {}, "Could not prevent idle display sleep", 1},
        Failure{"screen_saver_answers_nonsense", Answer::grant, Answer::garbage, {},
                "Could not prevent idle display sleep", 1},
        Failure{"screen_saver_missing", Answer::grant, Answer::grant, {.screen_saver = false},
                "Could not prevent idle display sleep", 0}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

TEST(PowerStalls, AStalledServiceCostsAboutASecondAndLeavesNothingHeld) {
  struct Case {
    Answer login1, screen_saver;
    const char* want;
  };
  // Each service stalls in turn; in the second case the idle inhibitor is already granted when the
  // stall begins.
  for (const auto& c : {Case{Answer::stall, Answer::grant, "Could not prevent idle system sleep"},
                        Case{Answer::grant, Answer::stall, "Could not prevent idle display sleep"}}) {
    PowerServices services;
    services.set_login1(c.login1);
    services.set_screen_saver(c.screen_saver);
    const auto begin = std::chrono::steady_clock::now();
    auto got = acquire();
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(got.handle, nullptr);
    EXPECT_EQ(got.message, c.want);
    // Well inside the command's 2 s wait for the worker.
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_TRUE(power_test::eventually([&] { return services.held() == 0; }));
  }
}

TEST(PowerBuses, NoBusToTalkToIsAFailureOfItsOwnKind) {
  PowerServices services;
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tessaro-bus", 1);
  EXPECT_EQ(acquire().message, "Could not prevent idle system sleep");

  // With the system bus reachable again, the idle inhibitor can be granted, and the failure moves
  // on to the session bus.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", services.address().c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // D-Bus clients can fall back to a socket in the runtime directory when no session address is
  // set, so that path must lead nowhere too.
  setenv("XDG_RUNTIME_DIR", "/nonexistent-runtime", 1);
  EXPECT_EQ(acquire().message, "Could not prevent idle display sleep");
  EXPECT_TRUE(power_test::eventually([&] { return services.held() == 0; }));
}

}  // namespace
