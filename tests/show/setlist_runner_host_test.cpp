// The runner with the next song's initial bank warmed in the fake companion
// host: the staged bank is adopted by the preset timeline at the song's
// start and its lease discarded after the start; a warm-up that fails or is
// cancelled gives its lease back at once. The engine runs on virtual time
// and plays to no device, so the test ends the current song itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/audio_engine.hpp"
#include "audio/performance_plan.hpp"
#include "fakes/kestrin_host/fake_host.hpp"
#include "kestrin/kestrin_core.hpp"
#include "show/preset_timeline.hpp"
#include "show/setlist_cancel.hpp"
#include "show/preset_wait.hpp"
#include "show/setlist_player.hpp"

namespace {

using audio::ScheduledPresetBlock;
using audio::SetlistSongInput;
using kestrin_test::Answer;
using kestrin_test::FakeHost;
using kestrin_test::Json;

constexpr double kStart = 1000.0;

// What the host holds, changed by the requests it answers.
struct HostState {
  std::mutex mutex;
  std::string bank = "resident";
  std::string lease = "resident-lease";
  std::uint64_t revision = 1;
  std::string staged;
  std::string staged_lease;
  std::string stage_instance = "host-1";  // the instance a stageBank reply names
  bool retry = false;                     // stageBank answers retryable
  bool refuse_adoption = false;           // adoptStagedBank fails
  // While set, adoptStagedBank is answered only once the test lets it go.
  bool hold_adoption = false;
  std::condition_variable released;
};

Answer answer(HostState& h, const Json& request) {
  std::lock_guard lock(h.mutex);
  const std::string command = request["command"];
  auto status = [&] {
    return Answer::ok({{"protocolVersion", 3},
                       {"capabilities", {"stagedBanks", "asyncPreparation"}},
                       {"instanceId", "host-1"},
                       {"bankReady", true},
                       {"bankId", h.bank},
                       {"bankLease", h.lease},
                       {"bankRevision", h.revision},
                       {"stagedBankReady", !h.staged.empty()},
                       {"stagedBankId", h.staged},
                       {"stagedBankLease", h.staged_lease},
                       {"stagedBankRevision", h.staged.empty() ? 0 : 5}});
  };
  if (command == "status") return status();
  if (command == "stageBank") {
    if (h.retry) return Answer::ok({{"retryable", true}});
    h.staged = request["bankId"];
    h.staged_lease = request["leaseId"];
    return Answer::ok({{"stagedBankReady", true},
                       {"stagedBankId", h.staged},
                       {"stagedBankLease", h.staged_lease},
                       {"stagedBankRevision", 5},
                       {"instanceId", h.stage_instance}});
  }
  if (command == "adoptStagedBank") {
    if (h.hold_adoption) {
      std::unique_lock held(h.mutex, std::adopt_lock);
      h.released.wait_for(held, std::chrono::seconds(10), [&] { return !h.hold_adoption; });
      held.release();
    }
    if (h.refuse_adoption) return Answer::json({{"ok", false}, {"error", "bank adoption refused"}});
    h.bank = h.staged;
    h.lease = h.staged_lease;
    h.revision = 5;
    h.staged.clear();
    return Answer::ok({{"bankReady", true}, {"bankId", h.bank}, {"bankLease", h.lease}});
  }
  if (command == "activateBankSlot") return Answer::ok({{"activated", true}});
  return Answer::ok();
}

class SetlistRunnerHost : public ::testing::Test {
 protected:
  SetlistRunnerHost()
      : clock_(std::make_shared<core::VirtualClock>(kStart)),
        engine_(std::make_shared<audio::AudioEngine>(clock_)),
        core_(std::make_shared<kestrin::ManagedCore>()),
        host_([this](const Json& request) { return answer(state_, request); }) {
    plan_.blocks.push_back({0.0, {120.0, 4, 0.0}, {}});
    plan_.duration_seconds = 2.0;
  }
  ~SetlistRunnerHost() override {
    player_.reset();
    // A preset worker told to stop while it waits for the companion-host
    // lock sees the stop only at its next try, due on engine time: time
    // keeps moving until the timeline has joined its workers.
    std::atomic<bool> ended = false;
    std::thread ending([this, &ended] {
      timeline_.reset();
      ended = true;
    });
    while (!ended) {
      clock_->advance(static_cast<double>(kestrin::kLockRetry.count()));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ending.join();
  }

  audio::EngineShared& s() { return *engine_->shared(); }

  SetlistSongInput song(std::uint32_t entry, std::vector<ScheduledPresetBlock> presets = {}) {
    SetlistSongInput out;
    out.entry_index = entry;
    out.track_id = "t" + std::to_string(entry);
    out.plan = plan_;
    out.plan.track_id = out.track_id;
    out.playback_rate = 1.0;
    out.backing_volume = 1.0;
    out.break_after_sec = 0.2;
    out.presets = std::move(presets);
    return out;
  }
  static ScheduledPresetBlock initial_bank() {
    ScheduledPresetBlock block;
    block.one_shot = true;
    block.bank = kestrin::ScheduledPedalboardBank{"bank-next", {{0, "amp", 4, {}}}, 0};
    return block;
  }
  // Song 0 in the engine, then the hand-over of it and a song whose first
  // preset switches to a bank.
  std::uint64_t hand_over(std::optional<double> execute_at_ms = std::nullopt) {
    auto first = song(0);
    EXPECT_TRUE(engine_->apply_performance_plan(first.plan));
    audio::setlist::SetlistDevices devices;
    devices.arm_midi = [](std::vector<audio::ScheduledMidiCue>) { return core::Result<void>(); };
    devices.arm_presets = [this](std::vector<ScheduledPresetBlock> blocks, bool replay) {
      audio::PresetDevices preset;
      preset.send_midi = [](const std::string&, std::span<const midi::MidiOutputMessage>, double) {
        return core::Result<void>();
      };
      preset.host = core_;
      preset.start_released = [] {};
      return timeline_->arm(engine_->shared(), engine_->preset_timeline_generation_counter(), std::move(blocks),
                           replay, std::move(preset), engine_->shared()->clock);
    };
    devices.send_midi = [](const std::string&, std::span<const midi::MidiOutputMessage>) {
      return core::Result<void>();
    };
    devices.host = core_;
    if (warm_on_engine_clock_) devices.host_clock = clock_;
    player_ = std::make_unique<audio::setlist::SetlistPlayer>();
    auto next = song(1, {initial_bank()});
    next.execute_at_ms = execute_at_ms;
    auto started = player_->start(engine_, {first, std::move(next)}, devices);
    EXPECT_TRUE(started) << started.error();
    return started.value_or(0);
  }
  std::vector<Json> requests(const std::string& command) const {
    std::vector<Json> out;
    for (const std::string& line : host_.lines()) {
      Json request = Json::parse(line);
      if (request["command"] == command) out.push_back(std::move(request));
    }
    return out;
  }
  static bool eventually(const std::function<bool()>& done, int looks = 1000) {
    for (int i = 0; i < looks && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  }
  // Lets engine time run until `done` holds, at most 5 s of it: to each
  // moment anything waits for in turn, once the runner and the preset
  // worker wait again (those of them that still run). The time-stretch
  // worker fills the queues a start waits for in real time: engine time
  // runs no faster than about three times that.
  bool run_until(const std::function<bool()>& done) {
    return clock_->run_until(
        clock_->now_ms() + 5000.0,
        [this] {
          return (player_ && player_->runner_running() ? 1u : 0u) + (timeline_->worker_running() ? 1u : 0u);
        },
        done, std::chrono::microseconds(300));
  }
  std::string setlist_error() {
    auto error = s().setlist_error.lock_ignoring_poison();
    return error->value_or("");
  }

  std::shared_ptr<core::VirtualClock> clock_;
  std::shared_ptr<audio::AudioEngine> engine_;
  std::shared_ptr<kestrin::ManagedCore> core_;
  HostState state_;
  FakeHost host_;
  std::optional<audio::PresetTimeline> timeline_{std::in_place};
  audio::PerformancePlanInput plan_;
  std::unique_ptr<audio::setlist::SetlistPlayer> player_;
  bool warm_on_engine_clock_ = false;  // the warm-up's waits on the virtual clock
};

TEST_F(SetlistRunnerHost, TheStagedBankIsAdoptedAtTheStartAndItsLeaseDiscardedAfterIt) {
  hand_over();
  ASSERT_TRUE(eventually([&] { return s().setlist_prepared_index.load() == 1; })) << setlist_error();
  const auto staged = requests("stageBank");
  ASSERT_EQ(staged.size(), 1u);
  const std::string lease = staged[0]["leaseId"];
  EXPECT_EQ(staged[0]["bankId"], "bank-next");
  EXPECT_TRUE(requests("discardStagedBank").empty()) << "kept until the song has started";

  s().playing = false;
  s().end_at_ms = static_cast<std::uint64_t>(clock_->now_ms());
  ASSERT_TRUE(run_until([&] { return !requests("discardStagedBank").empty(); })) << setlist_error();
  EXPECT_EQ(s().setlist_index.load(), 1u);
  const auto adopted = requests("adoptStagedBank");
  ASSERT_EQ(adopted.size(), 1u) << "the preset timeline adopts the staged bank";
  EXPECT_EQ(adopted[0]["leaseId"], lease);
  EXPECT_TRUE(requests("loadBank").empty()) << "nothing loaded at the start";
  const auto discarded = requests("discardStagedBank");
  ASSERT_EQ(discarded.size(), 1u);
  EXPECT_EQ(discarded[0]["leaseId"], lease);
  EXPECT_GT(s().start_deadline_ms.load(), 0u) << "discarded after the start was asked for";
  EXPECT_EQ(setlist_error(), "");
}

TEST_F(SetlistRunnerHost, AnUnconfirmedBankFailsTheSongAndGivesItsLeaseBack) {
  state_.stage_instance = "host-2";
  hand_over();
  ASSERT_TRUE(eventually([&] { return !setlist_error().empty(); }));
  EXPECT_EQ(setlist_error(),
            "Следующая песня не подготовлена. Автоматический запуск остановлен. "
            "Quorrel did not confirm the reserved next bank");
  ASSERT_TRUE(eventually([&] { return !requests("discardStagedBank").empty(); }));
  EXPECT_EQ(requests("discardStagedBank")[0]["leaseId"], requests("stageBank")[0]["leaseId"]);
  EXPECT_EQ(s().setlist_prepared_index.load(), 0u) << "never prepared";
}

TEST_F(SetlistRunnerHost, ACancelDuringTheWarmUpGivesTheLeaseBackWithoutAnError) {
  state_.retry = true;
  hand_over();
  ASSERT_TRUE(eventually([&] { return requests("stageBank").size() >= 2; }));
  audio::setlist::cancel(*engine_);
  ASSERT_TRUE(eventually([&] { return !requests("discardStagedBank").empty(); }));
  EXPECT_EQ(requests("discardStagedBank")[0]["leaseId"], requests("stageBank")[0]["leaseId"]);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));  // one more retry period
  EXPECT_EQ(requests("discardStagedBank").size(), 1u);
  EXPECT_EQ(setlist_error(), "");
}

TEST_F(SetlistRunnerHost, AnInitialPresetThatFailsAtTheStartStopsTheAdvance) {
  state_.refuse_adoption = true;
  hand_over();
  ASSERT_TRUE(eventually([&] { return s().setlist_prepared_index.load() == 1; })) << setlist_error();
  s().playing = false;
  s().end_at_ms = static_cast<std::uint64_t>(clock_->now_ms());
  ASSERT_TRUE(run_until([&] { return !setlist_error().empty(); }));
  EXPECT_EQ(setlist_error(),
            "Следующая песня не подготовлена. Автоматический запуск остановлен. "
            "Начальный пресет педалборда не подготовлен");
  EXPECT_EQ(s().setlist_index.load(), 1u) << "the song stays swapped in";
  EXPECT_FALSE(s().playing.load());
  ASSERT_TRUE(eventually([&] { return !requests("discardStagedBank").empty(); }));
  EXPECT_EQ(requests("discardStagedBank")[0]["leaseId"], requests("stageBank")[0]["leaseId"]);
}

// A play that waits for the playing song's initial preset is told when a
// hand-over's arming retires that timeline, also when the new timeline's
// thread cannot start: the arming cleared the mark it waits on.
TEST_F(SetlistRunnerHost, ATimelineThatCannotStartStillLetsAWaitingPlayGoOn) {
  auto first = song(0);
  ASSERT_TRUE(engine_->apply_performance_plan(first.plan));
  (void)audio::preset_wait(*engine_);
  s().pedalboard_start_pending = true;
  engine_->play();
  ASSERT_FALSE(s().playing.load()) << "the play waits for the preset";

  audio::setlist::SetlistDevices devices;
  devices.arm_midi = [](std::vector<audio::ScheduledMidiCue>) { return core::Result<void>(); };
  // As the preset timeline's arming does when its thread cannot start: the
  // running timeline is retired and its marks cleared, then it fails.
  devices.arm_presets = [this](std::vector<ScheduledPresetBlock>, bool) {
    s().pedalboard_start_pending.store(false);
    return core::Result<void>(core::fail("Resource temporarily unavailable"));
  };
  devices.send_midi = [](const std::string&, std::span<const midi::MidiOutputMessage>) {
    return core::Result<void>();
  };
  devices.host = core_;
  player_ = std::make_unique<audio::setlist::SetlistPlayer>();
  auto started = player_->start(engine_, {first, song(1)}, devices);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "native set-list timeline could not start: Resource temporarily unavailable");
  EXPECT_FALSE(s().setlist_active.load()) << "no setlist without its timelines";
  EXPECT_TRUE(s().playing.load()) << "the waiting play went on once the mark was gone";
}

// A song whose one-shot initial preset is ready only after its moment (the
// current song's end plus the break) is started as soon as it can be heard,
// from its first block: now plus the output latency.
TEST_F(SetlistRunnerHost, AnInitialPresetReadyLateStartsTheSongAsSoonAsItCanBeHeard) {
  {
    std::lock_guard lock(state_.mutex);
    state_.hold_adoption = true;
  }
  s().output_latency_us = 40'000;
  hand_over();
  ASSERT_TRUE(eventually([&] { return s().setlist_prepared_index.load() == 1; })) << setlist_error();
  s().playing = false;
  const auto ended = static_cast<std::uint64_t>(clock_->now_ms());
  s().end_at_ms = ended;
  // Swapped in; its initial bank is being adopted when the break is over.
  ASSERT_TRUE(run_until([&] { return !requests("adoptStagedBank").empty(); })) << setlist_error();
  clock_->advance(static_cast<double>(ended) + 600.0 - clock_->now_ms());
  {
    std::lock_guard lock(state_.mutex);
    state_.hold_adoption = false;
  }
  state_.released.notify_all();
  const double ready_from = clock_->now_ms();
  ASSERT_TRUE(run_until([&] { return s().start_deadline_ms.load() > ended + 200u + 1u; })) << setlist_error();
  EXPECT_GE(static_cast<double>(s().start_deadline_ms.load()), ready_from + 40.0) << "heard no earlier than it can be";
  EXPECT_LE(static_cast<double>(s().start_deadline_ms.load()), clock_->now_ms() + 40.0 + 1.0);
  EXPECT_EQ(setlist_error(), "");
}

// A group song due at a moment its warm-up can no longer meet fails before
// it is prepared, with the text that says so.
TEST_F(SetlistRunnerHost, AWarmUpThatCannotMeetTheGroupsMomentFailsTheSong) {
  hand_over(clock_->now_ms());
  ASSERT_TRUE(eventually([&] { return !setlist_error().empty(); }));
  EXPECT_EQ(setlist_error(),
            "Следующая песня не подготовлена. Автоматический запуск остановлен. "
            "Начальный пресет не подготовлен к общему сроку");
  EXPECT_EQ(s().setlist_prepared_index.load(), 0u) << "never prepared";
}

// A host that asks to be asked again is asked 50 ms later, not sooner.
TEST_F(SetlistRunnerHost, AWarmUpAskedToTryAgainAsksAgainFiftyMillisecondsLater) {
  state_.retry = true;
  warm_on_engine_clock_ = true;
  // The warm-up pauses on the engine clock; however the test ends, the
  // hand-over is cancelled and the pause run out, so the runner ends.
  struct EndWarmUp {
    std::shared_ptr<audio::AudioEngine> engine;
    std::shared_ptr<core::VirtualClock> clock;
    ~EndWarmUp() {
      audio::setlist::cancel(*engine);
      clock->advance(60.0);
    }
  } end_warm_up{engine_, clock_};
  hand_over();
  ASSERT_TRUE(eventually([&] { return requests("stageBank").size() == 1; }));
  const double asked = clock_->now_ms();
  ASSERT_TRUE(eventually([&] { return clock_->next_deadline_ms() == asked + 50.0; }))
      << "the warm-up waits 50 ms before it asks again";
  clock_->advance(49.0);
  EXPECT_FALSE(eventually([&] { return requests("stageBank").size() > 1; }, 20)) << "asked again too soon";
  clock_->advance(1.0);
  EXPECT_TRUE(eventually([&] { return requests("stageBank").size() == 2; }));
}

}  // namespace
