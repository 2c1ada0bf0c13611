#pragma once
// The records in which the interface hands the native side what to play:
// setlist songs, stems and their mix, performance plans, preset automation
// and MIDI batches. Each is read from its object form (camelCase keys) or
// from an array of its field values in the order declared here.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json_fwd.hpp"
#include "records/kestrin_records.hpp"
#include "records/midi_output_message.hpp"
#include "records/scheduled_midi_cue.hpp"

namespace audio {

using midi::MidiOutputMessage;
using midi::ScheduledMidiCue;

// The output a stem plays on when its record names none.
std::string default_output_id();

struct AudioStemInput {
  std::string id;
  std::string path;
  bool enabled = false;
  double volume = 0.0;
  double offset_ms = 0.0;
  std::string output_id = default_output_id();
};

struct AudioStemStateInput {
  std::string id;
  bool enabled = false;
  double volume = 0.0;
  double offset_ms = 0.0;
  std::string output_id = default_output_id();
};

struct PerformanceGrid {
  double bpm = 0.0;
  std::uint32_t beats = 0;
  double phase_seconds = 0.0;
};

struct PerformanceBlockInput {
  double seconds = 0.0;
  PerformanceGrid grid;
  std::vector<AudioStemStateInput> stems;
};

struct PerformancePlanInput {
  std::optional<std::string> track_id;
  std::vector<PerformanceBlockInput> blocks;
  std::optional<double> duration_seconds;
  std::optional<double> loop_start_seconds;
};

struct ScheduledMidiBatch {
  std::string port_name;
  std::vector<MidiOutputMessage> messages;
};

// How a preset block switches its preset: not at all, by MIDI messages on a
// port, or in a target of the companion host.
struct ScheduledPresetRoute {
  struct None {};
  struct Midi {
    std::string port_name;
    std::vector<MidiOutputMessage> messages;
    std::vector<MidiOutputMessage> restore_messages;  // re-create the whole preset after a seek or replay
  };
  struct Quorrel {
    std::string target_id;
    std::optional<std::uint8_t> program;  // none: controls only
    std::vector<kestrin::KesControl> ccs;
  };

  ScheduledPresetRoute() = default;
  ScheduledPresetRoute(None none) : value(none) {}
  ScheduledPresetRoute(Midi midi) : value(std::move(midi)) {}
  ScheduledPresetRoute(Quorrel quorrel) : value(std::move(quorrel)) {}

  std::variant<None, Midi, Quorrel> value;
};

// The next song's initial bank, made ready in the companion host while the
// song before it still plays: staged beside the resident bank under a lease
// of its own, or found already resident. The preset timeline adopts it at
// the song's start instead of loading the bank.
struct ReservedNextBank {
  std::string bank_id;
  std::string lease;             // the staging lease; for a resident bank the host's own lease of it
  std::string host_instance_id;  // the host process that granted it
  std::uint64_t revision = 0;    // the staged (or resident) bank's revision; never 0
  std::optional<std::uint8_t> initial_slot;
  bool resident = false;         // true: nothing was staged, the bank was already resident and ready
};

struct ScheduledPresetBlock {
  bool one_shot = false;
  std::optional<kestrin::ScheduledPedalboardBank> bank;
  double at_sec = 0.0;
  double prepare_at_sec = 0.0;
  double repeat_prepare_lead_sec = 0.0;
  ScheduledPresetRoute route;
  std::vector<ScheduledMidiBatch> mute;
  // Runtime only, never read from or written to JSON: set by the setlist
  // player on a song's first block.
  std::optional<ReservedNextBank> reserved_bank;
};

struct SetlistSongInput {
  std::uint32_t entry_index = 0;
  bool transition_barrier_required = false;
  std::optional<std::string> group_plan_id;
  std::optional<double> execute_at_ms;
  std::optional<double> output_latency_ms;
  std::string track_id;
  // The song's title, for the texts the musician reads ("trackTitle", read
  // from the object form only); empty when the caller gave none.
  std::string track_title;
  std::vector<std::vector<AudioStemInput>> stem_sets;
  PerformancePlanInput plan;
  double playback_rate = 0.0;
  double offset_ms = 0.0;
  double backing_volume = 0.0;
  double break_after_sec = 0.0;
  std::vector<ScheduledMidiCue> midi;
  std::vector<ScheduledMidiCue> load_midi;
  std::vector<ScheduledPresetBlock> presets;
};

}  // namespace audio

namespace core::json {

#define TS_PLAYBACK_READER(T)                    \
  template <>                                    \
  struct Reader<audio::T> {                      \
    static Result<audio::T> read(const Json& value); \
  }
TS_PLAYBACK_READER(AudioStemInput);
TS_PLAYBACK_READER(AudioStemStateInput);
TS_PLAYBACK_READER(PerformanceGrid);
TS_PLAYBACK_READER(PerformanceBlockInput);
TS_PLAYBACK_READER(PerformancePlanInput);
TS_PLAYBACK_READER(ScheduledMidiBatch);
TS_PLAYBACK_READER(ScheduledPresetRoute);
TS_PLAYBACK_READER(ScheduledPresetBlock);
TS_PLAYBACK_READER(SetlistSongInput);
#undef TS_PLAYBACK_READER

}  // namespace core::json
