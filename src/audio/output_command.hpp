#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace audio {

// One attempt to open output devices; "audio_init" gives up on it by setting
// `abandoned`, the output thread marks it `finished` when done with it.
struct DriverOpenToken {
  std::mutex mutex;
  bool abandoned = false;  // guarded by mutex
  bool finished = false;   // guarded by mutex
  std::chrono::steady_clock::time_point deadline;
};

struct StopOutput {
  std::shared_ptr<DriverOpenToken> token;
  std::shared_ptr<std::promise<void>> reply;
};

// Messages to the output thread, the single owner of the open output.
using OutputCommand = std::variant<StopOutput>;

// An unbounded multi-producer channel to the output thread. The receiver
// learns that every sender is gone, which is how the output thread ends.
class OutputChannel {
 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<OutputChannel> channel);
    Sender(const Sender& other);
    Sender& operator=(const Sender&) = delete;
    ~Sender();
    // False when the receiver is gone. Thread-safe: yes. Real-time safe: no.
    bool send(OutputCommand command) const;

   private:
    std::shared_ptr<OutputChannel> channel_;
  };

  // Blocks for the next command; nullopt once every sender is gone and the
  // queue is empty. Thread-safe: one receiver. Real-time safe: no.
  std::optional<OutputCommand> receive();
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<OutputCommand> queue_;  // guarded by mutex_
  int senders_ = 0;                  // guarded by mutex_
  bool receiver_gone_ = false;       // guarded by mutex_
};

}  // namespace audio
