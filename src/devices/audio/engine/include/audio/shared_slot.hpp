#pragma once
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace audio {

// An atomically replaceable, reference-counted record whose readers never
// block. std::atomic<std::shared_ptr> is not an option for the render
// callbacks: libstdc++ guards it with a spin lock, so a reader could spin
// behind a writer that was preempted while holding it.
//
// Here the slot points at a heap node holding a shared_ptr. A reader
// announces itself in `readers_`, loads the node and copies the shared_ptr
// (one atomic increment), then leaves: a handful of lock-free instructions.
// A writer swaps in a new node and retires the old one. Retired nodes are
// freed only on writer or housekeeping threads, when no reader is between
// its announce and its copy and nobody else holds the record any more; so
// the last reference a render callback drops is never the last one overall,
// and no record is ever destroyed (freed) on a real-time thread.
template <class T>
class SharedSlot {
  static_assert(std::atomic<std::shared_ptr<const T>*>::is_always_lock_free);
  static_assert(std::atomic<unsigned>::is_always_lock_free);

 public:
  using Ptr = std::shared_ptr<const T>;

  SharedSlot() = default;
  ~SharedSlot() { delete current_.load(std::memory_order_acquire); }
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  // The current record or null. Thread-safe: yes. Real-time safe: yes.
  Ptr load() const {
    readers_.fetch_add(1, std::memory_order_seq_cst);
    Ptr copy;
    if (const Ptr* node = current_.load(std::memory_order_seq_cst)) copy = *node;
    readers_.fetch_sub(1, std::memory_order_release);
    return copy;
  }

  // Whether a record is present, without taking a reference.
  // Thread-safe: yes. Real-time safe: yes.
  bool present() const { return current_.load(std::memory_order_acquire) != nullptr; }

  // Replaces the record (null clears it). Thread-safe: yes. Real-time safe: no.
  void store(Ptr value) {
    Ptr* node = value ? new Ptr(std::move(value)) : nullptr;
    std::lock_guard<std::mutex> lock(writer_);
    Ptr* old = current_.exchange(node, std::memory_order_seq_cst);
    if (old != nullptr) retired_.emplace_back(old);
    reclaim_locked();
  }

  // Frees retired records nobody holds any more. Called by non-real-time
  // threads from time to time. Thread-safe: yes. Real-time safe: no.
  void reclaim() {
    std::lock_guard<std::mutex> lock(writer_);
    reclaim_locked();
  }

  // Retired records still waiting for their last holder (for tests).
  std::size_t retired_count() {
    std::lock_guard<std::mutex> lock(writer_);
    return retired_.size();
  }

 private:
  void reclaim_locked() {
    if (retired_.empty()) return;
    // A reader that loaded a retired node has announced itself before the
    // swap; once the count reads zero after the swap, no copy is in flight.
    if (readers_.load(std::memory_order_seq_cst) != 0) return;
    std::erase_if(retired_, [](const std::unique_ptr<Ptr>& node) {
      if (node->use_count() > 1) return false;
      std::atomic_thread_fence(std::memory_order_acquire);  // pairs with the holders' release
      return true;
    });
  }

  std::atomic<Ptr*> current_{nullptr};    // swapped by writers, loaded by readers
  mutable std::atomic<unsigned> readers_{0};  // readers between announce and copy
  std::mutex writer_;                     // writers and reclaim only, never readers
  std::vector<std::unique_ptr<Ptr>> retired_;  // guarded by writer_
};

}  // namespace audio
