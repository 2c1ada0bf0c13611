#pragma once

namespace local_session {

// LAN session state: session generation 0 and no session at start-up.
class LocalSessionState {
 public:
  LocalSessionState() = default;
};

}  // namespace local_session
