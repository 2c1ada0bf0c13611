/*
 * Finds wanted audio files by name under a library folder and copies new audio into such a folder
 * without overwriting anything. The search walks the directory tree with its own stack and maps a
 * name to its path, or to an empty value once the name turns up twice. The import picks a free
 * name, streams the source into a temporary file in the destination folder, flushes it and only
 * then gives it the final name. That order keeps a half-written file from ever appearing under a
 * library name.
 */
#include "dataio/library.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "detail/file_util.hpp"
#include "detail/temp_file.hpp"

namespace dataio {

namespace {

// Refuses names that would leave the directory once joined to it, such as "..", or "a/b", and
// names with a NUL, which a system call would read only up to that byte.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         !detail::has_nul(name);
}

// The byte after the root must be a slash: with root "/music", "/music/a" is inside and "/music2"
// is not. Root "/" needs its own case because in "/a" the byte after it is already a letter. Both
// paths must be canonical, as the comparison is purely textual.
bool lies_inside(std::string_view path, std::string_view root) {
  if (root == "/") return path.starts_with('/');
  return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

// Build it only from a non-null handle: the destructor closes without checking.
struct Dir {
  DIR* handle;
  ~Dir() { ::closedir(handle); }
};

struct Fd {
  int value = -1;
  ~Fd() {
    if (value >= 0) ::close(value);
  }
};

// Reads until the source reports its end, so the length is whatever is found, not a size taken
// earlier. A read broken by a signal is simply repeated.
core::Result<void> copy_bytes(int from, detail::TempFile& to) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return core::fail(detail::os_error(errno));
    }
    if (got == 0) return {};
    // The false keeps the temporary path out of the error text.
    if (auto written = to.write_all(std::string_view(buffer.data(), static_cast<std::size_t>(got)), false); !written) {
      return written;
    }
  }
}

bool exists_following_links(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::set<std::string> wanted_names(const std::vector<std::string>& file_names) {
  std::set<std::string> out;
  for (const auto& name : file_names) {
    if (is_plain_name(name)) out.insert(name);
  }
  return out;
}

// A name that was not found has no entry at all, which differs from an entry with an empty value.
// An unreadable folder gives an empty result, and an unreadable subfolder is skipped without
// ending the search.
LibrarySearch search_library_audio(const std::string& folder, const std::set<std::string>& wanted) {
  LibrarySearch found;
  if (wanted.empty()) return found;
  auto root = detail::canonical(folder);
  if (!root) return found;
  std::vector<std::string> stack{*root};
  std::set<std::string> visited{*root};
  while (!stack.empty()) {
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) continue;
    Dir listing{handle};
    for (const auto& name : wanted) {
      const std::string path = detail::join(dir, name);
      struct stat info {};
      // lstat does not follow links, so a symbolic link to an audio file is not a match.
      if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      auto [it, first] = found.try_emplace(name, detail::lossy_utf8(path));
      // With kick.wav in both /m/a and /m/b, the second insertion fails and the path is cleared. A
      // third copy leaves it cleared.
      if (!first) it->second.reset();
    }
    while (dirent* entry = ::readdir(handle)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = detail::join(dir, name);
      bool is_dir = entry->d_type == DT_DIR;
      // Some file systems do not report the entry type, so it is asked for separately. A symbolic
      // link counts as no directory on either route.
      if (entry->d_type == DT_UNKNOWN) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) continue;
        is_dir = S_ISDIR(info.st_mode);
      }
      if (!is_dir) continue;
      auto resolved = detail::canonical(path);
      if (!resolved || !lies_inside(*resolved, *root)) continue;
      // A directory listed twice would make its own files look like duplicates and clear their
      // paths.
      if (!visited.insert(*resolved).second) continue;
      stack.push_back(std::move(*resolved));
    }
  }
  return found;
}

// The number goes before the last extension: "kick.wav" with 2 gives "kick (2).wav". A dot in
// first place starts no extension, so ".wav" gives ".wav (2)".
std::string import_name(const std::string& file_name, std::uint64_t number) {
  std::string stem = file_name;
  std::string extension;
  const auto dot = file_name.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    stem = file_name.substr(0, dot);
    extension = file_name.substr(dot + 1);
  }
  // Bytes that are not UTF-8 never reach the new name: such a stem becomes "audio", and such an
  // extension is dropped below.
  if (stem.empty() || !detail::is_valid_utf8(stem)) stem = "audio";
  std::string out = stem + " (" + std::to_string(number) + ")";
  if (dot != std::string::npos && dot > 0 && detail::is_valid_utf8(extension)) out += "." + extension;
  return out;
}

core::Result<std::string> copy_audio_blocking(const std::string& source_path, const std::string& folder) {
  const std::string not_found = "исходный аудиофайл не найден: " + source_path;
  if (detail::has_nul(source_path)) return core::fail(not_found);
  struct stat source_info {};
  if (::stat(source_path.c_str(), &source_info) != 0 || !S_ISREG(source_info.st_mode)) {
    return core::fail(not_found);
  }
  // The name comes from the path as given, so importing through a link keeps the link's name, not
  // that of the file behind it.
  const auto name = detail::file_name(source_path);
  if (!name) return core::fail("не удалось определить имя аудиофайла");
  if (auto made = detail::create_dir_all(folder); !made) return core::fail(folder + ": " + made.error());
  TS_TRY(source, detail::canonical(source_path));

  std::string target = detail::join(folder, *name);
  std::uint64_t number = 1;
  if (exists_following_links(target)) {
    auto existing = detail::canonical(target);
    // The source already is the file at the target, perhaps through a link: nothing is copied and
    // no numbered double appears.
    if (existing && *existing == source) return detail::lossy_utf8(target);
  }
  // The first candidate whose metadata cannot be read, counting from 2.
  const auto next_free = [&] {
    do {
      // The counter outlives each call, so a later call goes on from the next number instead of
      // offering a refused name again.
      target = detail::join(folder, import_name(*name, ++number));
    } while (exists_following_links(target));
  };
  if (exists_following_links(target)) next_free();

  Fd input{::open(source_path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (input.value < 0) return core::fail(detail::os_error(errno));
  TS_TRY(temp, detail::TempFile::create(folder));
  if (auto copied = copy_bytes(input.value, temp); !copied) return core::fail(copied.error());
  if (auto synced = temp.sync(); !synced) return core::fail(synced.error());
  // Another import may take the chosen name between the check and the
  // rename: never replace, move on to the next free number instead.
  for (;;) {
    TS_TRY(installed, temp.install_new(target));
    if (installed) return detail::lossy_utf8(target);
    // The finished copy is still held as a temporary file, so only the name changes and the bytes
    // are not copied again.
    next_free();
  }
}

}  // namespace dataio
