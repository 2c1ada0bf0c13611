#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>

namespace audio {

// Bounded lock-free queue for hand-offs to the render callbacks. Any number of
// threads may push and pop: the time-stretch worker pushes, a renderer pops,
// and a reset publish or the worker's alignment flush empties a queue from
// yet another thread, so a single-consumer ring would not be safe here.
//
// Each cell carries a sequence stamp (the classic bounded MPMC scheme): a
// producer claims a position with one compare-and-swap on `tail_`, writes
// the value and publishes it by storing the stamp; consumers do the same on
// `head_`. Neither side ever waits: a cell still being written reads as empty
// (pop) and a cell still being read reads as full (push).
//
// The cells are taken from calloc and hold their stamps relative to the cell
// index, so the all-zero memory is already the empty queue: the engine keeps
// sixteen queues of 48,000 frames, and the pages of unused outputs are never
// touched.
template <class T>
class BoundedQueue {
  static_assert(std::is_trivially_copyable_v<T>);
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
  static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);

 public:
  explicit BoundedQueue(std::size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity),
        cells_(static_cast<Cell*>(std::calloc(capacity_, sizeof(Cell)))) {
    if (cells_ == nullptr) throw std::bad_alloc();
  }
  ~BoundedQueue() { std::free(cells_); }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // False when the queue is full. Thread-safe: yes. Real-time safe: yes.
  bool try_push(const T& value) {
    std::uint64_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      const std::uint64_t index = pos % capacity_;
      Cell& cell = cells_[index];
      const std::uint64_t seq = stamp(cell).load(std::memory_order_acquire) + index;
      const auto diff = static_cast<std::int64_t>(seq - pos);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          cell.value = value;
          stamp(cell).store(pos + 1 - index, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  // Pushes make(0), make(1), … make(count − 1) in order, as many as fit, and
  // answers how many were pushed (the rest are not made). One compare-and-
  // swap claims a run of cells instead of one per item: the run is only the
  // cells found free for exactly those positions, and a free cell can change
  // only through a producer claiming its position, which would have moved
  // the tail and failed the claim. Consumers never wait on the run: each
  // cell is published by its own stamp as soon as it is written.
  //
  // A run stops at the end of the array and at `kClaimCells`: within it a
  // cell free for its position holds one and the same stamp (the position
  // less the cell index), so checking and publishing cost a compare and a
  // store, and the cells just checked are still in the first-level cache
  // when they are written. Thread-safe: yes. Real-time safe: yes.
  template <class Make>
  std::size_t try_push_n(std::size_t count, Make&& make) {
    std::size_t pushed = 0;
    while (pushed < count) {
      std::uint64_t pos = tail_.load(std::memory_order_relaxed);
      const std::uint64_t first_index = pos % capacity_;
      const std::uint64_t free_stamp = pos - first_index;
      Cell* const cells = cells_ + first_index;
      const std::size_t limit =
          std::min({count - pushed, kClaimCells, static_cast<std::size_t>(capacity_ - first_index)});
      std::size_t run = 0;
      std::uint64_t seen = free_stamp;
      while (run < limit) {
        seen = stamp(cells[run]).load(std::memory_order_acquire);
        if (seen != free_stamp) break;
        ++run;
      }
      if (run == 0) {
        // Published for this position or a later one: another producer got
        // there first. Otherwise the cell still holds an item, or a consumer
        // is still reading it: full.
        if (static_cast<std::int64_t>(seen + first_index - pos) > 0) continue;
        return pushed;
      }
      if (!tail_.compare_exchange_weak(pos, pos + run, std::memory_order_relaxed)) continue;
      for (std::size_t k = 0; k < run; ++k) {
        cells[k].value = make(pushed + k);
        stamp(cells[k]).store(free_stamp + 1, std::memory_order_release);
      }
      pushed += run;
    }
    return pushed;
  }

  // False when the queue is empty. Thread-safe: yes. Real-time safe: yes.
  bool try_pop(T& out) {
    std::uint64_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      const std::uint64_t index = pos % capacity_;
      Cell& cell = cells_[index];
      const std::uint64_t seq = stamp(cell).load(std::memory_order_acquire) + index;
      const auto diff = static_cast<std::int64_t>(seq - (pos + 1));
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          out = cell.value;
          stamp(cell).store(pos + capacity_ - index, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

  // Pops until empty; answers how many items it removed.
  // Thread-safe: yes. Real-time safe: yes, but long for a full queue.
  std::size_t clear() {
    std::size_t removed = 0;
    T scratch;
    while (try_pop(scratch)) ++removed;
    return removed;
  }

  // Items queued at the moment of the call (racy by nature).
  // Thread-safe: yes. Real-time safe: yes.
  std::size_t size_approx() const {
    const std::uint64_t head = head_.load(std::memory_order_acquire);
    const std::uint64_t tail = tail_.load(std::memory_order_acquire);
    return tail > head ? static_cast<std::size_t>(tail - head) : 0;
  }
  // Thread-safe: yes. Real-time safe: yes.
  std::size_t capacity() const { return capacity_; }

 private:
  struct Cell {
    std::uint64_t stamp;  // sequence − cell index; written by the side that owns the cell
    T value;              // owned by whoever claimed the position until the stamp is stored
  };
  static std::atomic_ref<std::uint64_t> stamp(Cell& cell) {
    return std::atomic_ref<std::uint64_t>(cell.stamp);
  }

  static constexpr std::size_t kClaimCells = 128;  // 4 KiB of cells

  const std::size_t capacity_;
  Cell* const cells_;
  alignas(64) std::atomic<std::uint64_t> head_{0};  // next position to pop; consumers CAS it
  alignas(64) std::atomic<std::uint64_t> tail_{0};  // next position to push; producers CAS it
};

}  // namespace audio
