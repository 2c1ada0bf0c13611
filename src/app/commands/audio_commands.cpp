// The audio engine's transport, clock, scheduled-start and status commands.
// Each handler reads its state and arguments in order and calls the engine.
#include <cmath>

#include "app/command_table.hpp"
#include "audio/audio_engine.hpp"

namespace app {
namespace {

using audio::AudioEngine;

// A successful reply that carries no value. The parentheses matter: with braces the JSON library
// may build a one-element array instead of null.
Json null() { return Json(nullptr); }

// All three fields come from one sample, so they describe the same moment; separate engine calls
// could mix two states. The JSON type keeps insertion order, so the keys stay in the order written
// here.
Reply audio_clock(Invocation& call) {
  TS_TRY(engine, call.state<AudioEngine>());
  const audio::ClockSample sample = engine->clock();
  Json out = Json::object();
  out["nowMs"] = sample.now_ms;
  out["generation"] = sample.generation;
  out["outputLatencyMs"] = sample.output_latency_ms;
  return out;
}

Reply audio_status(Invocation& call) {
  TS_TRY(engine, call.state<AudioEngine>());
  return audio::to_json(engine->status_snapshot());
}

Reply audio_play(Invocation& call) {
  TS_TRY(engine, call.state<AudioEngine>());
  engine->play();
  return null();
}

Reply audio_pause(Invocation& call) {
  TS_TRY(engine, call.state<AudioEngine>());
  engine->pause();
  return null();
}

// The position is passed on unchanged, so any limit on it has to be kept by the engine.
Reply audio_seek(Invocation& call) {
  TS_TRY(engine, call.state<AudioEngine>());
  TS_TRY(seconds, call.arg<double>("seconds"));
  engine->seek(seconds);
  return null();
}

// The arguments are all read before the engine is called, so a bad one leaves the engine
// untouched. The last two may be missing or null, which is not the same as 0: a deadlineMs of 5000
// with generation 3 alone calls request_start(5000, 3, nullopt, nullopt).
Reply audio_play_at(Invocation& call) {
  TS_TRY(engine, call.state<AudioEngine>());
  TS_TRY(deadline, call.arg<double>("deadlineMs"));
  TS_TRY(generation, call.arg<std::uint64_t>("generation"));
  TS_TRY(seconds, call.optional_arg<double>("seconds"));
  TS_TRY(latency, call.optional_arg<double>("outputLatencyMs"));
  // A refused start becomes the command's error, so the page learns of it; a null reply means the
  // request was accepted.
  if (auto started = engine->request_start(deadline, generation, seconds, latency); !started) {
    return core::fail(started.error());
  }
  return null();
}

// The reply is null whatever the engine did with the generation, so it does not tell the page
// whether a start was cancelled.
Reply audio_cancel_start(Invocation& call) {
  TS_TRY(engine, call.state<AudioEngine>());
  TS_TRY(generation, call.arg<std::uint64_t>("generation"));
  engine->cancel_start(generation);
  return null();
}

Reply audio_set_offset(Invocation& call) {
  TS_TRY(engine, call.state<AudioEngine>());
  TS_TRY(ms, call.arg<double>("ms"));
  engine->set_offset(ms);
  return null();
}

Reply audio_set_playback_rate(Invocation& call) {
  TS_TRY(engine, call.state<AudioEngine>());
  TS_TRY(rate, call.arg<double>("playbackRate"));
  // The reply is the rate the engine returns, not the one requested, so the page should go by the
  // answer.
  const double in_force = engine->set_playback_rate(rate);
  // JSON has no way to write NaN or infinity, so such a rate is answered as null.
  return std::isfinite(in_force) ? Json(in_force) : null();
}

// Either volume may be left out. A backing of 0.5 alone calls set_volumes(0.5, nullopt), while an
// explicit 0 is passed on as a value.
Reply audio_volumes(Invocation& call) {
  TS_TRY(engine, call.state<AudioEngine>());
  TS_TRY(backing, call.optional_arg<double>("backing"));
  TS_TRY(metro, call.optional_arg<double>("metro"));
  engine->set_volumes(backing, metro);
  return null();
}

// Unlike in audio_volumes, the volume is required here, so leaving it out is an error.
Reply audio_backing_volume(Invocation& call) {
  TS_TRY(engine, call.state<AudioEngine>());
  TS_TRY(volume, call.arg<double>("volume"));
  engine->set_backing_volume(volume);
  return null();
}

Reply metro_enabled(Invocation& call) {
  TS_TRY(engine, call.state<AudioEngine>());
  TS_TRY(on, call.arg<bool>("on"));
  engine->set_metronome_enabled(on);
  return null();
}

// The three values go to the engine in one call, so a caller cannot change the tempo and leave the
// beats or phase unstated.
Reply metro_set(Invocation& call) {
  TS_TRY(engine, call.state<AudioEngine>());
  TS_TRY(bpm, call.arg<double>("bpm"));
  TS_TRY(beats, call.arg<std::uint32_t>("beats"));
  TS_TRY(phase, call.arg<double>("phaseSeconds"));
  engine->set_metronome_grid(bpm, beats, phase);
  return null();
}

Reply metro_sound(Invocation& call) {
  TS_TRY(engine, call.state<AudioEngine>());
  TS_TRY(sound, call.arg<std::uint32_t>("sound"));
  engine->set_metronome_sound(sound);
  return null();
}

Reply audio_click_only(Invocation& call) {
  TS_TRY(engine, call.state<AudioEngine>());
  TS_TRY(duration, call.arg<double>("duration"));
  engine->click_only(duration);
  return null();
}

Reply audio_unload(Invocation& call) {
  TS_TRY(engine, call.state<AudioEngine>());
  engine->unload();
  return null();
}

}  // namespace

// Mode::Now runs these handlers on the main thread and answers before the dispatcher returns, so
// an engine call that waits would hold up that thread. The names are what the page calls, matched
// byte for byte, and each may be added only once.
void add_audio_commands(CommandTable& table) {
  table.add("audio_unload", Mode::Now, audio_unload);
  table.add("audio_play", Mode::Now, audio_play);
  table.add("audio_pause", Mode::Now, audio_pause);
  table.add("audio_seek", Mode::Now, audio_seek);
  table.add("audio_play_at", Mode::Now, audio_play_at);
  table.add("audio_cancel_start", Mode::Now, audio_cancel_start);
  table.add("audio_clock", Mode::Now, audio_clock);
  table.add("audio_status", Mode::Now, audio_status);
  table.add("audio_set_offset", Mode::Now, audio_set_offset);
  table.add("audio_set_playback_rate", Mode::Now, audio_set_playback_rate);
  table.add("audio_click_only", Mode::Now, audio_click_only);
  table.add("audio_volumes", Mode::Now, audio_volumes);
  table.add("audio_backing_volume", Mode::Now, audio_backing_volume);
  table.add("metro_enabled", Mode::Now, metro_enabled);
  table.add("metro_set", Mode::Now, metro_set);
  table.add("metro_sound", Mode::Now, metro_sound);
}

}  // namespace app
