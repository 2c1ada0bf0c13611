#pragma once
// One MIDI cue of a song: messages for one output port, sent when playback
// reaches `at_sec` or, with `on_play`, at every start of playback.
#include <string>
#include <vector>

#include "core/json_fwd.hpp"
#include "records/midi_output_message.hpp"

namespace midi {

struct ScheduledMidiCue {
  double at_sec = 0.0;
  bool on_play = false;
  std::string port_name;
  std::vector<MidiOutputMessage> messages;
};

}  // namespace midi

template <>
struct core::json::Reader<midi::ScheduledMidiCue> {
  static core::Result<midi::ScheduledMidiCue> read(const Json& value);
};
