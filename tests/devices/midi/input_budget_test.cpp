// What an input port hands the page under a flood, on virtual time: what is
// kept (notes, program changes, presses and releases, everything else), what
// is merged to its newest value while it waits (controller values between a
// press and a release, pitch bend, pressure, song position, clock, active
// sensing), in which order they go out, and at what pace.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/clock.hpp"
#include "core/executor.hpp"
#include "input_budget.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

class InputBudgetTest : public ::testing::Test {
 protected:
  std::vector<Bytes> out() {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::vector<std::uint64_t> stamps() {
    std::lock_guard lock(mutex_);
    return stamps_;
  }
  std::vector<Bytes> take() {
    std::lock_guard lock(mutex_);
    std::vector<Bytes> taken;
    taken.swap(out_);
    return taken;
  }
  void offer(const Bytes& m, std::uint64_t stamp = 0) { budget_.offer(m, stamp); }
  // As many messages as the burst holds once it is whole again, so that what
  // follows meets a budget with no room.
  void use_up_the_burst() {
    clock_->advance(1000.0);
    take();
    for (int i = 0; i < 64; ++i) offer({0x90, 0x10, 0x40});
    ASSERT_EQ(take().size(), 64u);
  }

  std::shared_ptr<core::VirtualClock> clock_ = std::make_shared<core::VirtualClock>(1000.0);
  core::Executor executor_{"test-budget", clock_};
  std::mutex mutex_;
  std::vector<Bytes> out_;
  std::vector<std::uint64_t> stamps_;
  midi::InputBudget budget_{executor_, "pedal", [this](std::span<const std::uint8_t> m, std::uint64_t stamp) {
                              std::lock_guard lock(mutex_);
                              out_.emplace_back(m.begin(), m.end());
                              stamps_.push_back(stamp);
                            }};
};

// A quiet port hands everything on at once, unchanged and in order: the
// budget is felt only by a port that sends more than a player does.
TEST_F(InputBudgetTest, WithinTheBurstEverythingGoesOutAtOnceInOrder) {
  const std::vector<Bytes> played = {
      {0xB0, 64, 127}, {0xB0, 64, 0},   {0xB0, 1, 10}, {0xB0, 1, 11}, {0x92, 60, 100}, {0x82, 60, 0},
      {0xC1, 5},       {0xE0, 0, 64},   {0xE0, 0, 65}, {0xD3, 40},    {0xA0, 60, 9},   {0xF2, 1, 2},
      {0xFA},          {0xF8},          {0xFE},        {0xFC},        {0xF3, 4},       {0xFF},
  };
  for (std::size_t i = 0; i < played.size(); ++i) offer(played[i], 100 + i);
  EXPECT_EQ(out(), played);
  EXPECT_EQ(stamps().front(), 100u);
  EXPECT_EQ(stamps().back(), 100 + played.size() - 1);
  clock_->advance(10'000.0);
  EXPECT_EQ(out(), played);
}

// Past the budget, what only its newest value matters for waits in one place
// per controller (channel and number), channel, key or kind, and only that
// newest value goes out, with its own stamp.
TEST_F(InputBudgetTest, ValuesThatOnlyMatterLastAreMergedWhileTheyWait) {
  use_up_the_burst();
  struct Case {
    const char* what;
    std::vector<Bytes> offered;
    std::vector<Bytes> handed_on;
  } cases[] = {
      {"one controller's values", {{0xB0, 7, 10}, {0xB0, 7, 11}, {0xB0, 7, 12}}, {{0xB0, 7, 12}}},
      {"two controllers, two channels",
       {{0xB0, 7, 10}, {0xB1, 7, 20}, {0xB0, 8, 30}, {0xB0, 7, 13}, {0xB1, 7, 21}},
       {{0xB0, 7, 13}, {0xB1, 7, 21}, {0xB0, 8, 30}}},
      {"a controller's value that stays zero", {{0xB0, 9, 0}, {0xB0, 9, 0}, {0xB0, 9, 0}}, {{0xB0, 9, 0}}},
      {"pitch bend per channel", {{0xE0, 0, 1}, {0xE0, 5, 2}, {0xE2, 0, 3}}, {{0xE0, 5, 2}, {0xE2, 0, 3}}},
      {"channel pressure per channel", {{0xD0, 1}, {0xD0, 2}, {0xD1, 3}}, {{0xD0, 2}, {0xD1, 3}}},
      {"key pressure per key", {{0xA0, 60, 1}, {0xA0, 61, 2}, {0xA0, 60, 3}}, {{0xA0, 60, 3}, {0xA0, 61, 2}}},
      {"song position", {{0xF2, 1, 0}, {0xF2, 2, 0}}, {{0xF2, 2, 0}}},
      {"timing clock and active sensing", {{0xF8}, {0xFE}, {0xF8}, {0xFE}, {0xF8}}, {{0xF8}, {0xFE}}},
  };
  // The first value of every controller counts as its press or release and
  // is kept: these were seen before, so the cases' values merge.
  for (const Bytes& first : {Bytes{0xB0, 7, 1}, Bytes{0xB1, 7, 1}, Bytes{0xB0, 8, 1}, Bytes{0xB0, 9, 0}}) {
    offer(first);
  }
  for (const auto& c : cases) {
    use_up_the_burst();
    std::uint64_t stamp = 0;
    for (const auto& m : c.offered) offer(m, ++stamp);
    EXPECT_TRUE(out().empty()) << c.what << ": nothing goes out while the budget has no room";
    clock_->advance(1000.0);
    EXPECT_EQ(take(), c.handed_on) << c.what;
  }
}

// Notes, program changes, presses and releases and every other message are
// kept, each one and in order, however many come while the budget has no
// room (up to what may wait), and go out at its pace.
TEST_F(InputBudgetTest, NotesProgramChangesPressesAndTheRestAreKeptInOrder) {
  offer({0xB0, 64, 0});  // the pedal's first value: up
  use_up_the_burst();
  std::vector<Bytes> sent;
  for (int i = 0; i < 40; ++i) {
    const auto n = static_cast<std::uint8_t>(i);
    for (const Bytes& m : {Bytes{0x90, n, 100}, Bytes{0x80, n, 0}, Bytes{0xC0, n}, Bytes{0xB0, 64, 127},
                           Bytes{0xB0, 64, 0}, Bytes{0xFA}, Bytes{0xFC}}) {
      offer(m);
      sent.push_back(m);
    }
  }
  ASSERT_EQ(sent.size(), 280u);
  // 256 wait; the rest find no room and are dropped (and logged).
  EXPECT_EQ(budget_.dropped(), 24u);
  sent.resize(256);
  EXPECT_TRUE(out().empty());
  // 250 a second: after 100 ms, 25 of them.
  clock_->advance(100.0);
  EXPECT_EQ(out(), std::vector<Bytes>(sent.begin(), sent.begin() + 25));
  clock_->advance(10'000.0);
  EXPECT_EQ(out(), sent);
}

// A controller's value that turns zero or non-zero is a release or a press
// and is kept, between values that merge; a value still waiting never
// follows the press or release that came after it.
TEST_F(InputBudgetTest, APressOrReleaseIsKeptAndNoOlderValueFollowsIt) {
  offer({0xB0, 11, 0});
  use_up_the_burst();
  for (std::uint8_t v = 1; v <= 100; ++v) offer({0xB0, 11, v});  // pressed at 1, then held
  offer({0xB0, 11, 0});                                        // released
  for (std::uint8_t v = 0; v < 5; ++v) offer({0xB0, 11, 0});  // released still
  offer({0xB0, 11, 90});                                       // pressed again
  offer({0xB0, 11, 91});
  offer({0xB0, 11, 92});
  clock_->advance(10'000.0);
  EXPECT_EQ(take(), (std::vector<Bytes>{{0xB0, 11, 1}, {0xB0, 11, 0}, {0xB0, 11, 90}, {0xB0, 11, 92}}));

  // Held and let go: the value it was held at, still waiting, must not come
  // after the release (the page would read it as a press).
  offer({0xB0, 11, 0});
  use_up_the_burst();
  for (std::uint8_t v = 1; v <= 50; ++v) offer({0xB0, 11, v});
  offer({0xB0, 11, 0});
  clock_->advance(10'000.0);
  EXPECT_EQ(take(), (std::vector<Bytes>{{0xB0, 11, 1}, {0xB0, 11, 0}}));
}

// In a stream of merged values the kept ones never wait: merged values use
// only what the budget holds beyond its reserve.
TEST_F(InputBudgetTest, APressGoesOutAtOnceInAStreamOfMergedValues) {
  // A pedal that is up, and forty controllers already moved.
  offer({0xB0, 64, 0});
  for (std::uint8_t c = 1; c <= 40; ++c) offer({0xB0, c, 1});
  clock_->advance(1000.0);
  take();
  std::uint8_t pedal = 0;
  const auto press_goes_out_at_once = [&](int ms) {
    const std::size_t before = out().size();
    pedal = pedal == 0 ? 127 : 0;
    offer({0xB0, 64, pedal});
    const auto now = out();
    ASSERT_EQ(now.size(), before + 1) << "the pedal at " << ms << " ms went out at once";
    EXPECT_EQ(now.back(), (Bytes{0xB0, 64, pedal}));
  };
  std::size_t values = 0;
  for (int ms = 0; ms < 2000; ++ms) {
    // A hundred values a millisecond: forty knobs gone wild.
    for (int i = 0; i < 100; ++i) {
      offer({0xB0, static_cast<std::uint8_t>(1 + i % 40), static_cast<std::uint8_t>(1 + (ms + i) % 127)});
    }
    // Right at the start, and then a hundred times a second (a drummer's
    // foot), each one at once: also right after the values had their turn.
    if (ms % 10 == 0) press_goes_out_at_once(ms);
    clock_->advance(1.0);
  }
  for (const auto& m : out()) values += m[1] != 64 ? 1u : 0u;
  // 2 s at 250 a second and the burst beyond the reserve at the start, less
  // the 200 presses and releases of the pedal.
  EXPECT_GE(values, 2 * 250u - 200u);
  EXPECT_LE(values, 2 * 250u + 64u - 200u);
  // When the stream stops, each knob's newest value still goes out.
  clock_->advance(1000.0);
  std::map<int, int> last;
  for (const auto& m : out()) last[m[1]] = m[2];
  for (int i = 60; i < 100; ++i) EXPECT_EQ(last[1 + i % 40], 1 + (1999 + i) % 127) << "knob " << 1 + i % 40;
}

// Nothing overtakes what waits before it may: a kept message the kept ones,
// a value a press of its controller or an older value of it, even when the
// budget has room again before they are handed on (the executor was busy
// when their turn came, as on a loaded machine).
TEST(InputBudget, NothingOvertakesWhatWaitsWhenTheHandOverIsLate) {
  auto clock = std::make_shared<core::VirtualClock>();
  core::Executor executor("test-budget", clock);
  std::mutex mutex;
  std::vector<Bytes> out;
  midi::InputBudget::Limits limits;
  limits.burst = 2.0;
  limits.reserve = 1.0;
  midi::InputBudget budget(
      executor, "keys",
      [&](std::span<const std::uint8_t> m, std::uint64_t) {
        std::lock_guard lock(mutex);
        out.emplace_back(m.begin(), m.end());
      },
      limits);
  for (std::uint8_t n = 1; n <= 4; ++n) budget.offer(Bytes{0x90, n, 1}, 0);  // two go, two wait
  std::promise<void> free;
  executor.post([busy = free.get_future().share()] { busy.wait(); });
  // Time reaches the hand-over (4 ms), which waits for the executor.
  std::jthread mover([&] { clock->advance(20.0); });
  for (int i = 0; i < 10'000 && clock->now_ms() < 4.0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(clock->now_ms(), 4.0);
  budget.offer(Bytes{0x90, 5, 1}, 0);  // the budget has a message's room now
  free.set_value();
  mover.join();
  clock->advance(1000.0);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(out, (std::vector<Bytes>{{0x90, 1, 1}, {0x90, 2, 1}, {0x90, 3, 1}, {0x90, 4, 1}, {0x90, 5, 1}}));
    out.clear();
  }

  // Nor does a value overtake a press of its controller that waits (here
  // with no reserve, so a value may use the room the late hand-over left).
  limits.reserve = 0.0;
  midi::InputBudget pedal(
      executor, "pedal",
      [&](std::span<const std::uint8_t> m, std::uint64_t) {
        std::lock_guard lock(mutex);
        out.emplace_back(m.begin(), m.end());
      },
      limits);
  for (const Bytes& m : {Bytes{0xB0, 7, 0}, Bytes{0x90, 6, 1}, Bytes{0xB0, 7, 100}}) {
    pedal.offer(m, 0);  // released and a note go; pressed waits
  }
  std::promise<void> free_again;
  executor.post([busy = free_again.get_future().share()] { busy.wait(); });
  const double due = clock->now_ms() + 4.0;
  std::jthread later([&] { clock->advance(1000.0); });
  for (int i = 0; i < 10'000 && clock->now_ms() < due; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(clock->now_ms(), due);
  pedal.offer(Bytes{0xB0, 7, 101}, 0);  // held: the budget has a message's room now
  free_again.set_value();
  later.join();
  clock->advance(1000.0);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(out, (std::vector<Bytes>{{0xB0, 7, 0}, {0x90, 6, 1}, {0xB0, 7, 100}, {0xB0, 7, 101}}));
    out.clear();
  }

  // Nor a value an older one of its controller that waits.
  for (const Bytes& m : {Bytes{0xB0, 8, 1}, Bytes{0xB0, 8, 2}, Bytes{0xB0, 8, 3}}) {
    pedal.offer(m, 0);  // pressed and a value go; the next value waits
  }
  std::promise<void> free_once_more;
  executor.post([busy = free_once_more.get_future().share()] { busy.wait(); });
  const double next = clock->now_ms() + 4.0;
  std::jthread last([&] { clock->advance(1000.0); });
  for (int i = 0; i < 10'000 && clock->now_ms() < next; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(clock->now_ms(), next);
  pedal.offer(Bytes{0xB0, 8, 4}, 0);
  free_once_more.set_value();
  last.join();
  clock->advance(1000.0);
  std::lock_guard lock(mutex);
  EXPECT_EQ(out, (std::vector<Bytes>{{0xB0, 8, 1}, {0xB0, 8, 2}, {0xB0, 8, 4}}));
}

// However a flood is made, the budget hands on what its rate allows (and
// the burst), no more.
TEST_F(InputBudgetTest, AFloodIsHeldToTheRate) {
  std::size_t offered = 0;
  for (int ms = 0; ms < 4000; ++ms) {
    for (int i = 0; i < 100; ++i, ++offered) {
      const auto n = static_cast<std::uint8_t>((ms * 100 + i) % 128);
      switch (i % 5) {
        case 0: offer({0x90, n, 1}); break;
        case 1: offer({0xB0, n, static_cast<std::uint8_t>(i)}); break;
        case 2: offer({0xE0, 0, n}); break;
        case 3: offer({0xF8}); break;
        default: offer({0xA0, n, 3}); break;
      }
    }
    clock_->advance(1.0);
  }
  EXPECT_EQ(offered, 400'000u);
  EXPECT_LE(out().size(), 4 * 250u + 64u);
  EXPECT_GE(out().size(), 4 * 250u);
}

// The budget's timers hold it only weakly: one that goes while something
// waits hands nothing on afterwards.
TEST(InputBudget, NothingIsHandedOnAfterTheBudgetWent) {
  auto clock = std::make_shared<core::VirtualClock>();
  core::Executor executor("test-budget", clock);
  std::atomic<int> handed{0};
  {
    midi::InputBudget budget(executor, "pedal", [&](std::span<const std::uint8_t>, std::uint64_t) { ++handed; });
    for (int i = 0; i < 100; ++i) budget.offer(Bytes{0x90, 1, 1}, 0);
    EXPECT_EQ(handed.load(), 64);
  }
  clock->advance(10'000.0);
  EXPECT_EQ(handed.load(), 64);
}

}  // namespace
