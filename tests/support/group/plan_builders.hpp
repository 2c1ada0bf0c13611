/*
 * Builds the JSON the group tests feed to both sides of a start. A plan comes first; songs and
 * transport states are then derived from it by entry index, so their track ids and plan id agree
 * with it. Nothing is shared or cached, and an index must lie within the plan's entries.
 */
#pragma once
// Small builders of plans, songs and transport states for the group tests.

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace group_test {

using core::json::Json;

struct EntryShape {
  std::string track = "";  // "" = "song-<index>"
  double duration = 8;
  double start = 0;
  double rate = 1;
  double brk = 5;
  std::optional<double> loop;
};

// With `automatic` unset the "autoAdvance" key is left out altogether, which make_songs treats
// like false. Entry ids join plan id and index, so "plan-1" gives "plan-1:0", "plan-1:1", distinct
// even when tracks repeat.
inline Json make_plan(const std::vector<EntryShape>& entries, std::optional<bool> automatic = true,
                      const std::string& id = "plan-1") {
  Json plan = {{"version", 1}, {"id", id}};
  if (automatic) plan["autoAdvance"] = *automatic;
  plan["entries"] = Json::array();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    Json entry = {{"entryId", id + ":" + std::to_string(i)},
                  {"trackId", e.track.empty() ? "song-" + std::to_string(i) : e.track},
                  {"durationSeconds", e.duration},
                  {"startSeconds", e.start},
                  {"rate", e.rate},
                  {"breakAfterSec", e.brk}};
    if (e.loop) entry["loopStartSeconds"] = *e.loop;
    plan["entries"].push_back(entry);
  }
  return plan;
}

inline std::vector<EntryShape> uniform(std::size_t n, EntryShape shape = {}) { return std::vector<EntryShape>(n, shape); }

// The native setlist song prepared for entry `index` of `plan`.
inline Json make_song(const Json& plan, std::size_t index, double duration_delta = 0) {
  // A non-zero `duration_delta` makes the song disagree with its entry: 8 s with a delta of 0.5
  // gives 8.5.
  const Json& e = plan["entries"][index];
  return Json{{"trackId", e["trackId"]},
              {"entryIndex", index},
              {"groupPlanId", plan["id"]},
              {"playbackRate", 1.0},
              {"plan", {{"trackId", e["trackId"]}, {"durationSeconds", e["durationSeconds"].get<double>() + duration_delta}}}};
}

// Songs for entries first.. (automatic plan) or first alone.
inline std::vector<Json> make_songs(const Json& plan, std::size_t first) {
  const bool automatic = plan.contains("autoAdvance") && plan["autoAdvance"] == true;
  // For three entries and `first` 1, an automatic plan yields songs 1 and 2, any other only song
  // 1.
  const std::size_t last = automatic ? plan["entries"].size() : first + 1;
  std::vector<Json> songs;
  for (std::size_t i = first; i < last; ++i) songs.push_back(make_song(plan, i));
  return songs;
}

// The whole plan travels as "queue", and `execute_at` is passed through unchanged, on the caller's
// clock.
inline Json make_transport(const Json& plan, std::size_t index, bool playing, double execute_at,
                           double position = 0) {
  const Json& e = plan["entries"][index];
  return Json{{"type", "transport"}, {"trackId", e["trackId"]}, {"position", position}, {"playing", playing},
              {"rate", e["rate"]},   {"executeAt", execute_at},   {"queue", plan},       {"entryIndex", index}};
}

}  // namespace group_test
