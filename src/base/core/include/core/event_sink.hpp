#pragma once
#include <cstdint>
#include <string_view>

#include "core/json_fwd.hpp"

namespace core {

// Where native events and channel messages go: the web view in the program,
// a recorder in tests. Implementations are thread-safe and never block the
// caller on the main thread (the emitter may hold a lock the main thread wants).
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Broadcast one event to the page. Thread-safe: yes. Real-time safe: no.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // The same, for an event that supersedes an earlier one of the same key
  // (the newest list of a room's participants): a sink may drop the earlier
  // one while it still waits for the page. Thread-safe: yes.
  virtual void emit_latest(std::string_view event, std::string_view key, const nlohmann::ordered_json& payload) {
    (void)key;
    emit(event, payload);
  }
  // One value on a page channel; index counts from 0 per channel.
  // Thread-safe: yes. Real-time safe: no.
  virtual void channel_send(std::uint32_t channel_id, std::uint64_t index,
                            const nlohmann::ordered_json& value) = 0;
};

}  // namespace core
