// The engine's long-lived output thread (the time-stretch worker has its own
// file, the sweep of stale cache files lives with the stems).
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "audio/audio_engine.hpp"
#include "audio/device_streams.hpp"
#include "audio/output_devices.hpp"
#include "bridge_channel.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"

namespace audio {
namespace {

// What the output thread owns: the open device streams or the channel to
// the companion host, and the request they were opened for.
struct OutputThreadState {
  std::vector<DeviceStream> streams;
  std::unique_ptr<BridgeChannel> channel;
  std::vector<AudioRouteInput> routes;
  std::string metronome_output_id;
};

void release(DriverOpenToken& token) {
  std::lock_guard<std::mutex> lock(token.mutex);
  token.finished = true;
}

void close_streams(OutputThreadState& state, EngineShared& shared) {
  publish_output_wakes(shared, {});
  for (auto& open : state.streams) (void)open.stream->pause();
  state.streams.clear();
  state.channel.reset();
}

template <typename Open>
void reply_open(Open& open, OpenResult result) {
  // The hold on the token ends right before the answer, so the next open
  // may begin as soon as "audio_init" has it.
  if (open.token) release(*open.token);
  if (open.reply) open.reply->set_value(std::move(result));
}

void handle(OutputThreadState& state, platform::OutputHost&, const std::shared_ptr<EngineShared>& shared,
            StopOutput& stop) {
  close_streams(state, *shared);
  state.routes.clear();
  state.metronome_output_id.clear();
  if (stop.reply) stop.reply->set_value();
  if (stop.token) release(*stop.token);
}

// Marks the output connecting unless "audio_init" gave up on this open.
bool begin_connecting(DriverOpenToken& token, EngineShared& shared) {
  std::lock_guard<std::mutex> lock(token.mutex);
  if (token.abandoned || std::chrono::steady_clock::now() >= token.deadline) return false;
  shared.output_state.store(kOutputConnecting);
  return true;
}

// Keeps the new streams unless "audio_init" gave up on this open meanwhile.
bool commit_open(DriverOpenToken& token, OutputThreadState& state, EngineShared& shared, OpenedStreams& opened,
                 const OpenDirect& open) {
  std::lock_guard<std::mutex> lock(token.mutex);
  if (token.abandoned || std::chrono::steady_clock::now() >= token.deadline) return false;
  state.streams = std::move(opened.streams);
  publish_output_wakes(shared, state.streams);
  state.routes = open.routes;
  state.metronome_output_id = open.metronome_output_id;
  return true;
}

void handle(OutputThreadState& state, platform::OutputHost& host, const std::shared_ptr<EngineShared>& shared,
            OpenDirect& open) {
  const auto timed_out = [] { return OpenResult(core::fail(std::string(kDriverTimeoutText))); };
  if (!open.token || !token_alive(*open.token)) return reply_open(open, timed_out());
  if (!open.force && !state.streams.empty() && state.routes == open.routes &&
      state.metronome_output_id == open.metronome_output_id) {
    return reply_open(open, OpenReply{std::nullopt, shared->sample_rate_hz.load()});
  }
  // Bumped before the old streams stop, so their callbacks fall silent at
  // once instead of playing on while they are torn down.
  const std::uint64_t generation = shared->stream_generation.fetch_add(1) + 1;
  close_streams(state, *shared);
  state.routes.clear();
  state.metronome_output_id.clear();
  if (!begin_connecting(*open.token, *shared)) return reply_open(open, timed_out());
  auto opened = open_direct_streams(host, shared, generation, open.routes, *open.token);
  if (!opened) return reply_open(open, OpenResult(core::fail(opened.error())));
  const std::uint32_t rate = opened->sample_rate_hz;
  if (!commit_open(*open.token, state, *shared, *opened, open)) {
    // Given up on meanwhile: what was opened closes again.
    opened->streams.clear();
    return reply_open(open, timed_out());
  }
  reply_open(open, OpenReply{std::nullopt, rate});
}

// The channel file lives in the system's temporary directory; the sweep of
// stale files at start-up knows its name.
std::string channel_directory() {
  std::error_code error;
  auto directory = std::filesystem::temp_directory_path(error);
  return error ? std::string("/tmp") : directory.string();
}

void handle(OutputThreadState& state, platform::OutputHost&, const std::shared_ptr<EngineShared>& shared,
            OpenBridge& open) {
  const auto timed_out = [] { return OpenResult(core::fail(std::string(kDriverTimeoutText))); };
  if (!open.token || !token_alive(*open.token)) return reply_open(open, timed_out());
  if (!open.force && state.channel && state.channel->layout().sample_rate == open.sample_rate_hz &&
      state.channel->requested_block() == open.block_frames && state.routes == open.routes &&
      state.metronome_output_id == open.metronome_output_id) {
    return reply_open(open, OpenReply{state.channel->path(), shared->sample_rate_hz.load()});
  }
  shared->stream_generation.fetch_add(1);
  close_streams(state, *shared);
  state.routes.clear();
  state.metronome_output_id.clear();
  if (!begin_connecting(*open.token, *shared)) return reply_open(open, timed_out());
  // The host's read position is real time, whatever clock the engine runs on.
  auto channel = BridgeChannel::open(shared, *open.token, open.sample_rate_hz, open.block_frames,
                                     core::process_clock(), channel_directory());
  if (!channel) return reply_open(open, OpenResult(core::fail(channel.error())));
  state.channel = std::move(*channel);
  state.routes = open.routes;
  state.metronome_output_id = open.metronome_output_id;
  reply_open(open, OpenReply{state.channel->path(), shared->sample_rate_hz.load()});
}

}  // namespace

void output_thread(std::shared_ptr<EngineShared> shared, std::shared_ptr<OutputChannel> commands,
                   std::shared_ptr<platform::OutputHost> host) {
  if (!host) host = output_host();
  OutputThreadState state;
  for (;;) {
    // With the channel open the writer runs at least once a millisecond.
    bool closed = false;
    auto command = state.channel ? commands->receive_for(std::chrono::milliseconds(1), closed)
                                 : commands->receive();
    if (!state.channel) closed = !command;
    if (closed) break;
    if (command) std::visit([&](auto& message) { handle(state, *host, shared, message); }, *command);
    if (state.channel && state.channel->generation() == shared->stream_generation.load()) state.channel->step();
  }
  commands->close_receiver();
  // The process is ending: the streams stop as they are dropped, the
  // channel's file is deleted.
  publish_output_wakes(*shared, {});
  state.streams.clear();
  state.channel.reset();
}

}  // namespace audio
