#include "show/setlist_cancel.hpp"

#include <algorithm>

#include "audio/audio_engine.hpp"
#include "audio/numeric.hpp"

namespace audio::setlist {

void cancel(AudioEngine& engine) {
  EngineShared& s = *engine.shared();
  auto transport = s.transport_lock.lock_ignoring_poison();
  // The runner sees the setlist generation move and stops at its next check.
  s.end_setlist();

  const std::uint64_t deadline = s.start_deadline_ms.exchange(0);
  if (deadline == 0) return;
  const bool not_yet_audible = static_cast<double>(deadline) > s.now_ms_rt();
  if (!not_yet_audible && s.playing.load()) return;  // already sounding: keep playing

  // The waiting start thread gives up once the generation moved; a start
  // that fired but is still inside its pre-roll falls back to its start point.
  s.transport_generation.fetch_add(1);
  s.playing.store(false);
  s.position_frames.store(std::max(saturating_sub(s.position_frames.load(), s.preroll_frames.load()),
                                   s.start_frames.load()));
  s.preroll_frames.store(0);
  s.start_frames.store(0);
  s.audible_at_ms.store(0);
  s.end_at_ms.store(0);
  s.publish(false);
}

}  // namespace audio::setlist
