// Build-time tool: packs the built interface (web/dist) into a C++ source
// with one Brotli stream per file, and hashes the scripts the shell injects
// into every page so the content-security policy can admit them.
//
// usage: embed_assets DIST_DIR JS_DIR OUT_CPP DEPFILE
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

std::optional<std::string> brotli(const std::string& in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
  size_t out_size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data())))
    return std::nullopt;
  out.resize(out_size);
  return out;
}

std::string base64(const unsigned char* p, size_t n) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (size_t i = 0; i < n; i += 3) {
    unsigned v = p[i] << 16;
    if (i + 1 < n) v |= p[i + 1] << 8;
    if (i + 2 < n) v |= p[i + 2];
    s += abc[(v >> 18) & 63];
    s += abc[(v >> 12) & 63];
    s += i + 1 < n ? abc[(v >> 6) & 63] : '=';
    s += i + 2 < n ? abc[v & 63] : '=';
  }
  return s;
}

std::optional<std::string> sha256_source(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr)) return std::nullopt;
  return "sha256-" + base64(md, len);
}

// A C++ string literal for arbitrary bytes, split over short lines.
void write_literal(std::ostream& out, const std::string& bytes) {
  out << "\"";
  size_t col = 0;
  for (const char byte : bytes) {
    const auto c = static_cast<unsigned char>(byte);
    if (col >= 96) {
      out << "\"\n\"";
      col = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << byte;
      ++col;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out << buf;
      col += 4;
    }
  }
  out << "\"";
}

std::string depfile_escape(const std::string& p) {
  std::string s;
  for (char c : p) {
    if (c == ' ' || c == '#' || c == '\\') s += '\\';
    if (c == '$') s += '$';
    s += c;
  }
  return s;
}

int fail(const std::string& text) {
  std::cerr << "embed_assets: " << text << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage: embed_assets DIST_DIR JS_DIR OUT_CPP DEPFILE");
  const fs::path dist = argv[1], js_dir = argv[2], out_cpp = argv[3], depfile = argv[4];
  std::error_code ec;
  if (!fs::is_directory(dist, ec) || !fs::is_regular_file(dist / "index.html", ec))
    return fail("the built interface was not found at " + dist.string() +
                " (no index.html): build the interface first (cd web && npm run build), "
                "or point TESSARO_WEB_DIST at a built interface");

  std::vector<fs::path> deps{dist, js_dir};
  struct Entry {
    std::string key;
    std::string compressed;
  };
  std::vector<Entry> entries;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory()) {
      deps.push_back(it->path());
      continue;
    }
    if (!it->is_regular_file()) continue;
    auto data = read_file(it->path());
    if (!data) return fail("cannot read " + it->path().string());
    auto packed = brotli(*data);
    if (!packed) return fail("cannot compress " + it->path().string());
    std::string key = "/" + fs::relative(it->path(), dist).generic_string();
    entries.push_back({key, std::move(*packed)});
    deps.push_back(it->path());
  }
  if (ec) return fail("cannot walk " + dist.string() + ": " + ec.message());
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.key < b.key; });

  struct Script {
    std::string name, text, hash;
  };
  std::vector<Script> scripts;
  for (auto it = fs::directory_iterator(js_dir, ec); !ec && it != fs::end(it); it.increment(ec)) {
    if (!it->is_regular_file() || it->path().extension() != ".js") continue;
    auto text = read_file(it->path());
    if (!text) return fail("cannot read " + it->path().string());
    auto hash = sha256_source(*text);
    if (!hash) return fail("cannot hash " + it->path().string());
    scripts.push_back({it->path().filename().string(), std::move(*text), std::move(*hash)});
    deps.push_back(it->path());
  }
  if (ec) return fail("cannot list " + js_dir.string() + ": " + ec.message());
  std::sort(scripts.begin(), scripts.end(),
            [](const Script& a, const Script& b) { return a.name < b.name; });

  std::ostringstream out;
  out << "// Generated by tools/embed_assets from the built interface. Do not edit.\n"
         "#include \"embedded.hpp\"\n\nnamespace shell::embedded {\nnamespace {\n\n";
  out << "constexpr char blob[] =\n";
  size_t offset = 0;
  std::vector<size_t> offsets;
  for (const auto& e : entries) {
    offsets.push_back(offset);
    write_literal(out, e.compressed);
    out << "\n";
    offset += e.compressed.size();
  }
  if (entries.empty()) out << "\"\"";
  out << ";\n\nconstexpr Asset asset_table[] = {\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    out << "    {";
    write_literal(out, entries[i].key);
    out << ", {blob + " << offsets[i] << ", " << entries[i].compressed.size() << "}},\n";
  }
  out << "};\n\nconstexpr InjectedScript script_table[] = {\n";
  for (const auto& s : scripts) {
    out << "    {";
    write_literal(out, s.name);
    out << ",\n";
    write_literal(out, s.text);
    out << ",\n\"" << s.hash << "\"},\n";
  }
  if (scripts.empty()) return fail("no injected scripts found in " + js_dir.string());
  out << "};\n\nconstexpr std::string_view global_hashes[] = {\n";
  for (const auto& s : scripts) out << "    \"" << s.hash << "\",\n";
  out << "};\n\nconstexpr PageHashes page_table[] = {{\"/index.html\", {}}};\n\n"
         "}  // namespace\n\n"
         "std::span<const Asset> assets() { return asset_table; }\n"
         "std::span<const InjectedScript> injected_scripts() { return script_table; }\n"
         "std::span<const std::string_view> global_script_hashes() { return global_hashes; }\n"
         "std::span<const PageHashes> page_script_hashes() { return page_table; }\n\n"
         "}  // namespace shell::embedded\n";

  // Write through a temporary file so an interrupted build never leaves half a table.
  fs::path tmp = out_cpp;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << out.str();
    if (!f.flush()) return fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, out_cpp, ec);
  if (ec) return fail("cannot write " + out_cpp.string() + ": " + ec.message());

  std::ofstream d(depfile, std::ios::trunc);
  d << depfile_escape(fs::absolute(out_cpp).string()) << ":";
  for (const auto& p : deps) d << " \\\n  " << depfile_escape(fs::absolute(p).string());
  d << "\n";
  if (!d.flush()) return fail("cannot write " + depfile.string());
  return 0;
}
