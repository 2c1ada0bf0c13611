/*
 * Reads the playback records from JSON: stems, performance plans, MIDI batches, preset blocks and
 * whole songs. Most types have just a constexpr field table, and their Reader passes the value
 * straight to it. Two types need more: a preset route may have the kinds of its MIDI messages
 * rewritten before its table is applied, and a song takes its title in a second pass after its
 * table. Tables nest through the Readers, so a song reaches its preset blocks and their routes by
 * the same path as a direct read.
 */
#include "records/playback_records.hpp"

#include <array>
#include <string_view>

#include "core/json_record.hpp"

namespace audio {

// Both stem records take their initial output_id from here, so a stem without an outputId ends up
// on "output-1".
std::string default_output_id() { return "output-1"; }

}  // namespace audio

namespace {

using namespace core::json;
using core::Result;
using audio::AudioStemInput;
using audio::AudioStemStateInput;
using audio::PerformanceBlockInput;
using audio::PerformanceGrid;
using audio::PerformancePlanInput;
using audio::ScheduledMidiBatch;
using audio::ScheduledPresetBlock;
using audio::ScheduledPresetRoute;
using audio::SetlistSongInput;
using Route = audio::ScheduledPresetRoute;

// Volume and the enabled flag must be given, although the struct has initial values for them; only
// the offset and the output may be left out.
constexpr auto kStem = record<AudioStemInput>(
    "AudioStemInput", required("id", &AudioStemInput::id), required("path", &AudioStemInput::path),
    required("enabled", &AudioStemInput::enabled), required("volume", &AudioStemInput::volume),
    defaulted("offsetMs", &AudioStemInput::offset_ms), defaulted("outputId", &AudioStemInput::output_id));

// Has the stem's fields without the path: a plan block refers to a stem by id and changes its
// state, not its file.
constexpr auto kStemState = record<AudioStemStateInput>(
    "AudioStemStateInput", required("id", &AudioStemStateInput::id),
    required("enabled", &AudioStemStateInput::enabled), required("volume", &AudioStemStateInput::volume),
    defaulted("offsetMs", &AudioStemStateInput::offset_ms),
    defaulted("outputId", &AudioStemStateInput::output_id));

constexpr auto kGrid = record<PerformanceGrid>("PerformanceGrid", required("bpm", &PerformanceGrid::bpm),
                                               required("beats", &PerformanceGrid::beats),
                                               required("phaseSeconds", &PerformanceGrid::phase_seconds));

constexpr auto kBlock = record<PerformanceBlockInput>(
    "PerformanceBlockInput", required("seconds", &PerformanceBlockInput::seconds),
    required("grid", &PerformanceBlockInput::grid), required("stems", &PerformanceBlockInput::stems));

// An absent duration or loop start stays empty and so can be told from a given 0.
constexpr auto kPlan = record<PerformancePlanInput>(
    "PerformancePlanInput", optional("trackId", &PerformancePlanInput::track_id),
    required("blocks", &PerformancePlanInput::blocks),
    optional("durationSeconds", &PerformancePlanInput::duration_seconds),
    optional("loopStartSeconds", &PerformancePlanInput::loop_start_seconds));

constexpr auto kBatch = record<ScheduledMidiBatch>("ScheduledMidiBatch",
                                                   required("portName", &ScheduledMidiBatch::port_name),
                                                   required("messages", &ScheduledMidiBatch::messages));

// For a companion host route the program may be absent, which is different from program 0. The
// order of the midi fields also matters to read_route, which finds the message lists of the array
// form by position.
constexpr auto kRoute = tagged_enum<Route>(
    "ScheduledPresetRoute", "kind", variant("none", record<Route::None>("None")),
    variant("midi", record<Route::Midi>("Midi", required("portName", &Route::Midi::port_name),
                                        required("messages", &Route::Midi::messages),
                                        required("restoreMessages", &Route::Midi::restore_messages))),
    variant("quorrel", record<Route::Quorrel>("Quorrel", required("targetId", &Route::Quorrel::target_id),
                                              optional("program", &Route::Quorrel::program),
                                              required("ccs", &Route::Quorrel::ccs))));

// Route and mute are required even when there is nothing to do: the caller then sends a route of
// kind "none" and an empty list.
constexpr auto kPresetBlock = record<ScheduledPresetBlock>(
    "ScheduledPresetBlock", defaulted("oneShot", &ScheduledPresetBlock::one_shot),
    optional_default("bank", &ScheduledPresetBlock::bank), required("atSec", &ScheduledPresetBlock::at_sec),
    required("prepareAtSec", &ScheduledPresetBlock::prepare_at_sec),
    defaulted("repeatPrepareLeadSec", &ScheduledPresetBlock::repeat_prepare_lead_sec),
    required("route", &ScheduledPresetBlock::route), required("mute", &ScheduledPresetBlock::mute));

// The entry order fixes the places of the array form, so inserting an entry would shift the places
// after it.
constexpr auto kSong = record<SetlistSongInput>(
    "SetlistSongInput", required("entryIndex", &SetlistSongInput::entry_index),
    defaulted("transitionBarrierRequired", &SetlistSongInput::transition_barrier_required),
    optional_default("groupPlanId", &SetlistSongInput::group_plan_id),
    optional_default("executeAtMs", &SetlistSongInput::execute_at_ms),
    optional_default("outputLatencyMs", &SetlistSongInput::output_latency_ms),
    required("trackId", &SetlistSongInput::track_id), required("stemSets", &SetlistSongInput::stem_sets),
    required("plan", &SetlistSongInput::plan), required("playbackRate", &SetlistSongInput::playback_rate),
    required("offsetMs", &SetlistSongInput::offset_ms),
    required("backingVolume", &SetlistSongInput::backing_volume),
    required("breakAfterSec", &SetlistSongInput::break_after_sec), required("midi", &SetlistSongInput::midi),
    required("loadMidi", &SetlistSongInput::load_midi), required("presets", &SetlistSongInput::presets));

// The position in this list is the number a message may use: 0 for cc, 1 for pc, 2 for sysex. It
// has to match the variant order of the message reader.
constexpr std::array<std::string_view, 3> kMessageTags = {"cc", "pc", "sysex"};

// Inside a MIDI route's message lists a message may name its kind by its
// number in tag order; it is rewritten to the tag before the message reader
// sees it.
void name_numbered_kind(Json& kind) {
  if (!kind.is_number_integer()) return;  // unsigned integers count as integers too
  // Signed and unsigned numbers are each compared in their own type, so no negative or very large
  // number can wrap into range. 1 becomes "pc", while 3 and -1 stay as they are and are left to
  // the message reader.
  if (kind.is_number_unsigned() ? kind.get<std::uint64_t>() < kMessageTags.size()
                                : (kind.get<std::int64_t>() >= 0 &&
                                   kind.get<std::int64_t>() < static_cast<std::int64_t>(kMessageTags.size())))
    kind = std::string(kMessageTags[kind.get<std::size_t>()]);
}

void name_numbered_kinds(Json& list) {
  // A value that is not a list is left alone, so that the route table judges it and gives the
  // error.
  if (!list.is_array()) return;
  for (Json& message : list) {
    if (message.is_object()) {
      for (auto& [key, value] : message.get_ref<Json::object_t&>())
        if (key == "kind") name_numbered_kind(value);
    } else if (message.is_array() && !message.empty()) {
      // In the array form the kind is the first element, so [1, 0, 5] becomes ["pc", 0, 5]. The
      // emptiness test must precede front(), which needs an element.
      name_numbered_kind(message.front());
    }
  }
}

bool is_midi_tag(const Json& tag) { return tag.is_string() && tag.get_ref<const std::string&>() == "midi"; }

// Rewrites numbered kinds only when the route's own tag is the string "midi", then lets the table
// do the real reading. Other values, including malformed ones, go to the table untouched, so
// errors come from one place.
Result<Route> read_route(const Json& value) {
  if (value.is_object()) {
    bool midi = false;
    // The tag is looked for in a pass of its own because it may stand after the message lists in
    // the object.
    for (const auto& [key, item] : value.get_ref<const Json::object_t&>())
      if (key == "kind" && is_midi_tag(item)) midi = true;
    if (!midi) return kRoute.read(value);
    // The input is const, so the rewriting works on a copy; routes of other kinds avoid that cost.
    Json copy = value;
    for (auto& [key, item] : copy.get_ref<Json::object_t&>())
      if (key == "messages" || key == "restoreMessages") name_numbered_kinds(item);
    return kRoute.read(copy);
  }
  if (value.is_array() && !value.empty() && is_midi_tag(value.front())) {
    Json copy = value;
    // Places 0 and 1 hold the tag and the port name, 2 and 3 the messages and the restore
    // messages. The size bound lets a shorter array through to the table without reading past its
    // end.
    for (std::size_t i = 2; i < copy.size() && i < 4; ++i) name_numbered_kinds(copy[i]);
    return kRoute.read(copy);
  }
  return kRoute.read(value);
}

}  // namespace

namespace core::json {

Result<AudioStemInput> Reader<AudioStemInput>::read(const Json& v) { return kStem.read(v); }
Result<AudioStemStateInput> Reader<AudioStemStateInput>::read(const Json& v) { return kStemState.read(v); }
Result<PerformanceGrid> Reader<PerformanceGrid>::read(const Json& v) { return kGrid.read(v); }
Result<PerformanceBlockInput> Reader<PerformanceBlockInput>::read(const Json& v) { return kBlock.read(v); }
Result<PerformancePlanInput> Reader<PerformancePlanInput>::read(const Json& v) { return kPlan.read(v); }
Result<ScheduledMidiBatch> Reader<ScheduledMidiBatch>::read(const Json& v) { return kBatch.read(v); }
// Goes through read_route and not straight to kRoute, so that routes inside preset blocks get
// their numbered kinds rewritten too.
Result<ScheduledPresetRoute> Reader<ScheduledPresetRoute>::read(const Json& v) { return read_route(v); }
Result<ScheduledPresetBlock> Reader<ScheduledPresetBlock>::read(const Json& v) { return kPresetBlock.read(v); }
// The title travels beside the record's fields, in the object form only, so
// the array form keeps its fifteen places.
Result<SetlistSongInput> Reader<SetlistSongInput>::read(const Json& v) {
  // The table runs first, so an error in one of its fields is returned before the title is looked
  // at.
  TS_TRY(song, kSong.read(v));
  if (!v.is_object()) return song;
  for (const auto& [key, item] : v.get_ref<const Json::object_t&>()) {
    // A null title counts as none and leaves the string empty. Another value must pass the string
    // reader, or the whole song is refused.
    if (key != "trackTitle" || item.is_null()) continue;
    TS_TRY(title, Reader<std::string>::read(item));
    song.track_title = std::move(title);
  }
  return song;
}

}  // namespace core::json
