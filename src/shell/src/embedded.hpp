#pragma once
// The interface's files and the shell's injected scripts, compiled into the
// program by tools/embed_assets. Read-only for the whole run.
#include <span>
#include <string_view>

namespace shell::embedded {

struct Asset {
  std::string_view path;    // below the interface root, beginning with "/"
  std::string_view brotli;  // the file's bytes as one Brotli stream
};

struct InjectedScript {
  std::string_view name;    // file name under src/shell/js
  std::string_view source;  // exactly the text injected into the page
  std::string_view hash;    // "sha256-" + base64 of the source's SHA-256
};

struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

std::span<const Asset> assets();  // sorted by path
std::span<const InjectedScript> injected_scripts();
// Hash sources added to every served page's script-src.
std::span<const std::string_view> global_script_hashes();
// Per-page hash sources (one entry, "/index.html", with none).
std::span<const PageHashes> page_script_hashes();

}  // namespace shell::embedded
