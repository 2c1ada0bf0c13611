#pragma once
// A MIDI device on JACK that notes when each message is played: the moment
// of the frame it was written at in its cycle (as a device behind the port
// plays it), on the monotonic clock, not when the cycle happened to run.
#include <jack/jack.h>
#include <jack/midiport.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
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

 private:
  static int process(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<FrameReceiver*>(arg);
    void* buffer = jack_port_get_buffer(self->port_, frames);
    const std::uint32_t count = jack_midi_get_event_count(buffer);
    if (count == 0) return 0;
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

  jack_client_t* client_ = nullptr;
  jack_port_t* port_ = nullptr;
  std::string name_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Arrival> arrivals_;
};

}  // namespace midi_test
