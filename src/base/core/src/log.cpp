/*
 * Sends log records to two size-limited files and, when asked, to standard output. The level
 * functions all go through `write`, which bounds the text and hands it to one shared spdlog
 * logger, whose sinks each get the record. Until `init` has set that logger, records from info up
 * go to standard error and debug ones are dropped. `init` replaces the shared pointer without a
 * lock, so it must run before other threads log.
 */
#include "core/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

namespace core::log {
namespace {

// A file that never grows past the limit and keeps no older copy: when a
// record would take a non-empty file past the limit, the file starts again
// empty. A file that is already at or over the limit when opened is restarted.
class KeepOneFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit KeepOneFileSink(std::filesystem::path path) : path_(std::move(path)) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_, ec);
    if (!ec && size >= kFileLimitBytes) {
      std::filesystem::remove(path_, ec);
    }
    open();
  }
  ~KeepOneFileSink() override {
    if (file_ != nullptr) std::fclose(file_);
  }

 protected:
  // The base class calls this and `flush_` with its mutex held, so `file_` and `size_` need no
  // lock of their own. After a failed open `file_` stays null and later records are dropped
  // without another try.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (file_ == nullptr) return;
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // A line longer than the whole limit is still written to an empty file, since restarting that
    // would gain nothing. With 10 bytes left, a 20-byte line restarts the file and `size_` ends at
    // 20.
    if (size_ > 0 && size_ + line.size() > kFileLimitBytes) {
      std::fclose(file_);
      file_ = nullptr;
      std::error_code ec;
      std::filesystem::remove(path_, ec);
      open();
      if (file_ == nullptr) return;
    }
    size_ += std::fwrite(line.data(), 1, line.size(), file_);
  }
  void flush_() override {
    if (file_ != nullptr) std::fflush(file_);
  }

 private:
  // Owner-only: records may name the user's files, devices and peers. A
  // file an earlier version left readable by others is narrowed too.
  void open() {
    file_ = nullptr;
    size_ = 0;
    // The mode counts only when this call creates the file, hence the fchmod below for one that
    // exists. O_CLOEXEC keeps the descriptor out of programs this process executes.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (::fchmod(fd, 0600) != 0 || (file_ = ::fdopen(fd, "ab")) == nullptr) {
      ::close(fd);
      return;
    }
    if (file_ != nullptr) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(path_, ec);
      // Writes append to what is there, so counting starts from the existing bytes.
      size_ = ec ? 0 : static_cast<std::size_t>(size);
    }
  }

  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  std::size_t size_ = 0;
};

std::shared_ptr<spdlog::logger>& logger() {
  static std::shared_ptr<spdlog::logger> instance;
  return instance;
}

std::mutex once_mutex;
std::set<std::string>& once_seen() {
  static std::set<std::string> seen;
  return seen;
}

// Whole bytes of valid UTF-8 up to `limit`: never half a character.
std::size_t utf8_cut(std::string_view text, std::size_t limit) {
  // Reads text[limit], so the text must be longer than the limit. A continuation byte there means
  // the cut would split a character, so it moves back to the lead byte: "abcdé" is 6 bytes, and
  // limit 5 gives 4, keeping "abcd".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

}  // namespace

// The note is added after the cut, so a shortened record comes out somewhat longer than
// kRecordLimitBytes.
std::string bounded_record(std::string_view text) {
  if (text.size() <= kRecordLimitBytes) return std::string(text);
  std::string out(text.substr(0, utf8_cut(text, kRecordLimitBytes)));
  out += "… [record cut: ";
  out += std::to_string(text.size());
  out += " bytes in all]";
  return out;
}

namespace {

void write(spdlog::level::level_enum level, std::string_view target, std::string_view full_text) {
  const std::string bounded = bounded_record(full_text);
  const std::string_view text = bounded;
  auto& log = logger();
  if (!log) {
    // Before init (tests, early start-up): still visible on standard error.
    if (level >= spdlog::level::info) {
      std::fprintf(stderr, "[%.*s] %.*s\n", static_cast<int>(target.size()), target.data(),
                   static_cast<int>(text.size()), text.data());
    }
    return;
  }
  if (!log->should_log(level)) return;
  std::string name(spdlog::level::to_string_view(level).data(),
                   spdlog::level::to_string_view(level).size());
  for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (name == "WARNING") name = "WARN";
  log->log(level, "[{}][{}] {}", target, name, text);
}

}  // namespace

void init(const Config& config) {
  std::vector<spdlog::sink_ptr> sinks;
  if (config.to_stdout) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  std::error_code ec;
  std::filesystem::create_directories(config.dir, ec);
  sinks.push_back(std::make_shared<KeepOneFileSink>(config.dir / std::string(config.product_file)));
  sinks.push_back(std::make_shared<KeepOneFileSink>(config.dir / std::string(config.second_file)));
  auto log = std::make_shared<spdlog::logger>("tessaro", sinks.begin(), sinks.end());
  // %v follows the time without a space because `write` supplies the next brackets:
  // [date][time][net][WARN] text.
  log->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "[%Y-%m-%d][%H:%M:%S]%v", spdlog::pattern_time_type::utc));
  log->set_level(spdlog::level::info);
  log->flush_on(spdlog::level::info);
  logger() = std::move(log);
}

std::filesystem::path default_dir(std::string_view identifier) {
  std::filesystem::path base;
  // A relative or empty XDG_DATA_HOME is ignored and HOME is tried next.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    base = std::filesystem::temp_directory_path();
  }
  return base / std::string(identifier) / "logs";
}

void debug(std::string_view target, std::string_view text) { write(spdlog::level::debug, target, text); }
void info(std::string_view target, std::string_view text) { write(spdlog::level::info, target, text); }
void warn(std::string_view target, std::string_view text) { write(spdlog::level::warn, target, text); }
void error(std::string_view target, std::string_view text) { write(spdlog::level::err, target, text); }

void warn_once(std::string_view target, std::string_view text) {
  {
    std::lock_guard lock(once_mutex);
    std::string key(target);
    // The separator keeps target "ab" with text "c" apart from "a" with "bc". The lock ends before
    // `warn`, so writing the record does not hold up other callers.
    key += '\0';
    key += bounded_record(text);
    if (!once_seen().insert(std::move(key)).second) return;
  }
  warn(target, text);
}

void flush() {
  if (auto& log = logger()) log->flush();
}

}  // namespace core::log
