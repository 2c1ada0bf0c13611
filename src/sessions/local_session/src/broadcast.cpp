/*
 * Fans each text out to the receivers' own queues and wakes the coroutine behind each one. The
 * broadcast holds plain pointers and each receiver only a weak one back, so a receiver lives as
 * long as its subscriber keeps it and removes itself when destroyed.
 */
#include "broadcast.hpp"

#include <algorithm>

namespace local_session {

BroadcastReceiver::~BroadcastReceiver() {
  if (auto owner = owner_.lock()) owner->unsubscribe(this);
}

void BroadcastReceiver::push(const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(text);
    if (items_.size() > kBroadcastCapacity) {
      // The 65th unread text empties the whole queue, itself included; take then reports the loss
      // before any later text.
      items_.clear();
      lagged_ = true;
    }
  }
  wake_->notify_from_any_thread();
}

std::optional<BroadcastReceiver::Item> BroadcastReceiver::take() {
  std::lock_guard lock(mutex_);
  if (lagged_) {
    lagged_ = false;
    return Item{true, {}};
  }
  if (items_.empty()) return std::nullopt;
  Item item{false, std::move(items_.front())};
  items_.pop_front();
  return item;
}

bool BroadcastReceiver::ready() const {
  std::lock_guard lock(mutex_);
  return lagged_ || !items_.empty();
}

bool Broadcast::send(const std::string& text) {
  std::lock_guard lock(mutex_);
  // The lock is held throughout, so a receiver being destroyed waits in unsubscribe until its
  // pointer is no longer used.
  for (BroadcastReceiver* receiver : receivers_) receiver->push(text);
  return !receivers_.empty();
}

std::shared_ptr<BroadcastReceiver> Broadcast::subscribe(std::shared_ptr<async::Notifier> wake) {
  std::shared_ptr<BroadcastReceiver> receiver(new BroadcastReceiver(weak_from_this(), std::move(wake)));
  std::lock_guard lock(mutex_);
  receivers_.push_back(receiver.get());
  return receiver;
}

std::size_t Broadcast::receivers() const {
  std::lock_guard lock(mutex_);
  return receivers_.size();
}

void Broadcast::unsubscribe(const BroadcastReceiver* receiver) {
  std::lock_guard lock(mutex_);
  std::erase(receivers_, receiver);
}

}  // namespace local_session
