/*
 * Saves and reads project text under one size limit, and computes the size and SHA-256 of a file.
 * Saving writes a temporary file in the target's own folder, flushes it and renames it over the
 * target, so a failure before the rename leaves the old contents in place. Reading and hashing
 * work in pieces through a descriptor that closes itself on every return.
 */
#include "dataio/text_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include "detail/file_util.hpp"
#include "detail/sha256.hpp"
#include "detail/temp_file.hpp"

namespace dataio {

namespace {

// The figure is spelled out in the text and does not follow kProjectFileLimit when that changes.
constexpr std::string_view kTooLarge = "файл проекта превышает 32 МБ";
constexpr std::size_t kDigestBuffer = 1'048'576;

struct Fd {
  int value = -1;
  ~Fd() {
    if (value >= 0) ::close(value);
  }
};

}  // namespace

core::Result<void> save_text(const std::string& path, const std::string& contents) {
  if (contents.size() > kProjectFileLimit) return core::fail(std::string(kTooLarge));
  if (detail::has_nul(path)) return core::fail(std::string(detail::kNulInPath));
  auto dir = detail::parent_dir(path);
  if (!dir) return core::fail("у файла нет родительского каталога");
  // A relative folder is made absolute from the working directory before the temporary file is
  // created in it.
  if (!dir->starts_with('/')) {
    // With a null buffer getcwd allocates the result itself, so it has to be released with free.
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) return core::fail(detail::os_error(errno));
    *dir = detail::join(cwd.get(), *dir);
    // Drops a slash left at the end by the join, but keeps the root "/" whole.
    if (dir->ends_with('/') && dir->size() > 1) dir->pop_back();
  }
  TS_TRY(temp, detail::TempFile::create(*dir));
  if (auto written = temp.write_all(contents); !written) return written;
  if (auto synced = temp.sync(); !synced) return synced;
  return temp.replace(path);
}

core::Result<std::string> read_text(const std::string& path) {
  if (detail::has_nul(path)) return core::fail(std::string(detail::kNulInPath));
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return core::fail(detail::os_error(errno));
  // Refused by its metadata, before the file is opened or memory is reserved for it.
  if (static_cast<std::uint64_t>(info.st_size) > kProjectFileLimit) {
    return core::fail(std::string(kTooLarge));
  }
  Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.value < 0) return core::fail(detail::os_error(errno));
  std::string text;
  // Only saves reallocations: the loop below reads to the end of the file, whatever size was
  // reported.
  text.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.value, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return core::fail(detail::os_error(errno));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  // Checked on the whole text, because a character may be split between two reads of 65536 bytes.
  if (!detail::is_valid_utf8(text)) return core::fail("stream did not contain valid UTF-8");
  return text;
}

core::Result<FileDigest> file_checksum(const std::string& path) {
  const auto path_error = [&](int error) { return core::fail(path + ": " + detail::os_error(error)); };
  if (detail::has_nul(path)) return core::fail(path + ": " + std::string(detail::kNulInPath));
  Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.value < 0) return path_error(errno);
  struct stat info {};
  // Asked of the open descriptor, so the size belongs to the very file being hashed even if the
  // path is replaced meanwhile.
  if (::fstat(fd.value, &info) != 0) return path_error(errno);
  std::vector<unsigned char> buffer;
  try {
    buffer.assign(kDigestBuffer, 0);
  } catch (const std::bad_alloc&) {
    // Running out of memory for the buffer becomes an ordinary error with the path in front, not
    // an exception for the caller.
    return path_error(ENOMEM);
  }
  detail::Sha256 hash;
  for (;;) {
    // An interrupted read is not retried: it ends the job like any failure.
    const ssize_t got = ::read(fd.value, buffer.data(), buffer.size());
    if (got < 0) return path_error(errno);
    if (got == 0) break;
    hash.update(buffer.data(), static_cast<std::size_t>(got));
  }
  return FileDigest{static_cast<std::uint64_t>(info.st_size), hash.hex()};
}

}  // namespace dataio
