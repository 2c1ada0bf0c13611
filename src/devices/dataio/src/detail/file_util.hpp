#pragma once
// Small file-system helpers shared by the file commands. Internal to dataio.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace dataio::detail {

// "No such file or directory (os error 2)".
std::string os_error(int error_number);

// A path the way error texts show it: in double quotes, with quotes,
// backslashes, control characters and bytes that are not UTF-8 escaped.
std::string quoted_path(std::string_view path);

bool is_valid_utf8(std::string_view bytes);
// Each maximal invalid sequence becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Paths come from the interface and are handed to C calls: an embedded NUL
// would silently cut the path short, so such paths are refused outright.
inline constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";
bool has_nul(std::string_view path);

// dir/name without doubling a separator; an empty dir gives the name alone.
std::string join(std::string_view dir, std::string_view name);

// The directory part of a path: nullopt when there is none ("" or "/");
// "" for a bare name. Repeated and trailing separators are ignored.
std::optional<std::string> parent_dir(std::string_view path);
// The last component, nullopt for "", "/", or a path ending in "..".
std::optional<std::string> file_name(std::string_view path);

// Creates the folder and its missing parents (mode 0777 before the umask).
// The error is the system's text.
core::Result<void> create_dir_all(const std::string& folder);

// Canonical path (links resolved). The error is the system's text.
core::Result<std::string> canonical(const std::string& path);

// fsync, repeated while interrupted. The error is the system's text.
core::Result<void> full_sync(int fd);

}  // namespace dataio::detail
