#pragma once
// The companion host's side of the shared-memory audio channel, for the
// tests: it maps the channel file by its path on its own, as the host
// application does, checks the header, consumes frames by advancing its read
// frame, counts its own underruns and records every frame it took. Its view
// of the layout is written out here from the file format, not taken from the
// engine, so a change on either side shows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace channel_test {

struct Frame {
  float left = 0.0f;
  float right = 0.0f;
  bool operator==(const Frame&) const = default;
};

class ChannelHost {
 public:
  // Maps `path` shared, readable and writable. A file that is not a
  // channel (length, magic, version, header size, channel count) is
  // refused with a text saying why.
  static ChannelHost attach(const std::string& path, std::string* error = nullptr);
  ChannelHost() = default;
  ~ChannelHost();
  ChannelHost(ChannelHost&& other) noexcept;
  ChannelHost& operator=(ChannelHost&& other) noexcept;
  ChannelHost(const ChannelHost&) = delete;
  ChannelHost& operator=(const ChannelHost&) = delete;

  bool attached() const { return mapping_ != nullptr; }
  std::size_t file_bytes() const { return bytes_; }

  // The program's fields.
  std::string magic() const;
  std::uint32_t u32(std::size_t offset) const;
  std::uint64_t u64(std::size_t offset) const;
  std::uint32_t sample_rate() const { return u32(12); }
  std::uint32_t capacity() const { return u32(20); }
  std::uint32_t block() const { return u32(24); }
  std::uint32_t state() const { return u32(28); }
  std::uint64_t write_frame() const { return u64(32); }
  std::uint64_t read_frame() const { return u64(40); }
  std::uint64_t flush_revision() const { return u64(48); }
  std::uint64_t frames_written() const { return u64(64); }
  bool reserved_zero() const;
  // Frame n of the ring as it lies there now.
  Frame frame(std::uint64_t n) const;

  // Plays up to `frames` of what waits (at most what the program has
  // written), records them and moves the read frame past them. Returns how
  // many were taken. A host that finds fewer than it asked for counts one
  // underrun when `count_underrun` is set.
  std::size_t consume(std::size_t frames, bool count_underrun = false);
  // The host's own fields, set directly (a host that skipped ahead or
  // missed its deadlines).
  void set_read_frame(std::uint64_t frame);
  void set_underruns(std::uint64_t count);

  // Every frame consumed, in order.
  const std::vector<Frame>& recording() const { return recording_; }

 private:
  unsigned char* mapping_ = nullptr;
  std::size_t bytes_ = 0;
  std::uint64_t underruns_ = 0;
  std::vector<Frame> recording_;
};

}  // namespace channel_test
