// The two hand-off primitives of the render path under real threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "audio/bounded_queue.hpp"
#include "audio/shared_slot.hpp"

namespace {

struct Item {
  std::uint64_t sequence;
  std::uint64_t check;  // sequence * 3: a torn copy would not match
};

TEST(BoundedQueue, HoldsExactlyItsCapacityInOrder) {
  audio::BoundedQueue<Item> queue(5);
  for (std::uint64_t i = 0; i < 5; ++i) EXPECT_TRUE(queue.try_push({i, i * 3}));
  EXPECT_FALSE(queue.try_push({9, 27}));
  EXPECT_EQ(queue.size_approx(), 5u);
  Item item{};
  for (std::uint64_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(queue.try_pop(item));
    EXPECT_EQ(item.sequence, i);
  }
  EXPECT_FALSE(queue.try_pop(item));
  // Wrapping around the ring many times keeps the order.
  for (std::uint64_t i = 0; i < 23; ++i) {
    ASSERT_TRUE(queue.try_push({i, i * 3}));
    ASSERT_TRUE(queue.try_pop(item));
    EXPECT_EQ(item.sequence, i);
  }
}

// One producer (the time-stretch worker), two consumers (renderers) and a
// thread that empties the queue (a reset publish), all at once: every item
// pushed is taken exactly once, whole, and each consumer sees the producer's
// order.
TEST(BoundedQueue, StressOneProducerSeveralConsumersAndAClearer) {
  constexpr std::uint64_t kItems = 400'000;
  audio::BoundedQueue<Item> queue(1024);
  std::vector<std::atomic<std::uint8_t>> taken(kItems);
  std::atomic<bool> producing{true};
  std::atomic<std::uint64_t> pushed{0};
  std::atomic<std::uint64_t> cleared{0};
  std::atomic<bool> order_ok{true};
  std::atomic<bool> torn{false};

  auto consume = [&] {
    std::uint64_t last = 0;
    bool first = true;
    Item item{};
    while (producing.load() || queue.size_approx() > 0) {
      if (!queue.try_pop(item)) continue;
      if (item.check != item.sequence * 3) torn = true;
      if (!first && item.sequence <= last) order_ok = false;
      first = false;
      last = item.sequence;
      taken[item.sequence].fetch_add(1);
    }
  };
  std::thread producer([&] {
    for (std::uint64_t i = 0; i < kItems; ++i) {
      while (!queue.try_push({i, i * 3})) std::this_thread::yield();
      pushed.fetch_add(1);
    }
    producing = false;
  });
  std::thread consumer_a(consume);
  std::thread consumer_b(consume);
  std::thread clearer([&] {
    while (producing.load()) {
      cleared.fetch_add(queue.clear());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  producer.join();
  clearer.join();
  consumer_a.join();
  consumer_b.join();

  std::uint64_t once = 0;
  bool duplicate = false;
  for (auto& count : taken) {
    once += count.load() == 1 ? 1u : 0u;
    duplicate = duplicate || count.load() > 1;
  }
  EXPECT_FALSE(torn.load());
  EXPECT_TRUE(order_ok.load());
  EXPECT_FALSE(duplicate);
  EXPECT_EQ(once + cleared.load(), kItems);
  EXPECT_EQ(pushed.load(), kItems);
}

TEST(BoundedQueue, APushOfManyTakesWhatFitsInOrderAndAcrossTheWrap) {
  audio::BoundedQueue<Item> queue(7);
  Item item{};
  for (int i = 0; i < 5; ++i) {  // the ring's start moves round
    ASSERT_TRUE(queue.try_push({0, 0}));
    ASSERT_TRUE(queue.try_pop(item));
  }
  auto make = [](std::size_t k) { return Item{100 + k, (100 + k) * 3}; };
  EXPECT_EQ(queue.try_push_n(4, make), 4u);
  EXPECT_EQ(queue.try_push_n(10, make), 3u);  // three more fit; the rest are not made
  EXPECT_EQ(queue.try_push_n(1, make), 0u);
  const std::uint64_t expected[] = {100, 101, 102, 103, 100, 101, 102};
  for (std::uint64_t sequence : expected) {
    ASSERT_TRUE(queue.try_pop(item));
    EXPECT_EQ(item.sequence, sequence);
  }
  EXPECT_FALSE(queue.try_pop(item));
}

// Pushes longer than one claim of cells, from starts all over a ring that
// has gone round before: the items land in order up to the free room, over
// the end of the ring and on into its next lap.
TEST(BoundedQueue, LongPushesFillTheFreeRoomInOrderFromAnyStart) {
  struct Case {
    std::size_t capacity;
    std::size_t start;   // items pushed and popped before, one by one
    std::size_t queued;  // items left queued before the long push
    std::size_t count;   // items the long push offers
  };
  const Case cases[] = {
      {300, 250, 0, 1000},  // over the end with room to spare: 300 fit
      {300, 250, 40, 200},  // all 200 fit, across the end
      {300, 0, 0, 300},     // exactly full, no wrap
      {300, 299, 1, 600},   // one queued at the last cell: 299 fit, from the start
      {1000, 1700, 100, 1000},  // second lap, 900 fit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << ", start " << c.start << ", queued "
                                      << c.queued << ", count " << c.count);
    audio::BoundedQueue<Item> queue(c.capacity);
    Item item{};
    for (std::size_t i = 0; i < c.start; ++i) {
      ASSERT_TRUE(queue.try_push({0, 0}));
      ASSERT_TRUE(queue.try_pop(item));
    }
    for (std::uint64_t i = 0; i < c.queued; ++i) ASSERT_TRUE(queue.try_push({i, i * 3}));
    const std::size_t fit = std::min(c.count, c.capacity - c.queued);
    std::size_t made = 0;
    EXPECT_EQ(queue.try_push_n(c.count,
                               [&](std::size_t k) {
                                 ++made;
                                 const std::uint64_t sequence = c.queued + k;
                                 return Item{sequence, sequence * 3};
                               }),
              fit);
    EXPECT_EQ(made, fit);
    EXPECT_EQ(queue.try_push_n(1, [](std::size_t) { return Item{}; }), c.queued + fit < c.capacity ? 1u : 0u);
    for (std::uint64_t i = 0; i < c.queued + fit; ++i) {
      ASSERT_TRUE(queue.try_pop(item));
      ASSERT_EQ(item.sequence, i);
      ASSERT_EQ(item.check, i * 3);
    }
  }
}

// Two producers pushing runs of items at once (the worker's bulk hand-off
// keeps the queue safe for several producers and consumers), two consumers
// and a clearer: no item is taken twice or torn, and each consumer sees each
// producer's items in order.
TEST(BoundedQueue, StressRunsFromSeveralProducersWithSeveralConsumersAndAClearer) {
  constexpr std::uint64_t kPerProducer = 300'000;
  constexpr std::uint64_t kProducers = 2;
  audio::BoundedQueue<Item> queue(1000);
  std::vector<std::atomic<std::uint8_t>> taken(kPerProducer * kProducers);
  std::atomic<int> producing{static_cast<int>(kProducers)};
  std::atomic<std::uint64_t> cleared{0};
  std::atomic<bool> order_ok{true};
  std::atomic<bool> torn{false};

  auto consume = [&] {
    std::uint64_t last[kProducers] = {};
    bool first[kProducers] = {true, true};
    Item item{};
    while (producing.load() > 0 || queue.size_approx() > 0) {
      if (!queue.try_pop(item)) continue;
      if (item.check != item.sequence * 3) torn = true;
      const std::uint64_t producer = item.sequence / kPerProducer;
      if (!first[producer] && item.sequence <= last[producer]) order_ok = false;
      first[producer] = false;
      last[producer] = item.sequence;
      taken[item.sequence].fetch_add(1);
    }
  };
  auto produce = [&](std::uint64_t producer) {
    std::uint64_t next = producer * kPerProducer;
    const std::uint64_t end = next + kPerProducer;
    std::uint64_t run = 1;
    while (next < end) {
      const std::size_t want = static_cast<std::size_t>(std::min(run, end - next));
      const std::uint64_t base = next;
      next += queue.try_push_n(want, [&](std::size_t k) { return Item{base + k, (base + k) * 3}; });
      run = run % 397 + 13;  // runs of many lengths, some longer than the free room
      std::this_thread::yield();
    }
    producing.fetch_sub(1);
  };
  std::thread producer_a(produce, 0);
  std::thread producer_b(produce, 1);
  std::thread consumer_a(consume);
  std::thread consumer_b(consume);
  std::thread clearer([&] {
    while (producing.load() > 0) {
      cleared.fetch_add(queue.clear());
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  producer_a.join();
  producer_b.join();
  clearer.join();
  consumer_a.join();
  consumer_b.join();

  std::uint64_t once = 0;
  bool duplicate = false;
  for (auto& count : taken) {
    once += count.load() == 1 ? 1u : 0u;
    duplicate = duplicate || count.load() > 1;
  }
  EXPECT_FALSE(torn.load());
  EXPECT_TRUE(order_ok.load());
  EXPECT_FALSE(duplicate);
  EXPECT_EQ(once + cleared.load(), kPerProducer * kProducers);
}

// Records carry the thread that destroys them.
struct Record {
  explicit Record(std::uint64_t v, std::atomic<int>* destroyed_on_reader)
      : value(v), check(v * 7), flag(destroyed_on_reader) {}
  ~Record() {
    if (reader_thread) flag->fetch_add(1);
  }
  std::uint64_t value;
  std::uint64_t check;
  std::atomic<int>* flag;
  static thread_local bool reader_thread;
};
thread_local bool Record::reader_thread = false;

// Readers hold records while a writer keeps swapping: every read is a whole
// record, and no record is ever destroyed on a reader thread (the render
// callback must never free memory).
TEST(SharedSlot, StressReadersNeverSeeTornRecordsNorFreeThem) {
  audio::SharedSlot<Record> slot;
  std::atomic<int> destroyed_on_reader{0};
  slot.store(std::make_shared<const Record>(0, &destroyed_on_reader));
  std::atomic<bool> running{true};
  std::atomic<bool> bad{false};
  std::atomic<std::uint64_t> reads{0};
  std::atomic<int> started{0};

  auto reader = [&] {
    Record::reader_thread = true;
    std::uint64_t last = 0;
    bool first = true;
    while (running.load()) {
      const auto held = slot.load();
      if (!held || held->check != held->value * 7 || held->value < last) bad = true;
      if (held) last = held->value;
      reads.fetch_add(1);
      if (first) {
        first = false;
        started.fetch_add(1);
      }
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  // The stores must overlap the reads: wait until every reader is reading.
  while (started.load() < 3) std::this_thread::yield();
  for (std::uint64_t v = 1; v <= 20'000; ++v) {
    slot.store(std::make_shared<const Record>(v, &destroyed_on_reader));
  }
  running = false;
  for (auto& thread : readers) thread.join();
  slot.reclaim();

  EXPECT_FALSE(bad.load());
  EXPECT_EQ(destroyed_on_reader.load(), 0);
  EXPECT_GT(reads.load(), 0u);
  EXPECT_EQ(slot.retired_count(), 0u);
  EXPECT_EQ(slot.load()->value, 20'000u);
}

TEST(SharedSlot, KeepsARecordAliveForItsHolderAndClearsToNull) {
  audio::SharedSlot<int> slot;
  EXPECT_FALSE(slot.present());
  EXPECT_EQ(slot.load(), nullptr);
  slot.store(std::make_shared<const int>(1));
  const auto held = slot.load();
  slot.store(nullptr);
  EXPECT_FALSE(slot.present());
  EXPECT_EQ(*held, 1);
  EXPECT_EQ(slot.retired_count(), 1u);  // the holder still has it
}

}  // namespace
