/*
 * Takes one reading of the engine's shared state and turns it into a JSON object. The snapshot
 * copies atomics and lock-guarded texts into a plain struct while holding the transport lock; the
 * conversion then works on that struct alone and needs no lock. Absent values become JSON null, so
 * the object carries the same keys in the same order every time. At most one error text is
 * reported, picked by priority.
 */
#include "audio/engine_status.hpp"
#include "core/json.hpp"

#include <type_traits>

#include "audio/audio_engine.hpp"

namespace audio {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kStartRefused =
    "Старт остановлен: начальный пресет педалборда не подготовлен. Проверьте банк и Quorrel, "
    "выберите доступный пресет и повторите запуск.";
constexpr const char* kHostSilent =
    "Воспроизведение остановлено: Quorrel не получает или не воспроизводит звук. Проверьте "
    "аудиоустройство и буфер ASIO.";
constexpr const char* kConnecting = "Аудиовыход подключается. Дождитесь завершения.";
constexpr const char* kDeviceFailed =
    "Аудиоустройство остановилось или было отключено. Проверьте подключение и переподключите звук.";
constexpr const char* kUnderrunStopped =
    "Воспроизведение остановлено: аудиоданные не успели подготовиться. Проверьте нагрузку и "
    "запустите снова.";

template <class T>
Json optional(const std::optional<T>& value) {
  if (!value) return Json(nullptr);
  if constexpr (std::is_floating_point_v<T>) {
    return core::json::finite_or_null(*value);
  } else {
    return Json(*value);
  }
}

// The shared atomics mark "no entry" with kNoIndex, which must not reach a reader as if it were a
// real index.
std::optional<std::uint32_t> index_or_none(std::uint32_t value) {
  if (value == kNoIndex) return std::nullopt;
  return value;
}

}  // namespace

Json to_json(const EngineStatus& status) {
  Json out = Json::object();
  out["position"] = core::json::finite_or_null(status.position);
  out["duration"] = core::json::finite_or_null(status.duration);
  out["playing"] = status.playing;
  out["sample_rate"] = status.sample_rate;
  out["playback_rate"] = core::json::finite_or_null(status.playback_rate);
  out["error"] = optional(status.error);
  out["warning"] = optional(status.warning);
  out["end_remaining_ms"] = optional(status.end_remaining_ms);
  out["track_id"] = optional(status.track_id);
  out["setlist_active"] = status.setlist_active;
  out["pedalboard_preparing"] = status.pedalboard_preparing;
  out["setlist_index"] = optional(status.setlist_index);
  out["setlist_prepared_index"] = optional(status.setlist_prepared_index);
  out["setlist_plan_id"] = optional(status.setlist_plan_id);
  out["setlist_generation"] = status.setlist_generation;
  out["transition_wait_ms"] = optional(status.transition_wait_ms);
  out["setlist_error"] = optional(status.setlist_error);
  return out;
}

EngineStatus AudioEngine::status_snapshot() const {
  EngineShared& s = *shared_;
  EngineStatus status;
  // Held until return, with the setlist_error and warning locks taken after it in that order; code
  // that nests them the other way round could deadlock. Atomics stored without this lock, such as
  // the output state, can still change midway.
  auto transport = s.transport_lock.lock_ignoring_poison();
  const std::uint32_t sample_rate = s.sample_rate_hz.load();
  status.sample_rate = sample_rate;
  status.playback_rate = s.playback_rate_milli.load() / 1000.0;
  // Loaded once, so the track id and the loop folding of the position come from the same plan even
  // if it is replaced meanwhile.
  const auto plan = s.playback_plan.load();
  if (plan && plan->track_id) status.track_id = *plan->track_id;

  status.setlist_active = s.setlist_active.load();
  const bool preparing = s.pedalboard_preparing.load();
  const bool pending = s.pedalboard_start_pending.load();
  status.pedalboard_preparing = preparing || pending;
  status.setlist_index = index_or_none(s.setlist_index.load());
  status.setlist_prepared_index = index_or_none(s.setlist_prepared_index.load());
  const std::uint64_t start_deadline = s.start_deadline_ms.load();
  const double now = s.now_ms_rt();
  // A deadline already reached leaves the wait absent, so a reported wait is above zero: deadline
  // 5000 and now 4200 give 800.
  if (static_cast<double>(start_deadline) > now) {
    status.transition_wait_ms = static_cast<double>(start_deadline) - now;
  }

  status.setlist_generation = s.setlist_generation.load();
  if (const auto plan_id = s.setlist_plan.load()) status.setlist_plan_id = *plan_id;

  auto setlist_error = s.setlist_error.lock_ignoring_poison();
  status.setlist_error = *setlist_error;

  status.position = position_seconds(s, plan.get());
  // Track frames are counted at normal speed, so the duration ignores the playback rate: 480,000
  // frames at 48,000 Hz are 10 seconds at any rate. The position is scaled back to the same track
  // seconds.
  status.duration = static_cast<double>(s.track_frames.load()) / sample_rate;
  status.playing = s.playing.load();
  // Zero means no end is scheduled. Once the moment has passed the remainder goes negative; it is
  // not clamped.
  if (const std::uint64_t end_at = s.end_at_ms.load(); end_at != 0) {
    status.end_remaining_ms = static_cast<double>(end_at) - s.now_ms_rt();
  }

  auto warning = s.warning.lock_ignoring_poison();
  status.warning = *warning;

  const std::uint32_t state = s.output_state.load();
  // The first match wins, so a refused start hides a device failure, but only while nothing plays.
  if (s.pedalboard_start_failed.load() && !status.playing) {
    status.error = kStartRefused;
  } else if (s.bridge_host_silent.load()) {
    status.error = kHostSilent;
  } else if (state == kOutputConnecting) {
    status.error = kConnecting;
  } else if (state == kOutputFailed) {
    status.error = kDeviceFailed;
  } else if (state == kOutputUnderrunStopped) {
    status.error = kUnderrunStopped;
  }
  return status;
}

}  // namespace audio
