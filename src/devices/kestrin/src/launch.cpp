/*
 * Finds the host program on disk and starts it as a detached process. launch_app first asks for
 * "status" over the shared connection and starts nothing if a host replies, while open_app_now
 * skips that question. Both then use find_app, which picks the first existing path from
 * app_candidates, and open_app, which spawns it. Paths stay raw bytes for the file system and pass
 * through lossy_utf8 only where they become text to show.
 */
#include "kestrin/launch.hpp"

#include <cstdlib>
#include <filesystem>

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/log.hpp"
#include "platform/spawn.hpp"

#ifndef TESSARO_NATIVE_SOURCE_DIR
#define TESSARO_NATIVE_SOURCE_DIR "/usr/src/tessaro/src"
#endif

namespace kestrin {

namespace {

constexpr std::string_view kHostFile = "tessaro-quorrel";
constexpr std::string_view kOlderHostFile = "tessaro-kestrin";
constexpr std::string_view kDevelopmentBuild =
    "../../prototype-host/build/TessaroKestrin_artefacts/Release/Tessaro Quorrel";

// Decodes one UTF-8 sequence at s[i]; answers its length (0: not valid) and
// its code point.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& code) {
  // Reads past the end give 0, which is no continuation byte, so a sequence cut off by the end of
  // the text fails the checks below without length tests of its own.
  auto at = [&](std::size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  auto cont = [&](std::size_t k) { return (at(k) & 0xC0u) == 0x80u; };
  const unsigned c = at(0);
  if (i >= s.size()) return 0;
  if (c < 0x80) {
    code = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    code = ((c & 0x1Fu) << 6) | (at(1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    // After E0 a lower second byte would encode a value that fits in two bytes, and after ED a
    // higher one would be a surrogate. Example: E2 80 83 gives 0x2000 | 0 | 3 = 0x2003, which
    // is_unicode_space accepts.
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (at(1) >= lo && at(1) <= hi && cont(2)) {
      code = ((c & 0x0Fu) << 12) | ((at(1) & 0x3Fu) << 6) | (at(2) & 0x3Fu);
      return 3;
    }
    return 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // The same idea for four bytes: F0 90 is the first pair that reaches 0x10000, and F4 8F the
    // last that stays within 0x10FFFF.
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (at(1) >= lo && at(1) <= hi && cont(2) && cont(3)) {
      code = ((c & 0x07u) << 18) | ((at(1) & 0x3Fu) << 12) | ((at(2) & 0x3Fu) << 6) | (at(3) & 0x3Fu);
      return 4;
    }
  }
  return 0;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string join(std::string_view base, std::string_view tail) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out += tail;
  return out;
}

std::optional<std::string> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path.string();
}

// Text form of a path's parent, or none when it has no parent.
std::optional<std::string> parent_of(const std::string& path) {
  std::filesystem::path p(path);
  // The root is its own parent for std::filesystem, so it is ruled out by having no relative part:
  // "/usr" answers "/", and "/" answers none.
  if (!p.has_relative_path() || !p.has_parent_path()) return std::nullopt;
  return p.parent_path().string();
}

std::optional<std::string> environment(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

// Any kind of entry counts, links followed; a query that fails for any
// reason means the candidate does not exist.
bool exists(const std::string& path) {
  // The system call would stop at the NUL and answer for a shorter path than the one given.
  if (path.find('\0') != std::string::npos) return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(path), ec);
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t code = 0;
    if (std::size_t n = decode_utf8(bytes, i, code); n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // Each undecodable byte gets its own replacement character and the scan moves on by one. A
      // cut-off E2 82 therefore yields two of them, and the text can grow beyond the reserved
      // size.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

Json write_launch_result(const KestrinLaunchResult& result) {
  static constexpr auto shape = core::json::record<KestrinLaunchResult>(
      "KestrinLaunchResult", core::json::required("launched", &KestrinLaunchResult::launched),
      core::json::required("alreadyRunning", &KestrinLaunchResult::already_running),
      core::json::required("path", &KestrinLaunchResult::path));
  // The path is bytes of the file system; the interface gets it as text.
  KestrinLaunchResult written = result;
  written.path = lossy_utf8(result.path);
  return shape.write(written);
}

// Trims Unicode white space from both ends and answers none when nothing is left. Bytes that are
// not valid UTF-8 count as part of the name and are kept, since a file name may hold them.
std::optional<std::string> preferred_path(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  std::string_view s = *raw;
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t code = 0;
    const std::size_t n = decode_utf8(s, begin, code);
    if (n == 0 || !is_unicode_space(code)) break;
    begin += n;
  }
  // Marks the end of the last character that is not a space, so inner spaces survive: " a b "
  // gives begin 1 and end 4, hence "a b".
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    char32_t code = 0;
    std::size_t n = decode_utf8(s, i, code);
    const bool space = n > 0 && is_unicode_space(code);
    if (n == 0) n = 1;
    i += n;
    if (!space) end = i;
  }
  if (end <= begin) return std::nullopt;
  return std::string(s.substr(begin, end - begin));
}

// The order is the priority, as find_app takes the first entry that exists. A variable set to an
// empty text still adds an entry, which is never found but does appear in the list of checked
// paths.
std::vector<std::string> app_candidates(const std::optional<std::string>& preferred) {
  std::vector<std::string> out;
  if (preferred) out.push_back(*preferred);
  if (auto v = environment("TESSARO_QUORREL_PATH")) out.push_back(*v);
  if (auto v = environment("TESSARO_KESTRIN_PATH")) out.push_back(*v);
  const auto exe = executable_path();
  // The program's resources sit in lib/tessaro beside its bin folder.
  if (exe) {
    if (auto bin = parent_of(*exe)) {
      // For a program at /opt/app/bin/tool this gives /opt/app/lib/tessaro/tessaro-quorrel.
      if (auto prefix = parent_of(*bin)) out.push_back(join(join(join(*prefix, "lib"), "tessaro"), kHostFile));
    }
  }
  // Beside the program itself.
  if (exe) {
    if (auto folder = parent_of(*exe)) out.push_back(join(*folder, kHostFile));
  }
  out.push_back(join("/usr/bin", kHostFile));
  if (auto home = environment("HOME")) out.push_back(join(join(join(*home, ".local"), "bin"), kHostFile));
  out.push_back(join(TESSARO_NATIVE_SOURCE_DIR, kDevelopmentBuild));
  out.push_back(join("/usr/bin", kOlderHostFile));
  return out;
}

core::Result<std::string> find_app(const std::optional<std::string>& preferred) {
  const auto candidates = app_candidates(preferred);
  for (const auto& candidate : candidates)
    if (exists(candidate)) return candidate;
  std::string checked;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) checked += ", ";
    checked += lossy_utf8(candidates[i]);
  }
  return core::fail("Quorrel was not found. Checked: " + checked);
}

core::Result<void> open_app(const std::string& path, bool foreground) {
  (void)foreground;
  // A relative path is made explicit, so that a name beginning with "-" can
  // never be taken for an option by whatever reads the program's name (a
  // script's interpreter gets it as its first argument).
  const std::string program = path.starts_with('/') ? path : "./" + path;
  // An error here tells only that the start failed. How the process ends is learned later by
  // open_helper_waiter, which can do no more than log it, as the caller has its answer by then.
  auto started = platform::spawn_detached(
      program, {}, {.new_session = true, .reaper_name = "kestrin-open", .on_exit = open_helper_waiter});
  if (!started) return core::fail("could not open Quorrel: " + started.error());
  return {};
}

void open_helper_waiter(const platform::ExitStatus& status) {
  if (status.success()) return;
  core::log::warn("kestrin", "Quorrel open helper exited: " + status.text());
}

core::Result<KestrinLaunchResult> launch_app(ManagedCore& core, std::optional<std::string> preferred,
                                             const core::Clock& clock) {
  {
    // The block ends the guard before the search and the start, so neither keeps other users of
    // the core waiting. A core that is busy or poisoned fails the launch instead of starting a
    // program.
    TS_TRY(held, lock_core(core, clock));
    Json status = Json::object();
    status["command"] = "status";
    // Any reply counts, even one with ok false: it shows that a host is running. Only a failed
    // exchange leads on to a start.
    if (send_request(held, status)) return KestrinLaunchResult{false, true, {}};
  }
  TS_TRY(path, find_app(preferred));
  if (auto opened = open_app(path, false); !opened) return core::fail(std::move(opened.error()));
  return KestrinLaunchResult{true, false, std::move(path)};
}

core::Result<KestrinLaunchResult> open_app_now(std::optional<std::string> preferred) {
  TS_TRY(path, find_app(preferred));
  if (auto opened = open_app(path, true); !opened) return core::fail(std::move(opened.error()));
  return KestrinLaunchResult{true, false, std::move(path)};
}

}  // namespace kestrin
