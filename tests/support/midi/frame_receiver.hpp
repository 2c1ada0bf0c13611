#pragma once
// A MIDI device on JACK that notes when each message is played: the moment
// of the frame it was written at in its cycle (as a device behind the port
// plays it), on the monotonic clock, not when the cycle happened to run.
// It also notes every cycle it ran, with the server's own times for it, and
// every xrun the server tells of, so that a message that never arrived or
// came late can be told apart from a cycle the server ran late or the
// device missed (a JACK xrun).
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.hpp"

namespace midi_test {

class FrameReceiver {
 public:
  struct Arrival {
    std::vector<std::uint8_t> bytes;
    double at_ms;              // core::monotonic_ms_rt() of the message's frame
    std::uint32_t frame;       // its frame within the cycle
    double processed_ms;       // when the cycle that carried it ran here
    double behind_ms;          // how far the cycle ran behind its first frame's moment
  };

  // `client`: a name nobody else uses. ok() says whether the server took it.
  explicit FrameReceiver(const std::string& client) {
    jack_status_t status{};
    client_ = jack_client_open(client.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName),
                               &status);
    if (client_ == nullptr) return;
    port_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client_, &FrameReceiver::process, this);
    jack_set_xrun_callback(client_, &FrameReceiver::xrun, this);
    if (port_ == nullptr || jack_activate(client_) != 0) {
      jack_client_close(client_);
      client_ = nullptr;
      return;
    }
    name_ = std::string(jack_get_client_name(client_)) + ":in";
  }
  ~FrameReceiver() {
    if (client_ != nullptr) jack_client_close(client_);
  }
  FrameReceiver(const FrameReceiver&) = delete;
  FrameReceiver& operator=(const FrameReceiver&) = delete;

  // One cycle the device ran: its first frame on JACK's frame clock, that
  // frame's moment and when the cycle ran, on the monotonic clock, and the
  // moments the server's clock gives the cycle's first frame and the next
  // cycle's (on the monotonic clock too).
  struct Cycle {
    std::uint32_t first_frame = 0;
    double frame_ms = 0.0;
    double ran_ms = 0.0;
    double start_ms = 0.0;
    double next_ms = 0.0;
  };
  // How the device kept up over a stretch of time: the cycles JACK's clock
  // had in it, those the device ran, and those it ran only once the next
  // had begun (what it read then may be the next cycle's).
  struct Coverage {
    std::size_t cycles = 0;
    std::size_t ran = 0;
    std::size_t late = 0;
    bool known = false;  // false: no cycle noted near the stretch
  };

  bool ok() const { return client_ != nullptr; }
  const std::string& name() const { return name_; }
  double period_ms() const {
    return 1000.0 * jack_get_buffer_size(client_) / static_cast<double>(jack_get_sample_rate(client_));
  }

  // What arrived once `count` messages did or `limit` passed.
  std::vector<Arrival> wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return arrivals_.size() >= count; });
    return arrivals_;
  }
  std::vector<Arrival> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(arrivals_, {});
  }

  // The cycles the device ran lately (about the last minute and a half at
  // 128 frames), oldest first.
  std::vector<Cycle> cycles() const {
    const std::uint64_t count = cycle_count_.load(std::memory_order_acquire);
    // The oldest few may be written over while they are read.
    constexpr std::uint64_t kMargin = 64;
    const std::uint64_t first = count > kCycleRecord - kMargin ? count - (kCycleRecord - kMargin) : 0;
    std::vector<Cycle> out;
    out.reserve(static_cast<std::size_t>(count - first));
    for (std::uint64_t i = first; i < count; ++i) out.push_back(cycle_record_[i % kCycleRecord]);
    return out;
  }

  // Whether the device ran every cycle that overlaps [from_ms, to_ms] on the
  // monotonic clock, judged by its record.
  Coverage coverage(double from_ms, double to_ms) const {
    const std::vector<Cycle> ran = cycles();
    Coverage out;
    if (ran.empty() || client_ == nullptr) return out;
    const double period = period_ms();
    const auto frames = static_cast<std::int64_t>(jack_get_buffer_size(client_));
    // The cycle noted nearest the stretch places JACK's cycles in time.
    const Cycle* near = &ran.front();
    for (const Cycle& cycle : ran)
      if (std::abs(cycle.frame_ms - from_ms) < std::abs(near->frame_ms - from_ms)) near = &cycle;
    if (std::abs(near->frame_ms - from_ms) > 2'000.0) return out;
    out.known = true;
    const auto first_k = static_cast<std::int64_t>(std::floor((from_ms - near->frame_ms) / period));
    const auto last_k = static_cast<std::int64_t>(std::floor((to_ms - near->frame_ms) / period));
    for (std::int64_t k = first_k; k <= last_k; ++k) {
      ++out.cycles;
      const auto frame = static_cast<std::uint32_t>(static_cast<std::int64_t>(near->first_frame) + k * frames);
      const auto found = std::find_if(ran.begin(), ran.end(), [&](const Cycle& c) { return c.first_frame == frame; });
      if (found == ran.end()) continue;
      ++out.ran;
      if (found->ran_ms - found->frame_ms > period) ++out.late;
    }
    return out;
  }

  // What kept the server's cycles from being regular over [from_ms, to_ms]
  // on the monotonic clock, by the device's record; "" when the device ran
  // every cycle of the stretch once, in order, each within its own period,
  // and the server told of no xrun. A message is placed in time only by
  // regular cycles: when the server wakes late, the cycle after says that
  // it begins past the moment it had foreseen for its end, the device may
  // miss the cycle a message was written in (the message is lost in the
  // graph) or take its buffer under the next cycle's first frame, and the
  // server's clock takes cycles to catch up.
  std::string irregular(double from_ms, double to_ms) const {
    if (client_ == nullptr) return "no device";
    const double period = period_ms();
    const auto frames = jack_get_buffer_size(client_);
    const std::vector<Cycle> ran = cycles();
    char text[160];
    {
      std::lock_guard lock(xrun_mutex_);
      for (const double at : xruns_) {
        if (at < from_ms - period || at > to_ms + period) continue;
        std::snprintf(text, sizeof text, "the server told of an xrun at %+.1f ms", at - from_ms);
        return text;
      }
    }
    const Cycle* last = nullptr;
    for (const Cycle& cycle : ran) {
      if (cycle.ran_ms < from_ms - period || cycle.ran_ms > to_ms + period) continue;
      const double at = cycle.ran_ms - from_ms;
      if (cycle.next_ms <= cycle.start_ms) {
        std::snprintf(text, sizeof text, "at %+.1f ms the server's cycle began %.1f ms past the moment it gave its end",
                      at, cycle.start_ms - cycle.next_ms);
        return text;
      }
      if (cycle.ran_ms - cycle.frame_ms > period) {
        std::snprintf(text, sizeof text, "at %+.1f ms a cycle ran %.1f ms after its first frame's moment", at,
                      cycle.ran_ms - cycle.frame_ms);
        return text;
      }
      if (last != nullptr && cycle.first_frame != last->first_frame + frames) {
        std::snprintf(text, sizeof text, "at %+.1f ms the device went from frame %u to %u (a cycle is %u)", at,
                      last->first_frame, cycle.first_frame, frames);
        return text;
      }
      if (last != nullptr && cycle.ran_ms - last->ran_ms > 2 * period) {
        std::snprintf(text, sizeof text, "at %+.1f ms the device had run no cycle for %.1f ms", at,
                      cycle.ran_ms - last->ran_ms);
        return text;
      }
      last = &cycle;
    }
    if (last == nullptr || to_ms - last->ran_ms > 2 * period) return "the device ran no cycle at the end";
    return "";
  }

 private:
  static int process(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<FrameReceiver*>(arg);
    void* buffer = jack_port_get_buffer(self->port_, frames);
    const std::uint32_t count = jack_midi_get_event_count(buffer);
    // JACK's clock against the monotonic one: JACK's read between two
    // monotonic reads, the closest pair of a few.
    double mono_ms = 0.0;
    double jack_ms = 0.0;
    double closest = 1e9;
    for (int attempt = 0; attempt < 4 && closest > 0.02; ++attempt) {
      const double before = core::monotonic_ms_rt();
      const double jack = static_cast<double>(jack_get_time()) / 1000.0;
      const double after = core::monotonic_ms_rt();
      if (after - before < closest) {
        closest = after - before;
        mono_ms = (before + after) / 2.0;
        jack_ms = jack;
      }
    }
    const jack_nframes_t first = jack_last_frame_time(self->client_);
    const double behind_ms = jack_ms - static_cast<double>(jack_frames_to_time(self->client_, first)) / 1000.0;
    jack_nframes_t cycle_frame = 0;
    jack_time_t start_us = 0;
    jack_time_t next_us = 0;
    float period_us = 0.0f;
    double start_ms = 0.0;
    double next_ms = 0.0;
    if (jack_get_cycle_times(self->client_, &cycle_frame, &start_us, &next_us, &period_us) == 0) {
      start_ms = mono_ms + static_cast<double>(start_us) / 1000.0 - jack_ms;
      next_ms = mono_ms + static_cast<double>(next_us) / 1000.0 - jack_ms;
    }
    const std::uint64_t noted = self->cycle_count_.load(std::memory_order_relaxed);
    self->cycle_record_[noted % kCycleRecord] = {first, mono_ms - behind_ms, mono_ms, start_ms, next_ms};
    self->cycle_count_.store(noted + 1, std::memory_order_release);
    if (count == 0) return 0;
    std::lock_guard lock(self->mutex_);  // a test's receiver: a lock is fine here
    for (std::uint32_t i = 0; i < count; ++i) {
      jack_midi_event_t event{};
      if (jack_midi_event_get(&event, buffer, i) != 0) continue;
      const double frame_ms = static_cast<double>(jack_frames_to_time(self->client_, first + event.time)) / 1000.0;
      self->arrivals_.push_back({std::vector<std::uint8_t>(event.buffer, event.buffer + event.size),
                                 mono_ms + frame_ms - jack_ms, event.time, mono_ms, behind_ms});
    }
    self->changed_.notify_all();
    return 0;
  }

  // On the client's notification thread.
  static int xrun(void* arg) {
    auto* self = static_cast<FrameReceiver*>(arg);
    std::lock_guard lock(self->xrun_mutex_);
    self->xruns_.push_back(core::monotonic_ms_rt());
    return 0;
  }

  static constexpr std::uint64_t kCycleRecord = 1u << 15;

  // Written by the process thread only, before it is activated all in place
  // (no page is first touched in a cycle).
  std::unique_ptr<Cycle[]> cycle_record_ = std::make_unique<Cycle[]>(kCycleRecord);
  std::atomic<std::uint64_t> cycle_count_{0};
  jack_client_t* client_ = nullptr;
  jack_port_t* port_ = nullptr;
  std::string name_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Arrival> arrivals_;
  mutable std::mutex xrun_mutex_;
  std::vector<double> xruns_;  // when the server told of each, guarded by xrun_mutex_
};

}  // namespace midi_test
