/*
 * Looks up embedded files by path, unpacks them on every read, and works out the content type and
 * script policy they are served with. AssetSet keeps views of the asset and hash tables, so these
 * must outlive it; it owns only the base policy. Its methods change no member, and nothing
 * unpacked is cached.
 */
#include "assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace shell {

AssetSet::AssetSet(std::span<const embedded::Asset> assets,
                   std::span<const std::string_view> global_hashes,
                   std::span<const embedded::PageHashes> page_hashes, std::string base_policy)
    : assets_(assets),
      global_hashes_(global_hashes),
      page_hashes_(page_hashes),
      base_policy_(std::move(base_policy)) {}

const embedded::Asset* AssetSet::find(std::string_view path) const {
  // The binary search relies on the table being sorted by path. It stops at the first path not
  // below the wanted one, hence the equality test: with "/a.js" and "/c.js" in the table, "/b.js"
  // lands on "/c.js".
  auto it = std::lower_bound(assets_.begin(), assets_.end(), path,
                             [](const embedded::Asset& a, std::string_view p) { return a.path < p; });
  if (it == assets_.end() || it->path != path) return nullptr;
  return &*it;
}

bool AssetSet::contains(std::string_view path) const { return find(path) != nullptr; }

core::Result<std::string> AssetSet::read(std::string_view path) const {
  const auto* a = find(path);
  if (!a) return core::fail("asset not found: " + std::string(path));
  return brotli_decompress(a->brotli);
}

std::string AssetSet::policy_for(std::string_view path) const {
  std::string extra;
  // Each source gets a leading space and the single quotes the policy syntax demands, so the list
  // can be attached directly to a directive.
  auto add = [&](std::string_view source) {
    extra += " '";
    extra += source;
    extra += '\'';
  };
  for (auto h : global_hashes_) add(h);
  for (const auto& page : page_hashes_)
    if (page.page == path)
      for (auto h : page.hashes) add(h);
  std::string policy = base_policy_;
  constexpr std::string_view directive = "script-src";
  // Walks the directives between semicolons. In "default-src 'self'; script-src 'self'" the first
  // ends at 18, the search resumes at 19, skips the space and finds script-src. A policy without
  // that directive comes back unchanged.
  for (std::size_t pos = 0; pos < policy.size();) {
    std::size_t end = policy.find(';', pos);
    if (end == std::string::npos) end = policy.size();
    std::size_t start = pos;
    while (start < end && policy[start] == ' ') ++start;
    std::string_view item(policy.data() + start, end - start);
    // The name must be followed by a space or the end, or script-src-elem would be taken for
    // script-src.
    if (item.starts_with(directive) &&
        (item.size() == directive.size() || item[directive.size()] == ' ')) {
      // Inserting at the directive's end keeps the sources before its semicolon. The insertion may
      // move the text that item views, so the loop is left at once.
      policy.insert(end, extra);
      break;
    }
    pos = end + 1;
  }
  return policy;
}

std::string_view mime_type_for(std::string_view path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext(path.substr(dot + 1));
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {"html", "text/html"},        {"htm", "text/html"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},           {"json", "application/json"},
      {"map", "application/json"},  {"svg", "image/svg+xml"},      {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},        {"gif", "image/gif"},
      {"webp", "image/webp"},       {"ico", "image/x-icon"},       {"avif", "image/avif"},
      {"woff", "font/woff"},        {"woff2", "font/woff2"},       {"ttf", "font/ttf"},
      {"otf", "font/otf"},          {"wasm", "application/wasm"},  {"txt", "text/plain"},
      {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},          {"ogg", "audio/ogg"},
      {"webmanifest", "application/manifest+json"},
  };
  for (const auto& [e, t] : types)
    if (e == ext) return t;
  return "application/octet-stream";
}

core::Result<std::string> brotli_decompress(std::string_view compressed) {
  // The smart pointer frees the decoder on every return below.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return core::fail("out of memory for the Brotli decoder");
  std::string out;
  size_t avail_in = compressed.size();
  auto next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  uint8_t buf[64 * 1024];
  for (;;) {
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    auto rc = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out,
                                            &next_out, nullptr);
    // Output is taken before the result is looked at, since the call that finishes the stream can
    // also deliver its last bytes.
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0) return core::fail("trailing bytes after the Brotli stream");
      return out;
    }
    // The decoder has moved next_in and avail_in forward itself, so the next pass only needs an
    // empty output buffer.
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The whole input was offered from the start, so a wish for more means that the stream was cut
    // short.
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return core::fail("truncated Brotli stream");
    return core::fail(std::string("corrupt Brotli stream: ") +
                      BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

}  // namespace shell
