/*
 * Checks that prepared songs belong to an accepted plan and works out which entry is under way at
 * a given moment. check_transport_against_plan validates the binding, then the received state
 * against the same plan, walks the timeline to the current entry and returns the remaining songs
 * with their start times. Positions are song seconds and times are milliseconds; the walk runs on
 * the native clock, and the offset is added afterwards to give engine time.
 */
#include "group/plan_checks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "group/queue_plan.hpp"
#include "group/queue_rules.hpp"

namespace group::plan {

namespace {

bool is_text_equal(const Json& value, const std::string& text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

std::string text_or_empty(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}


// Outcome of the timeline walk: at native time start, entry index stands at position.
struct Effective {
  double position;
  double start;
  std::uint64_t index;
  bool playing;
};

// Walks from the state's entry through ended entries (and, for an automatic
// plan, their breaks) to the entry that is under way at `now`.
Effective effective_state(const GroupQueuePlan& plan, double position, double start, std::uint64_t index,
                          bool playing, double now) {
  if (!playing) return {position, start, index, false};
  // The index must name an entry and the plan must be within bounds; the caller has validate_queue
  // confirm both.
  double p = position, t = start;
  std::size_t i = index;
  while (true) {
    const auto& e = plan.entries[i];
    // Song seconds left divided by the rate give real seconds: from 50 to 200 at rate 1.25 takes
    // 120 seconds, so end is t + 120000.
    const double end = t + (e.duration_seconds - p) / e.rate * 1000;
    if (e.loop_start_seconds || end > now) {
      // A start still in the future counts as no time elapsed, which keeps the position at p.
      double x = p + std::max((now - t) / 1000, 0.0) * e.rate;
      if (e.loop_start_seconds && x >= e.duration_seconds) {
        const double l = *e.loop_start_seconds;
        // The overshoot wraps into the loop: with duration 100, loop start 20 and x = 130, the
        // result is 20 + (30 mod 80) = 50.
        x = l + std::fmod(x - e.duration_seconds, e.duration_seconds - l);
      }
      return {x, std::max(t, now), i, true};
    }
    if (!plan.automatic() || i + 1 >= plan.entries.size()) return {e.duration_seconds, now, i, false};
    const double next_start = end + e.break_after_sec * 1000;
    const auto& next = plan.entries[i + 1];
    // During a break the next entry already counts as current: with end 120000 and a 2 second
    // break, now = 121000 yields the next entry starting at 122000.
    if (next_start > now) return {next.start_seconds, next_start, i + 1, true};
    t = next_start;
    p = next.start_seconds;
    ++i;
  }
}

}  // namespace

bool same_plan(const Json& a, const Json& b) {
  // A value that does not read as a plan equals nothing, not even itself.
  auto x = read_plan(a);
  auto y = read_plan(b);
  return x && y && *x == *y;
}

std::optional<std::uint64_t> entry_index_of(const Json& value) {
  return non_negative_integer(member(value, "entryIndex"));
}

Result<void> validate_binding(const Json& plan_value, const std::vector<Json>& songs) {
  auto plan = read_plan(plan_value);
  if (!plan) return core::fail("invalid group plan");
  if (songs.empty()) return core::fail("empty resource plan");
  const auto first = entry_index_of(songs.front());
  if (!first) return core::fail("empty resource plan");
  const std::uint64_t idx = *first;
  // Passing the entry's own rate leaves validate_queue to test bounds, index and track. An index
  // past the end is refused by that call.
  const double rate = idx < plan->entries.size() ? plan->entries[idx].rate : 0;
  if (!validate_queue(&*plan, idx, text_or_empty(member(songs.front(), "trackId")), rate, 0))
    return core::fail("invalid group resource plan");
  // An automatic plan of 5 entries bound from index 2 needs 3 songs, a manual one exactly 1. The
  // index is in range by now, so the subtraction cannot wrap.
  const std::size_t expected = plan->automatic() ? plan->entries.size() - idx : 1;
  if (songs.size() != expected || songs.size() > kMaxBoundSongs) return core::fail("invalid group resource plan");
  for (std::size_t i = 0; i < songs.size(); ++i) {
    const Json& song = songs[i];
    const auto& e = plan->entries[idx + i];
    const Json& song_plan = member(song, "plan");
    const Json& duration = member(song_plan, "durationSeconds");
    // A song without an entryIndex fails too, because an empty optional equals no number.
    const bool fits = entry_index_of(song) == idx + i && is_text_equal(member(song, "trackId"), e.track_id) &&
                      is_text_equal(member(song, "groupPlanId"), plan->id) && song_plan.is_object() &&
                      is_text_equal(member(song_plan, "trackId"), e.track_id) && duration.is_number() &&
                      std::fabs(duration.get<double>() - e.duration_seconds) <= kTimingTolerance &&
                      e.rate >= 0.5 && e.rate <= 1.25;
    if (!fits) return core::fail("group resources do not match the accepted plan");
  }
  return {};
}

Result<TransportPreparation> check_transport_against_plan(const Json& plan_value, const std::vector<Json>& songs,
                                                          const Json& transport, double now, double offset) {
  if (auto bound = validate_binding(plan_value, songs); !bound) return core::fail(std::move(bound.error()));
  if (!same_plan(member(transport, "queue"), plan_value))
    return core::fail("a changed group plan requires preparation");
  auto plan = read_plan(plan_value);
  if (!plan) return core::fail("invalid group plan");
  const auto idx = entry_index_of(transport);
  if (!idx) return core::fail("missing entry");
  const Json& position = member(transport, "position");
  const Json& rate = member(transport, "rate");
  const Json& playing = member(transport, "playing");
  const Json& execute_at = member(transport, "executeAt");
  if (!position.is_number()) return core::fail("missing position");
  if (!rate.is_number()) return core::fail("missing rate");
  if (!playing.is_boolean()) return core::fail("missing transport state");
  if (!execute_at.is_number()) return core::fail("missing deadline");
  const double p = position.get<double>(), t = execute_at.get<double>();
  if (!std::isfinite(offset) || !std::isfinite(now) || !std::isfinite(p) || p < 0 || !std::isfinite(t))
    return core::fail("invalid group transport");
  if (!validate_queue(&*plan, idx, text_or_empty(member(transport, "trackId")), rate.get<double>(), p))
    return core::fail("invalid group transport");
  // The target names the entry written in the state, even when the walk below moves on to a later
  // one.
  const auto target = action_target(transport);
  if (!target) return core::fail("missing ready target");

  const Effective eff = effective_state(*plan, p, t, *idx, playing.get<bool>(), now);
  if (songs.empty()) return core::fail("missing resources");
  const auto first = entry_index_of(songs.front());
  if (!first) return core::fail("missing resources");
  if (!plan->automatic() && eff.index != *first) return core::fail("this manual entry has not been prepared");
  if (eff.index < *first) return core::fail("this earlier entry has not been prepared");
  // Counts the bound songs that are already over; the test above keeps the subtraction from
  // wrapping.
  const std::uint64_t k = eff.index - *first;
  if (songs.size() < k + 1) return core::fail("missing entry resources");

  const bool barrier = confirmation_required(transport);
  double s = eff.start + offset;
  std::vector<Json> stamped(songs.begin() + static_cast<std::ptrdiff_t>(k), songs.end());
  for (Json& song : stamped) {
    const auto index = entry_index_of(song);
    if (!index || *index >= plan->entries.size()) return core::fail("invalid resource entry");
    const auto& e = plan->entries[*index];
    song["transitionBarrierRequired"] = barrier;
    song.erase("executeAtMs");
    if (eff.playing && std::isfinite(s)) song["executeAtMs"] = s;
    if (e.loop_start_seconds) {
      // A looping entry has no end, so the infinite sum leaves every later song without
      // executeAtMs.
      s = std::numeric_limits<double>::infinity();
    } else {
      // The current entry may be part played. With s = 1000000, 150 song seconds left at rate 1.25
      // and a 2 second break, the next song starts at 1122000.
      const double from = *index == eff.index ? eff.position : e.start_seconds;
      s += (e.duration_seconds - from) / e.rate * 1000 + e.break_after_sec * 1000;
    }
  }
  return TransportPreparation{std::move(stamped), queue_ready_for_json(*target), eff.position,
                              eff.start + offset, eff.index, eff.playing};
}

}  // namespace group::plan
