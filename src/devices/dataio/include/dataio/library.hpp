#pragma once
// The audio library folder: finding files by name and importing files into it.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace dataio {

// Wanted name → its one path, or nullopt when found more than once. Names
// not found are absent.
using LibrarySearch = std::map<std::string, std::optional<std::string>>;

// The names that are one plain path component; others are dropped.
std::set<std::string> wanted_names(const std::vector<std::string>& file_names);

// Depth-first search below the folder's canonical path; links are not
// followed and every directory is visited once. Never fails: places that
// cannot be read are left out. Thread-safe: yes. Blocking.
LibrarySearch search_library_audio(const std::string& folder, const std::set<std::string>& wanted);

// Copies the file into the folder under its own name, or the first free
// "name (N).ext" when that is taken by another file; answers the copy's path
// (or the existing path when the source already is that library file).
// Thread-safe: yes. Blocking.
core::Result<std::string> copy_audio_blocking(const std::string& source_path, const std::string& folder);

// "song (3).mp3" for "song.mp3" and 3; "notes (2)" for "notes".
std::string import_name(const std::string& file_name, std::uint64_t number);

}  // namespace dataio
