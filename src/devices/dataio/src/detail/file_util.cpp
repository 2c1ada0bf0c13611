/*
 * Turns path strings and system calls into results and texts the file commands can use. The text
 * functions rest on one UTF-8 check, with which they step through the bytes sequence by sequence.
 * The path functions split a path into components and build their answers from those, and
 * create_dir_all climbs towards the root through parent_dir. A failed system call leaves as the
 * text for its errno, and nothing here keeps state between calls.
 */
#include "detail/file_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/os_error.hpp"

namespace dataio::detail {

namespace {

// Length of the valid UTF-8 sequence at bytes[i], or 0 when it is not one.
// Refuses overlong forms, surrogates and values above U+10FFFF.
std::size_t utf8_sequence(std::string_view bytes, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong forms, so
  // none of them counts as a lead.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // Only the second byte gets a narrower range: E0 80 would begin an overlong form, and ED A0 a
    // surrogate (U+D800).
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text also gives 0.
  if (i + 1 >= bytes.size() || byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (i + k >= bytes.size() || (byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// Bytes of a broken sequence that belong together (the maximal subpart), so
// that they are replaced by one U+FFFD, as other UTF-8 decoders do.
std::size_t invalid_run(std::string_view bytes, std::size_t i) {
  const unsigned char lead = static_cast<unsigned char>(bytes[i]);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3, low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4, low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
  else return 1;
  // The lead byte counts even when nothing fits after it, so a caller always moves forward. E2 82
  // 41 gives 2: the 41 does not belong and is read next as "A".
  std::size_t run = 1;
  for (std::size_t k = 1; k < length && i + k < bytes.size(); ++k) {
    const unsigned char next = static_cast<unsigned char>(bytes[i + k]);
    const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
    if (next < lo || next > hi) break;
    ++run;
  }
  return run;
}

}  // namespace

std::string os_error(int error_number) { return core::os_error_text(error_number); }

std::string quoted_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < path.size();) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    const std::size_t length = utf8_sequence(path, i);
    // A bad byte is escaped alone and not as a run, so its value stays readable: FF becomes \xff.
    if (length == 0) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
      continue;
    }
    if (length == 1) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\u{";
            if (c >= 16) out += kHex[c >> 4];
            out += kHex[c & 15];
            out += '}';
          } else {
            out += static_cast<char>(c);
          }
      }
    } else {
      out.append(path.substr(i, length));
    }
    i += length;
  }
  out += '"';
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = utf8_sequence(bytes, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = utf8_sequence(bytes, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      i += invalid_run(bytes, i);
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

namespace {

struct Components {
  bool rooted = false;
  std::vector<std::string_view> parts;
};

// Splits like a path parser that ignores repeated separators and "." after
// the first component.
Components components(std::string_view path) {
  Components out;
  out.rooted = path.starts_with('/');
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    if (i >= path.size()) break;
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    // A "." is kept only at the very start of the text: "./a" gives "." and "a", while "/./a"
    // gives just "a".
    const bool leading_dot = part == "." && i == 0;
    if (part != "." || leading_dot) out.parts.push_back(part);
    i = end;
  }
  return out;
}

}  // namespace

std::optional<std::string> parent_dir(std::string_view path) {
  const Components c = components(path);
  if (c.parts.empty()) return std::nullopt;
  std::string out = c.rooted ? "/" : "";
  // Joins all parts but the last: "/a//b/" gives "/a", "/a" gives "/", and "a" gives "".
  for (std::size_t i = 0; i + 1 < c.parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(c.parts[i]);
  }
  return out;
}

std::optional<std::string> file_name(std::string_view path) {
  const Components c = components(path);
  if (c.parts.empty()) return std::nullopt;
  const std::string_view last = c.parts.back();
  // A "." can be last only when it is the sole part, since later ones were dropped by the split.
  if (last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

core::Result<void> create_dir_all(const std::string& folder) {
  if (has_nul(folder)) return core::fail(std::string(kNulInPath));
  if (::mkdir(folder.c_str(), 0777) == 0) return {};
  int error = errno;
  struct stat info {};
  // A folder that is already there counts as success. stat follows links, so a link to a folder
  // passes too, while a plain file of that name is reported as EEXIST. The error number was saved
  // before this call, which may overwrite errno.
  if (error == EEXIST && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  if (error != ENOENT) return core::fail(os_error(error));
  // A missing parent: make it first, then try again.
  const auto parent = parent_dir(folder);
  // Ends the recursion where there is no parent left to make; an empty parent means the current
  // directory.
  if (!parent || parent->empty() || *parent == "/" || *parent == folder) {
    return core::fail(os_error(error));
  }
  // Each level has one component fewer. For "a/b/c" with only "a" present, this call makes "a/b"
  // and the mkdir below then makes "a/b/c".
  if (auto made = create_dir_all(*parent); !made) return made;
  if (::mkdir(folder.c_str(), 0777) == 0) return {};
  error = errno;
  // Another process may have made the folder between the two tries, which is as good as making it
  // here.
  if (error == EEXIST && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  return core::fail(os_error(error));
}

core::Result<std::string> canonical(const std::string& path) {
  if (has_nul(path)) return core::fail(std::string(kNulInPath));
  // Given a null buffer, realpath allocates the result itself, so it is copied and then freed
  // here. A path that does not exist is an error.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return core::fail(os_error(errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

core::Result<void> full_sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return core::fail(os_error(errno));
  }
  return {};
}

}  // namespace dataio::detail
