/*
 * Runs one named audio operation with JSON arguments against the app's managed engine and answers
 * with JSON or an error text. The entry point at the end picks the operation, handles the short
 * ones in place and hands the longer ones to a helper. Arguments go through small lenient readers,
 * so a missing key and a value of the wrong type mostly end in the same error. Nothing is kept
 * between calls: the engine, the MIDI state and the setlist player are looked up in the app's
 * states when an operation needs them.
 */
#include "app/native_audio_driver.hpp"

#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_engine.hpp"
#include "audio/engine_status.hpp"
#include "audio/performance_plan.hpp"
#include "audio/stem_loading.hpp"
#include "commands/setlist_devices.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "midi/midi_core.hpp"
#include "records/playback_records.hpp"
#include "show/setlist_cancel.hpp"
#include "show/setlist_player.hpp"

namespace native_audio_driver {

namespace {

constexpr std::string_view kTarget = "native_audio_driver";

// Absent keys, and every key of a value that is not an object, read as null.
const Json& arg(const Json& arguments, std::string_view key) {
  // One shared null gives absent keys something to refer to, so lookups can be nested: a song
  // without "plan" still yields null for "durationSeconds". Found values are references into the
  // caller's JSON and live only as long as it does.
  static const Json null_value;
  if (!arguments.is_object()) return null_value;
  const auto found = arguments.find(key);
  return found == arguments.end() ? null_value : *found;
}

// Integers are accepted too and become doubles, which are exact only up to 2^53; generations are
// therefore read with unsigned_integer instead.
std::optional<double> number(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

// A negative or fractional number counts as missing.
std::optional<std::uint64_t> unsigned_integer(const Json& value) {
  // The unsigned form is tested first because a value above the int64 range would not survive the
  // signed read below. The second test takes integers stored as signed, such as a 5 built from an
  // int; -1 and 3.0 both give nullopt.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// The group layer cannot work without these; a missing one is a fault of
// start-up, not something a caller could handle.
template <class T>
std::shared_ptr<T> managed(app::App& app, std::string_view name) {
  auto value = app.states().get_shared<T>();
  if (!value) {
    core::log::error(kTarget, std::string(name) + " is not managed");
    std::abort();
  }
  return value;
}

std::shared_ptr<audio::AudioEngine> engine_of(app::App& app) {
  return managed<audio::AudioEngine>(app, "the audio engine");
}

// Each entry of "stemSets" is an alternative for the same song, tried in order until one loads. If
// the first fails and the second loads, the answer is null and a third is never read.
core::Result<Json> load(app::App& app, const Json& arguments) {
  const Json& song = arg(arguments, "song");
  const Json& sets = arg(song, "stemSets");
  if (!sets.is_array()) return core::fail("missing native stems");
  auto engine = engine_of(app);
  // An empty list is a valid request for a song without stems, which then needs its length from
  // the plan; a missing list has already failed above.
  if (sets.empty()) {
    const auto duration = number(arg(arg(song, "plan"), "durationSeconds"));
    if (!duration) return core::fail("missing duration");
    engine->click_only(*duration);
    return Json(nullptr);
  }
  // The caller already is a thread that may block (a pool job or the group
  // worker) and may hold the group's execution lock: decoding here rather
  // than on another pool thread means a pool filled with jobs waiting for
  // that lock can never keep this load from running.
  const audio::BlockingRunner inline_runner = [](std::function<void()> job) { job(); };
  std::string last_error;
  for (const Json& set : sets) {
    TS_TRY(stems, core::json::read<std::vector<audio::AudioStemInput>>(set));
    auto loaded = audio::spawn_load_stems(*engine, std::move(stems), inline_runner);
    if (loaded) return Json(nullptr);
    // A superseded load ends the whole attempt, since trying the next set would compete with
    // whatever replaced this one. The match is on the exact error text, so it must stay equal to
    // what the loader returns.
    if (loaded.error() == "audio loading superseded") return core::fail(std::move(loaded.error()));
    last_error = std::move(loaded.error());
  }
  // The list is not empty here, so this holds the error of the last set tried; errors of earlier
  // sets are dropped.
  return core::fail(std::move(last_error));
}

Json status(app::App& app) {
  Json out = audio::to_json(engine_of(app)->status_snapshot());
  // The aliases below are read from this copy, so adding keys to the result cannot disturb the
  // values being read. The engine's own keys stay in the answer beside the aliases, and an absent
  // one is copied as null.
  const Json snapshot = out;
  const auto copy = [&](std::string_view from) { return arg(snapshot, from); };
  out["generation"] = copy("setlist_generation");
  out["planId"] = copy("setlist_plan_id");
  out["entryIndex"] = copy("setlist_index");
  out["preparedEntryIndex"] = copy("setlist_prepared_index");
  const auto wait = number(copy("transition_wait_ms"));
  // A wait of 250 ms gives true; 0, a negative wait or null gives false.
  out["transitionPending"] = wait.has_value() && *wait > 0;
  out["trackId"] = copy("track_id");
  out["setlistError"] = copy("setlist_error");
  out["preparing"] = copy("pedalboard_preparing");
  return out;
}

// Only the deadline and the generation are required. A missing or non-numeric "seconds" is passed
// on as no position, and a missing latency counts as 0 ms.
core::Result<Json> play_at(app::App& app, const Json& arguments) {
  const auto deadline = number(arg(arguments, "deadlineMs"));
  if (!deadline) return core::fail("missing deadline");
  const auto generation = unsigned_integer(arg(arguments, "generation"));
  if (!generation) return core::fail("missing generation");
  const auto seconds = number(arg(arguments, "seconds"));
  const double latency = number(arg(arguments, "outputLatencyMs")).value_or(0.0);
  if (auto started = engine_of(app)->request_start(*deadline, *generation, seconds, latency); !started)
    return core::fail(std::move(started.error()));
  return Json(nullptr);
}

// The songs, their limits and the latency are checked before the first MIDI message goes out, so a
// request refused for one of these has changed nothing.
core::Result<Json> start_setlist(app::App& app, const Json& arguments) {
  const Json& raw = arg(arguments, "songs");
  TS_TRY(songs, core::json::read<std::vector<audio::SetlistSongInput>>(raw));
  if (auto within = audio::setlist::check_limits(songs); !within) return core::fail(std::move(within.error()));
  // The engine's own output latency when the songs' latencies were read,
  // when that was earlier than now.
  std::optional<double> measured_against;
  if (const Json& engine_latency = arg(arguments, "engineLatencyMs"); !engine_latency.is_null()) {
    // Absent or null leaves the value empty, which is allowed; a value that is present must be a
    // number from 0 to kMaxOutputLatencyMs, or the start is refused.
    measured_against = number(engine_latency);
    if (!measured_against || *measured_against < 0.0 || *measured_against > audio::kMaxOutputLatencyMs)
      return core::fail("invalid output latency");
  }
  // Only the JSON boolean true counts, not 1 or "true". The check for an empty list guards raw[0]
  // below.
  if (arg(arguments, "applyCurrent") == true && !raw.empty()) {
    // The current song's instruments are set before the player takes over;
    // a MIDI failure leaves the engine as it was.
    const Json& batches = arg(raw[0], "loadMidi");
    if (batches.is_array() && !batches.empty()) {
      auto midi_state = managed<midi::SharedMidi>(app, "the MIDI state");
      // Batches are read and sent one at a time, in order. When the second one fails, the messages
      // of the first have already gone out.
      for (const Json& batch : batches) {
        const Json& port = arg(batch, "portName");
        if (!port.is_string()) return core::fail("missing load MIDI output");
        TS_TRY(messages, core::json::read<std::vector<midi::MidiOutputMessage>>(arg(batch, "messages")));
        if (auto sent = midi::MidiCore::send_messages(*midi_state, port.get<std::string>(), messages); !sent)
          return core::fail(std::move(sent.error()));
      }
    }
  }
  auto engine = engine_of(app);
  auto player = managed<audio::setlist::SetlistPlayer>(app, "the setlist player");
  TS_TRY(devices, app::setlist_devices(app, engine));
  // The generation in the answer identifies this run; permit_next and fail_future take a
  // generation together with a plan id.
  TS_TRY(generation, player->start(engine, std::move(songs), std::move(devices), measured_against));
  return Json{{"generation", generation}};
}

core::Result<Json> permit_next(app::App& app, const Json& arguments) {
  const auto generation = unsigned_integer(arg(arguments, "generation"));
  if (!generation) return core::fail("missing generation");
  const Json& plan = arg(arguments, "planId");
  if (!plan.is_string()) return core::fail("missing plan");
  const auto entry = unsigned_integer(arg(arguments, "entryIndex"));
  if (!entry) return core::fail("missing entry");
  // Checked before the cast below, which would otherwise wrap: 4294967296 would turn into entry 0
  // and address a different song.
  if (*entry > std::numeric_limits<std::uint32_t>::max()) return core::fail("invalid entry");
  const auto valid_until = number(arg(arguments, "validUntil"));
  if (!valid_until) return core::fail("missing expiry");
  // A refusal by the setlist is a normal answer with "accepted" false; errors are kept for
  // malformed arguments.
  const bool accepted =
      audio::setlist::confirm_transition(*engine_of(app), *generation, plan.get_ref<const std::string&>(),
                                         static_cast<std::uint32_t>(*entry), *valid_until);
  return Json{{"accepted", accepted}};
}

core::Result<Json> fail_future(app::App& app, const Json& arguments) {
  const auto generation = unsigned_integer(arg(arguments, "generation"));
  if (!generation) return core::fail("missing queue generation");
  const Json& plan = arg(arguments, "planId");
  if (!plan.is_string()) return core::fail("missing queue plan");
  const bool accepted = audio::setlist::abort_group(*engine_of(app), *generation, plan.get_ref<const std::string&>());
  return Json{{"accepted", accepted}};
}

}  // namespace

// Takes the arguments by value, so references handed out by arg stay valid until the operation
// returns. An unknown name is an error and touches no state.
core::Result<Json> execute(app::App& app, std::string_view operation, Json arguments) {
  if (operation == "seek") {
    const auto seconds = number(arg(arguments, "seconds"));
    if (!seconds) return core::fail("missing position");
    engine_of(app)->seek(*seconds);
    return Json(nullptr);
  }
  if (operation == "rate") {
    const auto value = number(arg(arguments, "value"));
    if (!value) return core::fail("missing rate");
    // Answers the rate the engine returns, which the caller should use rather than the one it
    // asked for. JSON has no NaN or infinity, so such a value is sent as null.
    return Json{{"rate", core::json::finite_or_null(engine_of(app)->set_playback_rate(*value))}};
  }
  if (operation == "plan") {
    // A plan that does not parse returns here, before the engine is reached.
    TS_TRY(plan, audio::parse_performance_plan(arg(arguments, "plan")));
    if (auto applied = engine_of(app)->apply_performance_plan(std::move(plan)); !applied)
      return core::fail(std::move(applied.error()));
    return Json(nullptr);
  }
  if (operation == "load") return load(app, arguments);
  if (operation == "clock") {
    // All three fields come from one sample, so the generation, time and latency belong together.
    const audio::ClockSample sample = engine_of(app)->clock();
    return Json{{"generation", sample.generation},
                {"nowMs", core::json::finite_or_null(sample.now_ms)},
                {"outputLatencyMs", core::json::finite_or_null(sample.output_latency_ms)}};
  }
  if (operation == "pause") {
    engine_of(app)->pause();
    return Json(nullptr);
  }
  if (operation == "status") return status(app);
  if (operation == "cancel") {
    audio::setlist::cancel(*engine_of(app));
    return Json(nullptr);
  }
  if (operation == "playAt") return play_at(app, arguments);
  if (operation == "setlist") return start_setlist(app, arguments);
  if (operation == "permitNext") return permit_next(app, arguments);
  if (operation == "failFuture") return fail_future(app, arguments);
  return core::fail("unknown native group audio operation");
}

}  // namespace native_audio_driver
