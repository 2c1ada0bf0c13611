#include "detail/temp_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "core/log.hpp"
#include "detail/file_util.hpp"

namespace dataio::detail {

namespace {

constexpr int kNameAttempts = 65536;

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

}  // namespace

core::Result<TempFile> TempFile::create(const std::string& dir) {
  if (has_nul(dir)) return core::fail(std::string(kNulInPath));
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string path = join(dir, ".tmp" + random_suffix());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile(dir, std::move(path), fd);
    const int error = errno;
    if (error == EEXIST || error == EADDRINUSE) continue;
    return core::fail(at_path(error, path));
  }
  return core::fail("too many temporary files exist at path " + quoted_path(dir));
}

TempFile::TempFile(TempFile&& other) noexcept
    : dir_(std::move(other.dir_)), path_(std::move(other.path_)), fd_(other.fd_), installed_(other.installed_) {
  other.fd_ = -1;
  other.installed_ = true;
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!installed_) ::unlink(path_.c_str());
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
  installed_ = true;
  sync_dir();
  return {};
}

core::Result<bool> TempFile::install_new(const std::string& target) {
  if (has_nul(target)) return core::fail(std::string(kNulInPath));
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    installed_ = true;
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
      installed_ = true;
      sync_dir();
      return true;
    }
    error = errno;
    if (error == EEXIST) return false;
  }
  return core::fail(os_error(error));
}

}  // namespace dataio::detail
