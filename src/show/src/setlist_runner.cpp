// The runner of one setlist hand-over, on its thread "tessaro-setlist".
//
// Slow work (decoding, the plan, the companion host) happens while the
// current song plays; at the transition only the swap, the load MIDI and the
// arming run, under transport_lock. Every wait looks again at least every
// 2 ms on the engine clock, and sooner when the engine publishes a change.
#include <algorithm>
#include <cmath>
#include <set>

#include "audio/audio_engine.hpp"
#include "audio/numeric.hpp"
#include "audio/plan_builder.hpp"
#include "audio/route_mask.hpp"
#include "audio/stem_loading.hpp"
#include "core/log.hpp"
#include "kestrin/banks.hpp"
#include "setlist_runner.hpp"
#include "show/setlist_warmup.hpp"

namespace audio::setlist {
namespace {

constexpr double kPollMs = 2.0;
constexpr double kPrebufferLimitMs = 2000.0;
constexpr std::uint64_t kPrebufferFrames = 4096;

constexpr const char* kNotReadyForDeadline = "Начальный пресет не подготовлен к общему сроку";
constexpr const char* kGroupNotReady = "Нет подтверждения готовности всей группы к следующей песне";
constexpr const char* kPedalboardNotReady = "Начальный пресет педалборда не подготовлен";

// The lease of a bank staged for the song in hand, discarded exactly once:
// after the song's start request, or on any way out before it.
class PendingRelease {
 public:
  explicit PendingRelease(kestrin::ManagedCore* host) : host_(host) {}
  ~PendingRelease() { run(); }
  PendingRelease(const PendingRelease&) = delete;
  PendingRelease& operator=(const PendingRelease&) = delete;
  void hold(std::optional<std::string> lease) { lease_ = std::move(lease); }
  void run() {
    if (lease_ && host_ != nullptr) kestrin::discard_staged_bank(*host_, *lease_);
    lease_.reset();
  }

 private:
  kestrin::ManagedCore* host_;
  std::optional<std::string> lease_;
};

class Runner {
 public:
  Runner(RunnerInput input, std::stop_token stop)
      : in_(std::move(input)),
        s_(*in_.shared),
        clock_(*s_.clock),
        stop_(std::move(stop)),
        track_id_(in_.current.track_id),
        entry_(in_.current.entry_index),
        break_sec_(in_.current.break_after_sec),
        targets_(std::move(in_.protected_targets)) {}

  void run() {
    for (SetlistSongInput& next : in_.remaining) {
      if (!song(std::move(next))) return;
    }
  }

 private:
  enum class Next { go_on, end };

  bool still_current() const {
    return !stop_.stop_requested() && warmup_still_current(s_, in_.generation, track_id_, entry_, std::nullopt, 0.0);
  }
  // One look's pause; false when the runner is to stop.
  bool poll() const { return clock_.wait_until(clock_.now_ms() + kPollMs, stop_) != core::Wake::stopped; }
  double now() const { return std::max(clock_.now_ms(), 0.0); }

  // The failure routine, and the end of the runner.
  bool failure(std::string_view reason) const {
    fail(s_, in_.generation, reason);
    return false;
  }

  bool permit_holds(const SetlistSongInput& next, double at) const {
    if (!s_.group_permit_required.load() || next.entry_index == s_.setlist_start_index.load()) return true;
    return s_.confirmed_entry_index.load() == next.entry_index &&
           static_cast<double>(s_.confirmed_transition_at_ms.load()) > at;
  }

  core::Result<std::shared_ptr<LoadedStems>> prepare_stems(const SetlistSongInput& next,
                                                           std::uint32_t rate) const {
    if (next.stem_sets.empty()) return std::shared_ptr<LoadedStems>();
    auto set = std::make_shared<LoadedStems>();
    set->sample_rate = rate;
    for (const AudioStemInput& stem : next.stem_sets.front()) {
      std::set<std::string> tried;
      std::string last_path;
      std::string last_error;
      std::optional<PreparedStem> found;
      for (const auto& candidates : next.stem_sets) {
        const auto same = std::find_if(candidates.begin(), candidates.end(),
                                       [&](const AudioStemInput& c) { return c.id == stem.id; });
        if (same == candidates.end() || !tried.insert(same->path).second) continue;
        // Recorded only when the track or entry changed under the same
        // hand-over; a new hand-over or a cancel ends the runner quietly.
        if (!still_current()) return core::fail("set-list preparation superseded");
        auto prepared = prepare_stem_cached(*in_.cache, same->path, rate);
        if (!prepared) {
          last_path = same->path;
          last_error = prepared.error();
          continue;
        }
        found = std::move(*prepared);
        break;
      }
      if (!found) return core::fail(song_name(next) + " / " + file_name_of(last_path) + ": " + last_error);
      // Settings come from the first set's stem, whichever file was found.
      LoadedStem entry;
      entry.id = stem.id;
      entry.prepared = std::make_shared<const PreparedStem>(std::move(*found));
      entry.enabled = stem.enabled;
      entry.volume = stored_stem_volume(stem.volume);
      entry.offset_ms = stored_stem_offset_ms(stem.offset_ms);
      TS_TRY(mask, output_route_mask(s_, stem.output_id));
      entry.output_mask = mask;
      set->stems.push_back(std::move(entry));
    }
    return set;
  }

  // One next song, from its preparation to its start. False: the runner ends.
  bool song(SetlistSongInput next) {
    PendingRelease lease(in_.devices.host.get());
    const std::uint32_t engine_rate = s_.sample_rate_hz.load();

    auto stems = prepare_stems(next, engine_rate);
    if (!stems) {
      if (stop_.stop_requested()) return false;
      return failure(stems.error());
    }
    const std::shared_ptr<LoadedStems> prepared = std::move(*stems);
    const RouteMaskFn routes = [this](const std::string& id) { return output_route_mask(s_, id); };
    auto built = build_plan(routes, next.plan, prepared);
    if (!built) return failure(built.error());
    auto plan = std::make_shared<const PlaybackPlan>(std::move(*built));
    const double first_block_sec = next.plan.blocks.empty() ? 0.0 : next.plan.blocks.front().seconds;
    const double song_latency = next.output_latency_ms.value_or(0.0);

    const bool warm = warmup_needed(next.presets, next.plan);
    bool reserved = false;
    if (warm) {
      const std::optional<double> deadline = next.execute_at_ms;
      const kestrin::Guard guard = [this, deadline, song_latency] {
        return !stop_.stop_requested() &&
               warmup_still_current(s_, in_.generation, track_id_, entry_, deadline, song_latency);
      };
      WarmupResult warmed = warm_up(in_.devices.host.get(), next.presets, targets_, guard, *in_.devices.host_clock);
      if (warmed.status == WarmupResult::Status::failed) return failure(warmed.error);
      lease.hold(std::move(warmed.release));
      reserved = !next.presets.empty() && next.presets.front().reserved_bank.has_value();
    }

    // Prepared.
    if (!still_current()) return false;
    if (warm && next.execute_at_ms && song_latency + now() >= *next.execute_at_ms) {
      return failure(kNotReadyForDeadline);
    }
    {
      auto transport = s_.transport_lock.lock_ignoring_poison();
      if (!still_current()) return false;
      s_.setlist_prepared_index.store(next.entry_index);
    }

    // Transition wait: until the current song has ended (and, in a group,
    // the transition is permitted).
    const double break_ms = break_sec_ * 1000.0;
    std::uint64_t ended_at = 0;
    std::uint64_t g = 0;
    const bool one_shot = !next.presets.empty() && next.presets.front().one_shot;
    std::vector<std::string> next_targets = quorrel_targets(next.presets);
    for (;;) {
      if (!still_current()) return false;
      if (!permit_holds(next, now())) {
        std::optional<double> due = next.execute_at_ms;
        if (!due && s_.end_at_ms.load() != 0) due = static_cast<double>(s_.end_at_ms.load()) + break_ms;
        if (due && now() >= *due - song_latency) return failure(kGroupNotReady);
        if (!poll()) return false;
        continue;
      }
      ended_at = s_.end_at_ms.load();
      if (ended_at == 0) {
        if (!poll()) return false;
        continue;
      }
      enum class Step { wait, swapped, ended, failed };
      Step step = Step::wait;
      std::string reason;
      {
        auto transport = s_.transport_lock.lock_ignoring_poison();
        const std::uint32_t rate_now = std::max<std::uint32_t>(s_.sample_rate_hz.load(), 1);
        if (s_.setlist_index.load() != entry_) {
          step = Step::ended;
        } else if (still_current() && s_.end_at_ms.load() == ended_at && !s_.playing.load() &&
                   s_.output_state.load() == kOutputReady && permit_holds(next, now()) &&
                   !s_.bridge_host_silent.load() &&
                   (!prepared || std::max<std::uint32_t>(prepared->sample_rate, 1) == rate_now)) {
          auto swapped = swap(next, prepared, plan, ended_at, break_ms, first_block_sec, g);
          step = swapped ? Step::swapped : Step::failed;
          if (!swapped) reason = std::move(swapped.error());
        }
      }
      if (step == Step::ended) return false;
      if (step == Step::failed) return failure(reason);
      if (step == Step::swapped) break;
      if (!poll()) return false;
    }

    // The next song is the current one now.
    track_id_ = next.track_id;
    entry_ = next.entry_index;
    break_sec_ = next.break_after_sec;
    targets_ = std::move(next_targets);

    // Start-pending wait: the preset timeline prepares the initial preset.
    while (still_current() && s_.pedalboard_start_pending.load() && s_.transport_generation.load() == g) {
      if (!poll()) return false;
    }
    if (still_current() && s_.pedalboard_start_failed.load()) return failure(kPedalboardNotReady);

    // Prebuffer: a little audio queued before the start, within 2 s.
    const std::uint64_t duration = s_.duration_frames.load();
    const std::uint64_t position = s_.position_frames.load();
    const std::uint64_t need = duration <= position ? 1 : std::min(duration - position, kPrebufferFrames);
    const double limit = now() + kPrebufferLimitMs;
    while (still_current() && prepared && s_.frame_queues[0]->size_approx() < need && now() < limit &&
           s_.transport_generation.load() == g) {
      if (!poll()) return false;
    }

    // Start.
    if (!still_current()) return false;
    if (s_.transport_generation.load() != g) {
      // Somebody moved the transport after the swap: the song stays loaded
      // for the user's own commands, and the following song is prepared.
      lease.run();
      return true;
    }
    // A song's own latency was taken when the set was handed over; the
    // device's part of it moves (a sound server settles for a while after a
    // stream opens, and reads high under load), so the start meets the
    // figure of now with the musician's correction kept.
    double latency = s_.start_latency_ms();
    if (next.output_latency_ms) {
      latency = std::clamp(*next.output_latency_ms - in_.handover_latency_ms + latency, 0.0, kMaxOutputLatencyMs);
    }
    double due = next.execute_at_ms ? *next.execute_at_ms : static_cast<double>(ended_at) + break_ms;
    if (next.execute_at_ms && warm && !reserved && now() + latency > *next.execute_at_ms) {
      return failure(kNotReadyForDeadline);
    }
    if (!next.execute_at_ms && one_shot) due = std::max(due, now() + latency);
    s_.start_deadline_ms.store(ceil_u64(std::max(due, 0.0)));
    const std::shared_ptr<AudioEngine> engine = in_.engine.lock();
    if (!engine) return false;
    auto started = engine->play_at(g, due - latency, first_block_sec, latency);
    lease.run();
    if (!started && started.error() != "native start superseded") return failure(started.error());
    return true;
  }

  // The swap itself, with transport_lock held. Answers the arming's error.
  core::Result<void> swap(SetlistSongInput& next, const std::shared_ptr<LoadedStems>& prepared,
                          std::shared_ptr<const PlaybackPlan> plan, std::uint64_t ended_at, double break_ms,
                          double first_block_sec, std::uint64_t& g) {
    s_.timeline_generation.fetch_add(1);
    const double rate = next.playback_rate;
    const std::uint32_t rate_hz = s_.sample_rate_hz.load();
    const double duration_sec = next.plan.duration_seconds.value_or(0.0);
    const std::uint64_t track = ceil_u64(std::max(duration_sec, 0.0) * rate_hz);
    s_.track_frames.store(track);
    s_.backing_offset_ms.store(std::isnan(next.offset_ms) ? 0 : static_cast<std::int64_t>(std::round(next.offset_ms)));
    s_.backing_gain_milli.store(round_u32(next.backing_volume * 1000.0));
    {
      EngineShared::TimingWrite timing(s_);
      s_.playback_rate_milli.store(round_u32(rate * 1000.0));
      s_.duration_frames.store(ceil_u64(static_cast<double>(track) / rate));
      s_.preroll_frames.store(0);
      s_.start_frames.store(0);
      s_.position_frames.store(round_u64(first_block_sec * rate_hz / rate));
      s_.timing_generation.fetch_add(1);
    }
    s_.audible_at_ms.store(0);
    s_.end_at_ms.store(0);
    s_.loaded_stems.store(prepared);
    s_.playback_plan.store(std::move(plan));
    s_.count_jump();
    s_.setlist_index.store(next.entry_index);
    const double due = next.execute_at_ms ? *next.execute_at_ms : static_cast<double>(ended_at) + break_ms;
    s_.start_deadline_ms.store(ceil_u64(std::max(due, 0.0)));
    g = s_.transport_generation.fetch_add(1) + 1;
    s_.publish(false);

    for (const ScheduledMidiCue& cue : next.load_midi) {
      if (auto sent = in_.devices.send_midi(cue.port_name, cue.messages); !sent) {
        core::log::error("audio", "set-list load MIDI failed: " + sent.error());
      }
    }
    if (auto armed = in_.devices.arm_midi(std::move(next.midi)); !armed) return armed;
    return in_.devices.arm_presets(std::move(next.presets), true);
  }

  RunnerInput in_;
  EngineShared& s_;
  const core::Clock& clock_;
  std::stop_token stop_;
  std::string track_id_;
  std::uint32_t entry_;
  double break_sec_;
  std::vector<std::string> targets_;
};

}  // namespace

void run(RunnerInput input, std::stop_token stop) { Runner(std::move(input), std::move(stop)).run(); }

}  // namespace audio::setlist
