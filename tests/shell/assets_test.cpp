/*
 * Compares the scripts and interface files embedded in the shell with the files on disk they come
 * from. Script hashes are recomputed with OpenSSL and matched to the embedded ones, and each
 * Brotli stream is decompressed through AssetSet and compared byte by byte with the built file.
 * Further tests feed damaged streams to the decompressor and check the choice of MIME type. The
 * source tree is found through an environment variable, the built interface through a compile-time
 * macro.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "assets.hpp"
#include "embedded.hpp"

namespace fs = std::filesystem;

namespace {

fs::path source_dir() {
  const char* dir = std::getenv("TESSARO_SOURCE_DIR");  // set by ctest
  // A missing variable is recorded as a failure, and the empty path returned lets the test go on
  // instead of building a path from null.
  EXPECT_NE(dir, nullptr) << "run through ctest, or set TESSARO_SOURCE_DIR";
  return dir ? fs::path(dir) : fs::path();
}

// Binary mode keeps the bytes exact. A file that can't be opened yields an empty string, so it
// shows up as a content mismatch.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds a hash in the form a Content-Security-Policy expects: "sha256-" and the Base64 digest.
// EVP_EncodeBlock also writes a terminating zero that n does not count; 44 characters and the zero
// fit the 64 bytes.
std::string sha256_source(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr), 1);
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, md, static_cast<int>(len));
  return "sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

TEST(InjectedScripts, HashSourcesAreTheSha256OfTheInjectedText) {
  auto scripts = shell::embedded::injected_scripts();
  ASSERT_FALSE(scripts.empty());
  auto global = shell::embedded::global_script_hashes();
  // Must hold before the loop, which reads both lists by the same index.
  ASSERT_EQ(global.size(), scripts.size());
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    SCOPED_TRACE(std::string(scripts[i].name));
    EXPECT_EQ(scripts[i].hash, sha256_source(scripts[i].source));
    // The prefix "sha256-" has 7 characters, and a 32-byte digest takes 11 groups of 4 in Base64,
    // which is 44.
    EXPECT_EQ(scripts[i].hash.size(), 7u + 44u);
    EXPECT_EQ(global[i], scripts[i].hash);
    // What is injected is exactly the file in the tree.
    EXPECT_EQ(scripts[i].source, read_file(source_dir() / "src/shell/js" / scripts[i].name));
  }
  auto pages = shell::embedded::page_script_hashes();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].page, "/index.html");
  EXPECT_TRUE(pages[0].hashes.empty());
}

// The table holds exactly the built interface: every file under its key,
// decompressing to the same bytes, each stream with a 22-bit window.
TEST(EmbeddedAssets, DecompressToTheBuiltFiles) {
  fs::path dist = TESSARO_SHELL_WEB_DIST;
  auto assets = shell::embedded::assets();
  shell::AssetSet set(assets, {}, {}, "");
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(dist))
    if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), dist).generic_string());
  std::set<std::string> keys;
  for (const auto& a : assets) keys.insert(std::string(a.path));
  // Equality of the sets catches both a built file that was not embedded and an embedded one that
  // is no longer built.
  ASSERT_EQ(keys, on_disk);
  ASSERT_TRUE(keys.contains("/index.html"));
  // The set has lost the table's own order, so order is checked on the table itself.
  EXPECT_TRUE(std::is_sorted(assets.begin(), assets.end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));
  for (const auto& a : assets) {
    SCOPED_TRACE(std::string(a.path));
    auto bytes = set.read(a.path);
    ASSERT_TRUE(bytes) << bytes.error();
    // The leading slash has to go: joining dist with an absolute path would discard dist and read
    // from the root.
    EXPECT_EQ(*bytes, read_file(dist / std::string(a.path.substr(1))));
    // Stream header: WBITS 22 is coded as the bits 1 then 101 (17 + 5).
    ASSERT_FALSE(a.brotli.empty());
    // Brotli packs bits from the lowest up: first the 1, then 5 in the next three bits, so 1 + (5
    // << 1) = 11, or 0x0b.
    EXPECT_EQ(static_cast<unsigned char>(a.brotli[0]) & 0x0f, 0x0b);
  }
  EXPECT_FALSE(set.read("/no-such-file.js"));
  EXPECT_FALSE(set.read("index.html"));  // keys begin with "/"
  // Keys are matched as they stand; the path is not normalized to /index.html first.
  EXPECT_FALSE(set.read("/../index.html"));
}

TEST(EmbeddedAssets, BrokenStreamsAreErrorsNotCrashes) {
  // The begin and end iterators come from separate calls, which works only because assets()
  // returns a view of the same table each time.
  auto index = std::find_if(shell::embedded::assets().begin(), shell::embedded::assets().end(),
                            [](const auto& a) { return a.path == "/index.html"; });
  ASSERT_NE(index, shell::embedded::assets().end());
  std::string whole(index->brotli);
  struct Case {
    const char* name;
    std::string input;
  };
  // A complete stream followed by extra bytes is an error too, as is empty input, which must not
  // pass for an empty file. The garbage bytes are given with an explicit length.
  for (const auto& c : {Case{"truncated", whole.substr(0, whole.size() / 2)},
                        Case{"trailing bytes", whole + "xyz"},
                        Case{"garbage", std::string("\xff\xff\xff\xff\xff\xff", 6)},
                        Case{"empty", std::string()}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(shell::brotli_decompress(c.input));
  }
}

TEST(EmbeddedAssets, MimeTypes) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The extension is matched without regard to case, as a.CSS shows, and only in the last path
  // segment: the dot in /assets.dir/noext belongs to the directory, so the fallback type applies.
  for (const auto& c : {Case{"/index.html", "text/html"},
                        Case{"/assets/index-BMO6kj8P.js", "text/javascript"},
                        Case{"/assets/a.CSS", "text/css"},
                        Case{"/favicon.svg", "image/svg+xml"},
                        Case{"/assets/onest-latin-wght-normal-Dun_Rd-l.woff2", "font/woff2"},
                        Case{"/assets/x.woff", "font/woff"},
                        Case{"/assets/pedal.png", "image/png"},
                        Case{"/assets.dir/noext", "application/octet-stream"},
                        Case{"/README", "application/octet-stream"}}) {
    EXPECT_EQ(shell::mime_type_for(c.path), c.type) << c.path;
  }
}

}  // namespace
