#pragma once
// The program's states for the native setlist player and songs for it: WAV
// stems written by the test, a plan per song, and the SetlistSongInput
// records the interface would send.
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "audio/audio_engine.hpp"
#include "kestrin/kestrin_core.hpp"
#include "midi/midi_core.hpp"
#include "show/midi_timeline.hpp"
#include "show/preset_timeline.hpp"
#include "show/preset_wait.hpp"
#include "show/setlist_player.hpp"
#include "support/audio/stem_fixtures.hpp"

namespace setlist_test {

using app::Json;

// The states "audio_setlist" reaches, registered as start-up registers them,
// with the engine on `clock`.
class SetlistApp {
 public:
  explicit SetlistApp(std::shared_ptr<const core::Clock> clock = nullptr) : table_(app::build_command_table()) {
    app_.states().manage<core::PoisonMutex<kestrin::KestrinCore>>();
    app_.states().manage<midi::SharedMidi>();
    engine_ = &app_.states().manage<audio::AudioEngine>(std::move(clock));
    audio::preset_wait(*engine_);
    app_.states().manage<midi::CueTimeline>();
    app_.states().manage<audio::PresetTimeline>();
    app_.states().manage<audio::setlist::SetlistPlayer>();
  }
  app::Reply call(const std::string& name, Json args = Json::object()) {
    return app::dispatch(app_, table_, name, std::move(args)).get();
  }
  Json status() { return *call("audio_status"); }
  app::App& app() { return app_; }
  audio::AudioEngine& engine() { return *engine_; }
  audio::EngineShared& shared() { return *engine_->shared(); }

 private:
  app::App app_;
  app::CommandTable table_;
  audio::AudioEngine* engine_ = nullptr;
};

// A stereo 16-bit WAV of `seconds` at 48 kHz: a sine of `hz` at amplitude
// `level` (0 writes silence).
inline std::string write_tone(const stem_test::TempDir& dir, const std::string& name, double seconds, double hz,
                              double level = 0.5) {
  const auto frames = static_cast<std::size_t>(std::llround(seconds * 48'000.0));
  std::vector<std::int32_t> samples;
  samples.reserve(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / 48'000.0;
    const auto value = static_cast<std::int32_t>(std::lround(level * 32767.0 * std::sin(2.0 * M_PI * hz * t)));
    samples.push_back(value);
    samples.push_back(value);
  }
  const std::string path = dir / name;
  stem_test::write_wav(path, 2, 48'000, 16, samples);
  return path;
}

inline Json stem(const std::string& id, const std::string& path, double volume = 1.0,
                 const std::string& output = "output-1") {
  return {{"id", id}, {"path", path}, {"enabled", true}, {"volume", volume}, {"offsetMs", 0}, {"outputId", output}};
}

inline Json plan(const std::string& track, double duration, double first_block = 0.0) {
  return {{"trackId", track},
          {"durationSeconds", duration},
          {"blocks", {{{"seconds", first_block}, {"grid", {{"bpm", 120}, {"beats", 4}, {"phaseSeconds", 0}}},
                       {"stems", Json::array()}}}}};
}

// Song `entry` of a setlist: track "t<entry>", titled "Песня <entry>", with
// one stem set.
inline Json song(std::uint32_t entry, Json stems, double duration, double break_after) {
  const std::string track = "t" + std::to_string(entry);
  return {{"entryIndex", entry},
          {"trackId", track},
          {"trackTitle", "Песня " + std::to_string(entry)},
          {"stemSets", {std::move(stems)}},
          {"plan", plan(track, duration)},
          {"playbackRate", 1.0},
          {"offsetMs", 0},
          {"backingVolume", 1.0},
          {"breakAfterSec", break_after},
          {"midi", Json::array()},
          {"loadMidi", Json::array()},
          {"presets", Json::array()}};
}

}  // namespace setlist_test
