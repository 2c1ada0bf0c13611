#include "audio/pcm_cache_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace audio {

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

MappedPcm::MappedPcm(std::string path, int fd, const void* data, std::size_t length, std::uint64_t frames)
    : path_(std::move(path)), fd_(fd), data_(data), length_(length), frames_(frames) {}

MappedPcm::~MappedPcm() {
  if (data_ != nullptr) ::munmap(const_cast<void*>(data_), length_);
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

core::Result<PcmWriter> PcmWriter::create(const std::string& directory) {
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path += '/';
  path += kPcmFilePrefix;
  path += "XXXXXX";
  // mkostemp picks letters and digits and creates the name new, owner-only.
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return core::fail(os_error_text(errno));
  ::fchmod(fd, S_IRUSR | S_IWUSR);
  return PcmWriter(std::move(path), fd);
}

PcmWriter::PcmWriter(PcmWriter&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      samples_written_(other.samples_written_),
      bytes_(std::move(other.bytes_)) {}

PcmWriter::~PcmWriter() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(path_.c_str());
}

core::Result<void> PcmWriter::write_all(std::span<const float> samples) {
  if (fd_ < 0) return core::fail(os_error_text(EBADF));
  bytes_.resize(samples.size_bytes());
  std::memcpy(bytes_.data(), samples.data(), samples.size_bytes());
  std::size_t done = 0;
  while (done < bytes_.size()) {
    const ssize_t n = ::write(fd_, bytes_.data() + done, bytes_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(os_error_text(errno));
    }
    if (n == 0) return core::fail("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  samples_written_ += samples.size();
  return {};
}

core::Result<std::shared_ptr<const MappedPcm>> map_pcm_file(PcmWriter& writer) {
  // Take the file over at once: on any failure below it is closed and deleted.
  PcmWriter file(std::move(writer));
  const std::uint64_t samples = file.samples_written();
  if (samples == 0) {
    constexpr std::array<float, 2> silent{0.0f, 0.0f};
    if (auto written = file.write_all(silent); !written) return core::fail(written.error());
  }
  struct stat info {};
  if (::fstat(file.fd_, &info) != 0) return core::fail(os_error_text(errno));
  if (static_cast<std::uint64_t>(info.st_size) >
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return core::fail("memory map length overflows isize");
  const std::size_t length = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 1;
  void* data = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, file.fd_, 0);
  if (data == MAP_FAILED) return core::fail(os_error_text(errno));
  const int fd = std::exchange(file.fd_, -1);
  return std::make_shared<const MappedPcm>(file.path_, fd, data, length, samples / 2);
}

void accumulate_peaks(PeakAccumulator& p, std::span<const float> samples) {
  for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
    // fmax ignores a NaN operand, so a NaN sample never becomes a peak.
    const float m = std::fmax(std::fabs(samples[i]), std::fabs(samples[i + 1]));
    p.bucket_max = std::fmax(p.bucket_max, m);
    if (++p.bucket_frames == kPeakBucketFrames) {
      p.peaks.push_back(p.bucket_max);
      p.bucket_frames = 0;
      p.bucket_max = 0.0f;
    }
  }
}

std::vector<float> finish_peaks(PeakAccumulator& p) {
  if (p.bucket_frames > 0) p.peaks.push_back(p.bucket_max);
  p.bucket_frames = 0;
  p.bucket_max = 0.0f;
  return std::move(p.peaks);
}

namespace {

core::Result<void> write_output(PcmSink& sink) {
  if (sink.scratch.empty()) return {};
  sink.written_frames += sink.scratch.size() / 2;
  accumulate_peaks(sink.peaks, sink.scratch);
  return sink.writer.write_all(sink.scratch);
}

}  // namespace

core::Result<void> pcm_resample_write(PcmSink& sink, std::span<const float> samples) {
  sink.scratch.clear();
  resample_chunk(sink.resampler, samples, sink.scratch);
  return write_output(sink);
}

core::Result<void> pcm_write_silence(PcmSink& sink, std::uint64_t frames) {
  static constexpr std::size_t kSilenceFrames = 4096;
  static const std::vector<float> zeros(kSilenceFrames * 2, 0.0f);
  while (frames > 0) {
    const std::size_t chunk = frames < kSilenceFrames ? static_cast<std::size_t>(frames) : kSilenceFrames;
    if (auto written = pcm_resample_write(sink, std::span<const float>(zeros).first(chunk * 2)); !written)
      return written;
    frames -= chunk;
  }
  return {};
}

core::Result<PreparedStem> pcm_finish(PcmSink& sink) {
  sink.scratch.clear();
  resample_flush(sink.resampler, sink.scratch);
  if (auto written = write_output(sink); !written) return core::fail(written.error());
  TS_TRY(pcm, map_pcm_file(sink.writer));
  PreparedStem stem;
  stem.frame_count = sink.written_frames;
  stem.pcm = std::move(pcm);
  stem.peaks = std::make_shared<const std::vector<float>>(finish_peaks(sink.peaks));
  return stem;
}

}  // namespace audio
