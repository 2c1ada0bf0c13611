#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace core::log {

// Size limit of each log file; a file that would grow past it starts again empty.
inline constexpr std::size_t kFileLimitBytes = 40'000;

// Longest message of one record, in bytes. A longer one (a 200,000-character
// port name, say) is cut there and marked, so no record can flood a file.
inline constexpr std::size_t kRecordLimitBytes = 4'096;

// The message as it is written: whole when within the limit, else its first
// kRecordLimitBytes (whole characters) and "… [record cut: N bytes in all]".
std::string bounded_record(std::string_view text);

struct Config {
  std::filesystem::path dir;       // created with its parents when missing
  std::string_view product_file;   // e.g. "Tessaro.log"
  std::string_view second_file;    // "tessaro.log"
  bool to_stdout = true;
};

// Installs the process logger: standard output and the two files (created
// readable by the owner only), level Info.
// Call once at start-up before other threads log. Thread-safe: no.
void init(const Config& config);

// Where the program keeps its logs: $XDG_DATA_HOME/<identifier>/logs.
std::filesystem::path default_dir(std::string_view identifier);

// Records carry a target: the module path of the code that logs ("audio::transport").
// Thread-safe: yes. Real-time safe: no.
void debug(std::string_view target, std::string_view text);
void info(std::string_view target, std::string_view text);
void warn(std::string_view target, std::string_view text);
void error(std::string_view target, std::string_view text);
// Logs a warning only the first time this exact text is seen for the target.
void warn_once(std::string_view target, std::string_view text);

// Flushes every output. Thread-safe: yes.
void flush();

}  // namespace core::log
