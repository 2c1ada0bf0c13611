#pragma once
// Fetching one audio file from cloud storage into the library folder.
#include <string>

#include "core/result.hpp"

namespace dataio {

struct DownloadRequest {
  std::string url;
  std::string authorization;  // empty: no Authorization header
  std::string folder;
  std::string file_name;
  std::string checksum;       // SHA-256 hex, any case; empty: not checked
};

// Answers the file's path. The body is hashed while it streams into a
// temporary file that is renamed over the target only when complete and
// verified; redirects are followed here so the credentials stay on their
// origin. Thread-safe: yes (no shared state). Blocking.
core::Result<std::string> download_audio_to_folder(const DownloadRequest& request);

}  // namespace dataio
