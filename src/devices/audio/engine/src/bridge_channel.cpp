/*
 * Feeds the engine's mix to a host process through a ring in a mapped file, and turns the host's
 * read counter into the engine's position. BridgeChannel::open moves the engine to the host's
 * rate, then makes and maps the file; step must then run over and over. Each step reads the host's
 * counters, then deals in order with a restart, a publish, a pause, progress, the end of the song
 * and underruns, and several of these return before fill renders more. begin_ and position_base_
 * form a pair: a read frame and the engine position that belongs to it, from which the next
 * advance is counted.
 */
#include "bridge_channel.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

#include "audio/device_streams.hpp"
#include "audio/engine_shared.hpp"
#include "audio/numeric.hpp"
#include "audio/output_command.hpp"
#include "audio/playback_plan.hpp"
#include "audio/stem_loading.hpp"
#include "core/os_error.hpp"

namespace audio {
namespace {

// The file's numbers are little-endian and the host reads them in place.
static_assert(std::endian::native == std::endian::little, "the channel file is little-endian");
// The 64-bit header fields lie at multiples of 8 in a page-aligned mapping, so this lets
// atomic_ref work on them in place.
static_assert(std::atomic_ref<std::uint64_t>::required_alignment <= 8);

constexpr double kHostSilenceMs = 2000.0;

std::string random_suffix() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  // The bounds are inclusive and sizeof counts the closing NUL: 62 characters give a size of 63
  // and a last index of 61.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string text(6, 'x');
  for (char& c : text) c = kAlphabet[pick(generator)];
  return text;
}

// A new file, created exclusively, readable and writable by its owner only.
core::Result<std::pair<std::string, int>> create_channel_file(const std::string& directory) {
  // Starts as EEXIST only to enter the loop. O_EXCL reports a name already taken with that code,
  // which earns a new suffix, up to 100 tries; another error ends the loop at once.
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    std::string path = (std::filesystem::path(directory) /
                        (std::string(kChannelFilePrefix) + random_suffix() + ".bin")).string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{std::move(path), fd};
    error = errno;
  }
  return core::fail("could not create Quorrel audio channel: " + core::os_error_text(error));
}

// Callers hold token.mutex.
bool token_still_wanted(DriverOpenToken& token) {
  return !token.abandoned && std::chrono::steady_clock::now() < token.deadline;
}

}  // namespace

// At 48000 Hz and a block of 256, capacity is max(4096, 24000) = 24000 and the fill target
// max(1024, 3840) = 3840 frames. Because the block is at least 32, capacity is at least 512 even
// for a rate of 0, so the modulo in fill never divides by zero.
ChannelLayout channel_layout(std::uint32_t sample_rate, std::uint32_t requested_block) {
  ChannelLayout layout;
  layout.sample_rate = sample_rate;
  layout.block = std::clamp<std::uint32_t>(requested_block, 32, 8192);
  layout.capacity = std::max(16 * layout.block, sample_rate / 2);
  const std::uint64_t eighty_ms = std::uint64_t{sample_rate} * 80 / 1000;
  layout.fill_target = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(layout.capacity, std::max<std::uint64_t>(4 * std::uint64_t{layout.block}, eighty_ms)));
  return layout;
}

core::Result<std::unique_ptr<BridgeChannel>> BridgeChannel::open(std::shared_ptr<EngineShared> shared,
                                                                 DriverOpenToken& token, std::uint32_t sample_rate,
                                                                 std::uint32_t requested_block,
                                                                 std::shared_ptr<const core::Clock> clock,
                                                                 const std::string& directory) {
  {
    // The token's lock is taken before transport_lock and held through the publish, so the check
    // and the rate change form one step for whoever else takes it. Both are released before the
    // slower file work.
    std::lock_guard token_lock(token.mutex);
    if (!token_still_wanted(token)) return core::fail(std::string(kDriverTimeoutText));
    auto transport = shared->transport_lock.lock_ignoring_poison();
    rescale_for_sample_rate(*shared, sample_rate);
    shared->publish(false);
  }
  const ChannelLayout layout = channel_layout(sample_rate, requested_block);
  shared->bridge_host_silent.store(false);

  TS_TRY(file, create_channel_file(directory));
  std::string& path = file.first;
  const int fd = file.second;
  // For failures before the channel exists. Callers build the text first, since close and unlink
  // may overwrite errno.
  const auto discard = [&](std::string text) {
    ::close(fd);
    ::unlink(path.c_str());
    return core::fail(std::move(text));
  };
  int truncated = -1;
  // The file must have its full length before it is used through the mapping: touching a mapped
  // page past the end of a file raises SIGBUS.
  do {
    truncated = ::ftruncate(fd, static_cast<off_t>(layout.file_bytes()));
  } while (truncated != 0 && errno == EINTR);
  if (truncated != 0) return discard("could not size Quorrel audio channel: " + core::os_error_text(errno));
  void* mapped = ::mmap(nullptr, layout.file_bytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) return discard("could not map Quorrel audio channel: " + core::os_error_text(errno));
  ::close(fd);  // the mapping keeps the file

  // From here the channel owns mapping and file. discard must not be used any more, as path is
  // moved from and fd is closed.
  std::unique_ptr<BridgeChannel> channel(
      new BridgeChannel(std::move(shared), std::move(clock), layout, std::move(path), static_cast<unsigned char*>(mapped)));

  channel->requested_block_ = requested_block;
  // Creating the file took time without the lock, so the token is checked again. On failure the
  // locals unwind in reverse: the lock is released first, then the channel deletes its file.
  std::lock_guard token_lock(token.mutex);
  if (!token_still_wanted(token)) return core::fail(std::string(kDriverTimeoutText));  // dropping it tears it down
  return channel;
}

BridgeChannel::BridgeChannel(std::shared_ptr<EngineShared> shared, std::shared_ptr<const core::Clock> clock,
                             ChannelLayout layout, std::string path, unsigned char* mapping)
    : shared_(std::move(shared)),
      clock_(std::move(clock)),
      layout_(layout),
      path_(std::move(path)),
      mapping_(mapping),
      scratch_(std::size_t{layout.block} * 2, 0.0f) {
  // Zeroing also sets the read frame to 0, which matches the initial last_read_frame_, and the
  // state to closed while the header is being filled in.
  std::memset(mapping_, 0, layout_.file_bytes());
  std::memcpy(mapping_ + channel_field::kMagic, "TSAB", 4);
  store32(channel_field::kVersion, kChannelVersion);
  store32(channel_field::kHeaderSize, kChannelHeaderBytes);
  store32(channel_field::kSampleRate, layout_.sample_rate);
  store32(channel_field::kChannels, 2);
  store32(channel_field::kCapacity, layout_.capacity);
  store32(channel_field::kBlock, layout_.block);
  // Stored last with release order, so a host that loads the idle state with acquire order also
  // sees the finished header.
  set_state(kChannelIdle);

  generation_ = shared_->stream_generation.load();
  static constexpr RouteSpec kOutputOne{0, 0, 1, false};
  renderer_ = std::make_unique<MixedOutputRenderer>(shared_, generation_, 2, std::span(&kOutputOne, 1),
                                                    std::max<std::uint32_t>(shared_->sample_rate_hz.load(), 1),
                                                    false);
  position_base_ = shared_->position_frames.load();
  last_progress_ms_ = clock_->now_ms();
}

BridgeChannel::~BridgeChannel() {
  if (mapping_ != nullptr) {
    // Must precede munmap. The host's own mapping outlives ours and the deleted name, so this
    // state is how it learns of the end.
    set_state(kChannelClosed);
    ::munmap(mapping_, layout_.file_bytes());
  }
  ::unlink(path_.c_str());
}

std::uint32_t BridgeChannel::load32(std::size_t offset) const {
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(mapping_ + offset))
      .load(std::memory_order_acquire);
}
std::uint64_t BridgeChannel::load64(std::size_t offset) const {
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(mapping_ + offset))
      .load(std::memory_order_acquire);
}
void BridgeChannel::store32(std::size_t offset, std::uint32_t value) {
  std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(mapping_ + offset))
      .store(value, std::memory_order_release);
}
// Release here pairs with acquire on the other side: whoever sees the new value also sees what was
// written before it.
void BridgeChannel::store64(std::size_t offset, std::uint64_t value) {
  std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(mapping_ + offset))
      .store(value, std::memory_order_release);
}

// Puts the renderer's clock back on the engine position, for example 96000 frames at 48000 Hz
// become 2.0 s.
void BridgeChannel::resync_renderer() {
  EngineShared& s = *shared_;
  const double rate_hz = std::max<std::uint32_t>(s.sample_rate_hz.load(), 1);
  renderer_->set_output_seconds(static_cast<double>(s.position_frames.load()) / rate_hz);
}

void BridgeChannel::step() {
  EngineShared& s = *shared_;
  const double now = clock_->now_ms();
  const std::uint64_t read = load64(channel_field::kReadFrame);
  const std::uint64_t host_underruns = load64(channel_field::kHostUnderruns);
  if (read != last_read_frame_) {
    last_read_frame_ = read;
    last_progress_ms_ = now;
  }
  const bool playing = s.playing.load();

  // Playback started again after the host went silent: start over from
  // where the host is, with fresh frames.
  if (playing && host_silent_) {
    host_silent_ = false;
    s.bridge_host_silent.store(false);
    set_state(kChannelPriming);
    // Write equal to read means an empty ring. Underruns reported during the silence are marked as
    // seen, so they are not counted below.
    store64(channel_field::kWriteFrame, read);
    host_underruns_seen_ = host_underruns;
    s.publish(false);
    return;
  }

  // A publish (seek, start, rate or material change) discards what waits.
  if (const std::uint64_t revision = s.revision.load(); revision != last_revision_) {
    set_state(playing ? kChannelPriming : kChannelIdle);
    store64(channel_field::kWriteFrame, read);
    // Stored after the write frame, so a host that sees the new revision also sees the emptied
    // ring.
    store64(channel_field::kFlushRevision, revision);
    last_revision_ = revision;
    streaming_ = false;
    begin_ = read;
    position_base_ = s.position_frames.load();
    last_progress_ms_ = now;
  }

  if (!playing) {
    set_state(host_silent_ ? kChannelHostSilent : kChannelIdle);
    store64(channel_field::kWriteFrame, read);
    streaming_ = false;
    begin_ = read;
    position_base_ = s.position_frames.load();
    // Time spent paused must not count towards the host's silence.
    last_progress_ms_ = now;
    return;
  }

  if (streaming_) {
    if (now - last_progress_ms_ >= kHostSilenceMs) {
      s.playing.store(false);
      s.bridge_host_silent.store(true);
      host_silent_ = true;
      streaming_ = false;
      set_state(kChannelHostSilent);
      return;
    }
    // With a base of 48000, begin_ at 1000 and read at 1256, the position moves to 48256. If the
    // exchange fails, the base stays as it is here and is taken afresh from the engine after fill.
    if (read > begin_) {
      const std::uint64_t advanced = saturating_add(position_base_, read - begin_);
      std::uint64_t expected = position_base_;
      // A seek that moved the position meanwhile wins.
      const Timing timing = s.read_timing();
      if (s.position_frames.compare_exchange_strong(expected, advanced)) {
        advance_loop_counters(s, s.playback_plan.load().get(), timing, position_base_, advanced);
        position_base_ = advanced;
      }
    }
    begin_ = read;
  }

  // The end of a song without a practice loop stops playback here, since no
  // device callback owns the clock in this mode.
  if (const auto plan = s.playback_plan.load(); plan && plan->duration_seconds && !plan->loop_start_seconds) {
    const double rate = std::max(milli_rate(s.playback_rate_milli.load()), 0.001);
    const double rate_hz = s.sample_rate_hz.load();
    // Song seconds become output frames: 180 s at rate 1.5 and 48000 Hz last 120 s, or 5760000
    // frames, plus the preroll.
    const std::uint64_t cap = saturating_add(s.preroll_frames.load(), ceil_u64(rate_hz * *plan->duration_seconds / rate));
    if (s.position_frames.load() >= cap) {
      // Position and end time are stored before playing is cleared, so a thread that sees playback
      // stopped finds both. The end time is at least 1, never 0.
      s.position_frames.store(cap);
      s.end_at_ms.store(std::max<std::uint64_t>(trunc_u64(std::floor(s.now_ms_rt())), 1));
      s.playing.store(false);
      set_state(kChannelIdle);
      streaming_ = false;
      return;
    }
  }

  // However far the host's counter jumped, one pass adds one underrun: going from 3 to 7 counts
  // once.
  if (host_underruns > host_underruns_seen_) {
    host_underruns_seen_ = host_underruns;
    s.underrun_count.fetch_add(1);
    resync_renderer();
  }

  // Until the worker has queued a full fill target, each pass ends here and the position stands
  // still. Without loaded stems there is nothing to wait for.
  if (!streaming_) {
    set_state(kChannelPriming);
    // The host must not start on a half-empty queue.
    if (s.loaded_stems.present() && s.frame_queues[0]->size_approx() < layout_.fill_target) return;
  }

  fill(read);
  streaming_ = true;
  begin_ = read;
  position_base_ = s.position_frames.load();
  // Set after fill, so a host that sees streaming finds frames in the ring.
  set_state(kChannelStreaming);
}

void BridgeChannel::fill(std::uint64_t read) {
  std::uint64_t write = load64(channel_field::kWriteFrame);
  if (write < read) {
    // The host overran the ring: start again where it reads.
    resync_renderer();
    write = read;
  }
  std::uint64_t buffered = std::min<std::uint64_t>(layout_.capacity, write - read);
  while (buffered < layout_.fill_target) {
    // At most one block, which is what scratch_ holds. With 3500 of 3840 frames buffered and a
    // block of 256, the loop renders 256 and then 84.
    const std::uint64_t n = std::min<std::uint64_t>(layout_.fill_target - buffered, layout_.block);
    const std::span<float> frames(scratch_.data(), static_cast<std::size_t>(2 * n));
    // Whatever the renderer leaves untouched is then silence and not the previous block.
    std::fill(frames.begin(), frames.end(), 0.0f);
    renderer_->render_rt(frames);
    for (std::uint64_t j = 0; j < n; ++j) {
      // Frame numbers keep growing and only the slot wraps: with a capacity of 24000, frame 23999
      // goes to slot 23999 and frame 24000 to slot 0. The fill target never exceeds the capacity,
      // so frames from read onwards are not overwritten.
      const std::uint64_t slot = (write + j) % layout_.capacity;
      std::memcpy(mapping_ + kChannelHeaderBytes + slot * 8, frames.data() + 2 * j, 8);
    }
    write += n;
    buffered += n;
    store64(channel_field::kWriteFrame, write);  // after the frames it covers
    // A running total: unlike the write frame, it is not moved back by a flush.
    std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(mapping_ + channel_field::kFramesWritten))
        .fetch_add(n, std::memory_order_acq_rel);
  }
}

}  // namespace audio
