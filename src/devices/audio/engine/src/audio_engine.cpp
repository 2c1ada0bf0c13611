#include "audio/audio_engine.hpp"

#include <cstdio>
#include <cstdlib>

#include "audio/output_devices.hpp"
#include "audio/timestretch_worker.hpp"
#include "core/thread.hpp"

namespace audio {
namespace {

constexpr std::size_t kEngineThreadStack = 2 * 1024 * 1024;

// The engine cannot work without its threads; start-up treats this as fatal.
void spawn_or_die(std::function<void()> body) {
  if (auto started = core::spawn_detached("", kEngineThreadStack, std::move(body)); !started) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", started.error().c_str());
    std::abort();
  }
}

}  // namespace

AudioEngine::AudioEngine() : AudioEngine(nullptr) {}

AudioEngine::AudioEngine(std::shared_ptr<const EngineTime> clock) {
  spawn_or_die([] { sweep_stale_temp_files(); });
  shared_ = std::make_shared<EngineShared>(clock ? std::move(clock) : monotonic_engine_time());
  auto channel = std::make_shared<OutputChannel>();
  output_commands_ = std::make_unique<core::PoisonMutex<OutputChannel::Sender>>(channel);
  // The output layer is fixed when the engine is made (tests install a fake one first).
  spawn_or_die([shared = shared_, channel, host = output_host()] { output_thread(shared, channel, host); });
  spawn_or_die([weak = std::weak_ptr<EngineShared>(shared_)] { timestretch_worker(weak); });
  stem_cache_ = std::make_shared<core::PoisonMutex<StemCache>>();
  midi_timeline_generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  preset_timeline_generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
}

AudioEngine::~AudioEngine() {
  // Timeline workers share the generation counters: moving them on tells
  // every worker still running that its timeline is over.
  midi_timeline_generation_->fetch_add(1);
  preset_timeline_generation_->fetch_add(1);
}

ClockSample AudioEngine::clock() const {
  ClockSample sample;
  sample.now_ms = shared_->now_ms_rt();
  sample.generation = shared_->transport_generation.load();
  sample.output_latency_ms =
      shared_->bridge_active.load() ? 0.0 : shared_->output_latency_us.load() / 1000.0;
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
