#pragma once
// The LAN session: at most one at a time, either this device's own room (the
// master) or the room of a master it joined. A generation counter numbers
// every host, join and leave; the current number is the session's
// "operation" on every reply and event, so results of a superseded attempt
// are recognised and dropped.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "local_session/group_layers.hpp"
#include "platform/network_interfaces.hpp"

namespace local_session {

// Where a LAN session gets its time, its port and its interfaces. Every
// member left empty takes the program's own.
struct LanOptions {
  // Timers, time limits, heartbeats and back-off wait on this clock; default
  // core::process_clock().
  std::shared_ptr<const core::Clock> clock;
  // The session clock (default core::session_clock_ms) and the wall clock
  // (default the system's), milliseconds since the Unix epoch.
  std::function<double()> session_ms;
  std::function<double()> wall_ms;
  // The UDP port of discovery; 0 lets a master's answerer take any free port.
  std::uint16_t discovery_port = 47821;
  // The machine's IPv4 interfaces; default platform::list_ipv4_interfaces.
  std::function<core::Result<std::vector<platform::InterfaceAddress>>()> interfaces;
  // Whether a search also goes to 255.255.255.255. Tests on a shared machine
  // turn it off so that nothing they send leaves it.
  bool limited_broadcast = true;
};

class LocalSessionState {
 public:
  LocalSessionState();
  explicit LocalSessionState(LanOptions options);
  // Ends the current session and awaits its tasks.
  ~LocalSessionState();
  LocalSessionState(const LocalSessionState&) = delete;
  LocalSessionState& operator=(const LocalSessionState&) = delete;

  // The number of the latest host, join or leave. Thread-safe: yes.
  std::uint64_t operation() const;

  // Installs the native group and coordinated-start layers (once, at
  // start-up, before any session). Thread-safe: yes.
  void set_group_layers(std::shared_ptr<GroupLayers> layers);

  struct Core;
  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace local_session
