#pragma once
// A live socket as the rest of the program sees it: messages queued for the
// server, what the server said about the room and the clock, and the start
// requests that wait for their reply. Handles are cheap clones that share
// one socket's parts.
//
// Locks: the state lock and the reply-table lock are never held together or
// across a wait.

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace native_live_socket {

using core::json::Json;

inline constexpr std::size_t kOutgoingCapacity = 64;
inline constexpr std::size_t kMaxWaitingReplies = 4;
// How long a start waits for a disputed clock reading to be checked before
// it goes by the offset held.
inline constexpr double kDisputeWaitMs = 250;

// What the current connection learned from the server.
struct ConnectionState {
  std::optional<double> clock_offset;  // server clock minus native clock, ms
  // A reading of the server's clock left what the estimate rests on and is
  // being checked again: the offset may move a round trip from now.
  bool clock_disputed = false;
  std::string code;
  Json roster;  // null until a "participants" message
  bool connected = false;
  bool master = false;
  bool native_start = false;
  bool queue_failure_protocol = false;
};

struct Snapshot {
  std::string code;
  Json roster;  // an array
  double clock_offset = 0;
  bool clock_disputed = false;
};

struct Shared;

class Connection {
 public:
  // A new socket's parts: connected, nothing learned yet, a live token and
  // an empty queue. `clock` paces the waits of request_with_reply.
  static Connection create(std::shared_ptr<const core::Clock> clock);

  // Queues the message for the server as compact JSON. Any thread.
  core::Result<void> send(const Json& message) const;
  // What a coordinated start needs before it may use this socket. Any thread.
  core::Result<Snapshot> snapshot() const;
  // Completes the waiting request this server message answers, if any. Any thread.
  void reply(const Json& message) const;
  // The connection ended: everything learned is forgotten and the waiting
  // requests fail. Any thread.
  void lost() const;
  // Sends `message` and waits (blocking the calling thread, never the
  // socket's own) for the reply of `reply_type` to `command_id`, for the
  // start token, the socket's token or the deadline, in that precedence.
  core::Result<void> request_with_reply(const std::string& command_id, const Json& message,
                                        const std::string& reply_type, std::stop_token start) const;
  // The snapshot once no reading of the server's clock is in dispute:
  // waits for that on the socket's clock up to `wait_ms`, then answers with
  // the offset held (and `clock_disputed` set), or fails when the start's
  // token or the socket stops first. Any thread.
  core::Result<Snapshot> settled_snapshot(std::stop_token start, double wait_ms = kDisputeWaitMs) const;
  void store_clock_offset(double offset) const;
  // Whether a clock reading is being checked again (the socket's own task).
  void mark_clock_disputed(bool disputed) const;
  // Sets `connected` again after an opening handshake.
  void mark_connected() const;

  // Welcome and participants handling (the socket's own task).
  void apply_welcome(const Json& welcome, bool resumed_socket) const;
  void apply_roster(const Json& participants) const;

  ConnectionState state() const;
  std::stop_source token() const;
  void cancel() const;
  bool cancelled() const;

  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  explicit Connection(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace native_live_socket
