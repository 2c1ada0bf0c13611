#include "audio/temp_file_sweep.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "audio/pcm_cache_file.hpp"
#include "platform/owner_lock.hpp"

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

bool token_text(std::string_view text) {
  if (text.size() != 6) return false;
  for (char c : text) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

// The owner token a cache file's name carries ("tessaro-pcm-TOKEN-XXXXXX");
// files of older runs carry none.
std::optional<std::string> owner_token(const std::string& name) {
  if (!name.starts_with(kPcmFilePrefix)) return std::nullopt;
  const std::string_view rest = std::string_view(name).substr(kPcmFilePrefix.size());
  if (rest.size() != 13 || rest[6] != '-' || !token_text(rest.substr(0, 6)) || !token_text(rest.substr(7)))
    return std::nullopt;
  return std::string(rest.substr(0, 6));
}

bool owner_lock_name(const std::string& name) {
  return name.starts_with(kPcmOwnerPrefix) && name.ends_with(kPcmOwnerSuffix) &&
         token_text(std::string_view(name).substr(kPcmOwnerPrefix.size(),
                                                  name.size() - kPcmOwnerPrefix.size() - kPcmOwnerSuffix.size()));
}

void sweep_entry(const fs::path& path, fs::file_time_type now) {
  const std::string name = path.filename().string();
  // A lock without a living owner goes; its files go as they are met.
  if (owner_lock_name(name)) {
    (void)platform::owner_alive(path.string());
    return;
  }
  if (!swept_name(name)) return;
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  if (error || !fs::is_regular_file(status)) return;
  // A cache file whose owner is gone goes at once, however fresh: a run that
  // was killed or crashed leaves whole decoded songs behind.
  if (const auto token = owner_token(name)) {
    const fs::path lock = path.parent_path() / (std::string(kPcmOwnerPrefix) + *token + std::string(kPcmOwnerSuffix));
    if (!platform::owner_alive(lock.string())) fs::remove(path, error);
    return;
  }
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
