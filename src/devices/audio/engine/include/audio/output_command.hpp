#pragma once
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "records/audio_route.hpp"
#include "core/result.hpp"

namespace audio {

// One attempt to open output devices; "audio_init" gives up on it by setting
// `abandoned`, the output thread marks it `finished` when done with it.
struct DriverOpenToken {
  std::mutex mutex;
  bool abandoned = false;  // guarded by mutex
  bool finished = false;   // guarded by mutex
  std::chrono::steady_clock::time_point deadline;
};

// The output thread's answer to an open: the engine rate now in force and,
// for the companion host's channel only, the channel file's path.
struct OpenReply {
  std::optional<std::string> channel_path;
  std::uint32_t sample_rate_hz = 0;
};
using OpenResult = core::Result<OpenReply>;

// Open device streams for these routes (or keep the open ones when they are
// the same and force is false).
struct OpenDirect {
  std::vector<AudioRouteInput> routes;
  std::string metronome_output_id;
  std::shared_ptr<DriverOpenToken> token;
  bool force = false;
  std::shared_ptr<std::promise<OpenResult>> reply;
};

// Open the shared-memory channel to the companion host at the host's rate
// and block size (frames), in place of any device streams.
struct OpenBridge {
  std::vector<AudioRouteInput> routes;
  std::string metronome_output_id;
  std::shared_ptr<DriverOpenToken> token;
  bool force = false;
  std::shared_ptr<std::promise<OpenResult>> reply;
  std::uint32_t sample_rate_hz = 0;
  std::uint32_t block_frames = 0;
};

struct StopOutput {
  std::shared_ptr<DriverOpenToken> token;
  std::shared_ptr<std::promise<void>> reply;
};

// Messages to the output thread, the single owner of the open output. Only
// the companion host's output mode sends OpenBridge, and "audio_init"
// refuses that mode on this platform.
using OutputCommand = std::variant<OpenDirect, OpenBridge, StopOutput>;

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
  // The same, waiting at most `wait`; `closed` tells an empty answer after
  // the last sender went from one that timed out.
  // Thread-safe: one receiver. Real-time safe: no.
  std::optional<OutputCommand> receive_for(std::chrono::microseconds wait, bool& closed);
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<OutputCommand> queue_;  // guarded by mutex_
  int senders_ = 0;                  // guarded by mutex_
  bool receiver_gone_ = false;       // guarded by mutex_
};

}  // namespace audio
