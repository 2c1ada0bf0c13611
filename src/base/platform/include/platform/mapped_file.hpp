#pragma once
// Files written once and then read through a memory mapping: a new file made
// exclusively under a random name, appended to, then mapped read-only. The
// mapping keeps no descriptor open, so any number of mapped files costs no
// descriptors at all.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace platform {

class MappedFile;

// A new, empty file named `prefix` followed by six random letters and
// digits, created exclusively (an existing name is never reused or
// overwritten) with read and write permission for the owner only. The object
// owns the descriptor, never the name: whether and when the file is removed
// is its creator's decision (`remove_file`). Thread-safe: no (one owner).
class NewFile {
 public:
  // Error: the system's text.
  static core::Result<NewFile> create(const std::string& directory, std::string_view prefix);
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();  // closes the descriptor; the file stays

  // Appends every byte, repeating writes a signal interrupted. Errors:
  // "failed to write whole buffer" when the file accepts no bytes, else the
  // system's text. Real-time safe: no.
  core::Result<void> write_all(std::span<const std::byte> bytes);

  const std::string& path() const { return path_; }

  // Maps the whole file read-only and shared (at least one byte, so an empty
  // file maps too) and closes the descriptor, whatever the outcome. Errors:
  // "memory map length overflows isize", else the system's text.
  static core::Result<MappedFile> map(NewFile file);

 private:
  NewFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

// A read-only shared mapping of a whole file, unmapped when dropped; the file
// itself is not touched. Thread-safe: yes (immutable).
class MappedFile {
 public:
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  const std::byte* data() const { return static_cast<const std::byte*>(data_); }
  // The mapped length in bytes: the file's size, at least 1.
  std::size_t size() const { return size_; }

 private:
  friend class NewFile;
  MappedFile(const void* data, std::size_t size) : data_(data), size_(size) {}
  const void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Removes the name `path` (a symbolic link itself, never its target). A file
// still mapped stays readable through its mapping until that is dropped.
// Error: the system's text. Thread-safe: yes. Real-time safe: no.
core::Result<void> remove_file(const std::string& path);

}  // namespace platform
