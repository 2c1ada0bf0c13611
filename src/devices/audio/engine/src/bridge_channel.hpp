#pragma once
// The shared-memory audio channel to the companion host. In the host's output
// mode the engine opens no device: it writes the mixed output of output 1
// into a ring of stereo float frames in a memory-mapped file, the host maps
// the same file, plays the frames and reports how far it has read, and that
// read position drives the engine clock.
//
// The file, "tessaro-qlink-audio-XXXXXX.bin" in the temporary directory, is a
// 128-byte little-endian header and the ring:
//   0 magic "TSAB" | 4 version 2 | 8 header size 128 | 12 sample rate
//   16 channels 2  | 20 capacity | 24 block | 28 state (0 closed, 1 idle,
//   3 streaming, 5 playing but priming, 9 stopped: the host went silent)
//   32 write frame (ours) | 40 read frame (host) | 48 flush revision
//   56 host underruns (host) | 64 frames written | 72..127 reserved
//   128 ring: frame n at 128 + (n mod capacity) * 8, left f32 then right f32.
// Program and host share it without locks: each side writes only its own
// fields, and the write frame is stored after the frames it covers.
//
// The output thread opens it for OutputCommand OpenBridge and runs the
// writer; "audio_init" refuses the host's output mode on this platform, so
// nothing in the program sends that command here.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio/mixed_output_renderer.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"

namespace audio {

struct EngineShared;
struct DriverOpenToken;

inline constexpr std::string_view kChannelFilePrefix = "tessaro-qlink-audio-";
inline constexpr std::uint32_t kChannelHeaderBytes = 128;
inline constexpr std::uint32_t kChannelVersion = 2;

// Header states as the program moves them.
enum ChannelState : std::uint32_t {
  kChannelClosed = 0,
  kChannelIdle = 1,
  kChannelStreaming = 3,
  kChannelPriming = 5,
  kChannelHostSilent = 9,
};

// Header field offsets.
namespace channel_field {
inline constexpr std::size_t kMagic = 0, kVersion = 4, kHeaderSize = 8, kSampleRate = 12, kChannels = 16,
                             kCapacity = 20, kBlock = 24, kState = 28, kWriteFrame = 32, kReadFrame = 40,
                             kFlushRevision = 48, kHostUnderruns = 56, kFramesWritten = 64;
}

// The sizes of a channel for the host's rate and block.
struct ChannelLayout {
  std::uint32_t sample_rate = 0;
  std::uint32_t block = 0;        // the requested block limited to 32..8192
  std::uint32_t capacity = 0;     // max(16 blocks, half a second)
  std::uint32_t fill_target = 0;  // 80 ms, at least four blocks, at most the ring
  std::uint64_t file_bytes() const { return kChannelHeaderBytes + std::uint64_t{capacity} * 8; }
};
// Thread-safe: yes. Real-time safe: yes.
ChannelLayout channel_layout(std::uint32_t sample_rate, std::uint32_t requested_block);

class BridgeChannel {
 public:
  // Creates the channel on the output thread for an open whose `token` is
  // still wanted: moves the engine to the host's rate (with a reset
  // publish), creates, sizes and maps the file in `directory` and writes its
  // header. Errors: the output thread's time-out text when the open was
  // given up, or "could not create/size/map Quorrel audio channel: {}" with
  // the system's text (nothing is left on disk then). `clock` is the
  // monotonic clock the host-silence rule reads.
  // Thread-safe: output thread only. Real-time safe: no.
  static core::Result<std::unique_ptr<BridgeChannel>> open(std::shared_ptr<EngineShared> shared,
                                                           DriverOpenToken& token, std::uint32_t sample_rate,
                                                           std::uint32_t requested_block,
                                                           std::shared_ptr<const core::Clock> clock,
                                                           const std::string& directory);
  // Teardown: state 0, unmapped, the file deleted.
  ~BridgeChannel();
  BridgeChannel(const BridgeChannel&) = delete;
  BridgeChannel& operator=(const BridgeChannel&) = delete;

  // One pass of the writer: follows the host's read frame with the engine
  // position, flushes after a publish, stops playback at the end of the
  // song or when the host has read nothing for 2 s while streaming, counts
  // host underruns and keeps the ring filled to the fill target. Run it
  // after every output command and at least every millisecond while the
  // channel's generation is the engine's stream generation.
  // Thread-safe: output thread only. Real-time safe: no (but never blocks).
  void step();

  const std::string& path() const { return path_; }
  const ChannelLayout& layout() const { return layout_; }
  // The block size the host asked for, before it was limited.
  std::uint32_t requested_block() const { return requested_block_; }
  std::uint64_t generation() const { return generation_; }

 private:
  BridgeChannel(std::shared_ptr<EngineShared> shared, std::shared_ptr<const core::Clock> clock,
                ChannelLayout layout, std::string path, unsigned char* mapping);

  std::uint32_t load32(std::size_t offset) const;
  std::uint64_t load64(std::size_t offset) const;
  void store32(std::size_t offset, std::uint32_t value);
  void store64(std::size_t offset, std::uint64_t value);
  void set_state(ChannelState state) { store32(channel_field::kState, state); }
  void resync_renderer();
  void fill(std::uint64_t read_frame);

  std::shared_ptr<EngineShared> shared_;
  std::shared_ptr<const core::Clock> clock_;
  ChannelLayout layout_;
  std::uint32_t requested_block_ = 0;
  std::string path_;
  unsigned char* mapping_;  // layout_.file_bytes() long, shared with the host
  std::unique_ptr<MixedOutputRenderer> renderer_;
  std::vector<float> scratch_;  // block × 2
  std::uint64_t generation_ = 0;
  std::uint64_t last_read_frame_ = 0;
  double last_progress_ms_ = 0.0;
  std::uint64_t host_underruns_seen_ = 0;
  std::uint64_t last_revision_ = UINT64_MAX;
  std::uint64_t position_base_ = 0;
  std::uint64_t begin_ = 0;
  bool streaming_ = false;
  bool host_silent_ = false;
};

}  // namespace audio
