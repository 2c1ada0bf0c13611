/*
 * Keeps one ordered list of tasks and page scripts and hands it out one item at a time from the
 * front. The public pushes build an entry and share one path that refuses, supersedes or appends
 * it. Each script that take() returns occupies an in-flight slot until script_done() reports its
 * size. The list, the key index and the counters change together under one mutex.
 */
#include "page_queue.hpp"

namespace shell {

bool PageQueue::push_task(std::function<void()> task) {
  Entry entry;
  entry.task = std::move(task);
  return push(std::move(entry));
}

bool PageQueue::push_channel(std::string script) {
  Entry entry;
  entry.script = std::move(script);
  return push(std::move(entry));
}

bool PageQueue::push_event(std::string script, std::string_view key) {
  Entry entry;
  entry.script = std::move(script);
  entry.key = std::string(key);
  entry.event = true;
  return push(std::move(entry));
}

bool PageQueue::push(Entry entry) {
  Entry superseded;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  if (entry.event) {
    if (!entry.key.empty()) {
      if (auto found = keyed_.find(entry.key); found != keyed_.end()) {
        // The old event gives back its count and bytes before the limits are tested, so its
        // replacement is measured against the other queued events only.
        --event_count_;
        event_bytes_ -= found->second->script.size();
        superseded = std::move(*found->second);
        entries_.erase(found->second);
        keyed_.erase(found);
      }
    }
    if (event_count_ + 1 > limits_.max_events || event_bytes_ + entry.script.size() > limits_.max_bytes) {
      ++dropped_;
      return false;
    }
    ++event_count_;
    event_bytes_ += entry.script.size();
  }
  // Copied before the entry is moved into the list, because the index needs it afterwards.
  const std::string key = entry.event ? entry.key : std::string();
  entries_.push_back(std::move(entry));
  if (!key.empty()) keyed_.emplace(key, std::prev(entries_.end()));
  return true;
}

std::optional<PageQueue::Item> PageQueue::take() {
  std::lock_guard lock(mutex_);
  if (entries_.empty()) return std::nullopt;
  Entry& front = entries_.front();
  // A script that has to wait at the front also holds back the tasks behind it, which keeps the
  // order.
  if (!front.task) {
    // The first script always goes, however large: the page must move on.
    if (in_flight_scripts_ > 0 && (in_flight_scripts_ >= limits_.in_flight_scripts ||
                                   in_flight_bytes_ + front.script.size() > limits_.in_flight_bytes))
      return std::nullopt;
    ++in_flight_scripts_;
    in_flight_bytes_ += front.script.size();
  }
  if (front.event) {
    --event_count_;
    event_bytes_ -= front.script.size();
    if (!front.key.empty()) keyed_.erase(front.key);
  }
  Item item{std::move(front.task), std::move(front.script)};
  entries_.pop_front();
  return item;
}

void PageQueue::script_done(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (in_flight_scripts_ > 0) --in_flight_scripts_;
  // Clamped so that a size above the outstanding total leaves zero instead of wrapping round.
  in_flight_bytes_ -= std::min(bytes, in_flight_bytes_);
}

void PageQueue::close() {
  // Declared before the lock, so the entries and whatever their tasks captured are destroyed after
  // the mutex is released.
  std::list<Entry> dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(entries_);
  keyed_.clear();
  event_count_ = 0;
  event_bytes_ = 0;
}

bool PageQueue::empty() const {
  std::lock_guard lock(mutex_);
  return entries_.empty();
}

std::uint64_t PageQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::size_t PageQueue::queued_events() const {
  std::lock_guard lock(mutex_);
  return event_count_;
}

}  // namespace shell
