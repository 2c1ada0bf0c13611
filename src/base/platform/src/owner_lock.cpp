#include "platform/owner_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/os_error.hpp"

namespace platform {
namespace {

constexpr int kNameAttempts = 16;

// The descriptor still stands for the file at `path`: nobody removed or
// replaced the name between its creation and its lock.
bool names_this(int fd, const std::string& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

core::Result<OwnerLock> OwnerLock::create(const std::string& directory, std::string_view prefix,
                                          std::string_view suffix) {
  std::string base = directory;
  if (!base.empty() && base.back() != '/') base += '/';
  base += prefix;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string path = base + "XXXXXX" + std::string(suffix);
    const int fd = ::mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) return core::fail(core::os_error_text(errno));
    // Shared: a sweep's exclusive try fails while this is held. The wait
    // can only be for a sweep that found the file before it was locked...
    int locked;
    do {
      locked = ::flock(fd, LOCK_SH);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      const int error = errno;
      ::unlink(path.c_str());
      ::close(fd);
      return core::fail(core::os_error_text(error));
    }
    // ...and took it for a dead owner's: then the name is gone, and another
    // one is made.
    if (!names_this(fd, path)) {
      ::close(fd);
      continue;
    }
    std::string token = path.substr(base.size(), 6);
    return OwnerLock(std::move(path), std::move(token), fd);
  }
  return core::fail(core::os_error_text(EEXIST));
}

OwnerLock::OwnerLock(OwnerLock&& other) noexcept
    : path_(std::move(other.path_)), token_(std::move(other.token_)), fd_(std::exchange(other.fd_, -1)) {}

OwnerLock::~OwnerLock() {
  if (fd_ < 0) return;
  // Removed while still locked, so a sweep never finds it free with its
  // owner alive.
  if (names_this(fd_, path_)) ::unlink(path_.c_str());
  ::close(fd_);
}

bool owner_alive(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno != ENOENT;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return true;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return true;  // held (or not to be judged)
  }
  if (names_this(fd, path)) ::unlink(path.c_str());
  ::close(fd);
  return false;
}

}  // namespace platform
