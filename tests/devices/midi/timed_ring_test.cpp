// The queue between a sending thread and the JACK output's cycle: messages
// kept whole and in order across the ring's end, the frame a moment falls on,
// and which messages a cycle writes (and which wait for a later one).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "timed_ring.hpp"

namespace {

using midi::port_layer::Cycle;
using midi::port_layer::frame_in_cycle;
using midi::port_layer::kDueNow;
using midi::port_layer::MessageRing;
using midi::port_layer::write_due_rt;
using Bytes = std::vector<std::uint8_t>;

// A cycle of 128 frames from 10'000 µs to 12'000 µs (15.625 µs a frame).
constexpr Cycle kCycle{10'000, 12'000, 128, 0};

// One cycle's port buffer: where each message went, with room for
// `room` bytes in all.
struct Buffer {
  explicit Buffer(std::size_t room = 1 << 16) : room_left(room) {}
  struct Event {
    std::uint32_t frame;
    Bytes bytes;
  };
  std::size_t room_left;
  std::vector<Event> events;
  std::vector<std::vector<std::uint8_t>> storage;

  std::uint8_t* reserve(std::uint32_t frame, std::size_t size) {
    if (size > room_left) return nullptr;
    room_left -= size;
    events.push_back({frame, Bytes(size)});
    return events.back().bytes.data();
  }
};

// What a cycle could not take: the messages it told of, by size and song time.
struct Dropped {
  std::size_t size;
  double song_sec;
};

std::vector<Buffer::Event> run_cycle(MessageRing& ring, const Cycle& cycle, Buffer& buffer,
                                     std::vector<Dropped>* dropped = nullptr) {
  bool wrote = false;
  write_due_rt(
      ring, cycle, 0, wrote, [&](std::uint32_t frame, std::size_t size) { return buffer.reserve(frame, size); },
      [&](const MessageRing::Head& head) {
        if (dropped != nullptr) dropped->push_back({head.size, head.song_sec});
      });
  return buffer.events;
}

TEST(TimedRing, AMomentFallsOnTheFrameOfItsCycle) {
  struct Row {
    std::string what;
    Cycle cycle;
    std::int64_t due_us;
    std::optional<std::uint32_t> frame;
  } rows[] = {
      {"as soon as possible", kCycle, kDueNow, 0u},
      {"already late", kCycle, 9'000, 0u},
      {"the cycle's first moment", kCycle, 10'000, 0u},
      {"a quarter into it", kCycle, 10'500, 32u},
      {"between two frames: the one before", kCycle, 10'510, 32u},
      {"the last frame", kCycle, 11'990, 127u},
      {"the next cycle's first moment", kCycle, 12'000, std::nullopt},
      {"far ahead", kCycle, 50'000, std::nullopt},
      {"a latency of 32 frames downstream: that much earlier", {10'000, 12'000, 128, 32}, 11'000, 32u},
      {"the latency takes it into this cycle", {10'000, 12'000, 128, 32}, 12'250, 112u},
      {"the latency makes it late", {10'000, 12'000, 128, 32}, 10'250, 0u},
      {"unknown cycle times: at once", {0, 0, 128, 0}, 50'000, 0u},
  };
  for (const auto& row : rows) EXPECT_EQ(frame_in_cycle(row.cycle, row.due_us), row.frame) << row.what;
}

TEST(TimedRing, ACycleWritesWhatIsDueInOrderAndKeepsTheRest) {
  MessageRing ring(1024);
  ASSERT_TRUE(ring.push(10'500, Bytes{0xC0, 1}));
  ASSERT_TRUE(ring.push(10'250, Bytes{0xC0, 2}));  // earlier than the one before: not before it
  ASSERT_TRUE(ring.push(11'000, Bytes{0xB0, 7, 3}));
  ASSERT_TRUE(ring.push(12'500, Bytes{0xC0, 4}));  // the next cycle
  ASSERT_TRUE(ring.push(11'100, Bytes{0xC0, 5}));  // behind one that waits: waits too

  Buffer first;
  const auto written = run_cycle(ring, kCycle, first);
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0].frame, 32u);
  EXPECT_EQ(written[0].bytes, (Bytes{0xC0, 1}));
  EXPECT_EQ(written[1].frame, 32u);
  EXPECT_EQ(written[1].bytes, (Bytes{0xC0, 2}));
  EXPECT_EQ(written[2].frame, 64u);
  EXPECT_EQ(written[2].bytes, (Bytes{0xB0, 7, 3}));

  Buffer second;
  const auto next = run_cycle(ring, {12'000, 14'000, 128, 0}, second);
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0].frame, 32u);
  EXPECT_EQ(next[0].bytes, (Bytes{0xC0, 4}));
  EXPECT_EQ(next[1].frame, 32u);  // late by then: at once, after the one before it
  EXPECT_EQ(next[1].bytes, (Bytes{0xC0, 5}));
  EXPECT_FALSE(ring.front());
}

TEST(TimedRing, AFullBufferKeepsMessagesForTheNextCycleAndAnImpossibleOneIsToldOf) {
  MessageRing ring(1 << 16);
  const Bytes big(3000, 0x11);
  ASSERT_TRUE(ring.push(kDueNow, big));
  ASSERT_TRUE(ring.push(kDueNow, Bytes{0xC0, 1}));
  ASSERT_TRUE(ring.push(kDueNow, big));
  std::vector<Dropped> dropped;
  Buffer small(3005);
  auto written = run_cycle(ring, kCycle, small, &dropped);
  ASSERT_EQ(written.size(), 2u);  // the second big one does not fit after the others
  EXPECT_EQ(written[0].bytes, big);
  EXPECT_EQ(written[1].bytes, (Bytes{0xC0, 1}));
  Buffer next(3005);
  written = run_cycle(ring, kCycle, next, &dropped);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].bytes, big);
  EXPECT_TRUE(dropped.empty());  // waiting for a cycle is no loss

  // More than an empty buffer takes never fits: it leaves the queue, so the
  // queue moves, but never without a word: the cycle tells of it with the
  // song time of its cue, timed or not.
  ASSERT_TRUE(ring.push(kDueNow, Bytes(4000, 0x22), 12.5));
  ASSERT_TRUE(ring.push(kDueNow, Bytes{0xC0, 2}));
  ASSERT_TRUE(ring.push(10'500, Bytes(5000, 0x33), 13.0));
  ASSERT_TRUE(ring.push(10'600, Bytes{0xC0, 3}));
  Buffer third(3005);
  written = run_cycle(ring, kCycle, third, &dropped);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].bytes, (Bytes{0xC0, 2}));
  // Behind a message this cycle wrote, the big one may yet fit an empty
  // buffer: it waits for the next cycle before it is judged.
  ASSERT_EQ(dropped.size(), 1u);
  Buffer fourth(3005);
  written = run_cycle(ring, kCycle, fourth, &dropped);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].bytes, (Bytes{0xC0, 3}));
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].size, 4000u);
  EXPECT_EQ(dropped[0].song_sec, 12.5);
  EXPECT_EQ(dropped[1].size, 5000u);
  EXPECT_EQ(dropped[1].song_sec, 13.0);
  EXPECT_FALSE(ring.front());
}

TEST(TimedRing, MessagesStayWholeAcrossTheEndOfTheRingAndAFullRingRefuses) {
  MessageRing ring(256);
  // Messages of sizes that never divide the room evenly wrap at every
  // place of the ring over the rounds.
  for (int round = 0; round < 200; ++round) {
    const Bytes message(static_cast<std::size_t>(1 + round % 37), static_cast<std::uint8_t>(round));
    ASSERT_TRUE(ring.push(round, message, round * 0.25)) << round;
    const auto head = ring.front();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->due_us, round);
    EXPECT_EQ(head->song_sec, round * 0.25);
    ASSERT_EQ(head->size, message.size());
    Bytes out(head->size);
    ring.copy_front(out.data());
    ring.pop();
    EXPECT_EQ(out, message) << round;
  }
  // 256 bytes of room, kHeaderBytes of them per message for its moment,
  // size and song time.
  constexpr std::size_t kHeader = MessageRing::kHeaderBytes;
  const std::size_t first = 200 - kHeader;
  EXPECT_TRUE(ring.push(kDueNow, Bytes(first, 1)));  // 56 bytes left
  EXPECT_FALSE(ring.push(kDueNow, Bytes(57 - kHeader, 2)));
  EXPECT_TRUE(ring.push(kDueNow, Bytes(56 - kHeader, 3)));
  EXPECT_FALSE(ring.push(kDueNow, Bytes(0, 4)));
  ring.pop();
  EXPECT_TRUE(ring.push(kDueNow, Bytes(57 - kHeader, 2)));
  EXPECT_EQ(ring.front()->size, 56 - kHeader);
}

// One thread pushing and one taking, as the sender and the cycle do: every
// message arrives whole, once, in order.
TEST(TimedRing, ASenderAndACycleOnTwoThreadsLoseNothing) {
  MessageRing ring(512);
  constexpr int kCount = 20'000;
  std::thread sender([&] {
    for (int i = 0; i < kCount; ++i) {
      const Bytes message(static_cast<std::size_t>(1 + i % 29), static_cast<std::uint8_t>(i));
      while (!ring.push(i, message)) std::this_thread::yield();
    }
  });
  int next = 0;
  while (next < kCount) {
    const auto head = ring.front();
    if (!head) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(head->due_us, next);
    Bytes out(head->size);
    ring.copy_front(out.data());
    ring.pop();
    ASSERT_EQ(out, Bytes(static_cast<std::size_t>(1 + next % 29), static_cast<std::uint8_t>(next)));
    ++next;
  }
  sender.join();
}

}  // namespace
