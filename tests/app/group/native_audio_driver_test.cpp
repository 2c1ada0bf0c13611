// The native audio driver on the real engine and setlist player, in virtual
// engine time: every operation's argument texts, what each service call does
// to the engine, and the status aliases the group layer reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>

#include "app/native_audio_driver.hpp"
#include "support/failure.hpp"
#include "support/audio/engine_fixtures.hpp"
#include "support/audio/setlist_fixture.hpp"

namespace {

using app::Json;
using setlist_test::song;
using setlist_test::stem;

constexpr double kStart = 1000.0;

class NativeAudioDriverTest : public ::testing::Test {
 protected:
  NativeAudioDriverTest() : clock_(std::make_shared<core::VirtualClock>(kStart)), app_(clock_) {
    tone0_ = setlist_test::write_tone(dir_, "t0.wav", 1.0, 330.0);
    tone1_ = setlist_test::write_tone(dir_, "t1.wav", 0.5, 440.0);
  }

  core::Result<Json> run(std::string_view operation, Json arguments = Json::object()) {
    return native_audio_driver::execute(app_.app(), operation, std::move(arguments));
  }
  Json ok(std::string_view operation, Json arguments = Json::object()) {
    auto reply = run(operation, std::move(arguments));
    EXPECT_TRUE(reply) << operation << ": " << reply.error();
    return reply ? *reply : Json();
  }
  // The engine holds song 0 of a two-song group set and the player runs it.
  std::uint64_t start_group_set(bool barrier = true) {
    Json songs = {song(0, {stem("a", tone0_)}, 1.0, 0.0), song(1, {stem("a", tone1_)}, 0.5, 0.0)};
    for (auto& one : songs) {
      one["groupPlanId"] = "plan-1";
      one["transitionBarrierRequired"] = barrier;
    }
    EXPECT_EQ(ok("load", {{"song", songs[0]}}), Json(nullptr));
    EXPECT_EQ(ok("plan", {{"plan", songs[0]["plan"]}}), Json(nullptr));
    const Json started = ok("setlist", {{"songs", songs}});
    return started["generation"].get<std::uint64_t>();
  }

  std::shared_ptr<core::VirtualClock> clock_;
  stem_test::TempDir dir_;
  setlist_test::SetlistApp app_;
  std::string tone0_, tone1_;
};

TEST_F(NativeAudioDriverTest, ArgumentsAreCheckedInOrderWithTheirTexts) {
  const Json too_big = Json(4294967296ull);
  struct Case {
    const char* operation;
    Json arguments;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"seek", Json::object(), "missing position"},
      {"seek", Json(5), "missing position"},  // not an object: every key reads as null
      {"seek", {{"seconds", "1"}}, "missing position"},
      {"rate", {{"rate", 1.0}}, "missing rate"},
      {"load", Json::object(), "missing native stems"},
      {"load", {{"song", {{"stemSets", Json::array()}}}}, "missing duration"},
      {"load", {{"song", {{"stemSets", Json::array()}, {"plan", {{"durationSeconds", "2"}}}}}}, "missing duration"},
      {"playAt", {{"generation", 1}}, "missing deadline"},
      {"playAt", {{"deadlineMs", 1500.0}, {"generation", -1}}, "missing generation"},
      {"playAt", {{"deadlineMs", 1500.0}, {"generation", 2.5}}, "missing generation"},
      {"permitNext", Json::object(), "missing generation"},
      {"permitNext", {{"entryIndex", 1}, {"validUntil", 1.0}}, "missing generation"},
      {"permitNext", {{"generation", 1}}, "missing plan"},
      {"permitNext", {{"generation", 1}, {"planId", "p"}, {"entryIndex", -1}}, "missing entry"},
      {"permitNext", {{"generation", 1}, {"planId", "p"}, {"entryIndex", too_big}}, "invalid entry"},
      {"permitNext", {{"generation", 1}, {"planId", "p"}, {"entryIndex", 1}}, "missing expiry"},
      {"failFuture", {{"planId", "p"}}, "missing queue generation"},
      {"failFuture", {{"generation", 1}, {"planId", 3}}, "missing queue plan"},
      {"Seek", {{"seconds", 1.0}}, "unknown native group audio operation"},
      {"stop", Json::object(), "unknown native group audio operation"},
      {"", Json::object(), "unknown native group audio operation"},
  };
  for (const auto& c : cases) {
    auto reply = run(c.operation, c.arguments);
    ASSERT_FALSE(reply) << c.operation << " " << c.arguments.dump();
    EXPECT_EQ(reply.error(), c.error) << c.operation << " " << c.arguments.dump();
  }
  // None of them touched the engine.
  const Json status = ok("status");
  EXPECT_EQ(status["playing"], false);
  EXPECT_EQ(status["setlist_active"], false);
}

TEST_F(NativeAudioDriverTest, LoadTriesStemSetsInOrder) {
  const std::string missing = dir_ / "missing.wav";
  // An ordinary decoder failure of the first set lets the second load.
  EXPECT_EQ(ok("load", {{"song", {{"stemSets", {{stem("a", missing)}, {stem("a", tone1_)}}}}}}), Json(nullptr));
  EXPECT_NEAR(ok("status")["duration"].get<double>(), 0.5, 0.01);

  // Both fail: the second set's text.
  const std::string garbage = dir_ / "garbage.wav";
  { std::ofstream(garbage) << "not audio at all"; }
  auto first_only = run("load", {{"song", {{"stemSets", {{stem("a", missing)}}}}}});
  auto second_only = run("load", {{"song", {{"stemSets", {{stem("b", garbage)}}}}}});
  ASSERT_FALSE(first_only);
  ASSERT_FALSE(second_only);
  ASSERT_NE(first_only.error(), second_only.error());
  auto both = run("load", {{"song", {{"stemSets", {{stem("a", missing)}, {stem("b", garbage)}}}}}});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), second_only.error());

  // A first set that is not a list of stems ends it, even with a good set after it.
  auto unread = run("load", {{"song", {{"stemSets", {Json("x"), {stem("a", tone0_)}}}}}});
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().rfind("invalid type", 0), 0u) << unread.error();

  // No stems: a click-only track of the plan's length.
  EXPECT_EQ(ok("load", {{"song", {{"stemSets", Json::array()}, {"plan", {{"durationSeconds", 3.5}}}}}}),
            Json(nullptr));
  EXPECT_NEAR(ok("status")["duration"].get<double>(), 3.5, 1e-6);
}

TEST_F(NativeAudioDriverTest, TransportOperationsReachTheEngine) {
  ASSERT_EQ(ok("load", {{"song", {{"stemSets", {{stem("a", tone0_)}}}}}}), Json(nullptr));
  ASSERT_EQ(ok("plan", {{"plan", setlist_test::plan("t0", 1.0)}}), Json(nullptr));
  auto bad_plan = run("plan", Json::object());
  ASSERT_FALSE(bad_plan);
  EXPECT_EQ(bad_plan.error().rfind("invalid type: null", 0), 0u) << bad_plan.error();

  EXPECT_EQ(ok("seek", {{"seconds", 0.25}, {"ignored", true}}), Json(nullptr));
  EXPECT_NEAR(ok("status")["position"].get<double>(), 0.25, 0.01);
  EXPECT_EQ(ok("rate", {{"value", 3.0}}), Json({{"rate", 1.25}}));  // clamped

  const Json clock = ok("clock");
  ASSERT_TRUE(clock.contains("nowMs") && clock.contains("generation") && clock.contains("outputLatencyMs"));
  EXPECT_DOUBLE_EQ(clock["nowMs"].get<double>(), kStart);
  const auto generation = clock["generation"].get<std::uint64_t>();

  // A generation one behind the engine's is superseded; without a latency
  // the start is scheduled with none.
  if (generation > 0) {
    auto stale = run("playAt", {{"deadlineMs", kStart + 100}, {"generation", generation - 1}});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "native start superseded");
  }
  EXPECT_EQ(ok("playAt", {{"deadlineMs", kStart + 100}, {"generation", generation}, {"seconds", 0.0}}),
            Json(nullptr));
  EXPECT_EQ(ok("clock")["generation"], generation + 1);
  auto again = run("playAt", {{"deadlineMs", kStart + 100}, {"generation", generation}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "native start superseded");
  auto far = run("playAt", {{"deadlineMs", kStart + 700'000}, {"generation", generation + 1}});
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error(), "invalid native start deadline");

  EXPECT_EQ(ok("pause"), Json(nullptr));
  EXPECT_EQ(ok("status")["playing"], false);
}

TEST_F(NativeAudioDriverTest, StatusCarriesTheAliasesOfTheSetlist) {
  const Json idle = ok("status");
  EXPECT_EQ(idle["generation"], idle["setlist_generation"]);
  EXPECT_EQ(idle["planId"], nullptr);
  EXPECT_EQ(idle["entryIndex"], nullptr);
  EXPECT_EQ(idle["transitionPending"], false);
  EXPECT_EQ(idle["preparing"], false);
  // The engine's keys first, then the eight aliases in their order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : idle.items()) keys.push_back(key);
  ASSERT_EQ(keys.size(), 25u);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 8, keys.end()),
            (std::vector<std::string>{"generation", "planId", "entryIndex", "preparedEntryIndex", "transitionPending",
                                      "trackId", "setlistError", "preparing"}));

  const std::uint64_t generation = start_group_set();
  const Json running = ok("status");
  EXPECT_EQ(running["generation"], generation);
  EXPECT_EQ(running["planId"], "plan-1");
  EXPECT_EQ(running["entryIndex"], 0);
  EXPECT_EQ(running["trackId"], "t0");
  EXPECT_EQ(running["setlistError"], nullptr);
}

TEST_F(NativeAudioDriverTest, PermitsAndAbortsOfAGroupSet) {
  const std::uint64_t generation = start_group_set();
  const Json permit{{"generation", generation}, {"planId", "plan-1"}, {"entryIndex", 1}, {"validUntil", kStart + 800}};
  // Refusals are answers, not errors.
  Json wrong_plan = permit;
  wrong_plan["planId"] = "plan-2";
  EXPECT_EQ(ok("permitNext", wrong_plan), Json({{"accepted", false}}));
  Json too_long = permit;
  too_long["validUntil"] = kStart + 1700;
  EXPECT_EQ(ok("permitNext", too_long), Json({{"accepted", false}}));
  EXPECT_EQ(ok("permitNext", permit), Json({{"accepted", true}}));

  EXPECT_EQ(ok("failFuture", {{"generation", generation + 1}, {"planId", "plan-1"}}), Json({{"accepted", false}}));
  EXPECT_EQ(ok("failFuture", {{"generation", generation}, {"planId", "plan-1"}}), Json({{"accepted", true}}));
  const Json aborted = ok("status");
  EXPECT_EQ(aborted["setlist_active"], false);
  EXPECT_EQ(aborted["setlistError"],
            "Автоматические переходы группы отменены из-за потери связи или отказа подготовки.");
  // The set is gone: a permit for it is refused.
  EXPECT_EQ(ok("permitNext", permit), Json({{"accepted", false}}));
}

TEST_F(NativeAudioDriverTest, SetlistChecksLimitsAndLoadMidiBeforeStarting) {
  ASSERT_EQ(ok("load", {{"song", {{"stemSets", {{stem("a", tone0_)}}}}}}), Json(nullptr));
  ASSERT_EQ(ok("plan", {{"plan", setlist_test::plan("t0", 1.0)}}), Json(nullptr));

  Json many = Json::array();
  for (std::uint32_t i = 0; i < 257; ++i) many.push_back(song(i, {stem("a", tone0_)}, 1.0, 0.0));
  auto limited = run("setlist", {{"songs", many}, {"applyCurrent", true}});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), "too many native songs");

  // The songs are read as records first, so a load cue without a port
  // name is refused by the reader before anything is sent.
  Json songs = {song(0, {stem("a", tone0_)}, 1.0, 0.0)};
  songs[0]["loadMidi"] = Json::array({{{"atSec", 0}, {"portName", 5}, {"messages", Json::array()}}});
  auto no_port = run("setlist", {{"songs", songs}, {"applyCurrent", true}});
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error(), "invalid type: integer `5`, expected a string");
  // A port that is not connected stops the hand-over before the player starts.
  songs[0]["loadMidi"] = Json::array(
      {{{"atSec", 0}, {"portName", "nowhere"}, {"messages", Json::array({{{"kind", "pc"}, {"channel", 0}, {"program", 1}}})}}});
  auto unsent = run("setlist", {{"songs", songs}, {"applyCurrent", true}});
  ASSERT_FALSE(unsent);
  EXPECT_EQ(unsent.error(), "MIDI port not connected: nowhere");
  EXPECT_EQ(ok("status")["setlist_active"], false);

  // What the songs' latencies were read against is a latency like any other.
  for (const Json& latency : {Json("5"), Json(-1.0), Json(2000.5)}) {
    auto refused = run("setlist", {{"songs", songs}, {"engineLatencyMs", latency}});
    ASSERT_FALSE(refused) << latency;
    EXPECT_EQ(refused.error(), "invalid output latency");
  }
  EXPECT_EQ(ok("status")["setlist_active"], false);

  // Without applyCurrent no MIDI is sent, so the unconnected port does not matter.
  const Json started = ok("setlist", {{"songs", songs}});
  EXPECT_TRUE(started["generation"].is_number_unsigned());
  EXPECT_EQ(ok("status")["setlist_active"], true);
  auto bad = run("setlist", {{"songs", "x"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("invalid type", 0), 0u) << bad.error();

  EXPECT_EQ(ok("cancel"), Json(nullptr));
  EXPECT_EQ(ok("status")["setlist_active"], false);
}

}  // namespace

namespace {

// A set overtaken while it decodes answers "audio loading superseded" at
// once: no later set is tried, which would install over the newer step.
// The first set's stem is a pipe, so its decoding waits for the test.
TEST_F(NativeAudioDriverTest, ALoadOvertakenWhileDecodingTriesNoFurtherSet) {
  const std::string pipe = dir_ / "slow.wav";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto reply = std::async(std::launch::async, [&] {
    return run("load", {{"song", {{"stemSets", {{stem("a", pipe)}, {stem("b", tone1_)}}}}}});
  });
  // Opening the pipe returns once the decoder has opened it.
  const int writer = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(ok("pause"), Json(nullptr));
  std::ifstream tone(tone0_, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(tone)), std::istreambuf_iterator<char>());
  EXPECT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(writer);
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(failure_of(reply.get()), "audio loading superseded");
  // The second set (half a second long) was never installed.
  EXPECT_NE(ok("status")["duration"], 0.5);
}

// A load whose caller holds the group's execution lock on a pool thread while
// every other pool thread waits for that lock (queued aborts, stops, binds):
// the decoding must not need a free pool thread, or nothing ever moves again.
TEST_F(NativeAudioDriverTest, LoadNeedsNoFreePoolThread) {
  const unsigned threads = app::App::blocking_workers();
  std::promise<void> release_promise;
  std::shared_future<void> release = release_promise.get_future().share();
  std::atomic<unsigned> waiting{0};
  std::promise<core::Result<Json>> answer;
  auto answered = answer.get_future();
  for (unsigned i = 1; i < threads; ++i) {
    app_.app().spawn_blocking([release, &waiting] {
      ++waiting;
      release.wait();
    });
  }
  ASSERT_TRUE(audio_test::eventually([&] { return waiting.load() == threads - 1; }));
  app_.app().spawn_blocking([&] { answer.set_value(run("load", {{"song", {{"stemSets", {{stem("a", tone0_)}}}}}})); });
  const auto outcome = answered.wait_for(std::chrono::seconds(30));
  release_promise.set_value();
  ASSERT_EQ(outcome, std::future_status::ready) << "the load waited for a pool thread that never came free";
  auto reply = answered.get();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_NEAR(ok("status")["duration"].get<double>(), 1.0, 0.01);
}

}  // namespace
