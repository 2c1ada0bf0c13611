// The clock and executor every waiting piece of the program runs on: timers
// in deadline order, cancellation, waits that end by deadline, notification or
// stop, and virtual time that moves only when the test advances it.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/clock.hpp"
#include "core/executor.hpp"

namespace {

using core::Wake;

class Recorder {
 public:
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(what));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST(VirtualTimers, RunInDeadlineOrderEachAtItsOwnMoment) {
  auto clock = std::make_shared<core::VirtualClock>(1000.0);
  core::Executor executor("test-timers", clock);
  Recorder seen;
  auto stamp = [&](std::string name) {
    return [&, name] { seen.add(name + "@" + std::to_string(static_cast<int>(clock->now_ms()))); };
  };
  executor.at(1300.0, stamp("c"));
  executor.at(1100.0, stamp("a"));
  executor.at(1300.0, stamp("d"));  // same moment: the order they were set in
  executor.after(150.0, stamp("b"));
  // A timer may set another one that falls inside the same advance.
  executor.at(1200.0, [&] { executor.after(50.0, stamp("nested")); });

  clock->advance(99.0);
  EXPECT_TRUE(seen.events().empty());
  clock->advance(400.0);
  EXPECT_EQ(seen.events(),
            (std::vector<std::string>{"a@1100", "b@1150", "nested@1250", "c@1300", "d@1300"}));
  EXPECT_DOUBLE_EQ(clock->now_ms(), 1499.0);
}

TEST(VirtualTimers, ACancelledTimerNeverRunsAndCancelTellsWhetherItStopped) {
  auto clock = std::make_shared<core::VirtualClock>();
  core::Executor executor("test-timers", clock);
  std::atomic<int> runs{0};
  const auto kept = executor.after(10.0, [&] { ++runs; });
  const auto dropped = executor.after(10.0, [&] { runs += 100; });
  EXPECT_TRUE(executor.cancel(dropped));
  EXPECT_FALSE(executor.cancel(dropped));
  clock->advance(10.0);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(executor.cancel(kept));  // it ran
}

TEST(VirtualTimers, WorkRunsOnTheExecutorThreadInPostingOrder) {
  auto clock = std::make_shared<core::VirtualClock>();
  core::Executor executor("test-timers", clock);
  Recorder seen;
  std::promise<void> done;
  for (int i = 0; i < 5; ++i) executor.post([&, i] { seen.add(std::to_string(i)); });
  executor.post([&] {
    seen.add(executor.on_thread() ? "on" : "off");
    done.set_value();
  });
  done.get_future().wait();
  EXPECT_EQ(seen.events(), (std::vector<std::string>{"0", "1", "2", "3", "4", "on"}));
  EXPECT_FALSE(executor.on_thread());
}

TEST(VirtualClockWaits, AWaitingThreadWakesWhenTimePassesItsDeadline) {
  core::VirtualClock clock(0.0);
  std::promise<Wake> result;
  std::jthread waiter([&] { result.set_value(clock.wait_until(250.0)); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(249.0);
  auto outcome = result.get_future();
  EXPECT_EQ(outcome.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  clock.advance(1.0);
  EXPECT_EQ(outcome.get(), Wake::deadline);
}

TEST(VirtualClockWaits, ANotificationOrAStopEndsTheWaitEarly) {
  core::VirtualClock clock(0.0);
  std::atomic<bool> moved{false};
  std::promise<Wake> notified;
  std::jthread first([&] { notified.set_value(clock.wait_until(1e9, {}, [&] { return moved.load(); })); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.notify_all();  // nothing changed yet: it keeps waiting
  moved = true;
  clock.notify_all();
  EXPECT_EQ(notified.get_future().get(), Wake::notified);

  std::promise<Wake> stopped;
  std::stop_source stop;
  std::jthread second([&] { stopped.set_value(clock.wait_until(1e9, stop.get_token())); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  stop.request_stop();
  EXPECT_EQ(stopped.get_future().get(), Wake::stopped);
}

TEST(VirtualClockWaits, TimeThatMovesShortOfTheDeadlineWakesNobody) {
  // A worker whose condition changed but that nobody notified sleeps on, as
  // it would on the monotonic clock, however far time moves short of its
  // deadline; its deadline, a notification or a stop wakes it. The waiters
  // take the thread's stop token, so a failed check never hangs the test.
  core::VirtualClock clock(0.0);
  std::atomic<bool> moved{false};
  std::atomic<int> asked{0};
  std::promise<Wake> result;
  auto outcome = result.get_future();
  std::jthread waiter([&](std::stop_token stop) {
    result.set_value(clock.wait_until(1000.0, stop, [&] {
      ++asked;
      return moved.load();
    }));
  });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  const int asked_at_start = asked.load();
  moved = true;  // no notify
  for (int step = 0; step < 9; ++step) clock.advance(100.0);
  EXPECT_EQ(outcome.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_EQ(asked.load(), asked_at_start) << "the condition is asked again only when notified";
  EXPECT_EQ(clock.waiters(), 1u);
  clock.notify_all();
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(outcome.get(), Wake::notified);

  // The same condition left unnotified is seen at the deadline, where the
  // monotonic clock asks it too.
  moved = false;
  const double deadline = clock.now_ms() + 500.0;
  std::promise<Wake> late;
  auto late_outcome = late.get_future();
  std::jthread second([&](std::stop_token stop) {
    late.set_value(clock.wait_until(deadline, stop, [&] { return moved.load(); }));
  });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  moved = true;
  clock.advance(499.0);
  EXPECT_EQ(late_outcome.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  clock.advance(1.0);
  ASSERT_EQ(late_outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(late_outcome.get(), Wake::notified);
}

TEST(VirtualClockWaits, AdvancingToTheNextDeadlineVisitsEveryMomentInOrder) {
  auto clock = std::make_shared<core::VirtualClock>(100.0);
  core::Executor executor("test-timers", clock);
  Recorder seen;
  executor.at(150.0, [&] { seen.add("timer@" + std::to_string(static_cast<int>(clock->now_ms()))); });
  std::promise<void> early_done, late_done;
  auto early = early_done.get_future();
  auto late = late_done.get_future();
  std::jthread early_waiter([&](std::stop_token stop) {
    clock->wait_until(130.0, stop);
    seen.add("early");
    early_done.set_value();
  });
  std::jthread late_waiter([&](std::stop_token stop) {
    clock->wait_until(170.0, stop);
    seen.add("late");
    late_done.set_value();
  });
  ASSERT_TRUE(clock->wait_for_waiters(2));
  EXPECT_EQ(clock->next_deadline_ms(), 130.0);

  EXPECT_EQ(clock->advance_to_next_deadline(), 130.0);
  EXPECT_DOUBLE_EQ(clock->now_ms(), 130.0);
  ASSERT_EQ(early.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(clock->advance_to_next_deadline(), 150.0);
  EXPECT_EQ(clock->advance_to_next_deadline(), 170.0);
  ASSERT_EQ(late.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(seen.events(), (std::vector<std::string>{"early", "timer@150", "late"}));
  // Nothing waits for a moment any more: time stays where it is.
  EXPECT_EQ(clock->advance_to_next_deadline(), std::nullopt);
  EXPECT_DOUBLE_EQ(clock->now_ms(), 170.0);

  // A deadline that is not a number is due at once, as on the monotonic clock.
  EXPECT_EQ(clock->wait_until(std::nan("")), Wake::deadline);
}

// A render timer and a worker due at the same moment: the worker finds the
// timer's work done, every run, however long the timer takes; through one
// advance past the moment and through a step to it.
TEST(VirtualClockWaits, ATimerAndAWaiterDueAtOneMomentMeetInOneOrder) {
  for (const bool step : {false, true}) {
    for (int run = 0; run < 10; ++run) {
      SCOPED_TRACE(std::string(step ? "to the moment" : "past it") + ", run " + std::to_string(run));
      auto clock = std::make_shared<core::VirtualClock>(0.0);
      core::Executor executor("test-timers", clock);
      std::atomic<bool> rendered{false};
      executor.at(10.0, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        rendered = true;
      });
      std::promise<bool> seen;
      std::jthread worker([&](std::stop_token stop) {
        clock->wait_until(10.0, stop);
        seen.set_value(rendered.load());
      });
      ASSERT_TRUE(clock->wait_for_waiters(1));
      if (step) {
        EXPECT_EQ(clock->advance_to_next_deadline(), 10.0);
      } else {
        clock->advance(25.0);
      }
      EXPECT_TRUE(seen.get_future().get()) << "the worker woke before the timer of its moment ran";
    }
  }
}

// Code on the executor that waits by an Asio timer a clock timer cancels (a
// coroutine's wake-up) resumes in a handler of its own: it still runs at the
// moment of the clock timer, not at the end of a longer advance.
TEST(VirtualTimers, WorkATimerWakesRunsAtTheTimersMoment) {
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    auto clock = std::make_shared<core::VirtualClock>(0.0);
    core::Executor executor("test-timers", clock);
    boost::asio::steady_timer wake(executor.context());
    std::promise<double> woke_at;
    executor.post([&] {
      wake.expires_at(boost::asio::steady_timer::time_point::max());
      wake.async_wait([&](const boost::system::error_code&) { woke_at.set_value(clock->now_ms()); });
    });
    executor.at(10.0, [&] { wake.cancel(); });
    ASSERT_TRUE(clock->wait_for_deadline());
    clock->advance(50.0);
    EXPECT_DOUBLE_EQ(woke_at.get_future().get(), 10.0);
  }
}

TEST(VirtualClockWaits, AWaiterIsSettledOnlyOnceItHasTakenInTheLastChange) {
  // A test moves time again only once the worker has done what the last
  // change asked of it: after a notification or a deadline, the waiter on
  // its way out does not count until it waits again.
  core::VirtualClock clock(0.0);
  std::atomic<int> asked{0};
  std::atomic<int> rounds{0};
  std::jthread worker([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      clock.wait_until(clock.now_ms() + 10.0, stop, [&] {
        ++asked;
        return false;
      });
      ++rounds;
    }
  });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  for (int step = 0; step < 20; ++step) {
    const int asked_before = asked.load();
    clock.notify_all();
    ASSERT_TRUE(clock.wait_for_waiters(1));
    EXPECT_EQ(asked.load(), asked_before + 1) << "settled before it looked again";
    const int rounds_before = rounds.load();
    clock.advance(10.0);
    ASSERT_TRUE(clock.wait_for_waiters(1));
    EXPECT_EQ(rounds.load(), rounds_before + 1) << "settled before its deadline was taken in";
  }
}

TEST(VirtualClockWaits, AnExecutorTimerSetLaterIsSeenByWaitForDeadline) {
  auto clock = std::make_shared<core::VirtualClock>(0.0);
  core::Executor executor("test-timers", clock);
  std::atomic<bool> fired{false};
  EXPECT_FALSE(clock->wait_for_deadline(std::chrono::milliseconds(20)));
  executor.post([&] { executor.after(50.0, [&] { fired = true; }); });
  ASSERT_TRUE(clock->wait_for_deadline(std::chrono::seconds(5)));
  EXPECT_EQ(clock->advance_to_next_deadline(), 50.0);
  EXPECT_TRUE(fired.load());
}

TEST(MonotonicClock, TimersAndWaitsKeepRealTime) {
  auto clock = std::make_shared<core::MonotonicClock>();
  core::Executor executor("test-timers", clock);
  std::promise<double> fired;
  const double set_at = clock->now_ms();
  executor.after(30.0, [&] { fired.set_value(clock->now_ms()); });
  const double at = fired.get_future().get();
  EXPECT_GE(at - set_at, 30.0);

  const double before = clock->now_ms();
  EXPECT_EQ(clock->wait_until(before + 20.0), Wake::deadline);
  EXPECT_GE(clock->now_ms() - before, 20.0);

  std::atomic<bool> flag{false};
  std::promise<Wake> woke;
  std::jthread waiter([&] { woke.set_value(clock->wait_until(clock->now_ms() + 60'000.0, {}, [&] { return flag.load(); })); });
  flag = true;
  clock->notify_all();
  EXPECT_EQ(woke.get_future().get(), Wake::notified);
}

TEST(MonotonicClock, AnExecutorEndsWithTimersStillPending) {
  auto clock = std::make_shared<core::MonotonicClock>();
  std::atomic<bool> ran{false};
  {
    core::Executor executor("test-timers", clock);
    executor.after(60'000.0, [&] { ran = true; });
  }
  EXPECT_FALSE(ran.load());
}

}  // namespace
