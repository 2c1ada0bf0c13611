#pragma once
// The reply of "local_session_host" and "local_session_join".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace local_session {

struct LocalSessionStatus {
  std::uint64_t operation = 0;
  bool connected = false;
  std::string code;
  bool master = false;
  std::optional<std::string> problem;
  std::vector<std::string> addresses;  // "IPv4:port"; empty on joiners
  double clock_offset = 0;             // ms; written as null when not finite
  bool native_time = false;
  std::optional<core::json::Json> transport;
};

// Every key, always, in the record's order. Thread-safe: yes (pure).
std::string status_text(const LocalSessionStatus& status);
// The same, as a value whose keys keep that order.
core::json::Json status_json(const LocalSessionStatus& status);

}  // namespace local_session
