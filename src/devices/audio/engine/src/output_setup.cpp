/*
 * Switches the engine to a new set of audio outputs. initialize_command checks the requested
 * routes, claims the single driver-open slot, stops the transport, publishes the new routes and
 * then waits for the output thread to answer an open command. The token from begin_driver_open
 * travels with that command and carries the deadline and the abandoned flag. Once the command
 * can't be sent or the open doesn't succeed, fail_setup is the common way out. The state goes from
 * connecting to ready only as the last step, under the token's mutex.
 */
#include "audio/output_setup.hpp"

#include <algorithm>
#include <future>

#include "audio/audio_engine.hpp"
#include "audio/device_streams.hpp"

namespace audio {
namespace {

constexpr std::string_view kAlreadyConnecting = "Аудиовыход уже подключается. Дождитесь результата.";
constexpr std::string_view kPreviousOpenUnfinished =
    "Предыдущее открытие аудиодрайвера ещё не завершилось. Подождите и повторите подключение; если драйвер "
    "завис, перезапустите Tessaro.";
constexpr std::string_view kFailedWhileConnecting =
    "Аудиоустройство отказало во время подключения. Проверьте устройство и повторите подключение.";

// Unicode white space as trimming knows it, in UTF-8.
constexpr std::string_view kSpaces[] = {
    " ", "\t", "\n", "\v", "\f", "\r", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// Strips one whole UTF-8 sequence at a time from the front, so half of a multi-byte space doesn't
// match. An empty text counts as blank.
bool blank(std::string_view text) {
  while (!text.empty()) {
    const auto space = std::find_if(std::begin(kSpaces), std::end(kSpaces),
                                    [&](std::string_view s) { return text.starts_with(s); });
    if (space == std::end(kSpaces)) return false;
    text.remove_prefix(space->size());
  }
  return true;
}

// Native setlist and armed automation end with any output change.
void end_setlist_and_automation(AudioEngine& engine) {
  EngineShared& shared = *engine.shared();
  shared.end_setlist();
  shared.pedalboard_start_pending.store(false);
  shared.pedalboard_preparing.store(false);
  shared.pedalboard_start_failed.store(false);
  engine.midi_timeline_generation().fetch_add(1);
  engine.preset_timeline_generation().fetch_add(1);
  shared.bridge_host_silent.store(false);
}

// Leaves the engine failed and silent after a set-up that went wrong.
void fail_setup(AudioEngine& engine, DriverOpenToken& token) {
  std::lock_guard<std::mutex> token_lock(token.mutex);
  token.abandoned = true;
  EngineShared& shared = *engine.shared();
  auto transport = shared.transport_lock.lock_ignoring_poison();
  // A stem load or a scheduled start that still holds an older transport generation gives up when
  // it compares the numbers.
  shared.stream_generation.fetch_add(1);
  shared.transport_generation.fetch_add(1);
  shared.playing.store(false);
  shared.output_state.store(kOutputFailed);
  shared.bridge_active.store(false);
  shared.end_setlist();
  shared.preroll_frames.store(0);
  shared.start_frames.store(0);
  shared.audible_at_ms.store(0);
  shared.end_at_ms.store(0);
  shared.publish(false);
}

}  // namespace

// Hands out one token at a time. While the token in the slot isn't marked finished, a new open is
// refused, even if that token was already abandoned, so an open that overruns its deadline keeps
// blocking later attempts until it is marked finished.
core::Result<std::shared_ptr<DriverOpenToken>> begin_driver_open(
    core::PoisonMutex<std::shared_ptr<DriverOpenToken>>& token_slot) {
  auto slot = token_slot.lock_ignoring_poison();
  if (*slot) {
    std::lock_guard<std::mutex> lock((*slot)->mutex);
    if (!(*slot)->finished) return core::fail(std::string(kPreviousOpenUnfinished));
  }
  auto token = std::make_shared<DriverOpenToken>();
  // The time runs from the claim, so waiting in the command queue counts against it too. The
  // steady clock keeps it independent of changes to the system time.
  token->deadline = std::chrono::steady_clock::now() + kDriverOpenTimeout;
  *slot = token;
  return token;
}

// Blocks the caller until the driver answers or the deadline passes, and returns the sample rate
// the output opened with. A request refused before the token is claimed leaves the playback and
// the routes as they were.
core::Result<std::uint32_t> initialize_command(AudioEngine& engine,
                                               [[maybe_unused]] core::PoisonMutex<kestrin::KestrinCore>& companion,
                                               std::vector<AudioRouteInput> outputs, const std::string& metronome_output_id,
                                               const std::optional<std::string>& output_mode, bool force) {
  // Extra routes are dropped without an error and before the checks, so a metronome sent to a
  // dropped route is reported as unknown.
  if (outputs.size() >= kMaxOutputs) outputs.resize(kMaxOutputs);
  if (outputs.empty()) outputs.push_back(AudioRouteInput{"output-1", std::nullopt, AudioRouteMode::Stereo, {0, 1}});
  for (const auto& route : outputs) {
    if (blank(route.id)) return core::fail("audio output id must not be empty");
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    for (std::size_t j = i + 1; j < outputs.size(); ++j) {
      if (outputs[i].id == outputs[j].id) return core::fail("audio output ids must be unique");
    }
  }
  // This iterator is used again below to compute the metronome's bit, so outputs must not grow or
  // shrink in between.
  const auto metronome_route = std::find_if(outputs.begin(), outputs.end(),
                                            [&](const AudioRouteInput& r) { return r.id == metronome_output_id; });
  if (metronome_output_id != "*" && metronome_route == outputs.end()) {
    return core::fail("unknown metronome output id: " + metronome_output_id);
  }
  if (output_mode && *output_mode == "quorrel") return core::fail("Вывод через Quorrel доступен только в Windows");
  if (output_mode && *output_mode != "direct") return core::fail("unknown audio output mode");

  // A second caller is turned away at once instead of queueing behind a slow driver. The lock is
  // held until this function returns, including the wait for the answer.
  std::unique_lock<std::mutex> driver_open(engine.driver_open_lock(), std::try_to_lock);
  if (!driver_open.owns_lock()) return core::fail(std::string(kAlreadyConnecting));
  TS_TRY(token, begin_driver_open(engine.driver_open_token()));

  EngineShared& shared = *engine.shared();
  // Must be read before the steps below: they clear bridge_host_silent and overwrite the state
  // with connecting, and both reasons to force the open would be lost.
  const bool open_force =
      force || shared.output_state.load() >= kOutputFailed || shared.bridge_host_silent.load();
  end_setlist_and_automation(engine);
  {
    // Once the state is connecting, request_start refuses new starts, and the raised generation
    // makes those already armed give up.
    auto transport = shared.transport_lock.lock_ignoring_poison();
    shared.transport_generation.fetch_add(1);
    shared.playing.store(false);
    shared.output_state.store(kOutputConnecting);
  }
  shared.output_latency_us.store(0);
  shared.heard_delay_us.store(0);
  shared.start_place_lead_us.store(0);
  shared.bridge_active.store(false);
  shared.output_count.store(static_cast<std::uint32_t>(outputs.size()));
  // The ids keep the order of the routes, because output_route_mask turns an id's index in this
  // list into its bit.
  if (auto ids = shared.output_ids.lock("audio output route lock is poisoned")) {
    (*ids)->clear();
    for (const auto& route : outputs) (*ids)->push_back(route.id);
  }
  // With three outputs, all is (1 << 3) - 1 = 7, and a metronome on the third route alone gets 1
  // << 2 = 4.
  const std::uint64_t all = (std::uint64_t{1} << outputs.size()) - 1;
  shared.metronome_output_mask.store(metronome_output_id == "*"
                                         ? all
                                         : std::uint64_t{1} << (metronome_route - outputs.begin()));

  // The promise is shared with the command, so an answer that comes after this call has given up
  // still has somewhere to go.
  auto reply = std::make_shared<std::promise<OpenResult>>();
  auto answer = reply->get_future();
  bool sent = false;
  {
    auto sender = engine.output_commands().lock_ignoring_poison();
    sent = sender->send(OpenDirect{outputs, metronome_output_id, token, open_force, reply});
  }
  if (!sent) {
    fail_setup(engine, *token);
    return core::fail("sending on a closed channel");
  }
  // The timeout is the result unless a ready answer replaces it.
  OpenResult result = core::fail(std::string(kDriverTimeoutText));
  try {
    if (answer.wait_until(token->deadline) == std::future_status::ready) result = answer.get();
  } catch (const std::future_error&) {
    // The output thread dropped the command without answering: it is gone.
  }
  if (!result) {
    fail_setup(engine, *token);
    return core::fail(result.error());
  }
  {
    // The answer may have come in time and the deadline passed since. Holding the token's mutex
    // over both the check and the switch to ready keeps the token from being abandoned between the
    // two.
    std::unique_lock<std::mutex> token_lock(token->mutex);
    if (token->abandoned || std::chrono::steady_clock::now() >= token->deadline) {
      // fail_setup locks this same mutex, which isn't recursive, so it has to be released first.
      token_lock.unlock();
      fail_setup(engine, *token);
      return core::fail(std::string(kDriverTimeoutText));
    }
    std::uint32_t connecting = kOutputConnecting;
    // Only connecting may become ready. If another state was stored in the meantime, it isn't
    // overwritten with ready and the set-up is reported as failed.
    if (!shared.output_state.compare_exchange_strong(connecting, kOutputReady)) {
      token_lock.unlock();
      fail_setup(engine, *token);
      return core::fail(std::string(kFailedWhileConnecting));
    }
  }
  return result->sample_rate_hz;
}

}  // namespace audio
