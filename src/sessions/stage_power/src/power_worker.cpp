/*
 * Runs the loop that holds a platform power handle while the interface has asked for it or the
 * engine is busy, and gives it back otherwise. Each pass waits at most kCycleMs for a command and
 * then compares what is wanted with what is held, so a change in the engine is noticed without a
 * message. The request, the handle and the last error are locals of the loop and need no lock. A
 * failure goes out as a problem event with its text, and a null payload withdraws it.
 */
#include "stage_power/power_worker.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "audio/engine_shared.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "platform/power.hpp"

namespace stage_power {
namespace {

constexpr std::string_view kLogTarget = "stage_power";
constexpr std::size_t kMessageBytes = 256;

// The message as text, each invalid UTF-8 sequence replaced by U+FFFD, so
// the log and the event carry valid text whatever the buffer holds.
std::string message_text(const char* bytes) {
  // The length is bounded, so a buffer filled to the end without a terminator is not read past its
  // 256 bytes.
  const std::string_view in(bytes, ::strnlen(bytes, kMessageBytes));
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    const auto lead = static_cast<unsigned char>(in[i]);
    // The lead byte's high bits give the length: 0xE2 shifted right by 4 is 0xE, so 3 bytes. A
    // stray continuation byte, or 0xF8 and above, gives 0 and counts as invalid.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    bool valid = length > 0 && i + length <= in.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    }
    if (valid && length > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are not text.
      std::uint32_t code = lead & (0xFF >> (length + 1));
      // Each continuation byte adds six bits: C3 A9 starts with 0x03 and becomes 0xE9.
      for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
      // Indexed by length. C0 80 decodes to 0, below the 0x80 that two bytes must reach, so it is
      // refused.
      constexpr std::array<std::uint32_t, 5> kLowest{0, 0, 0x80, 0x800, 0x10000};
      valid = code >= kLowest[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    }
    if (valid) {
      out.append(in.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      // One byte is skipped, not the announced length, so that a good character after a broken
      // lead survives: C3 followed by "A" gives U+FFFD and then "A".
      ++i;
    }
  }
  return out;
}

bool engine_busy(const audio::EngineShared* engine) {
  if (engine == nullptr) return false;
  return engine->playing.load(std::memory_order_relaxed) || engine->setlist_active.load(std::memory_order_relaxed) ||
         engine->pedalboard_start_pending.load(std::memory_order_relaxed);
}

}  // namespace

void power_worker(CommandReceiver commands, EventEmitter emit, std::shared_ptr<const audio::EngineShared> engine,
                  std::shared_ptr<const core::Clock> clock) {
  bool requested = false;
  PowerHandle* handle = nullptr;
  std::optional<std::string> last_error;
  double retry_at = clock->now_ms();
  const auto emit_problem = [&](const nlohmann::ordered_json& payload) {
    if (emit) emit(kProblemEvent, payload);
  };

  for (;;) {
    auto message = commands.receive_until(clock->now_ms() + kCycleMs);
    std::optional<ReplySender> reply;
    if (message) {
      if (std::holds_alternative<StopCommand>(*message)) break;
      auto& set = std::get<SetCommand>(*message);
      // The wish outlives its message: passes that end by timeout go on acting on it.
      requested = set.active;
      reply.emplace(std::move(set.reply));
    } else if (commands.closed()) {
      break;
    }

    PowerOutcome outcome;
    // Either reason is enough. Switching the request off while the engine plays keeps the handle,
    // and the caller is still answered with success.
    if (requested || engine_busy(engine.get())) {
      // A standing failure is tried again only after its pause, or at once
      // when the interface asks anew.
      if (last_error && !reply && clock->now_ms() < retry_at) continue;
      if (handle == nullptr) {
        std::array<char, kMessageBytes> buffer{};
        handle = ts_power_acquire(kReason, buffer.data(), buffer.size());
        if (handle == nullptr) {
          std::string text = message_text(buffer.data());
          // A text already reported is not logged or sent again on each retry; a different one is.
          if (last_error != text) {
            core::log::error(kLogTarget, "stage power protection: " + text);
            emit_problem(nlohmann::ordered_json(text));
            last_error = text;
          }
          retry_at = clock->now_ms() + kRetryMs;
          outcome = core::fail(std::move(text));
        }
      }
    } else if (handle != nullptr) {
      ts_power_release(handle);
      handle = nullptr;
    }

    // Success here means either that the handle is held or that it is no longer wanted; both end
    // the standing problem.
    if (outcome && last_error) {
      emit_problem(nlohmann::ordered_json(nullptr));
      last_error.reset();
    }
    if (reply) reply->send(std::move(outcome));
  }
  // Both ways out of the loop come through here, so a handle still held is given back.
  if (handle != nullptr) ts_power_release(handle);
}

}  // namespace stage_power
