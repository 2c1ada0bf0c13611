#pragma once
// Writing one decoded stem into its PCM cache file: resampled frames go to
// the peak list and are appended to the file as they come, and the finished
// file is mapped read-only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/linear_resampler.hpp"
#include "audio/prepared_stem.hpp"
#include "core/result.hpp"
#include "platform/mapped_file.hpp"

namespace audio {

inline constexpr std::string_view kPcmFilePrefix = "tessaro-pcm-";
// The owner lock of a process's cache files in one folder:
// "tessaro-owner-" + its six-character token + ".lock".
inline constexpr std::string_view kPcmOwnerPrefix = "tessaro-owner-";
inline constexpr std::string_view kPcmOwnerSuffix = ".lock";
inline constexpr std::size_t kPeakBucketFrames = 1024;

// A new cache file "tessaro-pcm-" + the token of this process's owner lock
// in that folder + "-" + 6 random letters or digits, created exclusively
// with mode 0600 and counted among this process's cache files until it is
// deleted. Dropping the writer deletes the file. The lock (made with the
// folder's first file, removed with its last) tells a later run's sweep
// whether the owner of a file still lives.
// Thread-safe: no (one owner).
class PcmWriter {
 public:
  // Error: the system's text.
  static core::Result<PcmWriter> create(const std::string& directory);
  PcmWriter(PcmWriter&& other) noexcept;
  PcmWriter& operator=(PcmWriter&&) = delete;
  ~PcmWriter();

  // Appends samples in native byte order. Errors: "failed to write whole
  // buffer" when the file takes no bytes, else the system's text.
  core::Result<void> write_all(std::span<const float> samples);
  std::uint64_t samples_written() const { return samples_written_; }
  const std::string& path() const { return path_; }

 private:
  friend core::Result<std::shared_ptr<const MappedPcm>> map_pcm_file(PcmWriter& writer);
  PcmWriter(std::string path, platform::NewFile file) : path_(std::move(path)), file_(std::move(file)) {}

  std::string path_;
  std::optional<platform::NewFile> file_;  // empty once handed to a mapping
  std::uint64_t samples_written_ = 0;
};

// Deletes every PCM cache file this process made that still exists, whoever
// still maps it (the mappings stay readable), and its owner locks, and from
// then on deletes each
// new one as soon as it is created, so nothing made while the program ends is
// left behind either. Answers how many files it deleted. Meant for the
// program's exit. Thread-safe: yes. Real-time safe: no.
std::size_t remove_process_cache_files();

// Hands the file over to a read-only shared mapping (a file without samples
// gets one silent frame first so it can be mapped; the count stays 0). The
// writer is empty afterwards, whatever the outcome.
// Thread-safe: no (the writer's owner). Real-time safe: no.
core::Result<std::shared_ptr<const MappedPcm>> map_pcm_file(PcmWriter& writer);

struct PeakAccumulator {
  std::vector<float> peaks;
  std::uint32_t bucket_frames = 0;
  float bucket_max = 0.0f;
};
// Folds interleaved stereo frames into the peak list; closing it appends the
// open bucket. Thread-safe: no (one accumulator per decode). Real-time safe: no.
void accumulate_peaks(PeakAccumulator& peaks, std::span<const float> samples);
std::vector<float> finish_peaks(PeakAccumulator& peaks);

// Everything one decode writes through.
struct PcmSink {
  PcmSink(PcmWriter writer_, std::uint32_t source_rate, std::uint32_t target_rate)
      : resampler(source_rate, target_rate), writer(std::move(writer_)) {}
  StemResampler resampler;
  PcmWriter writer;
  PeakAccumulator peaks;
  std::uint64_t written_frames = 0;
  std::vector<float> scratch;
};

// Resamples one chunk of interleaved stereo source samples and writes it.
// Thread-safe: no. Real-time safe: no.
core::Result<void> pcm_resample_write(PcmSink& sink, std::span<const float> samples);
// `frames` silent source frames, through the resampler like audio.
core::Result<void> pcm_write_silence(PcmSink& sink, std::uint64_t frames);
// The resampler's tail, then the mapping and the closed peak list. On
// failure the file is gone.
core::Result<PreparedStem> pcm_finish(PcmSink& sink);

}  // namespace audio
