#pragma once
// Project text files and file digests.
#include <cstdint>
#include <string>

#include "core/result.hpp"

namespace dataio {

// Largest project file, in UTF-8 bytes.
inline constexpr std::uint64_t kProjectFileLimit = 33'554'432;

struct FileDigest {
  std::uint64_t size_bytes = 0;
  std::string checksum;  // SHA-256, 64 lower-case hex digits
};

// Writes the text so that a reader sees either the old file or the whole new
// one: a temporary file beside the target, flushed, then renamed over it.
// Thread-safe: yes (no shared state). Blocking.
core::Result<void> save_text(const std::string& path, const std::string& contents);

// The file's text; refused above the project-file limit or when not UTF-8.
// Thread-safe: yes. Blocking.
core::Result<std::string> read_text(const std::string& path);

// Size and SHA-256 of a file, read once in 1 MiB pieces.
// Thread-safe: yes. Blocking.
core::Result<FileDigest> file_checksum(const std::string& path);

}  // namespace dataio
