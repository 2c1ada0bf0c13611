#pragma once
// Lookup of the embedded interface files and the policy each page is served with.
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "embedded.hpp"

namespace shell {

class AssetSet {
 public:
  AssetSet(std::span<const embedded::Asset> assets,
           std::span<const std::string_view> global_hashes,
           std::span<const embedded::PageHashes> page_hashes, std::string base_policy);

  bool contains(std::string_view path) const;
  // The file's bytes, decompressed. Thread-safe: yes.
  core::Result<std::string> read(std::string_view path) const;
  // The policy for a served page: script-src completed with the global hash
  // sources and the page's own.
  std::string policy_for(std::string_view path) const;
  std::size_t size() const { return assets_.size(); }

 private:
  const embedded::Asset* find(std::string_view path) const;
  std::span<const embedded::Asset> assets_;
  std::span<const std::string_view> global_hashes_;
  std::span<const embedded::PageHashes> page_hashes_;
  std::string base_policy_;
};

// MIME type by file extension (lower-cased); unknown → application/octet-stream.
std::string_view mime_type_for(std::string_view path);

// Decompresses one Brotli stream.
core::Result<std::string> brotli_decompress(std::string_view compressed);

}  // namespace shell
