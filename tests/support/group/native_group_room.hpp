#pragma once
// Devices of one LAN room in one process, each with the program's real
// engine, setlist player, LAN session and native group layer, and the songs
// of a short automatic set for them. Shared by the room tests and the
// group start benchmark.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "app/native_audio_driver.hpp"
#include "audio/audio_engine.hpp"
#include "core/event_sink.hpp"
#include "kestrin/kestrin_core.hpp"
#include "local_session/local_session_state.hpp"
#include "local_session/session_commands.hpp"
#include "midi/midi_core.hpp"
#include "native_group/lan_layers.hpp"
#include "native_group/native_group_state.hpp"
#include "show/midi_timeline.hpp"
#include "show/preset_timeline.hpp"
#include "show/preset_wait.hpp"
#include "show/setlist_player.hpp"
#include "support/audio/setlist_fixture.hpp"
#include "support/group/plan_builders.hpp"

namespace group_room {

using app::Json;
using namespace std::chrono_literals;

inline const char* const kAbortText = "Автоматические переходы группы отменены из-за потери связи или отказа подготовки.";

class Events final : public core::EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    if (event == "local-session-event") seen_.push_back(payload);
    if (event == "native-live-socket" && payload.value("event", "") == "message") socket_.push_back(payload["data"]);
  }
  void channel_send(std::uint32_t, std::uint64_t, const Json&) override {}
  std::vector<Json> of_type(const std::string& type) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& payload : seen_)
      if (payload.value("type", "") == type) out.push_back(payload);
    return out;
  }
  // The messages the live sockets passed to the interface, of one type.
  std::vector<Json> socket_messages(const std::string& type) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& data : socket_)
      if (data.is_object() && data.value("type", "") == type) out.push_back(data);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Json> seen_;
  std::vector<Json> socket_;
};

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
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
  explicit GroupDevice(std::shared_ptr<const core::Clock> engine_clock = nullptr)
      : table_(app::build_command_table()) {
    app_.set_event_sink(&events_);
    auto& states = app_.states();
    states.manage<core::PoisonMutex<kestrin::KestrinCore>>();
    states.manage<midi::SharedMidi>();
    engine_ = &states.manage<audio::AudioEngine>(std::move(engine_clock));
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
  // The worker reaches the engine and the session through this device's
  // states: it ends before they go.
  ~GroupDevice() {
    group_->shutdown();
    local_session::leave_command(*lan_);
  }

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
  // The driver counts with these on the app's pools, which run until the
  // app is gone: they outlive it.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::size_t> operations_;
  std::string gate_;
  bool held_ = false;
  app::App app_;
  app::CommandTable table_;
  audio::AudioEngine* engine_ = nullptr;
  local_session::LocalSessionState* lan_ = nullptr;
  native_group::NativeGroupState* group_ = nullptr;
};

// Song `entry` of an automatic plan of "song-<entry>" tracks, one stem of
// `path` lasting `seconds` with `break_sec` after it, as the interface
// prepares it for the group.
inline Json group_song(std::size_t entry, const std::string& path, double seconds, double break_sec,
                       const std::string& output = "output-1") {
  const std::string track = "song-" + std::to_string(entry);
  return Json{{"entryIndex", entry},
              {"trackId", track},
              {"stemSets", {{setlist_test::stem("a", path, 1.0, output)}}},
              {"plan", setlist_test::plan(track, seconds)},
              {"playbackRate", 1.0},
              {"offsetMs", 0},
              {"backingVolume", 1.0},
              {"breakAfterSec", break_sec},
              {"midi", Json::array()},
              {"loadMidi", Json::array()},
              {"presets", Json::array()},
              {"groupPlanId", "plan-1"}};
}

// The interface's part on one device: the set handed to the engine, then
// bound to room `code`; the error text of the first step that failed.
inline core::Result<void> prepare(GroupDevice& device, const std::string& code, const Json& plan,
                                  const std::vector<Json>& songs) {
  TS_TRY(loaded, device.drive("load", {{"song", songs[0]}}));
  TS_TRY(planned, device.drive("plan", {{"plan", songs[0]["plan"]}}));
  (void)loaded, (void)planned;
  TS_TRY(started, device.drive("setlist", {{"songs", Json(songs)}}));
  std::vector<group::Resource> catalog;
  for (const auto& one : songs) catalog.push_back(group::Resource{one["trackId"].get<std::string>(), one, 0, 1});
  return native_group::bind(device.group(), {code, plan, songs, started["generation"].get<std::uint64_t>(), catalog});
}

// Opens room `code` on `master`; the loopback address that joins it.
inline core::Result<std::string> host_room(GroupDevice& master, const std::string& code) {
  TS_TRY(hosted, master.call("local_session_host", {{"code", code}, {"name", "Master"}}));
  // A machine with nothing but loopback offers the room on no address.
  const auto addresses = hosted.value("addresses", Json::array());
  if (addresses.empty() || !addresses[0].is_string())
    return core::fail("the room is offered on no address (only loopback here?): " + hosted.dump());
  const std::string address = addresses[0].get<std::string>();
  return "127.0.0.1:" + address.substr(address.rfind(':') + 1);
}

// Joins `joiner` to room `code` at `address`; the master's refusal as the error.
inline core::Result<void> join_room(GroupDevice& joiner, const std::string& code, const std::string& address,
                                    const std::string& name = "Joiner") {
  TS_TRY(joined, joiner.call("local_session_join", {{"code", code}, {"name", name}, {"address", address}}));
  if (joined["connected"] != true) return core::fail("the joiner did not connect: " + joined.dump());
  return {};
}

// Opens room `code` on `master` and joins `joiner` to it over loopback.
inline core::Result<void> open_room(GroupDevice& master, GroupDevice& joiner, const std::string& code) {
  TS_TRY(address, host_room(master, code));
  return join_room(joiner, code, address);
}

// Whether the device passed command `id` to the interface as applied here.
inline bool applied(const GroupDevice& device, const std::string& id) {
  for (const auto& message : device.events().of_type("command"))
    if (message.value("command_id", "") == id && message.contains("native_applied")) return true;
  return false;
}

// The master's commands for entry 0: prepare it everywhere, then, once
// every device is ready, play it `lead_ms` after the room accepts it; the
// moment on the native clock.
inline core::Result<double> play_entry0(GroupDevice& master, GroupDevice& joiner, const Json& plan,
                                        const std::string& prepare_id, const std::string& id, double lead_ms) {
  auto prepared = local_session::publish_command(
      master.lan(), *group::read_transport_action(group_test::make_transport(plan, 0, false, local_session::clock_ms())),
      prepare_id);
  if (!prepared) return core::fail(prepared.error());
  if (!eventually([&] { return applied(master, prepare_id) && applied(joiner, prepare_id); }))
    return core::fail("entry 0 was not prepared on both devices");
  // Readiness reaches the master's room through its executor.
  core::Result<void> published = core::fail("not tried");
  double at = 0;
  if (!eventually([&] {
        at = local_session::clock_ms() + lead_ms;
        published = local_session::publish_command(
            master.lan(), *group::read_transport_action(group_test::make_transport(plan, 0, true, at)), id);
        return published.has_value();
      }))
    return core::fail(published.error());
  return at;
}

}  // namespace group_room
