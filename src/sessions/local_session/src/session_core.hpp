#pragma once
// What LocalSessionState holds: the LAN executor every session task runs on,
// the clocks, the current session behind the state's lock and the generation
// counter that numbers every host, join and leave.

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "local_session/async.hpp"
#include "core/executor.hpp"
#include "core/poison_mutex.hpp"
#include "group_recovery.hpp"
#include "local_session/local_session_state.hpp"
#include "protocol.hpp"
#include "room.hpp"

namespace local_session {

inline constexpr std::string_view kStatePoisoned = "local session state poisoned";

// The queue of lines a joiner's own services hand to the joiner loop, which
// writes them to the master. Sending fails once the loop has ended.
class Outgoing {
 public:
  explicit Outgoing(std::shared_ptr<async::Notifier> wake) : wake_(std::move(wake)) {}
  // Thread-safe: yes.
  bool send(std::string line);
  // Loop side (executor thread).
  std::optional<std::string> take();
  void discard();
  void close();

 private:
  std::mutex mutex_;
  std::deque<std::string> lines_;  // guarded by mutex_
  bool closed_ = false;            // guarded by mutex_
  std::shared_ptr<async::Notifier> wake_;
};

// What a joined session shares with the threads around its loop.
struct JoinerShared {
  explicit JoinerShared(std::shared_ptr<async::Notifier> wake) : outgoing(std::move(wake)) {}
  Outgoing outgoing;
  std::mutex connected_mutex;
  bool connected = true;  // guarded by connected_mutex
  std::mutex recovery_mutex;
  group_recovery::Recovery recovery;  // guarded by recovery_mutex

  bool is_connected() {
    std::lock_guard lock(connected_mutex);
    return connected;
  }
  void set_connected(bool value) {
    std::lock_guard lock(connected_mutex);
    connected = value;
  }
};

struct LanSession {
  std::uint64_t operation = 0;
  std::vector<async::Task> tasks;  // master: answerer, accept loop; joiner: its loop
  std::shared_ptr<async::CancelToken> token;
  std::shared_ptr<Room> room;            // master
  std::shared_ptr<JoinerShared> joiner;  // joiner

  bool master() const { return room != nullptr; }
  // Cancels the token and awaits every task, in order. Not on the executor.
  void end();
};

using CurrentSession = std::optional<LanSession>;

struct LocalSessionState::Core {
  explicit Core(LanOptions lan_options);

  LanOptions options;
  protocol::LanTime time;
  std::unique_ptr<core::Executor> executor;
  core::PoisonMutex<CurrentSession> current;
  std::atomic<std::uint64_t> generation{0};

  std::shared_ptr<GroupLayers> layers() const;
  void set_layers(std::shared_ptr<GroupLayers> value);

  // Milliseconds of the executor's clock (time limits, heartbeats, back-off).
  double mono_ms() const { return executor->clock().now_ms(); }
  core::Result<std::vector<platform::InterfaceAddress>> interfaces() const { return options.interfaces(); }

 private:
  mutable std::mutex layers_mutex_;
  std::shared_ptr<GroupLayers> layers_;  // guarded by layers_mutex_
};

// Advances the generation and ends the current session, awaiting its tasks
// (so its ports are free); the new generation. Not on the executor.
std::uint64_t stop_current(LocalSessionState::Core& core);
// Stores the session as the current one unless another host, join or leave
// came first; otherwise ends it and fails with "Подключение группы отменено".
core::Result<void> install_session(LanSession session, LocalSessionState::Core& core, std::uint64_t expected);

// The session's event sink for operation `operation` of room `code`; making
// it binds the native group layer to the session.
using Emitter = std::function<void(const Json&)>;
Sink event_sink(const std::shared_ptr<LocalSessionState::Core>& core, Emitter emitter, std::uint64_t operation,
                std::string code);

}  // namespace local_session
