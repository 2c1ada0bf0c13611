#pragma once
#include <atomic>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace core {

// A value behind a mutex that remembers when a holder ended by an exception.
// Most callers then report the lock as poisoned with their own text; a few
// (those whose owners say so) carry on with the value as it is.
template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_.store(true, std::memory_order_relaxed);
      }
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <class... Args>
  explicit PoisonMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Thread-safe: yes. Blocks while another thread holds the lock.
  Result<Guard> lock(std::string_view poisoned_text) {
    Guard guard(this);
    if (poisoned_.load(std::memory_order_relaxed)) return fail(std::string(poisoned_text));
    return guard;
  }
  // For the locks that are used even after a holder failed.
  Guard lock_ignoring_poison() { return Guard(this); }
  bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace core
