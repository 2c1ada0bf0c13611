#include "audio/pcm_cache_file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "core/os_error.hpp"
#include "platform/owner_lock.hpp"

namespace audio {
namespace {

// The cache files this process made and has not deleted yet, and per folder
// the owner lock whose token their names carry: a sweep by any later run
// removes them once this process is gone (see temp_file_sweep.cpp). A name is
// deleted only by the one who takes it out of the set, so a name the exit
// removal already deleted (and another program may have reused since) is
// never deleted a second time.
struct Folder {
  std::optional<platform::OwnerLock> lock;
  std::size_t files = 0;
};

struct OwnFiles {
  std::mutex mutex;
  std::map<std::string, std::string> live;  // path -> its folder
  std::map<std::string, Folder> folders;    // a folder's lock goes with its last file
  bool closed = false;  // the program is ending: new files go at once
};

// Never destroyed: holders of mapped stems may let go after static
// destruction has begun.
OwnFiles& own_files() {
  static auto* files = new OwnFiles();
  return *files;
}

// Under the mutex.
void forget_one(OwnFiles& files, const std::string& folder) {
  auto it = files.folders.find(folder);
  if (it == files.folders.end()) return;
  if (it->second.files > 0) --it->second.files;
  if (it->second.files == 0) files.folders.erase(it);
}

core::Result<platform::NewFile> make_file(const std::string& directory) {
  OwnFiles& files = own_files();
  std::lock_guard<std::mutex> lock(files.mutex);
  Folder& folder = files.folders[directory];
  if (!folder.lock) {
    auto made = platform::OwnerLock::create(directory, kPcmOwnerPrefix, kPcmOwnerSuffix);
    if (!made) {
      files.folders.erase(directory);
      return core::fail(made.error());
    }
    folder.lock.emplace(std::move(*made));
  }
  auto file = platform::NewFile::create(directory, std::string(kPcmFilePrefix) + folder.lock->token() + "-");
  if (!file) {
    if (folder.files == 0) files.folders.erase(directory);
    return core::fail(file.error());
  }
  ++folder.files;
  // Still written and mapped through its descriptor; only the name goes.
  if (files.closed) {
    (void)platform::remove_file(file->path());
    forget_one(files, directory);
  } else {
    files.live.emplace(file->path(), directory);
  }
  return file;
}

void release(const std::string& path) {
  OwnFiles& files = own_files();
  std::lock_guard<std::mutex> lock(files.mutex);
  auto it = files.live.find(path);
  if (it == files.live.end()) return;
  (void)platform::remove_file(path);
  const std::string folder = it->second;
  files.live.erase(it);
  forget_one(files, folder);
}

}  // namespace

std::size_t remove_process_cache_files() {
  OwnFiles& files = own_files();
  std::lock_guard<std::mutex> lock(files.mutex);
  files.closed = true;
  std::size_t removed = 0;
  for (const auto& [path, folder] : files.live) removed += platform::remove_file(path) ? 1u : 0u;
  files.live.clear();
  files.folders.clear();
  return removed;
}

MappedPcm::MappedPcm(std::string path, platform::MappedFile mapping, std::uint64_t frames)
    : path_(std::move(path)), mapping_(std::move(mapping)), frames_(frames) {}

MappedPcm::~MappedPcm() { release(path_); }

core::Result<PcmWriter> PcmWriter::create(const std::string& directory) {
  TS_TRY(file, make_file(directory));
  std::string path = file.path();
  return PcmWriter(std::move(path), std::move(file));
}

PcmWriter::PcmWriter(PcmWriter&& other) noexcept
    : path_(std::exchange(other.path_, std::string())),
      file_(std::exchange(other.file_, std::nullopt)),
      samples_written_(other.samples_written_) {}

PcmWriter::~PcmWriter() {
  // A writer that never handed its file to a mapping takes it along.
  if (file_) release(path_);
}

core::Result<void> PcmWriter::write_all(std::span<const float> samples) {
  if (!file_) return core::fail(core::os_error_text(EBADF));
  if (auto written = file_->write_all(std::as_bytes(samples)); !written) return written;
  samples_written_ += samples.size();
  return {};
}

core::Result<std::shared_ptr<const MappedPcm>> map_pcm_file(PcmWriter& writer) {
  // Take the file over at once: on any failure below it is deleted.
  PcmWriter file(std::move(writer));
  const std::uint64_t samples = file.samples_written();
  if (samples == 0) {
    constexpr std::array<float, 2> silent{0.0f, 0.0f};
    if (auto written = file.write_all(silent); !written) return core::fail(written.error());
  }
  auto mapped = platform::NewFile::map(std::move(*file.file_));
  file.file_.reset();
  if (!mapped) {
    release(file.path_);
    return core::fail(mapped.error());
  }
  // From here the mapping owns the name: it is deleted with the last holder.
  return std::make_shared<const MappedPcm>(std::exchange(file.path_, std::string()), std::move(*mapped),
                                           samples / 2);
}

namespace {

// The larger of |sample| over `count` samples and `start`, where a NaN
// sample is passed over (as fmax would) and `start` is never NaN. Every
// candidate is a magnitude, so the order of comparison cannot change the
// result, and four lanes at a time give what one sample at a time gives.
float max_magnitude(const float* samples, std::size_t count, float start) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  // maxps answers its second operand when the first is NaN.
  __m128 a = _mm_set1_ps(start);
  __m128 b = a;
  for (; i + 8 <= count; i += 8) {
    a = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(samples + i), magnitude), a);
    b = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(samples + i + 4), magnitude), b);
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, _mm_max_ps(a, b));
  for (const float lane : lanes) start = lane > start ? lane : start;
#endif
  for (; i < count; ++i) {
    const float m = std::fabs(samples[i]);
    start = m > start ? m : start;  // false for a NaN
  }
  return start;
}

}  // namespace

void accumulate_peaks(PeakAccumulator& p, std::span<const float> samples) {
  const float* at = samples.data();
  std::size_t frames = samples.size() / 2;
  while (frames > 0) {
    const std::size_t take = std::min<std::size_t>(frames, kPeakBucketFrames - p.bucket_frames);
    p.bucket_max = max_magnitude(at, 2 * take, p.bucket_max);
    p.bucket_frames += static_cast<std::uint32_t>(take);
    at += 2 * take;
    frames -= take;
    if (p.bucket_frames == kPeakBucketFrames) {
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

core::Result<void> write_output(PcmSink& sink, std::span<const float> frames) {
  if (frames.empty()) return {};
  sink.written_frames += frames.size() / 2;
  accumulate_peaks(sink.peaks, frames);
  return sink.writer.write_all(frames);
}

}  // namespace

core::Result<void> pcm_resample_write(PcmSink& sink, std::span<const float> samples) {
  return write_output(sink, resample_span(sink.resampler, samples, sink.scratch));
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
  if (auto written = write_output(sink, sink.scratch); !written) return core::fail(written.error());
  TS_TRY(pcm, map_pcm_file(sink.writer));
  PreparedStem stem;
  stem.frame_count = sink.written_frames;
  stem.pcm = std::move(pcm);
  stem.peaks = std::make_shared<const std::vector<float>>(finish_peaks(sink.peaks));
  return stem;
}

}  // namespace audio
