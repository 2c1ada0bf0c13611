// Two devices in one LAN room over loopback, each with its real engine,
// setlist player, LAN session and native group layer: a command the master
// publishes is carried out once on each device, also when it arrives over a
// second channel, and a set-list failure on the joiner aborts the automatic
// set on the master too.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>

#include "app/native_audio_driver.hpp"
#include "audio/audio_engine.hpp"
#include "core/event_sink.hpp"
#include "local_session/local_session_state.hpp"
#include "local_session/session_commands.hpp"
#include "native_group/lan_layers.hpp"
#include "native_group/native_group_state.hpp"
#include "show/setlist_player.hpp"
#include "support/audio/engine_fixtures.hpp"
#include "support/audio/setlist_fixture.hpp"
#include "support/group/plan_builders.hpp"

namespace {

using app::Json;
using namespace std::chrono_literals;

const char* const kAbortText = "Автоматические переходы группы отменены из-за потери связи или отказа подготовки.";

class Events final : public core::EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    if (event == "local-session-event") seen_.push_back(payload);
  }
  void channel_send(std::uint32_t, std::uint64_t, const Json&) override {}
  std::vector<Json> of_type(const std::string& type) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& payload : seen_)
      if (payload.value("type", "") == type) out.push_back(payload);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Json> seen_;
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// One device of the room: the program's states as start-up registers them,
// with the LAN session on a discovery port of its own and every engine
// operation of the group layer counted on its way through the driver.
class GroupDevice {
 public:
  GroupDevice() : table_(app::build_command_table()) {
    app_.set_event_sink(&events_);
    auto& states = app_.states();
    states.manage<core::PoisonMutex<kestrin::KestrinCore>>();
    states.manage<midi::SharedMidi>();
    engine_ = &states.manage<audio::AudioEngine>();
    audio::preset_wait(*engine_);
    states.manage<midi::CueTimeline>();
    states.manage<audio::PresetTimeline>();
    states.manage<audio::setlist::SetlistPlayer>();
    local_session::LanOptions lan_options;
    lan_options.discovery_port = 0;
    lan_options.limited_broadcast = false;
    lan_ = &states.manage<local_session::LocalSessionState>(lan_options);
    group_ = &states.manage<native_group::NativeGroupState>();
    native_group::NativeGroupOptions options;
    options.blocking = [this](std::function<void()> job) { app_.spawn_blocking(std::move(job)); };
    options.driver = [this](std::string_view operation, Json arguments) {
      {
        std::unique_lock lock(mutex_);
        ++operations_[std::string(operation)];
        if (operation == gate_) {
          held_ = true;
          changed_.notify_all();
          changed_.wait(lock, [this] { return gate_.empty(); });
        }
      }
      return native_audio_driver::execute(app_, operation, std::move(arguments));
    };
    options.lan_send = [this](std::string_view channel, const Json& report) {
      return local_session::deliver_group_report(*lan_, channel, report);
    };
    group_->configure(std::move(options));
    lan_->set_group_layers(std::make_shared<native_group::LanGroupLayers>(*group_));
  }
  ~GroupDevice() { local_session::leave_command(*lan_); }

  app::Reply call(const std::string& name, Json args = Json::object()) {
    return app::dispatch(app_, table_, name, std::move(args)).get();
  }
  core::Result<Json> drive(std::string_view operation, Json arguments = Json::object()) {
    return native_audio_driver::execute(app_, operation, std::move(arguments));
  }
  // The next group call of `operation` waits until open_gate().
  void gate(const std::string& operation) {
    std::lock_guard lock(mutex_);
    gate_ = operation;
    held_ = false;
  }
  bool wait_gate() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [this] { return held_; });
  }
  void open_gate() {
    std::lock_guard lock(mutex_);
    gate_.clear();
    changed_.notify_all();
  }
  app::App& app() { return app_; }
  std::size_t operations(const std::string& name) {
    std::lock_guard lock(mutex_);
    return operations_[name];
  }
  Json status() { return *drive("status"); }
  audio::AudioEngine& engine() { return *engine_; }
  native_group::NativeGroupState& group() { return *group_; }
  local_session::LocalSessionState& lan() { return *lan_; }
  const Events& events() const { return events_; }
  std::uint64_t operation() const { return lan_->operation(); }

 private:
  Events events_;
  app::App app_;
  app::CommandTable table_;
  audio::AudioEngine* engine_ = nullptr;
  local_session::LocalSessionState* lan_ = nullptr;
  native_group::NativeGroupState* group_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::size_t> operations_;
  std::string gate_;
  bool held_ = false;
};

class GroupRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    tones_ = {setlist_test::write_tone(dir_, "a.wav", 1.0, 330.0), setlist_test::write_tone(dir_, "b.wav", 1.0, 440.0)};
    plan_ = group_test::make_plan(group_test::uniform(2, {.duration = 1.0, .brk = 0.5}), true);
    auto hosted = master_.call("local_session_host", {{"code", "4242"}, {"name", "Master"}});
    ASSERT_TRUE(hosted) << hosted.error();
    const std::string address = (*hosted)["addresses"][0].get<std::string>();
    const std::string port = address.substr(address.rfind(':') + 1);
    auto joined = joiner_.call("local_session_join", {{"code", "4242"}, {"name", "Joiner"}, {"address", "127.0.0.1:" + port}});
    ASSERT_TRUE(joined) << joined.error();
    ASSERT_EQ((*joined)["connected"], true) << joined->dump();
    prepare(master_);
    prepare(joiner_);
  }

  // Song `entry` of the plan as the interface prepares it for the group.
  Json song(std::size_t entry) {
    const std::string track = "song-" + std::to_string(entry);
    return Json{{"entryIndex", entry},
                {"trackId", track},
                {"stemSets", {{setlist_test::stem("a", tones_[entry])}}},
                {"plan", setlist_test::plan(track, 1.0)},
                {"playbackRate", 1.0},
                {"offsetMs", 0},
                {"backingVolume", 1.0},
                {"breakAfterSec", 0.5},
                {"midi", Json::array()},
                {"loadMidi", Json::array()},
                {"presets", Json::array()},
                {"groupPlanId", "plan-1"}};
  }
  // The interface's part: the set handed to the engine, then bound to the room.
  void prepare(GroupDevice& device) {
    const Json songs = {song(0), song(1)};
    ASSERT_TRUE(device.drive("load", {{"song", songs[0]}}));
    ASSERT_TRUE(device.drive("plan", {{"plan", songs[0]["plan"]}}));
    auto started = device.drive("setlist", {{"songs", songs}});
    ASSERT_TRUE(started) << started.error();
    std::vector<group::Resource> catalog;
    for (std::size_t i = 0; i < 2; ++i) catalog.push_back(group::Resource{songs[i]["trackId"].get<std::string>(), songs[i], 0, 1});
    auto bound = native_group::bind(device.group(), {"4242", plan_, {songs[0], songs[1]},
                                                     (*started)["generation"].get<std::uint64_t>(), catalog});
    ASSERT_TRUE(bound) << bound.error();
  }
  // The master's commands for entry 0: prepare it everywhere, then, once
  // every device is ready, play it at `lead_ms` from now.
  void play(const std::string& id, double lead_ms) {
    publish("ui:0", group_test::make_transport(plan_, 0, false, local_session::clock_ms()));
    ASSERT_TRUE(eventually([&] { return applied(master_, "ui:0") && applied(joiner_, "ui:0"); }));
    // Readiness reaches the master's room through its executor.
    core::Result<void> published = core::fail("not tried");
    ASSERT_TRUE(eventually([&] {
      Json action = group_test::make_transport(plan_, 0, true, local_session::clock_ms() + lead_ms);
      published = local_session::publish_command(master_.lan(), *group::read_transport_action(action), id);
      return published.has_value();
    })) << published.error();
  }
  void publish(const std::string& id, const Json& action) {
    auto published = local_session::publish_command(master_.lan(), *group::read_transport_action(action), id);
    ASSERT_TRUE(published) << published.error();
  }
  static bool applied(const GroupDevice& device, const std::string& id) {
    for (const auto& message : device.events().of_type("command"))
      if (message.value("command_id", "") == id && message.contains("native_applied")) return true;
    return false;
  }

  stem_test::TempDir dir_;
  std::vector<std::string> tones_;
  Json plan_;
  GroupDevice master_;
  GroupDevice joiner_;
};

TEST_F(GroupRoom, EachDeviceCarriesOutACommandOnceAndStartsAtItsMoment) {
  play("ui:1", 1500);
  ASSERT_TRUE(eventually([&] { return applied(master_, "ui:1") && applied(joiner_, "ui:1"); }));
  // One execution per command: the prepared entry, then its start.
  const auto setlists = joiner_.operations("setlist");
  EXPECT_EQ(setlists, 2u);
  // The joiner hears the same command once more over a second channel: the
  // execution it already made answers it, nothing runs again.
  native_group::activate(joiner_.group(), "ws", "s1", "4242");
  Json again = joiner_.events().of_type("command").back();
  again.erase("native_applied");
  again.erase("operation");
  std::promise<Json> answered;
  native_group::observe_group_command(
      joiner_.group(), "ws", "s1", again, again["action"], [&](const Json& answer) { answered.set_value(answer); },
      [](const Json&) {});
  auto answer = answered.get_future();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get()["ready"], true);
  EXPECT_EQ(joiner_.operations("setlist"), setlists);
  EXPECT_EQ(joiner_.operations("playAt"), 1u);
  // Both engines start the entry.
  EXPECT_TRUE(eventually([&] { return master_.status()["playing"] == true && joiner_.status()["playing"] == true; }));
}

TEST_F(GroupRoom, ASetListFailureOnOneDeviceAbortsTheSetOnTheOthers) {
  play("ui:1", 400);
  ASSERT_TRUE(eventually([&] { return applied(master_, "ui:1") && applied(joiner_, "ui:1"); }));
  // The joiner cannot prepare its next song.
  const auto generation = joiner_.status()["setlist_generation"].get<std::uint64_t>();
  audio::setlist::fail(*joiner_.engine().shared(), generation, "the next song's stems are gone");
  ASSERT_TRUE(eventually([&] { return master_.status()["setlistError"] == kAbortText; }))
      << master_.status().dump();
  EXPECT_EQ(master_.status()["setlist_active"], false);
  // Each device shows the abort once, and the joiner's reports end with the echo.
  ASSERT_TRUE(eventually([&] { return joiner_.events().of_type("queue_aborted").size() == 1; }));
  EXPECT_TRUE(eventually([&] { return master_.events().of_type("queue_aborted").size() == 1; }));
}

// The execution holds the group's execution lock on a pool thread; queued
// jobs that need the same lock (aborts, stops, binds, lapsed starts) take
// every other thread of the pool. The entry's stems must still load.
TEST_F(GroupRoom, AnExecutionLoadsWhileEveryOtherPoolThreadWaitsForIt) {
  joiner_.gate("cancel");  // inside the execution, just before the load
  publish("ui:5", group_test::make_transport(plan_, 1, false, local_session::clock_ms()));
  ASSERT_TRUE(joiner_.wait_gate());
  const unsigned others = app::App::blocking_workers() - 1;
  std::atomic<unsigned> finished{0};
  for (unsigned i = 0; i < others; ++i) {
    joiner_.app().spawn_blocking([&] {
      native_group::fail_future_for_command_blocking(joiner_.group(), "4242", "ui:none");
      ++finished;
    });
  }
  joiner_.open_gate();
  ASSERT_TRUE(eventually([&] { return applied(joiner_, "ui:5"); })) << "the load never ran";
  EXPECT_EQ(joiner_.operations("load"), 1u);  // entry 1 was not in the engine
  EXPECT_EQ(joiner_.status()["trackId"], "song-1");
  EXPECT_TRUE(eventually([&] { return finished.load() == others; }));
}

}  // namespace
