#pragma once
// A MIDI device on JACK that notes when each message is played: the moment
// of the frame it was written at in its cycle (as a device behind the port
// plays it), on the monotonic clock, not when the cycle happened to run.
// It also notes every cycle it ran, so that a message that never arrived
// can be told apart from a cycle the device missed (a JACK xrun).
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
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
  // frame's moment and when the cycle ran, on the monotonic clock.
  struct Cycle {
    std::uint32_t first_frame = 0;
    double frame_ms = 0.0;
    double ran_ms = 0.0;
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
    const std::uint64_t noted = self->cycle_count_.load(std::memory_order_relaxed);
    self->cycle_record_[noted % kCycleRecord] = {first, mono_ms - behind_ms, mono_ms};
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
};

}  // namespace midi_test
