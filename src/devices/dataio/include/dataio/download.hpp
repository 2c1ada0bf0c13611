#pragma once
// Fetching one audio file from cloud storage into the library folder.
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace dataio {

// What a download may bring when the caller states no size: more than any
// audio file a song needs (3 hours of 96 kHz 24-bit stereo WAV).
inline constexpr std::uint64_t kUndeclaredDownloadCeiling = 8ull << 30;

struct DownloadRequest {
  std::string url;
  std::string authorization;  // empty: no Authorization header
  std::string folder;
  std::string file_name;
  std::string checksum;       // SHA-256 hex, any case; empty: not checked
  // The size the registry states for the file. A body longer than this (or,
  // when none is given, than kUndeclaredDownloadCeiling) is stopped.
  std::optional<std::uint64_t> size_bytes;
};

// Answers the file's path. The body is hashed while it streams into a
// temporary file that is renamed over the target only when complete and
// verified; redirects are followed here so the credentials stay on their
// origin. A source that sends more than the stated size (a stream without
// end fills the disk) fails the call, and no part of it stays. Thread-safe: yes (no shared state). Blocking.
core::Result<std::string> download_audio_to_folder(const DownloadRequest& request);

}  // namespace dataio
