/*
 * Creates a uniquely named file, fills it through its descriptor, then turns it into a read-only
 * shared mapping. A NewFile owns a descriptor and a MappedFile a mapping; a move hands that over
 * and leaves the source empty, so it is released once. Neither destructor removes the file's name:
 * that takes remove_file with the path.
 */
#include "platform/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/os_error.hpp"

namespace platform {

core::Result<NewFile> NewFile::create(const std::string& directory, std::string_view prefix) {
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path += '/';
  path += prefix;
  // mkostemp overwrites these six letters in place, so path then holds the real name: "/tmp" and
  // "a-" give the template "/tmp/a-XXXXXX".
  path += "XXXXXX";
  // mkostemp picks letters and digits and creates the name new, with O_EXCL
  // and mode 0600 whatever the umask.
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return core::fail(core::os_error_text(errno));
  return NewFile(std::move(path), fd);
}

NewFile::NewFile(NewFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

NewFile::~NewFile() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<void> NewFile::write_all(std::span<const std::byte> bytes) {
  // A moved-from file has no descriptor left to write to.
  if (fd_ < 0) return core::fail(core::os_error_text(EBADF));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::os_error_text(errno));
    }
    if (n == 0) return core::fail("failed to write whole buffer");
    // A write may take only part: if 4 of 10 bytes go out, the next one starts at offset 4 with
    // the remaining 6.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

core::Result<MappedFile> NewFile::map(NewFile file) {
  // `file` closes its descriptor when this returns: the mapping needs none.
  struct stat info {};
  if (::fstat(file.fd_, &info) != 0) return core::fail(core::os_error_text(errno));
  if (static_cast<std::uintmax_t>(info.st_size) >
      static_cast<std::uintmax_t>(std::numeric_limits<std::ptrdiff_t>::max()))
    return core::fail("memory map length overflows isize");
  // mmap refuses a length of zero, so an empty file is mapped with length 1.
  const std::size_t length = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 1;
  void* data = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, file.fd_, 0);
  if (data == MAP_FAILED) return core::fail(core::os_error_text(errno));
  return MappedFile(data, length);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(const_cast<void*>(data_), size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  // munmap needs the length given to mmap, so size_ must keep the mapped length.
  if (data_ != nullptr) ::munmap(const_cast<void*>(data_), size_);
}

core::Result<void> remove_file(const std::string& path) {
  // Only the name goes; an existing mapping or open descriptor keeps the contents until it is
  // released.
  if (::unlink(path.c_str()) != 0) return core::fail(core::os_error_text(errno));
  return {};
}

}  // namespace platform
