#pragma once
// The room broadcast: every text sent reaches each subscribed receiver, which
// keeps at most 64 of them. A receiver that falls further behind loses them
// and is told it lagged, so its connection sends a fresh room snapshot
// instead. Sending never waits. Thread-safe: yes.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "local_session/async.hpp"

namespace local_session {

inline constexpr std::size_t kBroadcastCapacity = 64;

class Broadcast;

class BroadcastReceiver {
 public:
  struct Item {
    bool lagged = false;
    std::string text;
  };
  ~BroadcastReceiver();
  // The next item: a text, or the notice that items were lost.
  std::optional<Item> take();
  bool ready() const;

 private:
  friend class Broadcast;
  BroadcastReceiver(std::weak_ptr<Broadcast> owner, std::shared_ptr<async::Notifier> wake)
      : owner_(std::move(owner)), wake_(std::move(wake)) {}
  void push(const std::string& text);

  std::weak_ptr<Broadcast> owner_;
  std::shared_ptr<async::Notifier> wake_;
  mutable std::mutex mutex_;
  std::deque<std::string> items_;  // guarded by mutex_
  bool lagged_ = false;            // guarded by mutex_
};

class Broadcast : public std::enable_shared_from_this<Broadcast> {
 public:
  static std::shared_ptr<Broadcast> make() { return std::shared_ptr<Broadcast>(new Broadcast()); }
  // False when nobody listens (callers ignore it).
  bool send(const std::string& text);
  // A new receiver whose coroutine waits on `wake`.
  std::shared_ptr<BroadcastReceiver> subscribe(std::shared_ptr<async::Notifier> wake);
  std::size_t receivers() const;

 private:
  Broadcast() = default;
  friend class BroadcastReceiver;
  void unsubscribe(const BroadcastReceiver* receiver);

  mutable std::mutex mutex_;
  std::vector<BroadcastReceiver*> receivers_;  // guarded by mutex_
};

}  // namespace local_session
