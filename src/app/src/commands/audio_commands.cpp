// The audio engine's transport, clock, scheduled-start and status commands.
// Each handler reads its state and arguments in order and calls the engine.
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "app/command_table.hpp"
#include "audio/audio_engine.hpp"
#include "records/audio_route.hpp"
#include "audio/output_devices.hpp"
#include "audio/output_setup.hpp"
#include "audio/performance_plan.hpp"
#include "records/playback_records.hpp"
#include "audio/stem_loading.hpp"
#include "kestrin/kestrin_core.hpp"

namespace app {
namespace {

using audio::AudioEngine;

// The reply of commands that have no value to give back. peak_number uses it too, for a peak that
// is not a finite number.
Json null() { return Json(nullptr); }

Reply audio_clock(Invocation& call) {
  TS_TRY(engine, call.state<AudioEngine>());
  // A single sample fills all three fields, so the time, generation and latency in one reply
  // belong together. Asking the clock again for each field could pair a time with a later
  // generation.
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

Reply audio_seek(Invocation& call) {
  TS_TRY(engine, call.state<AudioEngine>());
  TS_TRY(seconds, call.arg<double>("seconds"));
  engine->seek(seconds);
  return null();
}

// The deadline and generation are required. An absent start position or latency reaches the engine
// as an empty optional, so it stays distinct from an explicit 0.0.
Reply audio_play_at(Invocation& call) {
  TS_TRY(engine, call.state<AudioEngine>());
  TS_TRY(deadline, call.arg<double>("deadlineMs"));
  TS_TRY(generation, call.arg<std::uint64_t>("generation"));
  TS_TRY(seconds, call.optional_arg<double>("seconds"));
  TS_TRY(latency, call.optional_arg<double>("outputLatencyMs"));
  // The engine can refuse the request, and its error then becomes the reply. A null reply says
  // only that the request was taken without an error, not that playback has begun.
  if (auto started = engine->request_start(deadline, generation, seconds, latency); !started) {
    return core::fail(started.error());
  }
  return null();
}

// The reply is null whatever the generation was, so the caller cannot learn from it whether a
// pending start was really cancelled.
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
  // Answers the rate that the engine returns, not the argument, so the interface should continue
  // with the replied value. JSON has no form for NaN or infinity, hence the conversion.
  return core::json::finite_or_null(engine->set_playback_rate(rate));
}

// Either volume may be left out: with only backing = 0.5 sent, the engine receives 0.5 and an
// empty optional for the metronome. audio_backing_volume, in contrast, requires its value.
Reply audio_volumes(Invocation& call) {
  TS_TRY(engine, call.state<AudioEngine>());
  TS_TRY(backing, call.optional_arg<double>("backing"));
  TS_TRY(metro, call.optional_arg<double>("metro"));
  engine->set_volumes(backing, metro);
  return null();
}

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

// All three values are read before the engine is called, so a bad phase cannot leave a new tempo
// set with the old beats.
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

// Stem loading, prefetching, mix state, peaks and the performance plan.

audio::BlockingRunner blocking_pool(App& app) {
  // The runner holds the App by reference and must not outlive it. That holds in this program
  // because run() creates the App on the heap and never deletes it.
  return [&app](std::function<void()> job) { app.spawn_blocking(std::move(job)); };
}

Reply load_reply(core::Result<double> seconds) {
  if (!seconds) return core::fail(seconds.error());
  return Json(*seconds);
}

// Loads one file as a list with a single stem, at full volume, without offset and on the default
// output, so it takes the same path as audio_load_stems. The stem's id is the fixed text "main",
// not something derived from the path.
Reply audio_load(Invocation& call) {
  TS_TRY(engine, call.state<AudioEngine>());
  TS_TRY(path, call.arg<std::string>("path"));
  audio::AudioStemInput stem;
  stem.id = "main";
  stem.path = std::move(path);
  stem.enabled = true;
  stem.volume = 1.0;
  stem.offset_ms = 0.0;
  stem.output_id = audio::default_output_id();
  // The call answers a finished Result, so this handler stays on its task worker until the outcome
  // is known, while the runner lets the loader post jobs to the blocking pool.
  return load_reply(audio::spawn_load_stems(*engine, {std::move(stem)}, blocking_pool(call.app())));
}

Reply audio_load_stems(Invocation& call) {
  TS_TRY(engine, call.state<AudioEngine>());
  TS_TRY(stems, call.arg<std::vector<audio::AudioStemInput>>("stems"));
  return load_reply(audio::spawn_load_stems(*engine, std::move(stems), blocking_pool(call.app())));
}

// Runs as a blocking job itself, so it calls the prefetch directly and needs no runner, unlike the
// two load commands.
Reply audio_prefetch_stems(Invocation& call) {
  TS_TRY(engine, call.state<AudioEngine>());
  TS_TRY(paths, call.arg<std::vector<std::string>>("paths"));
  // Must come first: it can refuse the request by the number of paths before any file is handled,
  // and it yields the generation under which the prefetch below runs.
  TS_TRY(generation, audio::begin_prefetch(*engine->stem_cache(), paths.size()));
  // Read once, so every path of this request is prepared for the same rate even if the engine's
  // value changes in the meantime.
  const std::uint32_t rate = engine->shared()->sample_rate_hz.load();
  if (auto done = audio::prefetch_stems_blocking(paths, *engine->stem_cache(), generation, rate); !done) {
    return core::fail(done.error());
  }
  return null();
}

// A peak as the shortest decimal that reads back as the same 32-bit float,
// so 0.3f answers 0.3 rather than 0.30000001192092896.
Json peak_number(float value) {
  if (!std::isfinite(value)) return null();
  char text[32];
  // Without a precision argument, to_chars writes the shortest text that reads back as the same
  // float, at most 15 characters, such as -1.17549435e-38. The 32-byte buffer therefore always has
  // room for the terminator, which to_chars does not write and strtod needs.
  const auto written = std::to_chars(text, text + sizeof text, value);
  *written.ptr = '\0';
  return Json(std::strtod(text, nullptr));
}

Reply audio_peaks(Invocation& call) {
  TS_TRY(engine, call.state<AudioEngine>());
  TS_TRY(buckets, call.arg<std::uint64_t>("buckets"));
  TS_TRY(stem_id, call.optional_arg<std::string>("stemId"));
  Json out = Json::array();
  // Keeps the engine's order and adds one element per value, with null for a non-finite one, so
  // positions in the reply still match the engine's buckets.
  for (float value : engine->peaks(buckets, stem_id)) out.push_back(peak_number(value));
  return out;
}

// The fields are first read into separate variables and the record is filled only after all five
// have succeeded. A missing or malformed argument ends the command before the engine sees any
// change.
Reply audio_set_stem(Invocation& call) {
  TS_TRY(engine, call.state<AudioEngine>());
  audio::AudioStemStateInput state;
  TS_TRY(id, call.arg<std::string>("id"));
  TS_TRY(enabled, call.arg<bool>("enabled"));
  TS_TRY(volume, call.arg<double>("volume"));
  TS_TRY(offset_ms, call.arg<double>("offsetMs"));
  TS_TRY(output_id, call.arg<std::string>("outputId"));
  state.id = std::move(id);
  state.enabled = enabled;
  state.volume = volume;
  state.offset_ms = offset_ms;
  state.output_id = std::move(output_id);
  if (auto set = engine->set_stem(state); !set) return core::fail(set.error());
  return null();
}

// The whole list is converted before the engine is called, so a list that cannot be read changes
// no stem at all.
Reply audio_set_stems(Invocation& call) {
  TS_TRY(engine, call.state<AudioEngine>());
  TS_TRY(stems, call.arg<std::vector<audio::AudioStemStateInput>>("stems"));
  if (auto set = engine->set_stems(stems); !set) return core::fail(set.error());
  return null();
}

Reply audio_performance_plan(Invocation& call) {
  TS_TRY(engine, call.state<AudioEngine>());
  TS_TRY(plan, call.arg<audio::PerformancePlanInput>("plan"));
  // The plan is moved into the engine and must not be used after this call, not even to report a
  // failure.
  if (auto applied = engine->apply_performance_plan(std::move(plan)); !applied) return core::fail(applied.error());
  return null();
}

// Output devices and output set-up.

Reply audio_list_output_info(Invocation& call) {
  // Only Windows has ASIO devices to skip; the flag is read and has no effect.
  TS_TRY(skip_asio, call.optional_arg<bool>("skipAsio"));
  (void)skip_asio;
  Json out = Json::array();
  for (const auto& info : audio::list_output_devices()) out.push_back(audio::to_json(info));
  return out;
}

// Answers the ids alone, in the order of the device list; audio_list_output_info gives the full
// records of the same list. With no devices both answer an empty array.
Reply audio_list_outputs(Invocation&) {
  Json out = Json::array();
  for (const auto& info : audio::list_output_devices()) out.push_back(info.id);
  return out;
}

// Device opening can hang in a driver: the command runs on the blocking
// pool, and the wait is bounded by the driver-open deadline inside.
Reply audio_init(Invocation& call) {
  // Unlike the other handlers, this one reads its arguments before the states, so a malformed
  // argument is reported ahead of a missing state.
  TS_TRY(outputs, call.arg<std::vector<audio::AudioRouteInput>>("outputs"));
  TS_TRY(metro_output_id, call.arg<std::string>("metroOutputId"));
  TS_TRY(output_mode, call.optional_arg<std::string>("outputMode"));
  TS_TRY(force, call.optional_arg<bool>("force"));
  TS_TRY(engine, call.state<AudioEngine>());
  // Set-up needs the companion host's locked state besides the engine. If either is not
  // registered, the command fails here, before initialize_command runs.
  TS_TRY(companion, call.state<core::PoisonMutex<kestrin::KestrinCore>>());
  // An absent force flag counts as false. The number that comes back is the command's reply.
  TS_TRY(rate, audio::initialize_command(*engine, *companion, std::move(outputs), metro_output_id, output_mode,
                                         force.value_or(false)));
  return Json(rate);
}

}  // namespace

// The names in braces are the same ones the handlers ask for, so renaming an argument means
// changing both places.
void add_audio_commands(CommandTable& table) {
  table.add("audio_list_output_info", Mode::Task, {"skipAsio"}, audio_list_output_info);
  table.add("audio_list_outputs", Mode::Task, {}, audio_list_outputs);
  table.add("audio_init", Mode::Blocking, {"outputs", "metroOutputId", "outputMode", "force"}, audio_init,
            "audio init task failed: ");
  // Both load commands have to stay off the blocking pool, since they wait for jobs posted there.
  // With four workers, four loads running on that pool could each hold a worker while waiting for
  // a job that no free worker is left to run.
  table.add("audio_load", Mode::Task, {"path"}, audio_load);
  table.add("audio_load_stems", Mode::Task, {"stems"}, audio_load_stems);
  table.add("audio_prefetch_stems", Mode::Blocking, {"paths"}, audio_prefetch_stems, "audio prefetch task failed: ");
  table.add("audio_set_stem", Mode::Now, {"id", "enabled", "volume", "offsetMs", "outputId"}, audio_set_stem);
  table.add("audio_set_stems", Mode::Now, {"stems"}, audio_set_stems);
  table.add("audio_peaks", Mode::Now, {"buckets", "stemId"}, audio_peaks);
  table.add("audio_performance_plan", Mode::Now, {"plan"}, audio_performance_plan);
  table.add("audio_unload", Mode::Now, {}, audio_unload);
  table.add("audio_play", Mode::Now, {}, audio_play);
  table.add("audio_pause", Mode::Now, {}, audio_pause);
  table.add("audio_seek", Mode::Now, {"seconds"}, audio_seek);
  table.add("audio_play_at", Mode::Now, {"deadlineMs", "generation", "seconds", "outputLatencyMs"}, audio_play_at);
  table.add("audio_cancel_start", Mode::Now, {"generation"}, audio_cancel_start);
  table.add("audio_clock", Mode::Now, {}, audio_clock);
  table.add("audio_status", Mode::Now, {}, audio_status);
  table.add("audio_set_offset", Mode::Now, {"ms"}, audio_set_offset);
  table.add("audio_set_playback_rate", Mode::Now, {"playbackRate"}, audio_set_playback_rate);
  table.add("audio_click_only", Mode::Now, {"duration"}, audio_click_only);
  table.add("audio_volumes", Mode::Now, {"backing", "metro"}, audio_volumes);
  table.add("audio_backing_volume", Mode::Now, {"volume"}, audio_backing_volume);
  table.add("metro_enabled", Mode::Now, {"on"}, metro_enabled);
  table.add("metro_set", Mode::Now, {"bpm", "beats", "phaseSeconds"}, metro_set);
  table.add("metro_sound", Mode::Now, {"sound"}, metro_sound);
}

}  // namespace app
