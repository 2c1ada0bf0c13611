#pragma once
// Sending one local file to a storage address with a streamed PUT.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "core/result.hpp"

namespace dataio {

struct UploadProgress {
  std::uint64_t sent_bytes = 0;   // read from the file and handed to the client
  std::uint64_t total_bytes = 0;  // the file's size when opened
};

using ProgressSink = std::function<void(const UploadProgress&)>;

// Streams the file in pieces of at most 1 MiB; reports {0, size} first and
// then once per piece read. Follows no redirect.
// Thread-safe: yes (no shared state). Blocking.
core::Result<void> upload_file(const std::string& path, const std::string& url,
                               const std::map<std::string, std::string>& headers,
                               const ProgressSink& on_progress);

}  // namespace dataio
