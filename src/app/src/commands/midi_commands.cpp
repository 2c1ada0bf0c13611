// MIDI commands: messages sent at once to open output ports, the
// reconciling and listing of output and input ports, the manual pedalboard's
// sends guarded by the engine, the arming of the MIDI cue timeline and the
// ending of a native setlist.
#include "app/command_table.hpp"
#include "audio/audio_engine.hpp"
#include "show/setlist_cancel.hpp"
#include "midi/midi_core.hpp"
#include "show/midi_timeline.hpp"
#include "show/preset_wait.hpp"

namespace app {
namespace {

using Midi = midi::SharedMidi;

// One [controller, value] pair of midi_send_block.
struct ControlPair {
  std::uint8_t controller = 0;
  std::uint8_t value = 0;
};

}  // namespace
}  // namespace app

template <>
struct core::json::Reader<app::ControlPair> {
  static core::Result<app::ControlPair> read(const Json& value) {
    static constexpr std::string_view kExpected = "a tuple of size 2";
    if (!value.is_array()) return core::fail(invalid_type(value, kExpected));
    if (value.size() != 2) return core::fail(invalid_length(value.size(), kExpected));
    TS_TRY(controller, core::json::read<std::uint8_t>(value[0]));
    TS_TRY(level, core::json::read<std::uint8_t>(value[1]));
    return app::ControlPair{controller, level};
  }
};

namespace app {
namespace {

Reply done(core::Result<void> sent) {
  if (!sent) return core::fail(std::move(sent.error()));
  return Json(nullptr);
}

Reply midi_send_messages(Invocation& call) {
  TS_TRY(state, call.state<Midi>());
  TS_TRY(port, call.arg<std::string>("portName"));
  TS_TRY(messages, call.arg<std::vector<midi::MidiOutputMessage>>("messages"));
  return done(midi::MidiCore::send_messages(*state, port, messages));
}

Reply midi_control_change(Invocation& call) {
  TS_TRY(state, call.state<Midi>());
  TS_TRY(port, call.arg<std::string>("portName"));
  TS_TRY(channel, call.arg<std::uint8_t>("channel"));
  TS_TRY(cc, call.arg<std::uint8_t>("cc"));
  TS_TRY(value, call.arg<std::uint8_t>("value"));
  return done(midi::MidiCore::send(*state, port, midi::control_change_bytes(channel, cc, value)));
}

Reply midi_program_change(Invocation& call) {
  TS_TRY(state, call.state<Midi>());
  TS_TRY(port, call.arg<std::string>("portName"));
  TS_TRY(channel, call.arg<std::uint8_t>("channel"));
  TS_TRY(program, call.arg<std::uint8_t>("program"));
  return done(midi::MidiCore::send(*state, port, midi::program_change_bytes(channel, program)));
}

Reply midi_send_sysex(Invocation& call) {
  TS_TRY(state, call.state<Midi>());
  TS_TRY(port, call.arg<std::string>("portName"));
  TS_TRY(data, call.arg<std::vector<std::uint8_t>>("data"));
  if (auto checked = midi::check_sysex(data); !checked) return core::fail(checked.error());
  return done(midi::MidiCore::send(*state, port, data));
}

Reply midi_send_block(Invocation& call) {
  TS_TRY(state, call.state<Midi>());
  TS_TRY(port, call.arg<std::string>("portName"));
  TS_TRY(channel, call.arg<std::uint8_t>("channel"));
  TS_TRY(program, call.optional_arg<std::uint8_t>("program"));
  TS_TRY(ccs, call.arg<std::vector<ControlPair>>("ccs"));
  if (program) {
    if (auto sent = midi::MidiCore::send(*state, port, midi::program_change_bytes(channel, *program)); !sent) {
      return core::fail(sent.error());
    }
  }
  for (const auto& pair : ccs) {
    auto sent = midi::MidiCore::send(*state, port, midi::control_change_bytes(channel, pair.controller, pair.value));
    if (!sent) return core::fail(sent.error());
  }
  return Json(nullptr);
}

// The timeline's view of the engine. The worker is detached and may run on
// while the application handle goes away, so the view shares what it reads
// rather than pointing into the engine; the engine moves the generation on
// when it goes, which ends the worker.
class EngineTimelineView final : public midi::TimelineEngine {
 public:
  explicit EngineTimelineView(const audio::AudioEngine& engine)
      : generation_(engine.midi_timeline_generation_counter()), shared_(engine.shared()) {}
  std::uint64_t midi_timeline_generation() const override { return generation_->load(); }
  std::uint64_t advance_midi_timeline_generation() const override { return generation_->fetch_add(1) + 1; }
  std::uint64_t timeline_generation() const override { return shared_->timeline_generation.load(); }
  bool playing() const override { return shared_->playing.load(); }
  std::uint64_t clock_ms() const override {
    const double ms = shared_->now_ms_rt();
    return ms > 0.0 ? static_cast<std::uint64_t>(ms) : 0;
  }
  std::uint64_t audible_at_ms() const override { return shared_->audible_at_ms.load(); }
  std::uint64_t seek_count() const override { return shared_->seek_count.load(); }
  std::uint64_t loop_wrap_count() const override { return shared_->loop_wrap_count.load(); }
  std::uint64_t pass_count() const override { return shared_->pass_count.load(); }
  double position_seconds() const override { return audio::position_seconds(*shared_); }
  std::optional<double> loop_start_seconds() const override {
    const auto plan = shared_->playback_plan.load();
    return plan ? plan->loop_start_seconds : std::nullopt;
  }
  void sleep_ms(double ms) const override { shared_->clock->sleep_for(ms); }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> generation_;
  std::shared_ptr<audio::EngineShared> shared_;
};

Reply audio_schedule_midi_timeline(Invocation& call) {
  TS_TRY(engine, call.state<audio::AudioEngine>());
  TS_TRY(cues, call.arg<std::vector<midi::ScheduledMidiCue>>("cues"));
  TS_TRY(midi_state, call.shared_state<Midi>());
  auto view = std::make_shared<const EngineTimelineView>(*engine);
  if (auto armed = midi::schedule_midi_timeline(std::move(view), std::move(midi_state), std::move(cues)); !armed) {
    return core::fail(armed.error());
  }
  return Json(nullptr);
}

constexpr std::size_t kMaxManualMessages = 128;

Reply audio_manual_midi(Invocation& call) {
  TS_TRY(engine, call.state<audio::AudioEngine>());
  TS_TRY(track_id, call.arg<std::string>("trackId"));
  TS_TRY(entry_index, call.arg<std::uint32_t>("entryIndex"));
  TS_TRY(port, call.arg<std::string>("portName"));
  TS_TRY(messages, call.arg<std::vector<midi::MidiOutputMessage>>("messages"));
  if (messages.size() > kMaxManualMessages) return core::fail("manual MIDI packet is too large");
  TS_TRY(midi_state, call.state<Midi>());
  audio::PresetWait& wait = audio::preset_wait(*engine);
  audio::EngineShared& shared = *engine->shared();
  // The transport lock keeps the song from changing between the check and
  // the end of the send; the MIDI lock is taken inside it, per message.
  auto transport = shared.transport_lock.lock_ignoring_poison();
  if (!engine->entry_matches(track_id, entry_index)) return Json(false);
  auto sent = midi::MidiCore::send_messages(*midi_state, port, messages);
  // The preset is in place (or failed): a play waiting for it starts (or not).
  wait.preparation_ended(shared, sent.has_value());
  if (!sent) return core::fail(sent.error());
  return Json(true);
}

Reply audio_claim_manual_preset(Invocation& call) {
  TS_TRY(engine, call.state<audio::AudioEngine>());
  TS_TRY(track_id, call.arg<std::string>("trackId"));
  TS_TRY(entry_index, call.arg<std::uint32_t>("entryIndex"));
  audio::EngineShared& shared = *engine->shared();
  auto transport = shared.transport_lock.lock_ignoring_poison();
  if (!engine->entry_matches(track_id, entry_index)) return Json(false);
  // The running preset timeline stops at its next check.
  engine->preset_timeline_generation().fetch_add(1);
  shared.pedalboard_preparing.store(false);
  shared.pedalboard_start_failed.store(false);
  return Json(true);
}

Reply audio_cancel_setlist(Invocation& call) {
  TS_TRY(engine, call.state<audio::AudioEngine>());
  audio::setlist::cancel(*engine);
  return Json(nullptr);
}

Reply names_reply(core::Result<std::vector<std::string>> names) {
  if (!names) return core::fail(std::move(names.error()));
  return Json(*names);
}

Reply midi_sync_ports(Invocation& call) {
  TS_TRY(state, call.state<Midi>());
  TS_TRY(names, call.arg<std::vector<std::string>>("portNames"));
  TS_TRY(reopen, call.optional_arg<bool>("reopen"));
  return midi::to_json(midi::MidiCore::sync_ports(*state, names, reopen.value_or(false)));
}

Reply midi_sync_input_ports(Invocation& call) {
  TS_TRY(state, call.state<Midi>());
  TS_TRY(names, call.arg<std::vector<std::string>>("portNames"));
  const App* handle = &call.app();
  midi::EventEmitter emit = [handle](std::string_view event, const Json& payload) { handle->emit(event, payload); };
  return midi::to_json(midi::MidiCore::sync_input_ports(*state, names, std::move(emit)));
}

}  // namespace

void add_midi_commands(CommandTable& table) {
  table.add("midi_send_messages", Mode::Now, midi_send_messages);
  table.add("midi_control_change", Mode::Now, midi_control_change);
  table.add("midi_program_change", Mode::Now, midi_program_change);
  table.add("midi_send_sysex", Mode::Now, midi_send_sysex);
  table.add("midi_send_block", Mode::Now, midi_send_block);
  table.add("midi_list_ports", Mode::Task, [](Invocation&) -> Reply { return names_reply(midi::list_ports()); });
  table.add("midi_list_input_ports", Mode::Task,
            [](Invocation&) -> Reply { return names_reply(midi::list_input_ports()); });
  table.add("midi_sync_ports", Mode::Task, midi_sync_ports);
  table.add("midi_sync_input_ports", Mode::Task, midi_sync_input_ports);
  table.add("audio_schedule_midi_timeline", Mode::Now, audio_schedule_midi_timeline);
  table.add("audio_manual_midi", Mode::Now, audio_manual_midi);
  table.add("audio_claim_manual_preset", Mode::Now, audio_claim_manual_preset);
  table.add("audio_cancel_setlist", Mode::Now, audio_cancel_setlist);
}

}  // namespace app
