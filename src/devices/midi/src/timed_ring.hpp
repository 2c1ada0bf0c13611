#pragma once
// The way from a sending thread to a JACK process callback: a lock-free ring
// of messages, each with the moment it is due, and where in a cycle that
// moment falls. The callback side never allocates, locks or logs.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace midi::port_layer {

// The moment of a message that goes out as soon as it can.
inline constexpr std::int64_t kDueNow = std::numeric_limits<std::int64_t>::min();
// The song time of a message that is no cue (or whose sender did not say).
inline constexpr double kNoSongTime = std::numeric_limits<double>::quiet_NaN();

// One producer and one consumer; the room is fixed when it is made.
// Thread-safe: `push` from one thread, `front`/`copy_front`/`pop` from one
// other thread. Real-time safe: yes, except construction.
class MessageRing {
 public:
  struct Head {
    std::int64_t due_us;  // on JACK's clock, or kDueNow
    std::size_t size;
    double song_sec;      // the song time of the cue it belongs to, or kNoSongTime
  };
  // What each message takes of the room beyond its bytes.
  static constexpr std::size_t kHeaderBytes = sizeof(std::int64_t) + sizeof(std::uint32_t) + sizeof(double);

  // `room_bytes` is rounded up to a power of two.
  explicit MessageRing(std::size_t room_bytes) {
    std::size_t room = 64;
    while (room < room_bytes) room *= 2;
    data_.resize(room);
    mask_ = room - 1;
  }

  // False when the message does not fit now (nothing is written then).
  // `song_sec` travels with it, so that whoever cannot deliver it can say
  // which cue it was.
  bool push(std::int64_t due_us, std::span<const std::uint8_t> bytes, double song_sec = kNoSongTime) {
    const std::size_t write = write_.load(std::memory_order_relaxed);
    const std::size_t read = read_.load(std::memory_order_acquire);
    const std::size_t need = kHeaderBytes + bytes.size();
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max() || need > data_.size() - (write - read)) {
      return false;
    }
    std::uint8_t header[kHeaderBytes];
    const auto size = static_cast<std::uint32_t>(bytes.size());
    std::memcpy(header, &due_us, sizeof due_us);
    std::memcpy(header + sizeof due_us, &size, sizeof size);
    std::memcpy(header + sizeof due_us + sizeof size, &song_sec, sizeof song_sec);
    put(write, header, kHeaderBytes);
    if (!bytes.empty()) put(write + kHeaderBytes, bytes.data(), bytes.size());
    write_.store(write + need, std::memory_order_release);
    return true;
  }

  // Whether everything pushed has been popped. Thread-safe: yes.
  bool empty() const { return write_.load(std::memory_order_acquire) == read_.load(std::memory_order_acquire); }

  // The oldest message, left in place; none when the ring is empty.
  std::optional<Head> front() const {
    const std::size_t read = read_.load(std::memory_order_relaxed);
    if (write_.load(std::memory_order_acquire) == read) return std::nullopt;
    std::uint8_t header[kHeaderBytes];
    get(read, header, kHeaderBytes);
    Head head{};
    std::uint32_t size = 0;
    std::memcpy(&head.due_us, header, sizeof head.due_us);
    std::memcpy(&size, header + sizeof head.due_us, sizeof size);
    std::memcpy(&head.song_sec, header + sizeof head.due_us + sizeof size, sizeof head.song_sec);
    head.size = size;
    return head;
  }
  // Copies the oldest message's bytes (front()->size of them) to `out`.
  void copy_front(std::uint8_t* out) const {
    const std::size_t read = read_.load(std::memory_order_relaxed);
    if (const auto head = front()) get(read + kHeaderBytes, out, head->size);
  }
  void pop() {
    const auto head = front();
    if (!head) return;
    read_.store(read_.load(std::memory_order_relaxed) + kHeaderBytes + head->size, std::memory_order_release);
  }

 private:
  void put(std::size_t at, const std::uint8_t* from, std::size_t count) {
    const std::size_t start = at & mask_;
    const std::size_t first = std::min(count, data_.size() - start);
    std::memcpy(data_.data() + start, from, first);
    std::memcpy(data_.data(), from + first, count - first);
  }
  void get(std::size_t at, std::uint8_t* to, std::size_t count) const {
    const std::size_t start = at & mask_;
    const std::size_t first = std::min(count, data_.size() - start);
    std::memcpy(to, data_.data() + start, first);
    std::memcpy(to + first, data_.data(), count - first);
  }

  std::vector<std::uint8_t> data_;
  std::size_t mask_ = 0;
  // Counted from the start and never wrapped: their difference is what waits.
  alignas(64) std::atomic<std::size_t> write_{0};
  alignas(64) std::atomic<std::size_t> read_{0};
};

// One JACK cycle as its process callback sees it.
struct Cycle {
  std::int64_t start_us = 0;  // the moment of the cycle's first frame, on JACK's clock
  std::int64_t next_us = 0;   // that of the next cycle's first frame
  std::uint32_t frames = 0;
  // Frames from the port to where its messages are played (the downstream
  // latency JACK reports for it).
  std::uint32_t latency_frames = 0;
};

// The frame of the cycle whose moment `due_us` is, less the latency: 0 for
// kDueNow, for a message already late and when the cycle's times are
// unknown; none when it belongs to a later cycle. Real-time safe: yes.
inline std::optional<std::uint32_t> frame_in_cycle(const Cycle& cycle, std::int64_t due_us) {
  if (cycle.frames == 0) return std::nullopt;
  if (due_us == kDueNow || cycle.next_us <= cycle.start_us || due_us <= cycle.start_us) return 0u;
  const double span_us = static_cast<double>(cycle.next_us - cycle.start_us);
  const double frame = static_cast<double>(due_us - cycle.start_us) * cycle.frames / span_us -
                       static_cast<double>(cycle.latency_frames);
  if (frame >= static_cast<double>(cycle.frames)) return std::nullopt;
  return frame <= 0.0 ? 0u : static_cast<std::uint32_t>(frame);
}

// Writes the ring's messages due in this cycle, oldest first, each at its
// frame but never before `floor` or an earlier one (a cycle's events go in
// order). Stops at the first message of a later cycle, or one that finds no
// room left in the cycle's buffer: it waits for the next cycle, whose buffer
// starts empty. `reserve(frame, size)` answers where its bytes go, or null.
// A message that finds no room in a buffer still empty (`wrote` false) never
// will: waiting would hold every message behind it, so it leaves the ring,
// and `dropped(head)` is told of it first, so that it is never lost without
// a word. Answers the last frame used.
// Real-time safe: yes, when `reserve` and `dropped` are.
template <class Reserve, class Dropped>
std::uint32_t write_due_rt(MessageRing& ring, const Cycle& cycle, std::uint32_t floor, bool& wrote,
                           Reserve&& reserve, Dropped&& dropped) {
  while (const auto head = ring.front()) {
    const auto frame = frame_in_cycle(cycle, head->due_us);
    if (!frame) break;
    if (head->size == 0) {
      ring.pop();
      continue;
    }
    const std::uint32_t at = std::max(*frame, floor);
    std::uint8_t* into = reserve(at, head->size);
    if (into == nullptr) {
      if (wrote) break;
      dropped(*head);
      ring.pop();
      continue;
    }
    ring.copy_front(into);
    ring.pop();
    wrote = true;
    floor = at;
  }
  return floor;
}

}  // namespace midi::port_layer
