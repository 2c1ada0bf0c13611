#include "show/setlist_cancel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/audio_engine.hpp"
#include "audio/numeric.hpp"

namespace audio::setlist {
namespace {

constexpr std::size_t kMaxSongs = 256;
constexpr std::size_t kMaxStemSets = 32;
constexpr std::size_t kMaxStemsPerSet = 128;
constexpr double kPermitWindowMs = 1600.0;

constexpr const char* kGroupAborted =
    "Автоматические переходы группы отменены из-за потери связи или отказа подготовки.";

// Stops playback that was started but is not heard yet: back to where it
// would have been without the pre-roll, not before its start point. Caller
// holds transport_lock.
void stop_unheard_start(EngineShared& s) {
  {
    EngineShared::TimingWrite timing(s);
    s.playing.store(false);
    s.position_frames.store(
        std::max(saturating_sub(s.position_frames.load(), s.preroll_frames.load()), s.start_frames.load()));
    s.preroll_frames.store(0);
    s.start_frames.store(0);
    s.audible_at_ms.store(0);
    s.end_at_ms.store(0);
  }
  s.publish(false);
}

// A scheduled start is disarmed; one that lies ahead, or that fired but does
// not play, is withdrawn. A start that already plays is left alone.
// Caller holds transport_lock.
void withdraw_scheduled_start(EngineShared& s) {
  const std::uint64_t deadline = s.start_deadline_ms.exchange(0);
  if (deadline == 0) return;
  const bool ahead = static_cast<double>(deadline) > s.now_ms_rt();
  if (!ahead && s.playing.load()) return;
  // The waiting start gives up once the generation moved.
  s.transport_generation.fetch_add(1);
  stop_unheard_start(s);
}

}  // namespace

void cancel(AudioEngine& engine) {
  EngineShared& s = *engine.shared();
  auto transport = s.transport_lock.lock_ignoring_poison();
  // The runner sees the setlist generation move and stops at its next check.
  s.end_setlist();
  withdraw_scheduled_start(s);
}

core::Result<void> check_limits(std::span<const SetlistSongInput> songs) {
  if (songs.size() > kMaxSongs) return core::fail("too many native songs");
  for (const SetlistSongInput& song : songs) {
    if (song.stem_sets.size() > kMaxStemSets) return core::fail("too many native stems");
    for (const auto& set : song.stem_sets) {
      if (set.size() > kMaxStemsPerSet) return core::fail("too many native stems");
    }
  }
  return {};
}

bool confirm_transition(AudioEngine& engine, std::uint64_t generation, std::string_view plan_id,
                        std::uint32_t entry_index, double valid_until_ms) {
  EngineShared& s = *engine.shared();
  auto transport = s.transport_lock.lock_ignoring_poison();
  const double now = std::max(s.now_ms_rt(), 0.0);
  if (!std::isfinite(valid_until_ms) || !(valid_until_ms > now) || valid_until_ms > now + kPermitWindowMs) {
    return false;
  }
  if (!s.setlist_active.load() || !s.group_permit_required.load()) return false;
  if (generation != s.setlist_generation.load()) return false;
  const auto plan = s.setlist_plan.load();
  if (!plan || *plan != plan_id) return false;
  const std::uint32_t current = s.setlist_index.load();
  const std::uint32_t last = current == kNoIndex ? kNoIndex : current + 1;
  if (!(entry_index > s.setlist_start_index.load() && entry_index >= current && entry_index <= last)) return false;
  {
    auto error = s.setlist_error.lock_ignoring_poison();
    if (error->has_value() && !(*error)->empty()) return false;
  }
  const std::uint32_t permitted = s.confirmed_entry_index.load();
  if (permitted != kNoIndex) {
    const bool later_entry = entry_index > permitted;
    const bool longer = entry_index == permitted &&
                        valid_until_ms > static_cast<double>(s.confirmed_transition_at_ms.load());
    if (!later_entry && !longer) return false;
  }
  s.confirmed_entry_index.store(entry_index);
  s.confirmed_transition_at_ms.store(trunc_u64(std::floor(valid_until_ms)));
  return true;
}

bool abort_group(AudioEngine& engine, std::uint64_t generation, std::string_view plan_id) {
  EngineShared& s = *engine.shared();
  auto transport = s.transport_lock.lock_ignoring_poison();
  const auto plan = s.setlist_plan.load();
  if (generation != s.setlist_generation.load() || !plan || *plan != plan_id) return false;
  s.end_setlist();
  s.transport_generation.fetch_add(1);
  const auto now_whole_ms = static_cast<std::uint64_t>(std::floor(std::max(s.now_ms_rt(), 0.0)));
  if (s.playing.load() && now_whole_ms < s.audible_at_ms.load()) stop_unheard_start(s);
  withdraw_scheduled_start(s);
  *s.setlist_error.lock_ignoring_poison() = std::string(kGroupAborted);
  return true;
}

}  // namespace audio::setlist
