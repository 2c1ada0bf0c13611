#include "audio/temp_file_sweep.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <system_error>
#include <unordered_set>

#include "audio/pcm_cache_file.hpp"

namespace audio {
namespace {

namespace fs = std::filesystem;

constexpr auto kStaleAge = std::chrono::seconds(604'800);  // 7 days
// How often a listing that failed part-way is started again.
constexpr int kListingRestarts = 3;

bool swept_name(const std::string& name) {
  // The channel file to the companion host is named "tessaro-qlink-audio-…";
  // the older "tessaro-quorrel-audio-…" name is swept too, so a channel file
  // left by a crash does not stay in the temporary folder for ever.
  const bool channel_file =
      (name.starts_with("tessaro-quorrel-audio-") || name.starts_with("tessaro-qlink-audio-")) &&
      name.ends_with(".bin");
  return name.starts_with(kPcmFilePrefix) || channel_file;
}

void sweep_entry(const fs::path& path, fs::file_time_type now) {
  if (!swept_name(path.filename().string())) return;
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  if (error || !fs::is_regular_file(status)) return;
  const auto modified = fs::last_write_time(path, error);
  // A modification time in the future gives no age: the file stays.
  if (error || modified > now) return;
  if (std::chrono::duration_cast<std::chrono::seconds>(now - modified) >= kStaleAge) fs::remove(path, error);
}

// Calls `visit` once for each entry of `directory`. A directory stream that
// failed to read an entry cannot go on past it, so the listing starts over
// and passes the names already visited; an entry that keeps failing, like a
// directory that cannot be opened, ends it after a few rounds.
void for_each_entry(const fs::path& directory, const std::function<void(const fs::path&)>& visit) {
  std::unordered_set<std::string> seen;
  for (int round = 0; round <= kListingRestarts; ++round) {
    // Opening reads the first entry already, so its failure may be either.
    std::error_code error;
    for (fs::directory_iterator it(directory, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
      if (seen.insert(it->path().filename().string()).second) visit(it->path());
    }
    if (!error) return;
  }
}

}  // namespace

void sweep_stale_temp_files_in(const std::string& directory) {
  const auto now = fs::file_time_type::clock::now();
  for_each_entry(directory, [now](const fs::path& path) { sweep_entry(path, now); });
}

void sweep_stale_temp_files() {
  std::error_code error;
  const auto directory = fs::temp_directory_path(error);
  if (error) return;
  sweep_stale_temp_files_in(directory.string());
}

}  // namespace audio
