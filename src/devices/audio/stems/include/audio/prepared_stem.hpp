#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/mapped_file.hpp"

namespace audio {

// One PCM cache file mapped read-only and shared. The file lives exactly as
// long as this object: the last holder's release unmaps and deletes it. No
// descriptor stays open for it. Thread-safe: yes (immutable).
class MappedPcm {
 public:
  MappedPcm(std::string path, platform::MappedFile mapping, std::uint64_t frames);
  ~MappedPcm();
  MappedPcm(const MappedPcm&) = delete;
  MappedPcm& operator=(const MappedPcm&) = delete;

  const float* data() const { return reinterpret_cast<const float*>(mapping_.data()); }
  std::size_t length_bytes() const { return mapping_.size(); }
  std::uint64_t frames() const { return frames_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  platform::MappedFile mapping_;
  std::uint64_t frames_;
};

// A stem decoded to interleaved stereo f32 PCM at the engine rate. Cheap to
// copy (copies share the mapping and the peaks) and read-only once made; the
// stem cache produces it.
struct PreparedStem {
  std::uint64_t frame_count = 0;
  std::shared_ptr<const MappedPcm> pcm;
  // One maximum of |sample| per 1024 frames, the last bucket possibly shorter.
  std::shared_ptr<const std::vector<float>> peaks;

  // Interleaved left/right samples, 2 × frame_count of them.
  // Thread-safe: yes. Real-time safe: yes.
  std::span<const float> samples() const {
    if (!pcm) return {};
    return {pcm->data(), static_cast<std::size_t>(frame_count * 2)};
  }
};

}  // namespace audio
