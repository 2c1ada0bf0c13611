// One device of a group for the benchmarks that span processes: the
// program's whole native side, wired as start-up wires it (the managed
// states in their order, the command table), in a process of its own, so
// that each device has its own session clock, engine clock and sound-server
// connection. The window and its page are left out: the benchmark speaks
// for the interface, one JSON request a line on standard input, one JSON
// answer a line on the descriptor that was standard output ({"ok": value}
// or {"err": text}); anything else the process prints goes to standard
// error.
//
// Requests ("op"):
//   call {name, args}             a command through the dispatcher
//   clock                         this process's clocks read together:
//                                 session_ms, mono_ms (CLOCK_MONOTONIC) and
//                                 real_ms (the wall clock)
//   prepare {code, plan, songs}   the interface's part: the set handed to
//                                 the engine and bound to room `code`
//   publish {action, id}          a command published to the LAN room
//   socket_send {socket, action, id}
//                                 the same sent on a live socket, its moment
//                                 carried to the server's clock
//   start {socket, plan, id}      "native_group_start" of entry 0 of `plan`,
//                                 playing from now
//   applied {id}                  whether command `id` reached the
//                                 interface as applied here (either channel)
//   command_at {id}               the moment of command `id` as it reached
//                                 the interface here, on this clock (from a
//                                 socket, carried back by the clock estimate
//                                 that socket held when it handed the
//                                 command on); null
//   ready {lan, socket}           whether every member but the master is
//                                 ready, with at least `lan` LAN
//                                 participants and `socket` socket members
//   socket {id}                   what live socket `id` knows: code,
//                                 clock_offset; null before it knows both
//
// TESSARO_SESSION_CLOCK_SHIFT_MS (the program's own hook) moves this
// device's wall clock as the session clock reads it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "app/managed_states.hpp"
#include "app/native_audio_driver.hpp"
#include "audio/pcm_cache_file.hpp"
#include "core/clock.hpp"
#include "local_session/session_commands.hpp"
#include "native_live_socket/native_socket_state.hpp"
#include "support/group/live_socket_room.hpp"
#include "support/group/native_group_room.hpp"
#include "support/group/plan_builders.hpp"

namespace {

using Json = app::Json;

struct Device;

// Passes every event on to the recorder, noting for each command a live
// socket hands to the interface the clock estimate that socket held then:
// the command's moment on this device is the server's moment carried back
// by that estimate, not by one the socket formed after the start.
class NotingSink final : public core::EventSink {
 public:
  explicit NotingSink(Device& device) : device_(device) {}
  void emit(std::string_view event, const Json& payload) override;
  void channel_send(std::uint32_t channel_id, std::uint64_t index, const Json& value) override;
  std::optional<double> offset_of(const std::string& command_id) const {
    std::lock_guard lock(mutex_);
    auto found = offsets_.find(command_id);
    return found == offsets_.end() ? std::nullopt : std::optional<double>(found->second);
  }

 private:
  Device& device_;
  mutable std::mutex mutex_;
  std::map<std::string, double> offsets_;  // command id -> the socket's estimate when it came
};

struct Device {
  app::App* app = nullptr;
  app::CommandTable table = app::build_command_table();
  group_room::Events events;
  NotingSink sink{*this};

  core::Result<Json> call(const std::string& name, Json args) {
    return app::dispatch(*app, table, name, std::move(args)).get();
  }
  core::Result<Json> drive(std::string_view operation, Json arguments) {
    return native_audio_driver::execute(*app, operation, std::move(arguments));
  }
  local_session::LocalSessionState& lan() { return *app->state<local_session::LocalSessionState>(); }
  native_live_socket::NativeSocketState& sockets() { return *app->state<native_live_socket::NativeSocketState>(); }

  core::Result<Json> prepare(const Json& request) {
    const Json& songs = request.at("songs");
    TS_TRY(loaded, drive("load", {{"song", songs[0]}}));
    TS_TRY(planned, drive("plan", {{"plan", songs[0]["plan"]}}));
    (void)loaded, (void)planned;
    TS_TRY(started, drive("setlist", {{"songs", songs}}));
    std::vector<group::Resource> catalog;
    for (const auto& one : songs) catalog.push_back(group::Resource{one["trackId"].get<std::string>(), one, 0, 1});
    auto bound = native_group::bind(*app->state<native_group::NativeGroupState>(),
                                    {request.at("code").get<std::string>(), request.at("plan"),
                                     songs.get<std::vector<Json>>(), started["generation"].get<std::uint64_t>(),
                                     catalog});
    if (!bound) return core::fail(bound.error());
    return Json(nullptr);
  }

  std::optional<group_room::SocketView> socket(const std::string& id) { return group_room::socket_view(sockets(), id); }

  core::Result<Json> handle(const Json& request) {
    const std::string op = request.value("op", "");
    if (op == "call") return call(request.at("name").get<std::string>(), request.value("args", Json::object()));
    if (op == "clock") {
      const double mono = core::monotonic_ms_rt();
      const double session = local_session::clock_ms();
      const double real =
          std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
      return Json{{"session_ms", session}, {"mono_ms", mono}, {"real_ms", real}};
    }
    if (op == "prepare") return prepare(request);
    if (op == "publish") {
      auto action = group::read_transport_action(request.at("action"));
      if (!action) return core::fail(action.error());
      auto published = local_session::publish_command(lan(), *action, request.at("id").get<std::string>());
      if (!published) return core::fail(published.error());
      return Json(nullptr);
    }
    if (op == "socket_send") {
      const std::string id = request.at("socket").get<std::string>();
      const auto view = socket(id);
      if (!view) return core::fail("the live socket does not know the server's clock yet");
      Json action = request.at("action");
      if (action.contains("executeAt") && action["executeAt"].is_number())
        action["executeAt"] = action["executeAt"].get<double>() + view->clock_offset;
      const Json message = {{"action", action}, {"command_id", request.at("id")}, {"type", "command"}};
      return call("native_live_socket_send", {{"id", id}, {"data", message.dump()}});
    }
    if (op == "start") {
      const Json action = group_test::make_transport(request.at("plan"), 0, true, local_session::clock_ms());
      return call("native_group_start", {{"socketId", request.at("socket")},
                                         {"lanOperation", lan().operation()},
                                         {"commandId", request.at("id")},
                                         {"action", action}});
    }
    if (op == "applied") {
      const std::string id = request.at("id").get<std::string>();
      for (const auto& list : {events.of_type("command"), events.socket_messages("command")})
        for (const auto& command : list)
          if (command.value("command_id", "") == id && command.contains("native_applied")) return Json(true);
      return Json(false);
    }
    if (op == "command_at") {
      const std::string id = request.at("id").get<std::string>();
      for (const auto& command : events.of_type("command")) {
        const Json& at = command["action"]["executeAt"];
        if (command.value("command_id", "") == id && at.is_number()) return at;
      }
      // A socket passes the server's time on: carried back by its estimate.
      for (const auto& command : events.socket_messages("command")) {
        const Json& at = command["action"]["executeAt"];
        if (command.value("command_id", "") != id || !at.is_number()) continue;
        if (const auto offset = sink.offset_of(id)) return Json(at.get<double>() - *offset);
      }
      return Json(nullptr);
    }
    if (op == "ready") {
      auto lan_view = local_session::native_snapshot(lan(), lan().operation());
      if (!lan_view || !lan_view->participants.is_array() ||
          lan_view->participants.size() < request.value("lan", std::size_t{1}) ||
          !group_room::others_ready(lan_view->participants))
        return Json(false);
      const auto view = socket(request.value("socket_id", std::string("s1")));
      if (!view || !view->roster.is_array() || view->roster.size() < request.value("socket", std::size_t{1}) ||
          !group_room::others_ready(view->roster))
        return Json(false);
      return Json(true);
    }
    if (op == "socket") {
      const auto view = socket(request.at("id").get<std::string>());
      if (!view) return Json(nullptr);
      return Json{{"code", view->code}, {"clock_offset", view->clock_offset}};
    }
    return core::fail("unknown op: " + op);
  }
};

void NotingSink::emit(std::string_view event, const Json& payload) {
  const auto data = payload.find("data");
  if (event == "native-live-socket" && payload.value("event", "") == "message" && data != payload.end() &&
      data->is_object() && data->value("type", "") == "command" && !data->value("command_id", "").empty()) {
    if (const auto view = device_.socket(payload.value("id", ""))) {
      std::lock_guard lock(mutex_);
      offsets_.try_emplace(data->value("command_id", ""), view->clock_offset);
    }
  }
  device_.events.emit(event, payload);
}

void NotingSink::channel_send(std::uint32_t channel_id, std::uint64_t index, const Json& value) {
  device_.events.channel_send(channel_id, index, value);
}

}  // namespace

int main() {
  // The answers get the descriptor standard output was; whatever else
  // writes to standard output lands on standard error.
  const int answers_fd = ::dup(STDOUT_FILENO);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  FILE* answers = ::fdopen(answers_fd, "w");
  if (answers == nullptr) return 1;

  // Never destroyed, as in the program: its pools run until the process ends.
  auto* device = new Device();
  device->app = new app::App();
  device->app->set_event_sink(&device->sink);
  app::register_managed_states(*device->app);

  std::string line;
  while (std::getline(std::cin, line)) {
    const Json request = Json::parse(line, nullptr, false);
    Json answer;
    if (request.is_discarded() || !request.is_object()) {
      answer = {{"err", "not a JSON object"}};
    } else {
      core::Result<Json> result = core::fail("not run");
      try {
        result = device->handle(request);
      } catch (const std::exception& error) {
        result = core::fail(std::string("request failed: ") + error.what());
      }
      answer = result ? Json{{"ok", *result}} : Json{{"err", result.error()}};
    }
    std::fprintf(answers, "%s\n", answer.dump().c_str());
    std::fflush(answers);
  }
  // The end of input ends the device as closing the window ends the program.
  if (auto* group = device->app->state<native_group::NativeGroupState>()) group->shutdown();
  local_session::leave_command(device->lan());
  audio::remove_process_cache_files();
  std::fflush(nullptr);
  std::_Exit(0);
}
