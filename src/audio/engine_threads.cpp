// The engine's long-lived threads: the output thread, the time-stretch worker
// and the one-off sweep of stale cache files.
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "audio/audio_engine.hpp"
#include "core/log.hpp"

namespace audio {
namespace {

constexpr auto kUnderrunReportInterval = std::chrono::seconds(1);
constexpr double kWorkerIdleMs = 4.0;

}  // namespace

void output_thread(std::shared_ptr<EngineShared> shared, std::shared_ptr<OutputChannel> commands) {
  (void)shared;
  // Nothing is open until a device open arrives; the thread sleeps in the
  // channel and ends once every sender is gone.
  while (auto command = commands->receive()) {
    std::visit(
        [](StopOutput& stop) {
          if (stop.reply) stop.reply->set_value();
          if (stop.token) {
            std::lock_guard<std::mutex> lock(stop.token->mutex);
            stop.token->finished = true;
          }
        },
        *command);
  }
  commands->close_receiver();
}

void timestretch_worker(std::weak_ptr<EngineShared> weak) {
  std::uint64_t reported = 0;
  auto reported_at = std::chrono::steady_clock::now();
  for (;;) {
    // Holding the record only weakly lets an engine that is dropped (tests
    // make many) take its queues with it; the program's engine lives on.
    const std::shared_ptr<EngineShared> shared = weak.lock();
    if (!shared) return;

    const std::uint64_t underruns = shared->underrun_count.load();
    const auto now = std::chrono::steady_clock::now();
    if (underruns != reported && now - reported_at >= kUnderrunReportInterval) {
      const std::uint64_t increase = underruns > reported ? underruns - reported : 0;
      core::log::error("audio::timestretch", "audio render underruns: +" + std::to_string(increase) +
                                                 " (total " + std::to_string(underruns) + ")");
      reported = underruns;
      reported_at = now;
    }
    // Swapped-out stems and plans are freed here, never on a render thread.
    shared->reclaim_records();
    // Without stems there is nothing to mix: the render plays silence.
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(kWorkerIdleMs));
  }
}

void sweep_stale_temp_files_in(const std::string& directory) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::directory_iterator entries(directory, error);
  if (error) return;
  const auto now = fs::file_time_type::clock::now();
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return;
    const std::string name = it->path().filename().string();
    // The channel file to the companion host is named "tessaro-qlink-audio-…";
    // the older "tessaro-quorrel-audio-…" name is swept too, so a channel file
    // left by a crash does not stay in the temporary folder for ever.
    const bool channel_file = (name.starts_with("tessaro-quorrel-audio-") ||
                               name.starts_with("tessaro-qlink-audio-")) &&
                              name.ends_with(".bin");
    const bool ours = name.starts_with("tessaro-pcm-") || channel_file;
    if (!ours) continue;
    std::error_code entry_error;
    const auto status = fs::symlink_status(it->path(), entry_error);
    if (entry_error || !fs::is_regular_file(status)) continue;
    const auto modified = fs::last_write_time(it->path(), entry_error);
    if (entry_error || modified > now) continue;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - modified);
    if (age.count() >= 604'800) fs::remove(it->path(), entry_error);
  }
}

void sweep_stale_temp_files() {
  std::error_code error;
  const auto directory = std::filesystem::temp_directory_path(error);
  if (error) return;
  sweep_stale_temp_files_in(directory.string());
}

}  // namespace audio
