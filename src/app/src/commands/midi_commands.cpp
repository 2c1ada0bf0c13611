// MIDI commands: messages sent at once to open output ports, the
// reconciling and listing of output and input ports, the manual pedalboard's
// sends guarded by the engine, the arming of the MIDI cue and preset
// timelines and the ending of a native setlist.
#include "app/command_table.hpp"
#include "commands/setlist_devices.hpp"
#include "audio/audio_engine.hpp"
#include "show/setlist_cancel.hpp"
#include "show/setlist_player.hpp"
#include "midi/midi_core.hpp"
#include "kestrin/kestrin_core.hpp"
#include "show/engine_playback.hpp"
#include "show/midi_timeline.hpp"
#include "show/preset_timeline.hpp"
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

// Lets call.arg read a vector of ControlPair from JSON. The specialization has to stand outside
// namespace app, which is why that namespace is closed and reopened around it, and before
// midi_send_block, which uses it. For example [7, 100] gives controller 7 and value 100, while [7]
// fails with an invalid length of 1 and an object fails with an invalid type.
template <>
struct core::json::Reader<app::ControlPair> {
  static core::Result<app::ControlPair> read(const Json& value) {
    static constexpr std::string_view kExpected = "a tuple of size 2";
    if (!value.is_array()) return core::fail(invalid_type(value, kExpected));
    // The exact length is checked first, so value[0] and value[1] below exist, and a third element
    // is an error rather than being ignored.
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

// The whole list goes to the MIDI core in one call, unlike midi_send_block, which makes one call
// per message.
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
  // The bytes are checked before the port is used, so data that check_sysex refuses is answered
  // with its error and nothing is sent.
  if (auto checked = midi::check_sysex(data); !checked) return core::fail(checked.error());
  return done(midi::MidiCore::send(*state, port, data));
}

// Sends an optional program change and then the control changes in list order, all on one channel.
// Program 5 with ccs [[7, 100], [10, 64]] makes three sends: program 5, controller 7 at 100,
// controller 10 at 64. Without a program and with an empty list nothing is sent and the reply is
// still null.
Reply midi_send_block(Invocation& call) {
  TS_TRY(state, call.state<Midi>());
  TS_TRY(port, call.arg<std::string>("portName"));
  TS_TRY(channel, call.arg<std::uint8_t>("channel"));
  TS_TRY(program, call.optional_arg<std::uint8_t>("program"));
  TS_TRY(ccs, call.arg<std::vector<ControlPair>>("ccs"));
  // The program change goes first so that the controller values follow the program they belong to.
  // If it fails, no control change is sent.
  if (program) {
    if (auto sent = midi::MidiCore::send(*state, port, midi::program_change_bytes(channel, *program)); !sent) {
      return core::fail(sent.error());
    }
  }
  for (const auto& pair : ccs) {
    auto sent = midi::MidiCore::send(*state, port, midi::control_change_bytes(channel, pair.controller, pair.value));
    // The first failure ends the block. Messages sent before it are not taken back, so an error
    // reply can mean that a part of the block went out.
    if (!sent) return core::fail(sent.error());
  }
  return Json(nullptr);
}

// The cue timeline's view of the engine. The worker shares what it reads
// rather than pointing into the engine, so it never reads an engine that
// has gone; the engine moves the generation on when it goes.
class EngineTimelineView final : public midi::TimelineEngine {
 public:
  // The engine itself is only used in this constructor; afterwards the view lives on the two
  // shared pointers taken here.
  explicit EngineTimelineView(const audio::AudioEngine& engine)
      : generation_(engine.midi_timeline_generation_counter()), shared_(engine.shared()) {}
  std::uint64_t midi_timeline_generation() const override { return generation_->load(); }
  // fetch_add returns the value before the addition, so one is added to give the generation this
  // call created: with the counter at 4 it becomes 5 and 5 is returned. Being one atomic step, it
  // gives two callers different numbers.
  std::uint64_t advance_midi_timeline_generation() const override { return generation_->fetch_add(1) + 1; }
  // The reference stays valid as long as the view does, since the view shares ownership of the
  // object that holds the clock.
  const core::Clock& clock() const override { return *shared_->clock; }
  midi::PlaybackSample playback() const override { return audio::playback_sample(*shared_); }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> generation_;
  std::shared_ptr<audio::EngineShared> shared_;
};

Reply audio_schedule_midi_timeline(Invocation& call) {
  TS_TRY(engine, call.state<audio::AudioEngine>());
  TS_TRY(timeline, call.state<midi::CueTimeline>());
  TS_TRY(cues, call.arg<std::vector<midi::ScheduledMidiCue>>("cues"));
  // Taken as a shared pointer and not a plain state, because the sender made from it stays with
  // the timeline after this command has returned.
  TS_TRY(midi_state, call.shared_state<Midi>());
  auto view = std::make_shared<const EngineTimelineView>(*engine);
  // Must be made before the arming below, which moves both midi_state and cues away.
  midi::CueHandoff handoff = midi::midi_handoff(midi_state, cues);
  if (auto armed = timeline->arm(std::move(view), midi::midi_sender(std::move(midi_state)), std::move(cues),
                                 std::move(handoff));
      !armed) {
    return core::fail(armed.error());
  }
  return Json(nullptr);
}

// Bundles what the preset timeline needs to reach the outside. The MIDI state and the host are
// held by shared pointers, so they live as long as the callbacks; the engine is held weakly.
audio::PresetDevices preset_devices(const std::shared_ptr<audio::AudioEngine>& engine_handle,
                                    std::shared_ptr<Midi> midi_state, std::shared_ptr<kestrin::ManagedCore> host) {
  audio::PresetDevices devices;
  devices.send_midi = [midi_state](const std::string& port, std::span<const midi::MidiOutputMessage> messages,
                                   double heard_in_ms) {
    // Turns a delay into a point on the monotonic clock. With the clock at 1000 ms, a delay of 25
    // gives 1025; a negative delay counts as 0 and gives 1000, so a late message is due now and
    // not in the past.
    return midi::MidiCore::send_messages_at(*midi_state, port, messages,
                                            core::monotonic_ms_rt() + std::max(heard_in_ms, 0.0));
  };
  devices.lead_ms = [midi_state](const std::string& port) { return midi::MidiCore::lead_ms(*midi_state, port); };
  devices.host = std::move(host);
  // A weak pointer, so that a timeline holding these devices does not keep the engine alive. Once
  // the engine has gone the callback does nothing.
  devices.start_released = [engine = std::weak_ptr<audio::AudioEngine>(engine_handle)] {
    if (auto held = engine.lock()) audio::start_waiting_play(*held);
  };
  return devices;
}

Reply audio_schedule_preset_timeline(Invocation& call) {
  TS_TRY(engine_handle, call.shared_state<audio::AudioEngine>());
  TS_TRY(timeline, call.state<audio::PresetTimeline>());
  TS_TRY(blocks, call.arg<std::vector<audio::ScheduledPresetBlock>>("blocks"));
  TS_TRY(replay_current, call.arg<bool>("replayCurrent"));
  TS_TRY(midi_state, call.shared_state<Midi>());
  TS_TRY(host, call.shared_state<kestrin::ManagedCore>());
  const auto& shared = engine_handle->shared();
  auto armed = timeline->arm(shared, engine_handle->preset_timeline_generation_counter(), std::move(blocks),
                             replay_current, preset_devices(engine_handle, midi_state, host), shared->clock);
  // The arming cleared the pending mark (and may have set it again): a play
  // that waited for the previous timeline's preset decides now.
  audio::start_waiting_play(*engine_handle);
  // Looked at only after start_waiting_play, so that a waiting play is decided on even when the
  // arming failed.
  if (!armed) return core::fail(armed.error());
  return Json(nullptr);
}

}  // namespace

// The setlist player arms the same two timelines for every song it swaps in.
core::Result<audio::setlist::SetlistDevices> setlist_devices(App& app,
                                                             const std::shared_ptr<audio::AudioEngine>& engine_handle) {
  // get_shared gives a null pointer for a state that is not managed, so the four are tested
  // together below and share one error text.
  auto cue_timeline = app.states().get_shared<midi::CueTimeline>();
  auto preset_timeline = app.states().get_shared<audio::PresetTimeline>();
  auto midi_state = app.states().get_shared<Midi>();
  auto host = app.states().get_shared<kestrin::ManagedCore>();
  if (!cue_timeline || !preset_timeline || !midi_state || !host) return core::fail("setlist devices are not managed");
  audio::setlist::SetlistDevices devices;
  // The closures below capture this weak pointer and lock it on each call. The player can then
  // keep the devices without owning the engine, and an arming after the engine's end fails with an
  // error.
  const std::weak_ptr<audio::AudioEngine> engine = engine_handle;
  devices.arm_midi = [engine, cue_timeline, midi_state](std::vector<midi::ScheduledMidiCue> cues) {
    const auto held = engine.lock();
    // The Result is spelled out because the lambda deduces its return type, and its two return
    // statements must agree on it.
    if (!held) return core::Result<void>(core::fail("audio engine is gone"));
    auto view = std::make_shared<const EngineTimelineView>(*held);
    midi::CueHandoff handoff = midi::midi_handoff(midi_state, cues);
    // Here midi_state is copied and not moved, since the closure must still have it for the next
    // song. The handoff is again made before cues is moved.
    return cue_timeline->arm(std::move(view), midi::midi_sender(midi_state), std::move(cues), std::move(handoff));
  };
  devices.arm_presets = [engine, preset_timeline, midi_state, host](std::vector<audio::ScheduledPresetBlock> blocks,
                                                                   bool replay_current) {
    const auto held = engine.lock();
    if (!held) return core::Result<void>(core::fail("audio engine is gone"));
    const auto& shared = held->shared();
    // The strong pointer held lasts through the arming; preset_devices keeps only a weak one from
    // it.
    return preset_timeline->arm(shared, held->preset_timeline_generation_counter(), std::move(blocks),
                                replay_current, preset_devices(held, midi_state, host), shared->clock);
  };
  // Takes no delay, unlike send_midi in preset_devices: these messages are handed over without a
  // due time.
  devices.send_midi = [midi_state](const std::string& port, std::span<const midi::MidiOutputMessage> messages) {
    return midi::MidiCore::send_messages(*midi_state, port, messages);
  };
  devices.host = host;
  return devices;
}

namespace {

// Starts the player on a list of songs and answers with the generation number that start returned.
// Failure to build the devices or to start is answered as an error.
Reply audio_setlist(Invocation& call) {
  TS_TRY(engine_handle, call.shared_state<audio::AudioEngine>());
  TS_TRY(player, call.state<audio::setlist::SetlistPlayer>());
  TS_TRY(songs, call.arg<std::vector<audio::SetlistSongInput>>("songs"));
  TS_TRY(cue_timeline, call.shared_state<midi::CueTimeline>());
  TS_TRY(preset_timeline, call.shared_state<audio::PresetTimeline>());
  TS_TRY(midi_state, call.shared_state<Midi>());
  TS_TRY(host, call.shared_state<kestrin::ManagedCore>());
  // The states above are named in the reply when missing; the devices take their own.
  (void)cue_timeline, (void)preset_timeline, (void)midi_state, (void)host;
  TS_TRY(devices, setlist_devices(call.app(), engine_handle));
  TS_TRY(generation, player->start(engine_handle, std::move(songs), std::move(devices)));
  return Json(generation);
}

// A list of 128 messages passes and one of 129 is refused. As the send runs under the transport
// lock, the limit also bounds how much work is done while that lock is held.
constexpr std::size_t kMaxManualMessages = 128;

// Has three outcomes: true when the messages were sent, false when the track and entry are no
// longer the engine's current ones, and an error when the packet is too large or the send failed.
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
  // The interface may ask for a song that has just been left. That is answered with false and no
  // error; nothing is sent, and a waiting play is left as it was.
  if (!engine->entry_matches(track_id, entry_index)) return Json(false);
  auto sent = midi::MidiCore::send_messages(*midi_state, port, messages);
  // The preset is in place (or failed): a play waiting for it starts (or not).
  wait.preparation_ended(shared, sent.has_value());
  // The error is returned only after preparation_ended has been told of it; returning earlier
  // would leave a play waiting for this preset undecided.
  if (!sent) return core::fail(sent.error());
  return Json(true);
}

// Takes the preset of the given entry over from the preset timeline, so that the manual pedalboard
// can send it. The check and the changes happen under one transport lock, which audio_manual_midi
// also takes.
Reply audio_claim_manual_preset(Invocation& call) {
  TS_TRY(engine, call.state<audio::AudioEngine>());
  TS_TRY(track_id, call.arg<std::string>("trackId"));
  TS_TRY(entry_index, call.arg<std::uint32_t>("entryIndex"));
  audio::EngineShared& shared = *engine->shared();
  auto transport = shared.transport_lock.lock_ignoring_poison();
  if (!engine->entry_matches(track_id, entry_index)) return Json(false);
  // The running preset timeline stops at its next check.
  engine->preset_timeline_generation().fetch_add(1);
  // Wakes whoever waits on the engine's clock. It has to follow the new generation: a worker woken
  // before it would still find the old number and go back to waiting.
  shared.clock->notify_all();
  // The pending mark and the failure mark both belong to the preset that was just given up, so
  // neither may affect a later play.
  shared.pedalboard_preparing.store(false);
  shared.pedalboard_start_failed.store(false);
  return Json(true);
}

Reply audio_cancel_setlist(Invocation& call) {
  TS_TRY(engine, call.state<audio::AudioEngine>());
  audio::setlist::cancel(*engine);
  return Json(nullptr);
}

// An empty list is a success and is answered as an empty list; only a failed listing becomes an
// error.
Reply names_reply(core::Result<std::vector<std::string>> names) {
  if (!names) return core::fail(std::move(names.error()));
  return Json(*names);
}

Reply midi_sync_ports(Invocation& call) {
  TS_TRY(state, call.state<Midi>());
  TS_TRY(names, call.arg<std::vector<std::string>>("portNames"));
  // A missing reopen counts as false.
  TS_TRY(reopen, call.optional_arg<bool>("reopen"));
  const App* handle = &call.app();
  // The emitter is handed to the MIDI core and may be called after this command has ended, so it
  // captures the App and not the invocation.
  midi::EventEmitter emit = [handle](std::string_view event, const Json& payload) { handle->emit(event, payload); };
  return midi::to_json(midi::MidiCore::sync_ports(*state, names, reopen.value_or(false), std::move(emit)));
}

Reply midi_sync_input_ports(Invocation& call) {
  TS_TRY(state, call.state<Midi>());
  TS_TRY(names, call.arg<std::vector<std::string>>("portNames"));
  const App* handle = &call.app();
  midi::EventEmitter emit = [handle](std::string_view event, const Json& payload) { handle->emit(event, payload); };
  return midi::to_json(midi::MidiCore::sync_input_ports(*state, names, std::move(emit)));
}

}  // namespace

// Sends and timeline commands are Now and run on the dispatching thread in the order they are
// called; listing and syncing ports are Task and do not hold that thread up.
void add_midi_commands(CommandTable& table) {
  table.add("midi_send_messages", Mode::Now, {"portName", "messages"}, midi_send_messages);
  table.add("midi_control_change", Mode::Now, {"portName", "channel", "cc", "value"}, midi_control_change);
  table.add("midi_program_change", Mode::Now, {"portName", "channel", "program"}, midi_program_change);
  table.add("midi_send_sysex", Mode::Now, {"portName", "data"}, midi_send_sysex);
  table.add("midi_send_block", Mode::Now, {"portName", "channel", "program", "ccs"}, midi_send_block);
  // Listing needs no managed MIDI state, so it works without one.
  table.add("midi_list_ports", Mode::Task, {}, [](Invocation&) -> Reply { return names_reply(midi::list_ports()); });
  table.add("midi_list_input_ports", Mode::Task, {},
            [](Invocation&) -> Reply { return names_reply(midi::list_input_ports()); });
  table.add("midi_sync_ports", Mode::Task, {"portNames", "reopen"}, midi_sync_ports);
  table.add("midi_sync_input_ports", Mode::Task, {"portNames"}, midi_sync_input_ports);
  table.add("audio_schedule_midi_timeline", Mode::Now, {"cues"}, audio_schedule_midi_timeline);
  table.add("audio_schedule_preset_timeline", Mode::Now, {"blocks", "replayCurrent"}, audio_schedule_preset_timeline);
  table.add("audio_manual_midi", Mode::Now, {"trackId", "entryIndex", "portName", "messages"}, audio_manual_midi);
  table.add("audio_claim_manual_preset", Mode::Now, {"trackId", "entryIndex"}, audio_claim_manual_preset);
  table.add("audio_setlist", Mode::Now, {"songs"}, audio_setlist);
  table.add("audio_cancel_setlist", Mode::Now, {}, audio_cancel_setlist);
}

}  // namespace app
