#pragma once
// A file that stands for a living process: created new under a random name
// and held under a lock for as long as its owner lives. The system drops the
// lock with the process however it ends (an exit, a crash, a kill), so
// another process can tell files marked with the lock's token from those of a
// process that is gone, whatever their age.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace platform {

class OwnerLock {
 public:
  // `directory`/`prefix` + six random letters and digits (the token) +
  // `suffix`, created exclusively with mode 0600 and locked. Error: the
  // system's text. Thread-safe: yes. Real-time safe: no.
  static core::Result<OwnerLock> create(const std::string& directory, std::string_view prefix,
                                        std::string_view suffix);
  OwnerLock(OwnerLock&& other) noexcept;
  OwnerLock& operator=(OwnerLock&&) = delete;
  OwnerLock(const OwnerLock&) = delete;
  OwnerLock& operator=(const OwnerLock&) = delete;
  ~OwnerLock();  // removes the name and lets the lock go

  const std::string& token() const { return token_; }
  const std::string& path() const { return path_; }

 private:
  OwnerLock(std::string path, std::string token, int fd)
      : path_(std::move(path)), token_(std::move(token)), fd_(fd) {}
  std::string path_;
  std::string token_;
  int fd_ = -1;
};

// Whether the owner lock at `path` still has a living owner. One whose owner
// is gone (no process holds its lock) is removed on the way; a missing file
// has no owner either. Anything but a plain file counts as held, so nothing
// else is ever touched. Thread-safe: yes. Real-time safe: no.
bool owner_alive(const std::string& path);

}  // namespace platform
