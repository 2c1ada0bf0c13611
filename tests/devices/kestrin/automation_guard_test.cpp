// The armed-block guard turns false as soon as any of its counters moves.
#include <gtest/gtest.h>

#include "fakes/kestrin_host/fake_host.hpp"
#include "automation_guard.hpp"

namespace {

using namespace kestrin_test;

// Sends one guarded status request while all three counters equal their captured values, then
// moves each in turn and expects success with an empty optional, not an error.
TEST(AutomationGuard, AnyMovedCounterEndsTheRequestQuietly) {
  std::atomic<std::uint64_t> timeline{4}, swaps{1}, seeks{9};
  const kestrin::AutomationScheduleCapture capture{&timeline, 4, &swaps, 1, &seeks, 9};
  kestrin::ManagedCore core;
  FakeHost host([&](const Json&) { return Answer::ok({{"protocolVersion", 3}}); });
  Json status = Json::object();
  status["command"] = "status";

  auto sent = kestrin::guarded_request_for_automation(core, status, capture);
  ASSERT_TRUE(sent && *sent);
  for (auto* counter : {&timeline, &swaps, &seeks}) {
    counter->fetch_add(1);
    EXPECT_FALSE(kestrin::automation_schedule_current(capture));
    EXPECT_FALSE(kestrin::automation_schedule_current_2(capture));
    auto quiet = kestrin::guarded_request_for_automation(core, status, capture);
    ASSERT_TRUE(quiet);
    EXPECT_FALSE(quiet->has_value());
    // Put back so that the next round fails because of one counter alone.
    counter->fetch_sub(1);
  }
  EXPECT_TRUE(kestrin::automation_schedule_current(capture));
  // The one line is the first request; the stopped ones never reached the host.
  EXPECT_EQ(host.lines().size(), 1u);
}

}  // namespace
