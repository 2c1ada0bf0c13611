#pragma once
// Audio fixtures made at test time with ffmpeg, in a folder of their own.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace stem_test {

// A fresh folder under the system temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaro-stemtest-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A folder on a tmpfs of its own of `megabytes`, when this process may mount
// one (`mounted` says whether it is; else it is a plain temporary folder).
// A tmpfs takes memory only for what is written to it, so one far larger than
// the machine's memory is a cache folder with a known amount of room.
class TmpfsFolder {
 public:
  explicit TmpfsFolder(int megabytes) {
    const std::string options = "size=" + std::to_string(megabytes) + "m";
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~TmpfsFolder() {
    if (mounted_) ::umount(dir_.path().c_str());
  }
  TmpfsFolder(const TmpfsFolder&) = delete;
  TmpfsFolder& operator=(const TmpfsFolder&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

// Room for a cache folder that a file stating a day of audio (some 35 GB
// decoded) fits in, whatever the machine's own disk has free: such a file
// is then refused for what it holds, not for want of space.
constexpr int kRoomForADayMegabytes = 64 * 1024;

// Runs ffmpeg quietly with the given arguments; true when it succeeded.
inline bool ffmpeg(const std::string& args) {
  const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Files in `dir` whose name starts with the cache prefix.
inline std::vector<std::string> cache_files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename().string().starts_with("tessaro-pcm-")) out.push_back(entry.path().string());
  return out;
}

// A PCM WAV file written by the test itself: interleaved integer samples of
// `bits` (16 or 24) bits, little-endian, exact to the last bit.
inline void write_wav(const std::string& path, int channels, int rate, int bits,
                      const std::vector<std::int32_t>& samples) {
  std::string bytes;
  auto put = [&](std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  const auto data_bytes = static_cast<std::uint32_t>(samples.size()) * static_cast<std::uint32_t>(bits / 8);
  bytes += "RIFF";
  put(36 + data_bytes, 4);
  bytes += "WAVEfmt ";
  put(16, 4);
  put(1, 2);  // integer PCM
  put(static_cast<std::uint32_t>(channels), 2);
  put(static_cast<std::uint32_t>(rate), 4);
  put(static_cast<std::uint32_t>(rate * channels * bits / 8), 4);
  put(static_cast<std::uint32_t>(channels * bits / 8), 2);
  put(static_cast<std::uint32_t>(bits), 2);
  bytes += "data";
  put(data_bytes, 4);
  for (const std::int32_t sample : samples) put(static_cast<std::uint32_t>(sample), bits / 8);
  std::ofstream(path, std::ios::binary) << bytes;
}

// Open descriptors of this process, as /proc/self/fd lists them.
inline std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace stem_test
