#pragma once
// The master's start gate: a start being negotiated (prepared), a committed
// start held until it fires (armed), and the moment until which newcomers are
// kept out. Every operation runs under the room's transport lock; nothing
// here waits. Times are session-clock milliseconds.

#include <optional>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "core/result.hpp"

namespace local_session::group_start {

using core::json::Json;

inline constexpr std::string_view kMasterOwner = "lan-master";
// How long a prepared start waits for its commit.
inline constexpr double kPreparedLifeMs = 3000;
// A commit names a moment this far ahead, inclusive.
inline constexpr double kCommitMinAheadMs = 200;
inline constexpr double kCommitMaxAheadMs = 1000;

struct PendingStart {
  std::string owner;
  std::string command_id;
  Json transport;          // the validated transport value
  double deadline = 0;     // prepared: its expiry; armed: its executeAt
  bool published = false;  // armed only: its command is (being) published
};

class StartGate {
 public:
  // Drops a prepared start whose expiry has been reached.
  void expire(double now);

  // Stores a new prepared start for "lan-master"; the same request again
  // succeeds without change; another start while one is prepared fails with
  // "другой запуск уже согласуется".
  core::Result<void> prepare(const std::string& command_id, const Json& transport, double now);

  // Moves the prepared start to the armed slot with its executeAt; answers
  // the committed transport state.
  core::Result<Json> commit(const std::string& command_id, double execute_at, double now);

  // Takes a committed start whose moment has not come out of the gate and
  // answers its id and its cancel state ("playing" false, "executeAt" now,
  // "cancelledStart" its id).
  std::optional<std::pair<std::string, Json>> abort_armed(const std::optional<std::string>& owner, double now);

  // Drops the prepared start.
  void invalidate() { prepared_.reset(); }
  // Drops the armed start.
  void disarm() { armed_.reset(); }
  // Drops the prepared and the armed start of "lan-master" with this id; the
  // armed one only while it is not published.
  void cancel(const std::string& command_id);

  bool blocks_join(double now);

  const std::optional<PendingStart>& prepared() const { return prepared_; }
  std::optional<PendingStart>& armed() { return armed_; }
  const std::optional<PendingStart>& armed() const { return armed_; }
  double join_block_until() const { return join_block_until_; }

  // The gate as it was before a commit, to be put back when the committed
  // start cannot be published (nothing of it reached the room).
  struct Saved {
    std::optional<PendingStart> armed;
    double join_block_until = 0;
  };
  Saved save() const { return {armed_, join_block_until_}; }
  void restore(Saved saved) {
    armed_ = std::move(saved.armed);
    join_block_until_ = saved.join_block_until;
  }

 private:
  std::optional<PendingStart> prepared_;
  std::optional<PendingStart> armed_;
  double join_block_until_ = 0;
};

}  // namespace local_session::group_start
