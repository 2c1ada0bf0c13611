#include "audio/audio_engine.hpp"

#include <cstdio>
#include <cstdlib>

#include "audio/output_devices.hpp"
#include "audio/timestretch_worker.hpp"

namespace audio {
namespace {

constexpr std::size_t kEngineThreadStack = 2 * 1024 * 1024;

// The engine cannot work without its threads; start-up treats this as fatal.
core::JoinableThread spawn_or_die(std::function<void()> body) {
  auto started = core::spawn_joinable("", kEngineThreadStack, std::move(body));
  if (!started) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", started.error().c_str());
    std::abort();
  }
  return std::move(*started);
}

}  // namespace

AudioEngine::AudioEngine() : AudioEngine(nullptr) {}

AudioEngine::AudioEngine(std::shared_ptr<const core::Clock> clock) {
  sweeper_ = spawn_or_die([] { sweep_stale_temp_files(); });
  // A monotonic clock made now: its zero is the engine's creation.
  if (!clock) clock = std::make_shared<const core::MonotonicClock>();
  shared_ = std::make_shared<EngineShared>(clock);
  auto channel = std::make_shared<OutputChannel>();
  output_commands_ = std::make_unique<core::PoisonMutex<OutputChannel::Sender>>(channel);
  // The output layer is fixed when the engine is made (tests install a fake one first).
  output_thread_ = spawn_or_die([shared = shared_, channel, host = output_host()] { output_thread(shared, channel, host); });
  stretch_thread_ = spawn_or_die([shared = shared_, stop = stop_.get_token()] { timestretch_worker(shared, stop); });
  group_start_ = std::make_unique<core::Executor>("tessaro-group-start", std::move(clock));
  stem_cache_ = std::make_shared<core::PoisonMutex<StemCache>>();
  midi_timeline_generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  preset_timeline_generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
}

AudioEngine::~AudioEngine() {
  // Timeline workers share the generation counters: moving them on tells
  // every worker still running that its timeline is over.
  midi_timeline_generation_->fetch_add(1);
  preset_timeline_generation_->fetch_add(1);
  // A start not yet due is dropped with its timer, and one being run does
  // not arm another.
  {
    std::lock_guard<std::mutex> arming(group_start_mutex_);
    group_start_closed_ = true;
  }
  group_start_.reset();
  stop_.request_stop();
  shared_->wake_worker();
  stretch_thread_.join();
  // The output thread ends once its last sender is gone, closing its streams.
  output_commands_.reset();
  output_thread_.join();
  sweeper_.join();
}

ClockSample AudioEngine::clock() const {
  ClockSample sample;
  sample.now_ms = shared_->now_ms_rt();
  sample.generation = shared_->transport_generation.load();
  sample.output_latency_ms = shared_->start_latency_ms();
  return sample;
}

bool AudioEngine::entry_matches(std::string_view track_id,
                                std::optional<std::uint32_t> entry_index) const {
  const auto plan = shared_->playback_plan.load();
  if (!plan || !plan->track_id || *plan->track_id != track_id) return false;
  if (shared_->setlist_active.load()) {
    return entry_index && *entry_index == shared_->setlist_index.load();
  }
  return true;
}

}  // namespace audio
