// Output set-up against an output layer that plays nowhere: the request
// checks, device lookup, configuration choice, reuse and force, stream
// errors and a driver that hangs.
#include <gtest/gtest.h>

#include "audio/device_streams.hpp"
#include "audio/output_setup.hpp"
#include "audio/route_mask.hpp"
#include "app/audio/output_test_support.hpp"
#include "support/platform/pulse_test_support.hpp"
#include "support/failure.hpp"

namespace {

using namespace output_test;
using platform::SampleFormat;

constexpr const char* kTimeout =
    "Аудиодрайвер не открылся вовремя. Проверьте устройство и повторите подключение. Если драйвер "
    "продолжает зависать, перезапустите Tessaro.";

std::shared_ptr<FakeHost> two_devices() {
  auto host = std::make_shared<FakeHost>();
  host->device_list = {FakeHost::device("desk", 2, 48'000), FakeHost::device("rack", 4, 48'000)};
  host->default_name = "desk";
  return host;
}

TEST(ChooseStreamConfig, DefaultFirstThenBestScoredEntry) {
  struct Case {
    const char* what;
    platform::OutputConfig fallback;
    std::vector<platform::OutputConfigRange> supported;
    std::uint16_t needed;
    std::uint32_t target;
    audio::ChosenConfig expected;
  };
  const std::vector<Case> cases = {
      {"default fits", {2, 48'000, SampleFormat::I16}, {{8, 48'000, 48'000, SampleFormat::F32}}, 2, 48'000,
       {2, 48'000, SampleFormat::I16}},
      {"default at another rate: a 48 kHz range wins",
       {2, 44'100, SampleFormat::F32},
       {{2, 44'100, 44'100, SampleFormat::F32}, {2, 8'000, 96'000, SampleFormat::I16}},
       2, 48'000, {2, 48'000, SampleFormat::I16}},
      {"only 44.1 kHz offered", {2, 44'100, SampleFormat::F32}, {{2, 44'100, 44'100, SampleFormat::F32}}, 2,
       48'000, {2, 44'100, SampleFormat::F32}},
      {"fewer surplus channels win", {2, 48'000, SampleFormat::F32},
       {{8, 48'000, 48'000, SampleFormat::F32}, {4, 48'000, 48'000, SampleFormat::F32}}, 4, 48'000,
       {4, 48'000, SampleFormat::F32}},
      {"format bonus", {2, 44'100, SampleFormat::F32},
       {{2, 48'000, 48'000, SampleFormat::U16}, {2, 48'000, 48'000, SampleFormat::F32}}, 2, 48'000,
       {2, 48'000, SampleFormat::F32}},
      {"equal scores: first listed", {2, 44'100, SampleFormat::F32},
       {{2, 48'000, 48'000, SampleFormat::I32}, {2, 48'000, 48'000, SampleFormat::F64}}, 2, 48'000,
       {2, 48'000, SampleFormat::I32}},
  };
  for (const auto& c : cases) {
    platform::OutputDevice device;
    device.name = "d";
    device.default_config = c.fallback;
    device.supported = c.supported;
    const auto chosen = audio::choose_stream_config(device, c.needed, c.target);
    ASSERT_TRUE(chosen) << c.what;
    EXPECT_EQ(chosen->channels, c.expected.channels) << c.what;
    EXPECT_EQ(chosen->rate_hz, c.expected.rate_hz) << c.what;
    EXPECT_EQ(chosen->format, c.expected.format) << c.what;
  }
  platform::OutputDevice stereo = FakeHost::device("d", 2, 48'000);
  EXPECT_EQ(failure_of(audio::choose_stream_config(stereo, 6, 48'000)), "output does not expose 6 channels");
}

TEST(FindOutputDevice, PrefixDefaultAndUnknownNames) {
  FakeHost host;
  host.device_list = {FakeHost::device("desk", 2, 48'000), FakeHost::device("pulse::odd", 2, 48'000)};
  platform::OutputDevice silent = FakeHost::device("silent", 2, 48'000);
  silent.supported.clear();
  host.device_list.push_back(silent);
  EXPECT_EQ(failure_of(audio::find_output_device(host, std::nullopt)), "no default output device");
  host.default_name = "desk";
  EXPECT_EQ(audio::find_output_device(host, std::nullopt)->name, "desk");
  EXPECT_EQ(audio::find_output_device(host, "desk")->name, "desk");
  EXPECT_EQ(audio::find_output_device(host, "PuLsE::desk")->name, "desk");
  EXPECT_EQ(audio::find_output_device(host, "pulse::pulse::odd")->name, "pulse::odd");
  EXPECT_EQ(failure_of(audio::find_output_device(host, "coreaudio::desk")), "audio backend is unavailable: coreaudio");
  EXPECT_EQ(failure_of(audio::find_output_device(host, "nope")), "output not found: nope");
  EXPECT_EQ(failure_of(audio::find_output_device(host, "silent")), "output not found: silent");
}

TEST(DeviceErrors, BusyTextsMapToTheRussianText) {
  EXPECT_EQ(audio::map_device_error("Access denied"), audio::kDeviceBusyText);
  EXPECT_EQ(audio::map_device_error("stream failed: 0x8889000A"), audio::kDeviceBusyText);
  EXPECT_EQ(audio::map_device_error("code -2004287478"), audio::kDeviceBusyText);
  EXPECT_EQ(audio::map_device_error("Connection refused"), "Connection refused");
}

TEST(ListOutputs, DevicesWithConfigurationsAndTheDefault) {
  auto host = two_devices();
  platform::OutputDevice silent = FakeHost::device("silent", 2, 48'000);
  silent.supported.clear();
  host->device_list.push_back(silent);
  InstalledHost installed(host);
  EngineApp app;
  const auto info = app.call("audio_list_output_info", {{"skipAsio", true}});
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->dump(),
            R"([{"id":"desk","name":"desk","backend":"PulseAudio","channels":2,"isDefault":true},)"
            R"({"id":"rack","name":"rack","backend":"PulseAudio","channels":4,"isDefault":false}])");
  EXPECT_EQ(app.call("audio_list_outputs")->dump(), R"(["desk","rack"])");
  host->device_list.clear();
  EXPECT_EQ(app.call("audio_list_output_info")->dump(), "[]");
}

// A playing output that a refused request must leave alone.
class OpenOutput : public ::testing::Test {
 protected:
  OpenOutput() : host_(two_devices()), installed_(host_) {}
  void SetUp() override {
    auto rate = app_.call("audio_init", init_args({route("a", "desk", 0, 1)}, "a"));
    ASSERT_TRUE(rate) << rate.error();
    ASSERT_EQ(host_->streams().size(), 1u);
  }
  std::shared_ptr<FakeHost> host_;
  InstalledHost installed_;
  EngineApp app_;
};

TEST_F(OpenOutput, RefusedRequestsKeepTheOutputPlaying) {
  std::vector<Json> seventeen;
  for (int i = 1; i <= 17; ++i) seventeen.push_back(route("o" + std::to_string(i), "desk", 0, 1));
  struct Case {
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {init_args({route(" \t\xC2\xA0", "desk", 0, 1)}, "*"), "audio output id must not be empty"},
      {init_args({route("a", "desk", 0, 1), route("a", "rack", 0, 1)}, "*"), "audio output ids must be unique"},
      {init_args({route("a", "desk", 0, 1)}, "b"), "unknown metronome output id: b"},
      {init_args(seventeen, "o17"), "unknown metronome output id: o17"},
      {{{"outputs", Json::array()}, {"metroOutputId", "*"}, {"outputMode", "quorrel"}},
       "Вывод через Quorrel доступен только в Windows"},
      {{{"outputs", Json::array()}, {"metroOutputId", "*"}, {"outputMode", "wasapi"}}, "unknown audio output mode"},
  };
  const auto generation = app_.shared().stream_generation.load();
  for (const auto& c : cases) {
    const auto reply = app_.call("audio_init", c.args);
    ASSERT_FALSE(reply) << c.error;
    EXPECT_EQ(reply.error(), c.error);
  }
  for (Json bad : {route("a", "desk", 0, 1, "surround"), Json{{"id", "a"}, {"channels", {0}}},
                   Json{{"id", "a"}, {"channels", {0, 70000}}}, Json{{"id", "a"}}}) {
    const auto reply = app_.call("audio_init", init_args({bad}, "*"));
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("invalid args `outputs` for command `audio_init`")) << reply.error();
  }
  EXPECT_EQ(app_.shared().output_state.load(), audio::kOutputReady);
  EXPECT_EQ(app_.shared().stream_generation.load(), generation);
  EXPECT_EQ(host_->streams().size(), 1u);
  EXPECT_TRUE(host_->streams()[0]->running);
}

TEST_F(OpenOutput, RoutesShareOneStreamPerDeviceAndSetTheMasks) {
  Json outputs = {route("x", std::nullopt, 0, 1), route("y", "rack", 0, 1), route("z", "pulse::rack", 2, 3, "mono"),
                  route(" a", "desk", 1, 1), route("a", "rack", 3, 3)};
  ASSERT_TRUE(app_.call("audio_init", init_args(outputs, "z")));
  const auto streams = host_->streams();
  // "rack" and "pulse::rack" are different keys: one stream each.
  ASSERT_EQ(streams.size(), 4u);
  EXPECT_TRUE(streams[0]->dropped);
  EXPECT_EQ(streams[1]->request.device, "desk");  // no device and "desk" (the default) share one
  EXPECT_EQ(streams[2]->request.device, "rack");
  EXPECT_EQ(streams[2]->request.channels, 4);
  EXPECT_EQ(streams[3]->request.device, "rack");
  EXPECT_EQ(app_.shared().metronome_output_mask.load(), 4u);
  EXPECT_EQ(app_.shared().output_count.load(), 5u);
  EXPECT_EQ(*audio::output_route_mask(app_.engine(), "*"), 31u);
  EXPECT_EQ(*audio::output_route_mask(app_.engine(), "a"), 16u);
  EXPECT_EQ(*audio::output_route_mask(app_.engine(), " a"), 8u);

  ASSERT_TRUE(app_.call("audio_init", init_args(Json::array(), "*")));
  EXPECT_EQ(app_.shared().metronome_output_mask.load(), 1u);
  EXPECT_EQ(*audio::output_route_mask(app_.engine(), "output-1"), 1u);
  EXPECT_EQ(host_->streams().back()->request.device, "desk");
}

TEST_F(OpenOutput, SameRequestKeepsTheStreamsAndForceReopens) {
  auto& shared = app_.shared();
  const auto generation = shared.stream_generation.load();
  const auto transport = shared.transport_generation.load();
  const auto again = app_.call("audio_init", init_args({route("a", "desk", 0, 1)}, "a", false));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 48'000);
  EXPECT_EQ(host_->streams().size(), 1u);
  EXPECT_TRUE(host_->streams()[0]->running);
  EXPECT_EQ(shared.stream_generation.load(), generation);
  EXPECT_GT(shared.transport_generation.load(), transport);

  ASSERT_TRUE(app_.call("audio_init", init_args({route("a", "desk", 0, 1)}, "a", true)));
  ASSERT_EQ(host_->streams().size(), 2u);
  EXPECT_TRUE(host_->streams()[0]->dropped);
  EXPECT_TRUE(host_->streams()[1]->running);
  EXPECT_EQ(shared.stream_generation.load(), generation + 1);
}

TEST_F(OpenOutput, StreamErrorsActOnlyForTheCurrentGeneration) {
  auto& shared = app_.shared();
  const auto old_stream = host_->streams()[0];
  shared.playing.store(true);
  old_stream->request.error({platform::StreamError::Kind::DeviceLost, std::string(platform::kDeviceLostText)});
  EXPECT_EQ(shared.output_state.load(), audio::kOutputFailed);
  EXPECT_FALSE(shared.playing.load());
  const auto status = app_.call("audio_status");
  EXPECT_EQ((*status)["error"],
            "Аудиоустройство остановилось или было отключено. Проверьте подключение и переподключите звук.");

  // A failed output forces a reopen even without `force`.
  ASSERT_TRUE(app_.call("audio_init", init_args({route("a", "desk", 0, 1)}, "a")));
  ASSERT_EQ(host_->streams().size(), 2u);
  old_stream->request.error({platform::StreamError::Kind::Failed, "late"});
  EXPECT_EQ(shared.output_state.load(), audio::kOutputReady);
}

TEST_F(OpenOutput, DeviceFailuresLeaveTheEngineFailed) {
  struct Case {
    Json outputs;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{route("a", "nope", 0, 1)}, "output not found: nope"},
      {{route("a", "coreaudio::desk", 0, 1)}, "audio backend is unavailable: coreaudio"},
      {{route("a", "rack", 4, 5)}, "output does not expose 6 channels"},
      {{route("a", "rack", 0, 65535)}, "output does not expose 65535 channels"},
  };
  for (const auto& c : cases) {
    const auto reply = app_.call("audio_init", init_args(c.outputs, "*"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_EQ(app_.shared().output_state.load(), audio::kOutputFailed);
    EXPECT_FALSE(app_.shared().playing.load());
  }
  host_->open_error = "Access denied";
  const auto busy = app_.call("audio_init", init_args({route("a", "desk", 0, 1)}, "*"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), audio::kDeviceBusyText);
  host_->open_error.clear();
  ASSERT_TRUE(app_.call("audio_init", init_args({route("a", "desk", 0, 1)}, "*")));
  EXPECT_EQ(app_.shared().output_state.load(), audio::kOutputReady);
}

TEST_F(OpenOutput, RateMismatchBetweenDevicesFailsTheWholeOpen) {
  host_->device_list.push_back(FakeHost::device("slow", 2, 44'100));
  const auto reply = app_.call("audio_init", init_args({route("a", "desk", 0, 1), route("b", "slow", 0, 1)}, "*"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(),
            "аудиовыход slow не поддерживает частоту 48000 Гц; используйте один многоканальный интерфейс или выходы "
            "с одинаковой частотой");
  for (const auto& stream : host_->streams()) EXPECT_TRUE(stream->dropped);
  // The first device decides the engine rate: alone, the slow device moves
  // the engine to 44.1 kHz and the position with it.
  app_.shared().position_frames.store(48'000);
  const auto rate = app_.call("audio_init", init_args({route("b", "slow", 0, 1)}, "*"));
  ASSERT_TRUE(rate);
  EXPECT_EQ(*rate, 44'100);
  EXPECT_EQ(app_.shared().sample_rate_hz.load(), 44'100u);
  EXPECT_EQ(host_->streams().back()->request.rate_hz, 44'100u);
}

// A driver call that never returns: "audio_init" gives up after its
// deadline, later opens are refused until the call returns, and the
// interface is never blocked.
TEST_F(OpenOutput, HangingDriverTimesOutAndBlocksFurtherOpens) {
  host_->hold_opens();
  auto first = app_.call_async("audio_init", init_args({route("a", "desk", 0, 1)}, "a", true));
  ASSERT_TRUE(host_->wait_for_held_open());
  const auto second = app_.call("audio_init", init_args({route("a", "desk", 0, 1)}, "a"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Аудиовыход уже подключается. Дождитесь результата.");
  // The interface's other commands go on answering meanwhile.
  EXPECT_TRUE(app_.call("audio_status"));

  const auto timed_out = first.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), kTimeout);
  EXPECT_EQ(app_.shared().output_state.load(), audio::kOutputFailed);
  const auto blocked = app_.call("audio_init", init_args({route("a", "desk", 0, 1)}, "a"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(),
            "Предыдущее открытие аудиодрайвера ещё не завершилось. Подождите и повторите подключение; если драйвер "
            "завис, перезапустите Tessaro.");

  host_->release_opens();
  // The late stream is closed again, and the next open goes through.
  app::Reply reopened = core::fail(std::string("not tried"));
  for (int i = 0; i < 200 && !reopened; ++i) {
    reopened = app_.call("audio_init", init_args({route("a", "desk", 0, 1)}, "a"));
    if (!reopened) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(reopened) << reopened.error();
  const auto streams = host_->streams();
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_TRUE(streams[1]->dropped);
  EXPECT_TRUE(streams[2]->running);
  EXPECT_EQ(app_.shared().output_state.load(), audio::kOutputReady);
}

// What a running native setlist, its armed automation and a scheduled start
// leave in the engine, so a test can see "audio_init" take each back.
struct LeftBehind {
  std::uint64_t setlist_generation, midi_timeline, preset_timeline, transport_generation, stream_generation, revision;
};

LeftBehind leave_a_setlist_running(audio::AudioEngine& engine) {
  audio::EngineShared& s = *engine.shared();
  s.setlist_active = true;
  s.group_permit_required = true;
  s.setlist_prepared_index = 3;
  s.confirmed_entry_index = 2;
  s.confirmed_transition_at_ms = 5'000;
  s.setlist_plan.store(std::make_shared<const std::string>("plan-9"));
  s.pedalboard_start_pending = true;
  s.pedalboard_preparing = true;
  s.pedalboard_start_failed = true;
  s.bridge_host_silent = true;
  s.playing = true;
  s.preroll_frames = 480;
  s.start_frames = 96'000;
  s.audible_at_ms = 1'234;
  s.end_at_ms = 5'678;
  s.output_latency_us = 7'000;
  return {s.setlist_generation.load(), engine.midi_timeline_generation().load(),
          engine.preset_timeline_generation().load(), s.transport_generation.load(), s.stream_generation.load(),
          s.revision.load()};
}

void expect_setlist_ended(const audio::EngineShared& s) {
  EXPECT_FALSE(s.setlist_active.load());
  EXPECT_FALSE(s.group_permit_required.load());
  EXPECT_EQ(s.setlist_prepared_index.load(), audio::kNoIndex);
  EXPECT_EQ(s.confirmed_entry_index.load(), audio::kNoIndex);
  EXPECT_EQ(s.confirmed_transition_at_ms.load(), 0u);
  EXPECT_EQ(s.setlist_plan.load(), nullptr);
}

TEST_F(OpenOutput, InitEndsTheSetlistItsTimelinesAndTheTransport) {
  auto& s = app_.shared();
  const LeftBehind before = leave_a_setlist_running(app_.engine());
  // The same outputs again: only the companion host's silence forces a reopen.
  ASSERT_TRUE(app_.call("audio_init", init_args({route("a", "desk", 0, 1)}, "a")));
  expect_setlist_ended(s);
  EXPECT_EQ(s.setlist_generation.load(), before.setlist_generation + 1);
  EXPECT_EQ(app_.engine().midi_timeline_generation().load(), before.midi_timeline + 1);
  EXPECT_EQ(app_.engine().preset_timeline_generation().load(), before.preset_timeline + 1);
  EXPECT_FALSE(s.pedalboard_start_pending.load());
  EXPECT_FALSE(s.pedalboard_preparing.load());
  EXPECT_FALSE(s.pedalboard_start_failed.load());
  EXPECT_FALSE(s.bridge_host_silent.load());
  EXPECT_EQ(s.transport_generation.load(), before.transport_generation + 1);
  EXPECT_FALSE(s.playing.load());
  EXPECT_EQ(s.output_latency_us.load(), 0u);  // nothing measured since
  EXPECT_EQ(s.output_state.load(), audio::kOutputReady);
  ASSERT_EQ(host_->streams().size(), 2u);
  EXPECT_EQ(s.stream_generation.load(), before.stream_generation + 1);
}

// A failed open leaves nothing behind that could sound or start: whatever
// the setlist player or a scheduled start did while the driver was opening
// is taken back, and the output is marked failed.
TEST_F(OpenOutput, AFailedInitTakesBackWhatItFinds) {
  auto& s = app_.shared();
  host_->hold_opens();
  auto reply = app_.call_async("audio_init", init_args({route("a", "desk", 0, 1)}, "a", true));
  ASSERT_TRUE(host_->wait_for_held_open());
  const LeftBehind before = leave_a_setlist_running(app_.engine());
  s.bridge_active = true;
  ASSERT_TRUE(s.frame_queues[0]->try_push(audio::QueuedFrame{0.0, 1.0 / 48'000, 0.5f, 0.5f}));
  host_->open_error = "the driver gave up";
  host_->release_opens();
  const auto failed = reply.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the driver gave up");

  EXPECT_EQ(s.output_state.load(), audio::kOutputFailed);
  EXPECT_FALSE(s.playing.load());
  EXPECT_FALSE(s.bridge_active.load());
  EXPECT_EQ(s.stream_generation.load(), before.stream_generation + 1);
  EXPECT_EQ(s.transport_generation.load(), before.transport_generation + 1);
  expect_setlist_ended(s);
  EXPECT_EQ(s.setlist_generation.load(), before.setlist_generation + 1);
  EXPECT_EQ(s.preroll_frames.load(), 0u);
  EXPECT_EQ(s.start_frames.load(), 0u);
  EXPECT_EQ(s.audible_at_ms.load(), 0u);
  EXPECT_EQ(s.end_at_ms.load(), 0u);
  // A reset publish: the worker starts over and no queued frame survives.
  EXPECT_EQ(s.revision.load(), before.revision + 1);
  EXPECT_EQ(s.frame_queues[0]->size_approx(), 0u);
  EXPECT_EQ(*s.pending_start.lock_ignoring_poison(), -1);
  // The timelines and the preset flags were ended before the open; the
  // failure leaves them as it finds them.
  EXPECT_EQ(app_.engine().midi_timeline_generation().load(), before.midi_timeline);
  EXPECT_EQ(app_.engine().preset_timeline_generation().load(), before.preset_timeline);
  EXPECT_TRUE(s.pedalboard_start_pending.load());
  EXPECT_TRUE(s.pedalboard_start_failed.load());
  EXPECT_TRUE(s.bridge_host_silent.load());
}

// The device reports an error while the open is still under way: the open
// succeeds on the output thread, but "audio_init" must not call the output
// ready over the error.
TEST_F(OpenOutput, AStreamFailingWhileConnectingFailsTheInit) {
  auto& s = app_.shared();
  host_->fail_on_start = true;
  const auto generation = s.stream_generation.load();
  const auto reply = app_.call("audio_init", init_args({route("a", "desk", 0, 1)}, "a", true));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Аудиоустройство отказало во время подключения. Проверьте устройство и повторите подключение.");
  EXPECT_EQ(s.output_state.load(), audio::kOutputFailed);
  EXPECT_FALSE(s.playing.load());
  // The failed stream's generation is over: nothing of it renders any more.
  EXPECT_EQ(s.stream_generation.load(), generation + 2);
  EXPECT_FALSE(app_.call("audio_play_at", {{"deadlineMs", 1.0e6}, {"generation", s.transport_generation.load()}}));

  host_->fail_on_start = false;
  ASSERT_TRUE(app_.call("audio_init", init_args({route("a", "desk", 0, 1)}, "a")));
  EXPECT_EQ(s.output_state.load(), audio::kOutputReady);
}

// Each start wakes every open stream once, so it writes the start at the
// head of its queue at once; nothing else wakes them, and streams that were
// replaced are left alone.
TEST_F(OpenOutput, EveryStartWakesTheOpenStreams) {
  auto& s = app_.shared();
  ASSERT_TRUE(app_.call("audio_init", init_args({route("a", "desk", 0, 1), route("b", "rack", 2, 3)}, "*")));
  const auto streams = host_->streams();
  ASSERT_EQ(streams.size(), 3u);
  const auto wakes = [&](std::size_t i) { return streams[i]->wake->wakes.load(); };
  EXPECT_EQ(wakes(1) + wakes(2), 0);

  ASSERT_TRUE(app_.call("audio_play"));
  EXPECT_EQ(wakes(1), 1);
  EXPECT_EQ(wakes(2), 1);
  ASSERT_TRUE(app_.call("audio_play"));  // already playing
  ASSERT_TRUE(app_.call("audio_seek", {{"seconds", 2.0}}));
  ASSERT_TRUE(app_.call("audio_pause"));
  EXPECT_EQ(wakes(1), 1);
  ASSERT_TRUE(app_.call("audio_play"));
  EXPECT_EQ(wakes(2), 2);
  ASSERT_TRUE(app_.call("audio_pause"));

  // A scheduled start wakes them at its deadline, not when it is asked for.
  const Json clock = *app_.call("audio_clock");
  ASSERT_TRUE(app_.call("audio_play_at", {{"deadlineMs", clock["nowMs"].get<double>() + 80.0},
                                          {"generation", clock["generation"]}}));
  EXPECT_EQ(wakes(1), 2);
  ASSERT_TRUE(pulse_test::eventually([&] { return s.playing.load(); }));
  EXPECT_EQ(wakes(1), 3);
  EXPECT_EQ(wakes(2), 3);

  ASSERT_TRUE(app_.call("audio_init", init_args({route("a", "desk", 0, 1)}, "a", true)));
  ASSERT_TRUE(app_.call("audio_play"));
  EXPECT_EQ(wakes(1), 3);
  EXPECT_EQ(host_->streams().back()->wake->wakes.load(), 1);
}

// The stream asks before each write and after each piece it rendered
// whether the frames begin playback, and writes those at the head of its
// queue. Each beginning is answered once, whichever comes first: the
// start's wake-up, or a write that was under way when the start came.
TEST_F(OpenOutput, EachStartBeginsOnceWhicheverWriteComesFirst) {
  const auto stream = host_->streams().back();
  std::vector<float> buffer(2 * 256);
  const auto render = [&] { std::get<platform::SampleCallback<float>>(stream->request.data)(buffer, {}); };
  const auto before_write = [&] { return stream->request.begins(false) != platform::Beginning::None; };
  const auto after_render = [&] { return stream->request.begins(true) != platform::Beginning::None; };
  render();
  EXPECT_FALSE(after_render());

  // Woken by the start: announced before the buffer is rendered.
  ASSERT_TRUE(app_.call("audio_play"));
  EXPECT_TRUE(before_write());
  render();
  EXPECT_FALSE(after_render());
  render();
  EXPECT_FALSE(after_render());

  // A seek while playing begins nothing.
  ASSERT_TRUE(app_.call("audio_seek", {{"seconds", 1.0}}));
  render();
  EXPECT_FALSE(after_render());

  // The start came while a write was rendering: reported right after.
  ASSERT_TRUE(app_.call("audio_pause"));
  render();
  EXPECT_FALSE(after_render());
  ASSERT_TRUE(app_.call("audio_play"));
  render();
  EXPECT_TRUE(after_render());
  EXPECT_FALSE(before_write());

  // The start came after a buffer was rendered silent: that buffer is no
  // beginning (at the head it would hold the start back by its own length).
  // The next buffer of the same write is, or the start's wake-up announces it.
  ASSERT_TRUE(app_.call("audio_pause"));
  render();
  ASSERT_TRUE(app_.call("audio_play"));
  EXPECT_FALSE(after_render());
  render();
  EXPECT_TRUE(after_render());
  ASSERT_TRUE(app_.call("audio_pause"));
  render();
  ASSERT_TRUE(app_.call("audio_play"));
  EXPECT_FALSE(after_render());
  EXPECT_TRUE(before_write());
  render();
  EXPECT_FALSE(after_render());

  // A pause between the announcement and the buffer: nothing began, and
  // the next start is announced again.
  ASSERT_TRUE(app_.call("audio_pause"));
  render();
  ASSERT_TRUE(app_.call("audio_play"));
  EXPECT_TRUE(before_write());
  ASSERT_TRUE(app_.call("audio_pause"));
  render();
  EXPECT_FALSE(after_render());
  ASSERT_TRUE(app_.call("audio_play"));
  EXPECT_TRUE(before_write());
  render();
  EXPECT_FALSE(after_render());
}

// The output latency the layer measures for the first device's stream is
// the engine's; the gaps the layer reports count as underruns.
// Both only while the stream is the current one.
TEST_F(OpenOutput, TheLayersLatencyAndUnderrunsReachTheEngine) {
  auto& s = app_.shared();
  ASSERT_TRUE(app_.call("audio_init", init_args({route("a", "desk", 0, 1), route("b", "rack", 0, 1)}, "*")));
  const auto streams = host_->streams();
  ASSERT_EQ(streams.size(), 3u);
  std::vector<float> buffer(2 * 256);
  // Played 80 ms on (behind the server's queue), but a start meets only
  // the device's latency: that is the output latency.
  const auto render = [&](const std::shared_ptr<FakeHost::Stream>& stream, std::int64_t latency_ns) {
    std::get<platform::SampleCallback<float>>(stream->request.data)(buffer,
                                                                    {1'000'000, 81'000'000, latency_ns});
  };
  render(streams[1], 7'250'000);
  EXPECT_DOUBLE_EQ((*app_.call("audio_clock"))["outputLatencyMs"].get<double>(), 7.25);
  render(streams[2], 30'000'000);  // not the first device
  EXPECT_DOUBLE_EQ((*app_.call("audio_clock"))["outputLatencyMs"].get<double>(), 7.25);

  const auto underruns = s.underrun_count.load();
  streams[1]->request.underrun();
  streams[2]->request.underrun();
  EXPECT_EQ(s.underrun_count.load(), underruns + 2);

  // A replaced stream's gaps are not the output's. (Its data callback is
  // gone with its renderer, so only the underrun report can still come.)
  ASSERT_TRUE(app_.call("audio_init", init_args({route("a", "desk", 0, 1)}, "a", true)));
  streams[1]->request.underrun();
  EXPECT_EQ(s.underrun_count.load(), underruns + 2);
}

TEST(DriverOpenToken, AnUnfinishedOpenBlocksTheNext) {
  core::PoisonMutex<std::shared_ptr<audio::DriverOpenToken>> slot;
  auto first = audio::begin_driver_open(slot);
  ASSERT_TRUE(first);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_GT((*first)->deadline, before + std::chrono::seconds(7));
  EXPECT_FALSE(audio::begin_driver_open(slot));
  (*first)->finished = true;
  auto second = audio::begin_driver_open(slot);
  ASSERT_TRUE(second);
  EXPECT_NE(second->get(), first->get());
}

}  // namespace
