#pragma once
// A lock whose waiters hold no thread: a caller hands over what it runs once
// it holds the lock, and the holder's unlock passes the lock on to the
// oldest waiter. Starts waiting for their turn then leave the task pool to
// the other commands.

#include <deque>
#include <functional>
#include <mutex>

namespace native_start {

class AsyncLock {
 public:
  // Runs a waiter's continuation once the lock was passed to it.
  using Resume = std::function<void(std::function<void()>)>;

  // At start-up, before any acquire. Unset: a detached thread. Thread-safe: no.
  void set_resume(Resume resume) { resume_ = std::move(resume); }

  // Runs `granted` on the caller's thread when the lock is free; otherwise
  // queues it, in arrival order, to run through the resume function when the
  // lock comes to it. Whoever runs `granted` holds the lock until unlock().
  // Thread-safe: yes.
  void acquire(std::function<void()> granted);
  // Passes the lock to the oldest waiter, or frees it. Thread-safe: yes.
  void unlock();
  // Waits on the calling thread until the lock is held (BasicLockable, for
  // callers that may block). Thread-safe: yes.
  void lock();

 private:
  std::mutex mutex_;
  bool held_ = false;                          // guarded by mutex_
  std::deque<std::function<void()>> waiting_;  // guarded by mutex_; oldest first
  Resume resume_;
};

}  // namespace native_start
