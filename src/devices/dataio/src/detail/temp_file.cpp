#include "detail/temp_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <random>
#include <set>
#include <utility>

#include "core/log.hpp"
#include "detail/file_util.hpp"

namespace dataio::detail {

namespace {

constexpr int kNameAttempts = 65536;
// Ours alone: the sweep below removes files by this name, so it must never
// match what other programs leave (".tmp" and six letters is a common form).
constexpr std::string_view kTempPrefix = ".tessaro-tmp-";

std::string random_suffix() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out(6, '\0');
  for (char& c : out) c = kAlphabet[pick(engine)];
  return out;
}

std::string at_path(int error, const std::string& path) {
  return os_error(error) + " at path " + quoted_path(path);
}

// The temporary files this process has open now, by device and inode (a
// folder may be named in more than one way): a sweep never takes one,
// however long its writer has been waiting.
using FileId = std::pair<dev_t, ino_t>;
std::mutex live_mutex;
std::set<FileId>& live_files() {
  static std::set<FileId> files;
  return files;
}

// The caller holds live_mutex from before the file exists, so a sweep that
// finds the new file waits in is_live until it is known to be ours.
FileId track_locked(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return {};
  const FileId id{info.st_dev, info.st_ino};
  live_files().insert(id);
  return id;
}

void untrack(FileId id) {
  std::lock_guard lock(live_mutex);
  live_files().erase(id);
}

bool is_live(FileId id) {
  std::lock_guard lock(live_mutex);
  return live_files().contains(id);
}

bool is_temp_name(std::string_view name) {
  if (name.size() != kTempPrefix.size() + 6 || !name.starts_with(kTempPrefix)) return false;
  for (char c : name.substr(kTempPrefix.size())) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace

std::size_t sweep_stale_temp_files(const std::string& dir) {
  if (has_nul(dir)) return 0;
  DIR* listing = ::opendir(dir.empty() ? "." : dir.c_str());
  if (listing == nullptr) return 0;
  const int dir_fd = ::dirfd(listing);
  const std::time_t now = std::time(nullptr);
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!is_temp_name(name)) continue;
    struct stat info {};
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Only what this program leaves: a plain file of its own user, with the
    // mode it creates them with, untouched for a while.
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0600) continue;
    if (now - info.st_mtim.tv_sec < kStaleTempSeconds) continue;
    if (is_live({info.st_dev, info.st_ino})) continue;
    if (::unlinkat(dir_fd, entry->d_name, 0) == 0) {
      ++removed;
      core::log::info("dataio", "removed a stale temporary file " + quoted_path(join(dir, name)));
    }
  }
  ::closedir(listing);
  return removed;
}

core::Result<TempFile> TempFile::create(const std::string& dir) {
  if (has_nul(dir)) return core::fail(std::string(kNulInPath));
  // A writer killed midway leaves its temporary file (up to the size of a
  // whole project) behind; the next write into the folder clears it.
  sweep_stale_temp_files(dir);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string path = join(dir, std::string(kTempPrefix) + random_suffix());
    std::unique_lock lock(live_mutex);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      TempFile file(dir, std::move(path), fd);
      const auto id = track_locked(fd);
      lock.unlock();
      file.device_ = id.first;
      file.inode_ = id.second;
      return file;
    }
    const int error = errno;
    if (error == EEXIST || error == EADDRINUSE) continue;
    return core::fail(at_path(error, path));
  }
  return core::fail("too many temporary files exist at path " + quoted_path(dir));
}

TempFile::TempFile(TempFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      path_(std::move(other.path_)),
      fd_(other.fd_),
      device_(other.device_),
      inode_(other.inode_),
      installed_(other.installed_) {
  other.fd_ = -1;
  other.installed_ = true;
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!installed_) {
    ::unlink(path_.c_str());
    untrack({device_, inode_});
  }
}

core::Result<void> TempFile::write_all(std::string_view bytes, bool with_path) {
  const auto failure = [&](int error) { return core::fail(with_path ? at_path(error, path_) : os_error(error)); };
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    // A write that takes nothing would loop forever; treat it as a full disk.
    if (written == 0) return failure(ENOSPC);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

core::Result<void> TempFile::sync() { return full_sync(fd_); }

void TempFile::mark_installed() {
  installed_ = true;
  untrack({device_, inode_});
}

void TempFile::sync_dir() const {
  // The data itself is already on the device; a folder that cannot be
  // flushed only risks finding the old file after a crash, never a broken
  // one, so this is logged rather than failed.
  const std::string dir = dir_.empty() ? "." : dir_;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    core::log::warn("dataio", "folder not flushed after rename: " + os_error(errno));
    return;
  }
  if (auto synced = full_sync(fd); !synced) {
    core::log::warn("dataio", "folder not flushed after rename: " + synced.error());
  }
  ::close(fd);
}

core::Result<void> TempFile::replace(const std::string& target) {
  if (has_nul(target)) return core::fail(std::string(kNulInPath));
  if (::rename(path_.c_str(), target.c_str()) != 0) return core::fail(os_error(errno));
  mark_installed();
  sync_dir();
  return {};
}

core::Result<bool> TempFile::install_new(const std::string& target) {
  if (has_nul(target)) return core::fail(std::string(kNulInPath));
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    mark_installed();
    sync_dir();
    return true;
  }
  int error = errno;
  if (error == EEXIST) return false;
  if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
    // The file system cannot rename without replacing: a hard link fails
    // just as atomically when the name is taken.
    if (::link(path_.c_str(), target.c_str()) == 0) {
      ::unlink(path_.c_str());
      mark_installed();
      sync_dir();
      return true;
    }
    error = errno;
    if (error == EEXIST) return false;
  }
  return core::fail(os_error(error));
}

}  // namespace dataio::detail
