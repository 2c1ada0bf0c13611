// Output through the real sound server: null sinks stand in for devices and
// their monitors tell what was played where.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <span>
#include <sstream>

#include "audio/stem_cache.hpp"
#include "app/audio/output_test_support.hpp"
#include "support/platform/pulse_test_support.hpp"
#include "support/audio/stem_fixtures.hpp"

namespace {

using namespace output_test;
using pulse_test::PrivateSink;

// The server's indices of the playback streams on a sink.
std::vector<std::string> sink_inputs_on(const std::string& sink) {
  auto lines = [](const std::string& text) {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      std::istringstream cells(line);
      for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
      out.push_back(fields);
    }
    return out;
  };
  std::string index;
  for (const auto& fields : lines(pulse_test::pactl("list short sinks").text)) {
    if (fields.size() > 1 && fields[1] == sink) index = fields[0];
  }
  std::vector<std::string> out;
  for (const auto& fields : lines(pulse_test::pactl("list short sink-inputs").text)) {
    if (fields.size() > 1 && fields[1] == index) out.push_back(fields[0]);
  }
  return out;
}

class SoundServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sound_server_present()) GTEST_SKIP() << "no test sound server (scripts/test-services)";
    app_ = std::make_unique<EngineApp>();
  }
  std::string recording(const std::string& tag) { return dir_ / (tag + ".raw"); }
  void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  void start_clicks() {
    ASSERT_TRUE(app_->call("metro_set", {{"bpm", 240.0}, {"beats", 4}, {"phaseSeconds", 0.0}}));
    ASSERT_TRUE(app_->call("metro_enabled", {{"on", true}}));
    ASSERT_TRUE(app_->call("audio_click_only", {{"duration", 30.0}}));
    ASSERT_TRUE(app_->call("audio_play"));
  }
  // A stereo sine at 48 kHz; ffmpeg's sine has amplitude 1/8.
  std::string sine(double seconds) {
    const std::string path = dir_ / "sine.wav";
    EXPECT_TRUE(stem_test::ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=48000:duration=" +
                                  std::to_string(seconds) + " -ac 2 " + path));
    return path;
  }
  void load(const std::string& path, const std::string& output_id) {
    Json stem = {{"id", "sine"}, {"path", path}, {"enabled", true}, {"volume", 1.0}, {"outputId", output_id}};
    const auto loaded = app_->call("audio_load_stems", {{"stems", {stem}}});
    ASSERT_TRUE(loaded) << loaded.error();
  }
  static double peak(const std::vector<float>& samples, unsigned channels, unsigned channel) {
    double out = 0;
    for (std::size_t i = channel; i < samples.size(); i += channels) out = std::max(out, double(std::abs(samples[i])));
    return out;
  }

  stem_test::TempDir dir_;
  std::unique_ptr<EngineApp> app_;
};

TEST_F(SoundServer, ListsTheSinksWithTheirChannelsAndTheDefault) {
  const auto info = app_->call("audio_list_output_info");
  ASSERT_TRUE(info) << info.error();
  std::map<std::string, Json> by_id;
  int defaults = 0;
  for (const auto& device : *info) {
    by_id[device["id"]] = device;
    defaults += device["isDefault"].get<bool>() ? 1 : 0;
  }
  ASSERT_TRUE(by_id.count("stage_b"));
  EXPECT_EQ(by_id["stage_a"]["channels"], 2);
  EXPECT_EQ(by_id["stage_b"]["channels"], 4);
  EXPECT_EQ(by_id["stage_c"]["channels"], 2);
  EXPECT_EQ(by_id["stage_b"]["name"], "stage_b");
  EXPECT_EQ(defaults, 1);
  const auto names = app_->call("audio_list_outputs");
  EXPECT_NE(std::find(names->begin(), names->end(), Json("stage_c")), names->end());
}

// The click sounds on the routed channel pair of the routed sink only: not
// on the sink's other channels and not on another opened output.
TEST_F(SoundServer, ClickIsHeardOnlyOnTheRoutedPair) {
  PrivateSink main("main", 48'000, 2);
  PrivateSink stage("stage", 48'000, 4);
  ASSERT_TRUE(main.loaded() && stage.loaded()) << stage.error();
  const auto rate = app_->call("audio_init", init_args({route("main", main.name(), 0, 1),
                                                        route("click", "pulse::" + stage.name(), 2, 3)},
                                                       "click"));
  ASSERT_TRUE(rate) << rate.error();
  EXPECT_EQ(*rate, 48'000);
  MonitorRecorder stage_rec(stage.name(), 4, recording("stage"));
  MonitorRecorder main_rec(main.name(), 2, recording("main"));
  ASSERT_TRUE(stage_rec.wait_started() && main_rec.wait_started());
  start_clicks();
  sleep_ms(1200);
  const auto heard = stage_rec.stop();
  const auto other = main_rec.stop();
  ASSERT_GT(heard.size(), 4u * 24'000);
  EXPECT_GT(peak(heard, 4, 2), 0.05);
  EXPECT_GT(peak(heard, 4, 3), 0.05);
  EXPECT_EQ(peak(heard, 4, 0), 0.0);
  EXPECT_EQ(peak(heard, 4, 1), 0.0);
  ASSERT_GT(other.size(), 2u * 24'000);
  EXPECT_EQ(peak(other, 2, 0), 0.0);
  EXPECT_EQ(peak(other, 2, 1), 0.0);
}

TEST_F(SoundServer, TwoRoutesOnOneSinkShareOneStream) {
  PrivateSink stage("shared", 48'000, 4);
  ASSERT_TRUE(stage.loaded()) << stage.error();
  ASSERT_TRUE(app_->call("audio_init", init_args({route("a", stage.name(), 0, 1), route("b", stage.name(), 2, 3)}, "*")));
  MonitorRecorder rec(stage.name(), 4, recording("shared"));
  ASSERT_TRUE(rec.wait_started());
  start_clicks();
  sleep_ms(800);
  const auto heard = rec.stop();
  for (unsigned channel = 0; channel < 4; ++channel) EXPECT_GT(peak(heard, 4, channel), 0.05) << channel;
  // One playback stream of ours on the sink, however many routes use it.
  EXPECT_EQ(sink_inputs_on(stage.name()).size(), 1u);
}

TEST_F(SoundServer, ASecondSinkAtAnotherRateIsRefused) {
  PrivateSink fast("fast", 48'000, 2);
  ASSERT_TRUE(fast.loaded());
  const auto reply = app_->call("audio_init", init_args({route("a", fast.name(), 0, 1), route("b", "stage_c", 0, 1)}, "*"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(),
            "аудиовыход stage_c не поддерживает частоту 48000 Гц; используйте один многоканальный интерфейс или "
            "выходы с одинаковой частотой");
  EXPECT_EQ(app_->shared().output_state.load(), audio::kOutputFailed);
}

TEST_F(SoundServer, RemovingTheSinkWhilePlayingFailsTheOutput) {
  PrivateSink gone("gone", 48'000, 2);
  ASSERT_TRUE(gone.loaded());
  ASSERT_TRUE(app_->call("audio_init", init_args({route("a", gone.name(), 0, 1)}, "a")));
  start_clicks();
  sleep_ms(200);
  ASSERT_TRUE(app_->shared().playing.load());
  ASSERT_TRUE(gone.unload());
  for (int i = 0; i < 500 && app_->shared().output_state.load() != audio::kOutputFailed; ++i) sleep_ms(10);
  EXPECT_EQ(app_->shared().output_state.load(), audio::kOutputFailed);
  const Json status = *app_->call("audio_status");
  EXPECT_EQ(status["playing"], false);
  EXPECT_EQ(status["error"],
            "Аудиоустройство остановилось или было отключено. Проверьте подключение и переподключите звук.");
}

// Reopening the same outputs without force keeps the stream: the sound
// goes on without a gap.
TEST_F(SoundServer, ReopeningWithoutForceKeepsPlayingWithoutAGap) {
  PrivateSink sink("keep", 48'000, 2);
  ASSERT_TRUE(sink.loaded());
  const Json args = init_args({route("a", sink.name(), 0, 1)}, "a");
  ASSERT_TRUE(app_->call("audio_init", args));
  load(sine(4.0), "a");
  MonitorRecorder rec(sink.name(), 2, recording("keep"));
  ASSERT_TRUE(rec.wait_started());
  ASSERT_TRUE(app_->call("audio_play"));
  sleep_ms(500);
  const auto generation = app_->shared().stream_generation.load();
  const auto streams = sink_inputs_on(sink.name());
  ASSERT_EQ(streams.size(), 1u);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(app_->call("audio_init", args));
  // "audio_init" stops the transport but not the stream: start again at
  // once, as the interface does, and the sine goes on.
  ASSERT_TRUE(app_->call("audio_play"));
  const double window_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count();
  EXPECT_EQ(app_->shared().stream_generation.load(), generation);
  EXPECT_EQ(sink_inputs_on(sink.name()), streams) << "the server's stream was replaced";
  sleep_ms(700);
  const auto heard = rec.stop();
  std::size_t first = 0;
  while (first < heard.size() && std::abs(heard[first]) < 1e-3f) first += 2;
  ASSERT_LT(first + 2 * 48'000, heard.size()) << "the sine was not heard";
  // Longest run of silent frames after the sound began.
  std::size_t run = 0, longest = 0;
  for (std::size_t i = first; i < heard.size(); i += 2) {
    run = std::abs(heard[i]) < 1e-4f ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  // The only silence allowed is the transport's own pause between
  // "audio_init" and the new start (usually none: both fall between two
  // render buffers), plus what could no longer be replaced: the new start
  // is written at the head of the server's queue, so of the silence
  // rendered meanwhile only the few milliseconds the device itself already
  // held are heard, not the 100 ms queued behind them; 40 ms leave room for
  // a late buffer. A new stream would have to fill its whole buffer again
  // (and its identity is checked above).
  EXPECT_LE(longest, static_cast<std::size_t>(window_ms * 48.0) + 2 * 960u) << "pause of " << window_ms << " ms";
}

// Scheduled starts on `sink`, each agreed for an instant and heard on
// `monitor`: the test samples the engine clock as the interface does, picks
// an instant T 300 ms ahead (on CLOCK_MONOTONIC, mapped to the engine clock
// through the sample) and schedules song time 0.9 s for it, with the output
// latency the engine reports as the compensation. The first click, on the
// beat at 1.0 s, must then be played by the sink at T + 100 ms. When the
// sink played it is read off its monitor with the recording's own measured
// latency (see pulse_test::TimedMonitor). Answers heard minus meant for each
// start, in ms, and a line of them for a failure's message.
std::vector<double> scheduled_click_errors(EngineApp& app, const PrivateSink& sink, pulse_test::TimedMonitor& monitor,
                                           int starts, bool placing, std::string& log) {
  std::vector<double> errors_ms;
  EXPECT_TRUE(app.call("audio_init", init_args({route("a", sink.name(), 0, 1)}, "a")));
  EXPECT_TRUE(monitor.ok());
  EXPECT_TRUE(app.call("metro_set", {{"bpm", 60.0}, {"beats", 4}, {"phaseSeconds", 0.0}}));
  EXPECT_TRUE(app.call("metro_enabled", {{"on", true}}));
  EXPECT_TRUE(app.call("audio_click_only", {{"duration", 30.0}}));
  // A null sink that had no stream renders up to two seconds ahead, and
  // plays nothing new until its clock has caught up; then the engine's
  // measurement of its latency settles (a median of the server's last nine
  // reports, one each 100 ms: steady for a second, it holds no old report).
  if (!pulse_test::eventually([&] { return monitor.frames() >= 48'000 / 5 && monitor.measurements() >= 2; })) {
    ADD_FAILURE() << "the monitor stays silent";
    return errors_ms;
  }
  // A stream that places its starts needs its timing reports to have
  // settled too: it says so once it can place one.
  if (placing && !pulse_test::eventually([&] { return app.shared().start_place_lead_us.load() > 0; },
                                        std::chrono::seconds(10))) {
    ADD_FAILURE() << "the stream never became able to place a start";
    return errors_ms;
  }
  std::vector<double> latencies;
  if (!pulse_test::eventually(
          [&] {
            latencies.push_back(app.engine().clock().output_latency_ms);
            // One reading each 5 ms: the last 200 span a second.
            const auto last = latencies.end() - std::min<std::ptrdiff_t>(std::ssize(latencies), 200);
            const auto [low, high] = std::minmax_element(last, latencies.end());
            // Reports caught at any point of an unpinned sink's 5 ms block
            // scatter more.
            return latencies.size() >= 200 && *high - *low < (placing ? 2.5 : 0.5);
          },
          std::chrono::seconds(10))) {
    ADD_FAILURE() << "the output latency did not settle: " << latencies.back() << " ms";
    return errors_ms;
  }
  for (int start = 0; start < starts; ++start) {
    EXPECT_TRUE(app.call("audio_pause"));
    EXPECT_TRUE(app.call("audio_seek", {{"seconds", 0.0}}));
    const std::int64_t before = pulse_test::TimedMonitor::now_ns();
    const Json clock = *app.call("audio_clock");
    const std::int64_t after = pulse_test::TimedMonitor::now_ns();
    const double latency_ms = clock["outputLatencyMs"];
    const std::int64_t instant = after + 300'000'000;
    const double instant_on_engine = clock["nowMs"].get<double>() + static_cast<double>(instant - (before + after) / 2) / 1e6;
    const auto started = app.call("audio_play_at", {{"deadlineMs", instant_on_engine - latency_ms},
                                                    {"generation", clock["generation"]},
                                                    {"seconds", 0.9},
                                                    {"outputLatencyMs", latency_ms}});
    if (!started) {
      ADD_FAILURE() << started.error();
      return errors_ms;
    }
    // Heard, and placed by a measurement of the monitor taken after it.
    std::optional<std::int64_t> heard;
    const bool measured = pulse_test::eventually([&] {
      heard = monitor.first_loud_after(instant, 0, 0.01f);
      return heard && pulse_test::TimedMonitor::now_ns() > *heard + 300'000'000;
    });
    if (!measured) {
      ADD_FAILURE() << "the click was not heard (start " << start << ")";
      return errors_ms;
    }
    heard = monitor.first_loud_after(instant, 0, 0.01f);
    const double error_ms = static_cast<double>(*heard - (instant + 100'000'000)) / 1e6;
    errors_ms.push_back(error_ms);
    log += " " + std::to_string(error_ms) + " ms (latency " + std::to_string(latency_ms) + " ms);";
  }
  std::sort(errors_ms.begin(), errors_ms.end());
  return errors_ms;
}

// A start agreed for an instant is heard at that instant. The start step may
// wake late on a loaded machine; the engine makes up for that in song time,
// so the click stays in place. Five starts, judged by their median, so one
// start disturbed by the machine does not decide.
TEST_F(SoundServer, AScheduledClickIsHeardAtItsInstant) {
#if defined(__SANITIZE_ADDRESS__)
  // A measurement of time: the instrumented build checks memory, and its
  // slower audio threads would measure the instrumentation. The release
  // build's run of this test holds the 2 ms.
  GTEST_SKIP() << "timing is measured in the release build";
#endif
  PrivateSink sink("instant", 48'000, 2);
  ASSERT_TRUE(sink.loaded());
  pulse_test::TimedMonitor monitor(sink.name(), 2, 48'000);
  std::string log;
  const std::vector<double> sorted = scheduled_click_errors(*app_, sink, monitor, 5, false, log);
  ASSERT_EQ(sorted.size(), 5u) << log;
  EXPECT_LE(std::abs(sorted[sorted.size() / 2]), 2.0) << "heard late (+) or early (-):" << log;
  EXPECT_GT(sorted.front(), -2.0) << "a click was heard before its instant:" << log;
}

// The same with a sink that runs at its player's pace: the monitor asks it
// for no latency, so it renders the engine's stream in blocks of 5 ms, and a
// start written ahead of its queue would be heard at the next block, up to
// 5 ms after it was written. The stream places the start where it knows
// when the sink plays it, so each start is heard at its instant within a
// fraction of a millisecond; a start the machine disturbed may still miss.
// Each click is placed on the line through the monitor's timing reports
// after it: one report alone runs late by however long the monitor's count
// lagged the sink when the server answered, which on a sound server busy
// with other tests' streams is tenths of a millisecond for every report,
// and would put every click as late.
TEST_F(SoundServer, AScheduledClickIsHeardAtItsInstantWithinTheSinksRenderBlock) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "timing is measured in the release build";
#endif
  PrivateSink sink("block", 48'000, 2);
  ASSERT_TRUE(sink.loaded());
  pulse_test::TimedMonitor monitor(sink.name(), 2, 48'000, 0.0);
  monitor.place_on_a_line();
  std::string log;
  const std::vector<double> sorted = scheduled_click_errors(*app_, sink, monitor, 8, true, log);
  ASSERT_EQ(sorted.size(), 8u) << log;
  const auto within = std::count_if(sorted.begin(), sorted.end(), [](double e) { return std::abs(e) <= 0.5; });
  EXPECT_GE(within, 6) << "heard late (+) or early (-):" << log;
  EXPECT_LE(std::abs(sorted[sorted.size() / 2]), 0.3) << "heard late (+) or early (-):" << log;
}

// A test machine under load can drop a few milliseconds of the monitor or
// let the null sink run dry for a moment. Those dropouts belong to the test
// machine, not to the program, so the measurements below step over them:
// silent stretches inside the sound are not counted as its length, the pitch
// is taken from the typical period, and the stem is compared piece by piece.
struct Capture {
  std::vector<float> left;  // the left channel from the first sound on
  std::size_t sounding_frames = 0;  // first to last sound, less silent stretches
  std::size_t dropped_frames = 0;   // frames in those silent stretches
};

Capture sounding(const std::vector<float>& heard) {
  Capture out;
  std::size_t first = heard.size(), last = 0;
  for (std::size_t i = 0; i < heard.size(); i += 2) {
    if (std::abs(heard[i]) > 0.01f) {
      first = std::min(first, i);
      last = i;
    }
  }
  if (first >= heard.size()) return out;
  // A few samples before the threshold was crossed belong to the sine too.
  first = first >= 2 * 8 ? first - 2 * 8 : 0;
  for (std::size_t i = first; i < heard.size(); i += 2) out.left.push_back(heard[i]);
  // A sine at 1/8 stays under the threshold for a few frames around each zero
  // crossing; anything quiet for over 2 ms is a dropout.
  std::size_t quiet = 0;
  for (std::size_t k = 0; k <= (last - first) / 2; ++k) {
    if (std::abs(out.left[k]) > 0.01f) {
      if (quiet > 96) out.dropped_frames += quiet;
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  out.sounding_frames = (last - first) / 2 - out.dropped_frames;
  return out;
}

// The frequency of the typical period between rising zero crossings (found
// to a fraction of a sample); periods broken by a dropout are left out.
double frequency(const std::vector<float>& samples, std::size_t from, std::size_t to) {
  std::vector<double> crossings;
  for (std::size_t i = from + 1; i < std::min(to, samples.size()); ++i) {
    if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) {
      crossings.push_back(static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]));
    }
  }
  if (crossings.size() < 3) return 0;
  std::vector<double> periods;
  for (std::size_t k = 1; k < crossings.size(); ++k) periods.push_back(crossings[k] - crossings[k - 1]);
  std::vector<double> sorted = periods;
  const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
  std::nth_element(sorted.begin(), middle, sorted.end());
  const double median = sorted[sorted.size() / 2];
  double sum = 0;
  std::size_t counted = 0;
  for (double period : periods) {
    if (std::abs(period - median) < 0.1 * median) {
      sum += period;
      ++counted;
    }
  }
  return 48'000.0 / (sum / static_cast<double>(counted));
}

// Compares the capture with the stem in pieces of 960 frames, each placed at
// the first offset within 0.1 s of where the one before it ended at which it
// matches within `tolerance`. Answers the number of sounding pieces and how
// many of them matched.
struct PieceMatch {
  std::size_t pieces = 0;
  std::size_t matched = 0;
};

PieceMatch match_pieces(const std::vector<float>& heard, std::span<const float> stereo_stem, float tolerance) {
  constexpr std::size_t kPiece = 960;
  constexpr std::ptrdiff_t kSearch = 4'800;
  const auto stem_frames = static_cast<std::ptrdiff_t>(stereo_stem.size() / 2);
  // Silence before and after the stem is part of what is heard too.
  auto stem_at = [&](std::ptrdiff_t frame) {
    return frame < 0 || frame >= stem_frames ? 0.0f : stereo_stem[2 * static_cast<std::size_t>(frame)];
  };
  PieceMatch out;
  std::ptrdiff_t expected = 0;  // where in the stem the next piece should start
  for (std::size_t at = 0; at + kPiece <= heard.size(); at += kPiece) {
    float loudest = 0;
    for (std::size_t k = 0; k < kPiece; ++k) loudest = std::max(loudest, std::abs(heard[at + k]));
    if (loudest < 0.05f) {
      expected += static_cast<std::ptrdiff_t>(kPiece);
      continue;
    }
    ++out.pieces;
    for (std::ptrdiff_t offset = expected - kSearch; offset <= expected + kSearch; ++offset) {
      std::size_t k = 0;
      while (k < kPiece && std::abs(heard[at + k] - stem_at(offset + static_cast<std::ptrdiff_t>(k))) < tolerance) ++k;
      if (k == kPiece) {
        ++out.matched;
        expected = offset;
        break;
      }
    }
    expected += static_cast<std::ptrdiff_t>(kPiece);
  }
  return out;
}

TEST_F(SoundServer, AtThreeQuartersRateTheSineKeepsItsPitchAndLastsLonger) {
  PrivateSink sink("slow", 48'000, 2);
  ASSERT_TRUE(sink.loaded());
  ASSERT_TRUE(app_->call("audio_init", init_args({route("a", sink.name(), 0, 1)}, "a")));
  load(sine(1.0), "a");
  ASSERT_TRUE(app_->call("audio_set_playback_rate", {{"playbackRate", 0.75}}));
  MonitorRecorder rec(sink.name(), 2, recording("slow"));
  ASSERT_TRUE(rec.wait_started());
  ASSERT_TRUE(app_->call("audio_play"));
  sleep_ms(1900);
  const Capture heard = sounding(rec.stop());
  ASSERT_GT(heard.sounding_frames, 0u);
  EXPECT_NEAR(static_cast<double>(heard.sounding_frames) / 48'000.0, 4.0 / 3.0, 0.06) << heard.dropped_frames << " frames dropped";
  EXPECT_NEAR(frequency(heard.left, 4800, 4800 + 48'000), 440.0, 2.0);
}

TEST_F(SoundServer, AtRateOneTheSinkHearsTheStemItself) {
  PrivateSink sink("same", 48'000, 2);
  ASSERT_TRUE(sink.loaded());
  ASSERT_TRUE(app_->call("audio_init", init_args({route("a", sink.name(), 0, 1)}, "a")));
  const std::string path = sine(1.0);
  load(path, "a");
  const auto stem = audio::prepare_stem_cached(*app_->engine().stem_cache(), path, 48'000);
  ASSERT_TRUE(stem) << stem.error();
  const auto pcm = stem->samples();
  MonitorRecorder rec(sink.name(), 2, recording("same"));
  ASSERT_TRUE(rec.wait_started());
  ASSERT_TRUE(app_->call("audio_play"));
  sleep_ms(1400);
  const Capture heard = sounding(rec.stop());
  ASSERT_GT(heard.left.size(), 48'000u);
  EXPECT_NEAR(static_cast<double>(heard.sounding_frames) / 48'000.0, 1.0, 0.03);
  // Every sounding piece is the stem's own samples; a dropout of the test
  // machine may break the pieces at its two edges.
  const PieceMatch match = match_pieces(heard.left, pcm, 1e-4f);
  EXPECT_GE(match.pieces, 45u);
  EXPECT_GE(match.matched + 4, match.pieces) << heard.dropped_frames << " frames dropped";
}

}  // namespace
