// The hand-over of a setlist: its checks, the adoption of its first song into
// the running engine, and the runner's thread.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "audio/audio_engine.hpp"
#include "audio/numeric.hpp"
#include "audio/performance_plan.hpp"
#include "audio/route_mask.hpp"
#include "audio/stem_loading.hpp"
#include "core/log.hpp"
#include "setlist_runner.hpp"
#include "show/preset_timeline.hpp"
#include "show/preset_wait.hpp"

namespace audio::setlist {
namespace {

constexpr std::size_t kMaxSongs = 256;
constexpr std::size_t kMaxStemSets = 32;
constexpr std::size_t kMaxStemsPerSet = 128;
constexpr std::size_t kMaxCues = 2048;
constexpr std::size_t kMaxLoadCues = 128;
constexpr std::size_t kMaxCueMessages = 128;
constexpr double kMaxCueSeconds = 86'400.0;
constexpr double kRateTolerance = 0.0001;

constexpr const char* kBadSong = "invalid native set-list song";

// Both bounds are allowed values; NaN and infinities are refused.
bool finite_within(double value, double low, double high) {
  return std::isfinite(value) && value >= low && value <= high;
}

// Optional fields are checked only when present, but the plan must carry a duration and the song's
// own track id, because start and the runner recognise the current song by the plan's track id.
bool song_fields_ok(const SetlistSongInput& song) {
  if (song.output_latency_ms && !finite_within(*song.output_latency_ms, 0.0, kMaxOutputLatencyMs)) return false;
  if (song.execute_at_ms && !(std::isfinite(*song.execute_at_ms) && *song.execute_at_ms >= 0.0)) return false;
  if (song.group_plan_id && (song.group_plan_id->empty() || song.group_plan_id->size() > 128)) return false;
  if (song.track_id.empty() || song.track_id.size() > 256) return false;
  if (!song.plan.track_id || *song.plan.track_id != song.track_id) return false;
  if (!song.plan.duration_seconds) return false;
  if (!finite_within(song.playback_rate, 0.5, 1.25) || !finite_within(song.offset_ms, -5000.0, 5000.0) ||
      !finite_within(song.backing_volume, 0.0, 1.5) || !finite_within(song.break_after_sec, 0.0, 600.0)) {
    return false;
  }
  if (song.stem_sets.size() > kMaxStemSets) return false;
  for (const auto& set : song.stem_sets) {
    // A song may have no stem sets, but a set that is there must not be empty: the runner takes
    // its list of stems from the first set and searches the others for the same ids.
    if (set.empty() || set.size() > kMaxStemsPerSet) return false;
  }
  return song.midi.size() <= kMaxCues && song.load_midi.size() <= kMaxLoadCues;
}

bool cue_ok(const ScheduledMidiCue& cue) {
  return finite_within(cue.at_sec, 0.0, kMaxCueSeconds) && !cue.port_name.empty() &&
         cue.messages.size() <= kMaxCueMessages;
}

// A stem file a group may count on: it opens for reading and is not empty.
bool file_present(const std::string& path) {
  // Opening the file proves read access, which its size alone would not; fstat then measures the
  // very file that was opened.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  struct stat info {};
  const bool sized = ::fstat(::fileno(file), &info) == 0 && info.st_size > 0;
  std::fclose(file);
  return sized;
}

// One usable file per stem is enough. If the first set's file at position 1 is missing but the
// second set has one there, the song passes; sets too short to have that position are skipped. The
// error names the first set's file.
core::Result<void> group_files_present(const SetlistSongInput& song) {
  if (song.stem_sets.empty()) return {};
  const auto& first = song.stem_sets.front();
  for (std::size_t k = 0; k < first.size(); ++k) {
    const bool found = std::any_of(song.stem_sets.begin(), song.stem_sets.end(), [&](const auto& set) {
      return k < set.size() && file_present(set[k].path);
    });
    if (!found)
      return core::fail("Не удалось открыть дорожку очереди: " + song_name(song) + " / " + file_name_of(first[k].path));
  }
  return {};
}

}  // namespace

std::string song_name(const SetlistSongInput& song) {
  return song.track_title.empty() ? song.track_id : song.track_title;
}

// Cuts after the last slash or backslash, so "sets/a\b.wav" gives "b.wav"; a path without either
// comes back whole.
std::string file_name_of(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Each rule runs over the whole list before the next one begins, so the error reported follows the
// order of the rules: a bad field in song 3 is reported before a bad cue in song 1. start calls
// this before it takes transport_lock, so opening the group's files does not hold up the
// transport.
core::Result<void> check_songs(EngineShared& shared, std::span<const SetlistSongInput> songs) {
  if (songs.empty() || songs.size() > kMaxSongs) return core::fail("invalid native set-list length");
  for (const SetlistSongInput& song : songs) {
    // song_fields_ok tests the same stem limits, but this earlier pass gives them their own error
    // text.
    if (song.stem_sets.size() > kMaxStemSets) return core::fail("too many native stems");
    for (const auto& set : song.stem_sets) {
      if (set.size() > kMaxStemsPerSet) return core::fail("too many native stems");
    }
  }
  for (const SetlistSongInput& song : songs) {
    if (!song_fields_ok(song)) return core::fail(kBadSong);
  }
  for (const SetlistSongInput& song : songs) {
    for (const auto* cues : {&song.midi, &song.load_midi}) {
      if (!std::all_of(cues->begin(), cues->end(), cue_ok)) return core::fail("invalid set-list MIDI cue");
    }
  }
  const RouteMaskFn routes = [&shared](const std::string& id) { return output_route_mask(shared, id); };
  for (const SetlistSongInput& song : songs) {
    for (const auto& set : song.stem_sets) {
      // Ids must be unique within one set only. The same id in another set is expected: it is how
      // the runner finds an alternative file for a stem.
      std::set<std::string> seen;
      for (const AudioStemInput& stem : set) {
        if (stem.id.empty() || !seen.insert(stem.id).second || !std::isfinite(stem.volume) ||
            !std::isfinite(stem.offset_ms) || stem.path.empty()) {
          return core::fail("invalid set-list stem");
        }
        if (auto mask = routes(stem.output_id); !mask) return core::fail(mask.error());
      }
    }
  }
  for (const SetlistSongInput& song : songs) {
    if (auto valid = validate_preset_timeline(song.presets); !valid) return valid;
  }
  for (const SetlistSongInput& song : songs) {
    if (auto valid = validate_plan(routes, song.plan); !valid) return valid;
  }
  for (const SetlistSongInput& song : songs) {
    if (!song.group_plan_id && song.transition_barrier_required) {
      return core::fail("transition barrier requires a group plan");
    }
  }
  for (const SetlistSongInput& song : songs) {
    if (song.group_plan_id) {
      if (auto present = group_files_present(song); !present) return present;
    }
  }
  const SetlistSongInput& first = songs.front();
  // Agreement with the first song means the whole list agrees, so start can take the group plan
  // and the barrier from the first song alone.
  for (std::size_t i = 1; i < songs.size(); ++i) {
    if (songs[i].group_plan_id != first.group_plan_id ||
        songs[i].transition_barrier_required != first.transition_barrier_required) {
      return core::fail("mixed native group plans");
    }
  }
  // Entries must follow without gaps or repeats: 4, 5, 6 passes, 4, 6 and 4, 4 do not.
  // confirm_transition relies on this when it accepts only the current entry or the one after it.
  for (std::size_t i = 1; i < songs.size(); ++i) {
    const std::uint32_t previous = songs[i - 1].entry_index;
    if (previous == kNoIndex || songs[i].entry_index != previous + 1) {
      return core::fail("invalid native set-list order");
    }
  }
  return {};
}

// Collects each target once, in order of first appearance: routes to a, b, a give a, b. Blocks
// with a bank are left out. The result goes to warm_up as the targets of the song that is playing
// while the next one is prepared.
std::vector<std::string> quorrel_targets(std::span<const ScheduledPresetBlock> blocks) {
  std::vector<std::string> out;
  for (const ScheduledPresetBlock& block : blocks) {
    if (block.bank) continue;
    const auto* route = std::get_if<ScheduledPresetRoute::Quorrel>(&block.route.value);
    if (route == nullptr) continue;
    if (std::find(out.begin(), out.end(), route->target_id) == out.end()) out.push_back(route->target_id);
  }
  return out;
}

// Takes transport_lock itself, so the runner calls it only after leaving its own locked block. The
// generation is compared under that lock, so an old runner cannot write its error into a newer
// setlist. Once the text is recorded, confirm_transition refuses further permits until start
// resets it.
void fail(EngineShared& shared, std::uint64_t generation, std::string_view reason) {
  auto transport = shared.transport_lock.lock_ignoring_poison();
  if (shared.setlist_generation.load() != generation) return;  // superseded: nothing to report
  core::log::error("audio", "native set-list: " + std::string(reason));
  std::string text = "Следующая песня не подготовлена. ";
  text += shared.playing.load() ? "Текущая продолжает играть; автоматический переход отменён."
                                : "Автоматический запуск остановлен.";
  text += " ";
  text += reason;
  *shared.setlist_error.lock_ignoring_poison() = std::move(text);
}

std::string fail_spawn(EngineShared& shared, std::uint64_t generation, std::string_view error) {
  fail(shared, generation, error);
  return std::string(error);
}

// Reads without a lock, so the answer can be outdated at once; the runner asks again under
// transport_lock before it changes anything. The latency counts only together with a deadline:
// with a deadline of 10000 ms and a latency of 200 ms, the answer turns false when the clock
// reaches 9800.
bool warmup_still_current(const EngineShared& shared, std::uint64_t generation, const std::string& track_id,
                          std::uint32_t entry_index, std::optional<double> deadline_ms, double latency_ms) {
  if (shared.setlist_generation.load() != generation) return false;
  const auto plan = shared.playback_plan.load();
  if (!plan || !plan->track_id || *plan->track_id != track_id) return false;
  if (shared.setlist_index.load() != entry_index) return false;
  if (!deadline_ms) return true;
  const double now = std::max(shared.now_ms_rt(), 0.0);
  return *deadline_ms > latency_ms + now;
}

SetlistPlayer::~SetlistPlayer() {
  std::lock_guard lock(mutex_);
  reap_locked(true);
}

// Only the newest runner matters; older ones were superseded by its generation and may still be
// winding down.
bool SetlistPlayer::runner_running() const {
  std::lock_guard lock(mutex_);
  return !runners_.empty() && !runners_.back().finished->load();
}

// The caller holds mutex_. With all set, every runner is asked to stop before the first join, so
// they wind down side by side; otherwise only runners that have marked themselves finished are
// joined, which keeps the wait short.
void SetlistPlayer::reap_locked(bool all) {
  for (auto& runner : runners_) {
    if (all) runner.stop.request_stop();
  }
  std::erase_if(runners_, [all](Runner& runner) {
    if (!all && !runner.finished->load()) return false;
    if (runner.thread.joinable()) runner.thread.join();
    return true;
  });
}

// Checks the list, adopts the first song into the engine under transport_lock, then starts the
// runner for the rest and returns the new setlist generation. Refusals before the generation is
// raised leave an earlier setlist active. A timeline that cannot be armed ends the new setlist,
// and a thread that cannot start is also recorded in setlist_error.
core::Result<std::uint64_t> SetlistPlayer::start(const std::shared_ptr<AudioEngine>& engine,
                                                 std::vector<SetlistSongInput> songs, SetlistDevices devices,
                                                 std::optional<double> measured_against_ms) {
  const std::shared_ptr<EngineShared>& shared = engine->shared();
  EngineShared& s = *shared;
  if (auto checked = check_songs(s, songs); !checked) return core::fail(std::move(checked.error()));
  // What the songs' output latencies were measured against: the group
  // layer says when it kept them from an earlier reading; otherwise the
  // interface read the engine's figure just before it handed the set over.
  const double handover_latency_ms = measured_against_ms.value_or(s.start_latency_ms());

  SetlistSongInput first = std::move(songs.front());
  std::vector<SetlistSongInput> remaining(std::make_move_iterator(songs.begin() + 1),
                                          std::make_move_iterator(songs.end()));
  // Read now, because the presets are moved out of the first song when they are armed below.
  std::vector<std::string> targets = quorrel_targets(first.presets);

  std::uint64_t generation = 0;
  core::Result<void> armed;
  {
    auto transport = s.transport_lock.lock_ignoring_poison();
    const auto current = s.playback_plan.load();
    // Checked under the lock, since the song may have changed after the list was put together.
    if (!current || !current->track_id || *current->track_id != first.track_id) {
      return core::fail("native set-list current song changed");
    }
    // A track can appear more than once in a setlist, so the track id alone does not prove that
    // this is the same entry.
    if (s.setlist_active.load() && s.setlist_index.load() != first.entry_index) {
      return core::fail("native set-list current entry changed");
    }
    TS_TRY(built, build_next_song_state(*engine, first.plan));
    auto plan = std::make_shared<const PlaybackPlan>(std::move(built));

    // The position is read against the old plan, before the new plan and its loop replace it.
    const double seconds = position_seconds(s, current.get());
    const bool loop_changed = current->loop_start_seconds != plan->loop_start_seconds;
    if (loop_changed) {
      // The song time stays; only its place in frames follows the new loop.
      EngineShared::TimingWrite timing(s);
      const double rate_hz = std::max<std::uint32_t>(s.sample_rate_hz.load(), 1);
      const double rate = std::max<std::uint32_t>(s.playback_rate_milli.load(), 1) / 1000.0;
      // Frames count output at the current rate: 30 s at 48000 Hz and rate 1.25 is 30 * 48000 /
      // 1.25 = 1152000 frames. The lower limits of 1 above keep the division away from zero.
      s.position_frames.store(round_u64(seconds * rate_hz / rate));
      s.preroll_frames.store(0);
      s.start_frames.store(0);
      s.audible_at_ms.store(0);
      s.end_at_ms.store(0);
      s.count_jump();
      s.timing_generation.fetch_add(1);
    }
    s.playback_plan.store(std::move(plan));
    // Comes after the loop correction, which still used the old rate.
    if (std::fabs(s.playback_rate_milli.load() / 1000.0 - first.playback_rate) > kRateTolerance) {
      rescale_for_rate(s, first.playback_rate);
    }
    s.backing_offset_ms.store(static_cast<std::int64_t>(std::round(first.offset_ms)));
    s.backing_gain_milli.store(round_u32(first.backing_volume * 1000.0));
    // The same loop keeps the audio already queued for the outputs: the
    // song goes on without a break.
    s.publish(!loop_changed);

    // The raised generation makes a previous runner's next check fail, and it ends without
    // recording an error.
    generation = s.setlist_generation.fetch_add(1) + 1;
    s.setlist_index.store(first.entry_index);
    // The runner asks for no group permit for the entry stored here, and confirm_transition
    // accepts only later ones.
    s.setlist_start_index.store(first.entry_index);
    s.setlist_prepared_index.store(first.entry_index);
    s.setlist_active.store(true);
    s.group_permit_required.store(first.transition_barrier_required);
    // Clears the permit of an earlier setlist; a higher entry left here would make
    // confirm_transition refuse the new setlist's lower ones.
    s.confirmed_entry_index.store(kNoIndex);
    s.confirmed_transition_at_ms.store(0);
    // Without a group plan this stays null, and both confirm_transition and abort_group then
    // refuse.
    s.setlist_plan.store(first.group_plan_id ? std::make_shared<std::string>(*first.group_plan_id) : nullptr);
    s.setlist_error.lock_ignoring_poison()->reset();

    // A timeline that cannot start leaves no setlist behind: an active
    // setlist without its runner would never advance, and the interface
    // would wait for it.
    armed = devices.arm_midi(std::exchange(first.midi, {}));
    // Presets are armed only after the MIDI cues were accepted. Both are moved out, so the runner
    // receives this song without them.
    if (armed) armed = devices.arm_presets(std::exchange(first.presets, {}), true);
    if (!armed) s.end_setlist();
  }
  // The arming cleared the preset wait's mark, also when its thread could
  // not start: a play waiting for the previous timeline's preset decides now.
  start_waiting_play(*engine);
  if (!armed) return core::fail("native set-list timeline could not start: " + armed.error());
  (void)begin_prefetch(*engine->stem_cache(), 0);

  std::lock_guard lock(mutex_);
  // A superseded runner that has not finished yet stays in the list, to be joined by a later start
  // or the destructor.
  reap_locked(false);
  Runner runner;
  // Shared with the thread, so the flag stays valid while the Runner object moves into the list.
  runner.finished = std::make_shared<std::atomic<bool>>(false);
  // The engine goes in as a weak pointer, so a waiting runner does not keep it alive.
  RunnerInput input{shared,     engine,          engine->stem_cache(),    generation,
                    std::move(first), std::move(remaining), std::move(targets), std::move(devices),
                    handover_latency_ms};
  auto started = core::spawn_joinable(
      "tessaro-setlist", 0,
      [input = std::make_shared<RunnerInput>(std::move(input)), stop = runner.stop.get_token(),
       finished = runner.finished]() mutable {
        run(std::move(*input), stop);
        // Set only after run has returned, so a join that follows this flag has almost nothing
        // left to wait for.
        finished->store(true);
      });
  // transport_lock was released above, which fail_spawn needs because fail takes it again.
  if (!started) return core::fail(fail_spawn(s, generation, started.error()));
  runner.thread = std::move(*started);
  runners_.push_back(std::move(runner));
  return generation;
}

}  // namespace audio::setlist
