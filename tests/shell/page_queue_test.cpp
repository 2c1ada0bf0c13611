// The queue toward the page: superseded events replaced, a bound past which
// events are dropped (never tasks or channel values), and the page handed
// scripts only as fast as it runs them.
#include <gtest/gtest.h>

#include "page_queue.hpp"

namespace shell {
namespace {

std::vector<std::string> drain(PageQueue& queue) {
  std::vector<std::string> out;
  while (auto item = queue.take()) {
    if (item->task) {
      item->task();
      out.push_back("task");
    } else {
      out.push_back(item->script);
      queue.script_done(item->script.size());
    }
  }
  return out;
}

TEST(PageQueue, TheNewestEventOfAKeyReplacesTheQueuedOneAtTheBack) {
  PageQueue queue;
  ASSERT_TRUE(queue.push_event("welcome"));
  ASSERT_TRUE(queue.push_event("roster 1", "s1:participants"));
  ASSERT_TRUE(queue.push_event("command"));
  ASSERT_TRUE(queue.push_event("other room", "s2:participants"));
  ASSERT_TRUE(queue.push_event("roster 2", "s1:participants"));
  ASSERT_TRUE(queue.push_task([] {}));
  EXPECT_EQ(drain(queue), (std::vector<std::string>{"welcome", "command", "other room", "roster 2", "task"}));
  // Handed over, it is superseded no more: the next one queues anew.
  ASSERT_TRUE(queue.push_event("roster 3", "s1:participants"));
  EXPECT_EQ(drain(queue), std::vector<std::string>{"roster 3"});
}

TEST(PageQueue, EventsPastTheBoundAreDroppedTasksAndChannelValuesNever) {
  PageQueue queue({.max_events = 3, .max_bytes = 100, .in_flight_bytes = 1'000, .in_flight_scripts = 100});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.push_event("e" + std::to_string(i)));
  EXPECT_FALSE(queue.push_event("e3"));
  EXPECT_TRUE(queue.push_channel("c0"));
  EXPECT_TRUE(queue.push_task([] {}));
  EXPECT_EQ(queue.dropped(), 1u);
  EXPECT_EQ(drain(queue), (std::vector<std::string>{"e0", "e1", "e2", "c0", "task"}));
  // A keyed event still replaces its own queued one when full.
  PageQueue keyed({.max_events = 1, .max_bytes = 100, .in_flight_bytes = 1'000, .in_flight_scripts = 100});
  EXPECT_TRUE(keyed.push_event("r1", "k"));
  EXPECT_TRUE(keyed.push_event("r2", "k"));
  EXPECT_FALSE(keyed.push_event("x"));
  EXPECT_EQ(drain(keyed), std::vector<std::string>{"r2"});
  // And by bytes.
  PageQueue bytes({.max_events = 100, .max_bytes = 10, .in_flight_bytes = 1'000, .in_flight_scripts = 100});
  EXPECT_TRUE(bytes.push_event(std::string(10, 'a')));
  EXPECT_FALSE(bytes.push_event("b"));
  EXPECT_EQ(drain(bytes).size(), 1u);
  EXPECT_TRUE(bytes.push_event("b")) << "room again once the page took it";
  queue.close();
  EXPECT_FALSE(queue.push_task([] {}));
  EXPECT_FALSE(queue.push_event("late"));
}

TEST(PageQueue, ScriptsGoToThePageOnlyAsFastAsItRunsThem) {
  PageQueue queue({.max_events = 100, .max_bytes = 1'000, .in_flight_bytes = 10, .in_flight_scripts = 2});
  for (const char* s : {"aaaaaa", "bbbbbb", "c", "d"}) ASSERT_TRUE(queue.push_event(s));
  ASSERT_TRUE(queue.push_task([] {}));
  auto first = queue.take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->script, "aaaaaa");
  // 6 + 6 bytes would pass the 10 in flight.
  EXPECT_FALSE(queue.take());
  queue.script_done(6);
  auto second = queue.take();
  ASSERT_TRUE(second);
  auto third = queue.take();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->script, "c");
  // Two scripts in flight at most.
  EXPECT_FALSE(queue.take());
  queue.script_done(6);
  queue.script_done(1);
  EXPECT_EQ(drain(queue), (std::vector<std::string>{"d", "task"}));
  // One script larger than the whole budget still goes when nothing else runs.
  ASSERT_TRUE(queue.push_event(std::string(50, 'x')));
  EXPECT_EQ(drain(queue).size(), 1u);
}

}  // namespace
}  // namespace shell
