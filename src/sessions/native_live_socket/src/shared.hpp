#pragma once
// The parts one live socket's handles share, and its outgoing queue.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "native_live_socket/connection.hpp"

namespace native_live_socket {

// Texts for the server, oldest first; many writers, the socket's task reads.
class Outgoing {
 public:
  // False when 64 texts wait or the reader has gone.
  bool try_push(std::string text);
  std::optional<std::string> pop();
  bool empty() const;
  void clear();
  void close();
  // Called (outside the lock) after every text queued.
  void set_waker(std::function<void()> waker);

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> texts_;
  bool closed_ = false;
  std::function<void()> waker_;
};

struct ReplySlot {
  std::optional<core::Result<void>> value;  // guarded by Shared::replies_mutex
};

struct Shared {
  std::shared_ptr<const core::Clock> clock;
  std::stop_source token;
  std::shared_ptr<Outgoing> outgoing = std::make_shared<Outgoing>();

  mutable std::mutex state_mutex;
  ConnectionState state;  // guarded by state_mutex

  mutable std::mutex replies_mutex;
  std::map<std::string, std::shared_ptr<ReplySlot>> replies;  // guarded by replies_mutex
};

}  // namespace native_live_socket
