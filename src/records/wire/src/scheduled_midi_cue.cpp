/*
 * Reads a scheduled MIDI cue from JSON through one compile-time table that pairs keys with struct
 * members.
 */
#include "records/scheduled_midi_cue.hpp"

#include "core/json_record.hpp"

namespace {
using Cue = midi::ScheduledMidiCue;
using namespace core::json;
// Only onPlay is declared with a default; a cue must carry the other three keys.
constexpr auto kCueShape =
    record<Cue>("ScheduledMidiCue", required("atSec", &Cue::at_sec), defaulted("onPlay", &Cue::on_play),
                required("portName", &Cue::port_name), required("messages", &Cue::messages));
}  // namespace

core::Result<midi::ScheduledMidiCue> core::json::Reader<midi::ScheduledMidiCue>::read(const Json& value) {
  return kCueShape.read(value);
}
