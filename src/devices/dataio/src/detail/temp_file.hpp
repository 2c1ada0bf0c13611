#pragma once
// The temporary file behind every write that must never show a partial file
// under its final name. Internal to dataio.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace dataio::detail {

// A temporary file left this long without a write is taken to be left over.
inline constexpr long kStaleTempSeconds = 60;

// Removes the program's own temporary files that a killed writer left in the
// folder: names of our temporary pattern only, plain files of this user with
// mode 0600, untouched for kStaleTempSeconds, and not open in this process.
// Answers how many it removed; a folder that cannot be read is left alone.
std::size_t sweep_stale_temp_files(const std::string& dir);

// ".tessaro-tmp-" and 6 random letters or digits in a folder, created exclusively
// with mode 0600. Deleted on destruction unless it was installed.
// Thread-safe: no (one owner).
class TempFile {
 public:
  // Clears the folder's stale temporary files first (see above).
  // Errors: "too many temporary files exist at path \"dir\"" when every name
  // tried is taken; otherwise the system's text, " at path " and the quoted
  // temporary path.
  static core::Result<TempFile> create(const std::string& dir);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  // Error: the system's text, then (when with_path) " at path " and the
  // quoted temporary path.
  core::Result<void> write_all(std::string_view bytes, bool with_path = true);
  // Flushes the file to the storage device. Error: the system's text.
  core::Result<void> sync();
  // Renames the file over the target, replacing whatever is there, then
  // flushes the folder so the new name survives a crash.
  core::Result<void> replace(const std::string& target);
  // Renames the file to the target only if nothing is there: false when the
  // name is taken (the file stays temporary).
  core::Result<bool> install_new(const std::string& target);

 private:
  TempFile(std::string dir, std::string path, int fd) : dir_(std::move(dir)), path_(std::move(path)), fd_(fd) {}
  void sync_dir() const;
  void mark_installed();

  std::string dir_;
  std::string path_;
  int fd_ = -1;
  dev_t device_ = 0;  // identify the file while it is open, for the sweep
  ino_t inode_ = 0;
  bool installed_ = false;
};

}  // namespace dataio::detail
