/*
 * Takes the reader's part on a memory-mapped ring of stereo frames. attach hands out a mapped host
 * once the header and the file's length agree; lookups and stores then go straight to that
 * mapping, so they need an attached host. consume compares the two frame counters, copies out what
 * waits and only then publishes how far it has read. The counters run on without wrapping, and a
 * frame's place in the ring is worked out when it is looked up.
 */
#include "fakes/channel_host/channel_host.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace channel_test {
namespace {

// Frame n starts at byte 128 + (n % capacity) * 8: with a capacity of 4, frame 5 lies at byte 136.
constexpr std::size_t kHeader = 128;
// Byte offsets of the two fields the host itself stores; the first must stay the offset that
// read_frame() loads from.
constexpr std::size_t kReadFrame = 40, kUnderruns = 56;

}  // namespace

ChannelHost ChannelHost::attach(const std::string& path, std::string* error) {
  const auto refuse = [&](std::string text) {
    if (error) *error = std::move(text);
    return ChannelHost();
  };
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return refuse("cannot open " + path);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size < static_cast<off_t>(kHeader)) {
    ::close(fd);
    return refuse("shorter than a header");
  }
  const auto bytes = static_cast<std::size_t>(info.st_size);
  void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return refuse("cannot map");
  // From here the host owns the mapping, so each refusal below unmaps it through the destructor.
  ChannelHost host;
  host.mapping_ = static_cast<unsigned char*>(mapped);
  host.bytes_ = bytes;
  if (host.magic() != "TSAB") return refuse("magic " + host.magic());
  if (host.u32(4) != 2) return refuse("version " + std::to_string(host.u32(4)));
  if (host.u32(8) != kHeader) return refuse("header size");
  if (host.u32(16) != 2) return refuse("channels");
  // Frames take 8 bytes, so a capacity of 4 needs 128 + 32 = 160 bytes. A capacity of zero has to
  // be refused because frame() divides by it.
  if (host.capacity() == 0 || bytes != kHeader + std::size_t{host.capacity()} * 8)
    return refuse("length " + std::to_string(bytes) + " for capacity " + std::to_string(host.capacity()));
  return host;
}

ChannelHost::~ChannelHost() {
  if (mapping_ != nullptr) ::munmap(mapping_, bytes_);
}

// The source is left with a null mapping, so its destructor does not unmap what has moved here.
ChannelHost::ChannelHost(ChannelHost&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      underruns_(other.underruns_),
      recording_(std::move(other.recording_)) {}

ChannelHost& ChannelHost::operator=(ChannelHost&& other) noexcept {
  if (this != &other) {
    if (mapping_ != nullptr) ::munmap(mapping_, bytes_);
    mapping_ = std::exchange(other.mapping_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    underruns_ = other.underruns_;
    recording_ = std::move(other.recording_);
  }
  return *this;
}

std::string ChannelHost::magic() const { return std::string(reinterpret_cast<const char*>(mapping_), 4); }

std::uint32_t ChannelHost::u32(std::size_t offset) const {
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(mapping_ + offset))
      .load(std::memory_order_acquire);
}

std::uint64_t ChannelHost::u64(std::size_t offset) const {
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(mapping_ + offset))
      .load(std::memory_order_acquire);
}

bool ChannelHost::reserved_zero() const {
  return std::all_of(mapping_ + 72, mapping_ + kHeader, [](unsigned char b) { return b == 0; });
}

Frame ChannelHost::frame(std::uint64_t n) const {
  Frame f;
  const unsigned char* at = mapping_ + kHeader + (n % capacity()) * 8;
  std::memcpy(&f.left, at, 4);
  std::memcpy(&f.right, at + 4, 4);
  return f;
}

std::size_t ChannelHost::consume(std::size_t frames, bool count_underrun) {
  const std::uint64_t read = read_frame();
  const std::uint64_t written = write_frame();  // acquire: the frames below it are in place
  // A read frame at or past the write frame means nothing waits; the cap keeps one call from
  // visiting a slot twice. Read 2, written 5 and capacity 4 give 3 waiting, so asking for 8 takes
  // 3.
  const std::uint64_t waiting = written > read ? std::min<std::uint64_t>(written - read, capacity()) : 0;
  const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(waiting, frames));
  for (std::size_t j = 0; j < taken; ++j) recording_.push_back(frame(read + j));
  // Stored after the copies, with release order: whoever loads the new value with acquire knows
  // these slots have been read.
  set_read_frame(read + taken);
  // Counts on from the host's own tally, not from the value in the file.
  if (count_underrun && taken < frames) set_underruns(underruns_ + 1);
  return taken;
}

void ChannelHost::set_read_frame(std::uint64_t frame) {
  std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(mapping_ + kReadFrame))
      .store(frame, std::memory_order_release);
}

void ChannelHost::set_underruns(std::uint64_t count) {
  underruns_ = count;
  std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(mapping_ + kUnderruns))
      .store(count, std::memory_order_release);
}

}  // namespace channel_test
