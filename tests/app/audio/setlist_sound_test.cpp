// A three-song setlist played on the test sound server: each song after the
// first is heard at the sink's monitor when the song before it has ended and
// its break is over, and the status counted down to that moment.
#include <gtest/gtest.h>

#include "app/audio/output_test_support.hpp"
#include "support/audio/setlist_listening.hpp"

namespace {

using output_test::init_args;
using output_test::route;
using pulse_test::PrivateSink;

TEST(SetlistSound, EachSongIsHeardAfterItsBreak) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "timing is measured in the release build";
#endif
  if (!output_test::sound_server_present()) GTEST_SKIP() << "no test sound server (scripts/test-services)";
  PrivateSink sink("setlist", 48'000, 2);
  ASSERT_TRUE(sink.loaded()) << sink.error();
  auto clock = std::make_shared<core::MonotonicClock>();
  setlist_test::SetlistApp app(clock);
  const auto opened = app.call("audio_init", init_args({route("o", sink.name(), 0, 1)}, "o"));
  ASSERT_TRUE(opened) << opened.error();
  pulse_test::TimedMonitor monitor(sink.name(), 2, 48'000);
  ASSERT_TRUE(monitor.ok());
  ASSERT_TRUE(setlist_test::settle_output(app, monitor)) << "the output latency did not settle";

  stem_test::TempDir dir;
  // Different breaks, so a break taken from the wrong song shows.
  const std::vector<setlist_test::ToneSong> songs = {
      {setlist_test::write_tone(dir, "a.wav", 0.6, 330.0), 0.6, 0.3},
      {setlist_test::write_tone(dir, "b.wav", 0.5, 440.0), 0.5, 0.5},
      {setlist_test::write_tone(dir, "c.wav", 0.4, 550.0), 0.4, 0.0},
  };
  const auto run = setlist_test::listen_to_setlist(app, *clock, monitor, songs);
  ASSERT_TRUE(run.problem.empty()) << run.problem;
  ASSERT_EQ(run.starts.size(), 2u);
  for (const auto& start : run.starts) {
    SCOPED_TRACE(start.entry);
    // The status counts down to the planned moment: the whole break, less
    // the time the swap took after the end was reached.
    const double break_ms = songs[start.entry - 1].break_sec * 1000.0;
    // The render reports the end when the end frame will be heard, up to the
    // sink's heard delay after the swap; the breaks differ by 200 ms.
    EXPECT_LE(start.status_wait_ms, break_ms + start.heard_delay_ms + 100.0);
    EXPECT_GT(start.status_wait_ms, break_ms - 100.0 - start.status_age_ms);
    ASSERT_TRUE(start.error_ms) << "song " << start.entry << " was not heard";
    // Never early. How late is the benchmark's to measure (bench_setlist_start,
    // against its 2 ms goal): on a loaded machine the sound server may hold
    // a start back by tens of milliseconds even when the engine started on
    // time (the scheduled click shows the same), while a start taken at the
    // end or after the wrong break would be hundreds off.
    EXPECT_GT(*start.error_ms, -2.0)
        << "heard before its moment, planned at " << start.planned_ms << " ms";
    EXPECT_LT(*start.error_ms, 100.0) << "heard late (+) or early (-), planned at " << start.planned_ms
                                                 << " ms, playing " << start.playing_after_ms.value_or(-1) << " ms after";
    // The silence a listener hears between the songs is the whole break: the
    // end counts from when it is heard, not from when it was rendered (which
    // is the device's queue earlier).
    ASSERT_TRUE(start.heard_break_ms);
    EXPECT_GT(*start.heard_break_ms, break_ms - 5.0);
    EXPECT_LT(*start.heard_break_ms, break_ms + 100.0);
  }
  EXPECT_EQ(app.status()["setlist_index"], 2);
  EXPECT_TRUE(app.status()["setlist_error"].is_null());
}

}  // namespace
