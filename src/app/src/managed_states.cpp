#include "app/managed_states.hpp"

#include "app/native_audio_driver.hpp"

#include "audio/audio_engine.hpp"
#include "core/poison_mutex.hpp"
#include "kestrin/kestrin_core.hpp"
#include "local_session/local_session_state.hpp"
#include "local_session/session_commands.hpp"
#include "midi/midi_core.hpp"
#include "native_group/lan_layers.hpp"
#include "native_group/native_group_state.hpp"
#include "native_live_socket/native_socket_state.hpp"
#include "native_start/layers.hpp"
#include "native_start/native_start_state.hpp"
#include "show/midi_timeline.hpp"
#include "show/preset_timeline.hpp"
#include "show/preset_wait.hpp"
#include "show/setlist_player.hpp"

namespace app {

void register_managed_states(App& app) {
  auto& states = app.states();
  states.manage<core::PoisonMutex<kestrin::KestrinCore>>();
  states.manage<core::PoisonMutex<midi::MidiCore>>();
  // A play waits for the song's initial preset through the preset wait.
  audio::preset_wait(states.manage<audio::AudioEngine>());
  // The owners of the timeline workers, which stop and join them.
  states.manage<midi::CueTimeline>();
  states.manage<audio::PresetTimeline>();
  states.manage<audio::setlist::SetlistPlayer>();
  auto& lan = states.manage<local_session::LocalSessionState>();
  auto& group = states.manage<native_group::NativeGroupState>();
  native_group::NativeGroupOptions group_options;
  group_options.blocking = [&app](std::function<void()> job) { app.spawn_blocking(std::move(job)); };
  group_options.driver = [&app](std::string_view operation, native_group::Json arguments) {
    return native_audio_driver::execute(app, operation, std::move(arguments));
  };
  // The worker's reports on the "lan" channel go to this device's session.
  group_options.lan_send = [weak = std::weak_ptr(states.get_shared<local_session::LocalSessionState>())](
                               std::string_view channel, const native_group::Json& report) -> core::Result<void> {
    const auto session = weak.lock();
    if (!session) return core::fail("Подключение LAN закрыто");
    return local_session::deliver_group_report(*session, channel, report);
  };
  group.configure(std::move(group_options));
  // LAN commands on this device's clock reach the native group intake
  // after the coordinated start has seen them.
  auto& start = states.manage<native_start::NativeStartState>();
  native_live_socket::SocketOptions socket_options;
  socket_options.emit = [&app](const Json& payload) { app.emit("native-live-socket", payload); };
  socket_options.emit_latest = [&app](std::string_view key, const Json& payload) {
    app.emit_latest("native-live-socket", key, payload);
  };
  auto& sockets = states.manage<native_live_socket::NativeSocketState>(std::move(socket_options));
  native_start::StartOptions start_options;
  start_options.group = &group;
  start_options.lan = &lan;
  start_options.sockets = &sockets;
  start_options.spawn = [&app](std::function<void()> task) { app.spawn_task(std::move(task)); };
  start_options.blocking = [&app](std::function<void()> job) { app.spawn_blocking(std::move(job)); };
  start.configure(std::move(start_options));
  lan.set_group_layers(std::make_shared<native_start::LanLayers>(group, start));
  sockets.set_layers(std::make_shared<native_start::SocketLayers>(group, start));
  // The group worker's reports on "ws" go out on the live socket.
  group.set_socket_send(native_start::socket_send(sockets));
}

}  // namespace app
