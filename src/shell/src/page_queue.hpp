#pragma once
// What any thread hands to the GTK main thread, in order: tasks (command
// answers) and scripts for the page (events, channel values). Bounded: a
// peer can make the program emit far faster than the page takes events in,
// and an unbounded queue then freezes the window and grows the web process.
// - An event given a key replaces the queued, not yet handed over, event of
//   the same key: the newer one supersedes it (the newest participant list
//   wins) and goes to the back.
// - Past `max_events` queued events or `max_bytes` of them, a further event
//   is dropped. Tasks and channel values are never dropped: their senders are
//   this program's own code and the page counts on every one.
// - Scripts are handed to the page only while less than `in_flight_bytes`
//   and `in_flight_scripts` of them are still being run there, so the web
//   process takes them in at its own pace.
// Internal to the shell. Thread-safe: yes, unless a function says otherwise.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace shell {

class PageQueue {
 public:
  struct Limits {
    std::size_t max_events = 4'096;
    std::size_t max_bytes = 16u << 20;
    // Few at a time: what waits here can still be superseded, what the
    // page was handed cannot.
    std::size_t in_flight_bytes = 1u << 20;
    std::size_t in_flight_scripts = 8;
  };
  // One item, taken on the main thread: a task to run, or a script for the page.
  struct Item {
    std::function<void()> task;
    std::string script;
  };

  PageQueue() = default;
  explicit PageQueue(Limits limits) : limits_(limits) {}

  // False once closed (the task is dropped).
  bool push_task(std::function<void()> task);
  // An event's script; `key` non-empty: supersedes the queued one of that key.
  // False when dropped (full or closed).
  bool push_event(std::string script, std::string_view key = {});
  // A channel value's script; false once closed.
  bool push_channel(std::string script);

  // The next item, when the page may take it: a script counts as in flight
  // from here until script_done. None when empty or when the page is busy.
  // Main thread.
  std::optional<Item> take();
  // The page ran a script of `bytes` handed over by take().
  void script_done(std::size_t bytes);

  // Drops everything queued; later pushes are refused.
  void close();
  bool empty() const;
  // Events dropped because the queue was full, since the start.
  std::uint64_t dropped() const;
  std::size_t queued_events() const;

 private:
  struct Entry {
    std::function<void()> task;
    std::string script;
    std::string key;
    bool event = false;
  };
  bool push(Entry entry);

  Limits limits_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;                                          // guarded by mutex_
  std::unordered_map<std::string, std::list<Entry>::iterator> keyed_;  // guarded by mutex_
  std::size_t event_count_ = 0;                                       // guarded by mutex_
  std::size_t event_bytes_ = 0;                                       // guarded by mutex_
  std::size_t in_flight_bytes_ = 0;                                   // guarded by mutex_
  std::size_t in_flight_scripts_ = 0;                                 // guarded by mutex_
  std::uint64_t dropped_ = 0;                                         // guarded by mutex_
  bool closed_ = false;                                               // guarded by mutex_
};

}  // namespace shell
