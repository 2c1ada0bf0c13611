// Carries out one admitted group command on this device's engine: the
// set-list for the commanded entry is rebuilt from the bound plan and the
// local catalog, loaded, positioned and handed to the setlist player, and a
// playing command is scheduled at its agreed moment on the engine clock.
#include <algorithm>
#include <cmath>

#include "core.hpp"
#include "core/json_sorted.hpp"
#include "core/log.hpp"
#include "group/catalog.hpp"
#include "group/plan_checks.hpp"

namespace native_group {

namespace {

constexpr std::string_view kTarget = "native_group";
constexpr std::string_view kExpired = "native resource registration expired";
constexpr std::string_view kSuperseded = "native group command superseded";

struct Prepared {
  std::uint64_t registration = 0;
  Json ready_for;
};

// The engine refuses a larger latency; this layer sees the engine only
// through its driver.
constexpr double kMaxLatencyMs = 2000.0;

// The latency a start of `song` meets: the engine's figure of now, with the
// musician's correction the song's own figure carries over the engine's
// figure at binding. Early by it, the song is heard at its moment.
double start_latency(const Json& song, std::optional<double> bound_engine_ms, const Json& engine_clock) {
  const Json& now = member(engine_clock, "outputLatencyMs");
  double latency = now.is_number() ? std::max(now.get<double>(), 0.0) : 0.0;
  const Json& own = member(song, "outputLatencyMs");
  if (bound_engine_ms && own.is_number()) latency += own.get<double>() - *bound_engine_ms;
  return std::isfinite(latency) ? std::clamp(latency, 0.0, kMaxLatencyMs) : 0.0;
}

class Execution {
 public:
  Execution(const std::shared_ptr<Core>& core, ExecutionContext& context, const NativeGroupBinding& bound)
      : core_(core), context_(context), bound_(bound) {}

  core::Result<Prepared> run() {
    // 1. The engine must still play the registered set-list.
    TS_TRY(status, drive("status"));
    if (bound_.registration && (unsigned_of(member(status, "generation")) != bound_.registration ||
                                member(status, "planId") != member(bound_.plan, "id")))
      return core::fail(std::string(kExpired));
    // 2. The engine is about to change under the binding.
    if (auto c = check(); !c) return core::fail(c.error());
    {
      std::lock_guard lock(core_->inner_mutex);
      if (core_->inner.binding) core_->inner.binding->registration.reset();
    }
    // 3.
    TS_TRY(paused, drive("pause"));
    (void)paused;
    if (auto c = check(); !c) return core::fail(c.error());
    // 4. Engine clock minus native clock, from one reading between two.
    const double t0 = core_->native_now();
    TS_TRY(clock, drive("clock"));
    const double t1 = core_->native_now();
    if (auto c = check(); !c) return core::fail(c.error());
    const Json& engine_now = member(clock, "nowMs");
    if (!engine_now.is_number()) return core::fail("missing native clock");
    const double offset = engine_now.get<double>() - (t0 + t1) / 2;
    // 5. and 6.
    static const std::vector<group::Resource> kNoCatalog;
    const auto& catalog = bound_.catalog ? *bound_.catalog : kNoCatalog;
    TS_TRY(group_songs, group::catalog::songs_from_catalog(bound_.plan, bound_.songs, catalog, context_.action));
    TS_TRY(prepared, group::plan::check_transport_against_plan(group_songs.plan, group_songs.songs, context_.action,
                                                                t1, offset));
    if (prepared.songs.empty()) return core::fail("missing entry resources");
    // 7.
    TS_TRY(cancelled, drive("cancel"));
    (void)cancelled;
    if (auto c = check(); !c) return core::fail(c.error());
    // 8. The engine may still hold this entry's stems.
    const Json& song = prepared.songs.front();
    const bool held = bound_.registration && group::plan::same_plan(group_songs.plan, bound_.plan) &&
                      unsigned_of(member(status, "entryIndex")) == prepared.entry_index &&
                      member(status, "trackId") == member(song, "trackId");
    if (!held) {
      TS_TRY(loaded, drive("load", Json{{"song", song}}));
      (void)loaded;
      if (auto c = check(); !c) return core::fail(c.error());
    }
    // 9. to 11.
    TS_TRY(planned, drive("plan", Json{{"plan", member(song, "plan")}}));
    (void)planned;
    if (auto c = check(); !c) return core::fail(c.error());
    TS_TRY(rated, drive("rate", Json{{"value", member(song, "playbackRate")}}));
    (void)rated;
    if (auto c = check(); !c) return core::fail(c.error());
    TS_TRY(sought, drive("seek", Json{{"seconds", core::json::finite_or_null(prepared.position)}}));
    (void)sought;
    if (auto c = check(); !c) return core::fail(c.error());
    // 12. and 13.
    Json songs = Json::array();
    for (const auto& item : prepared.songs) songs.push_back(item);
    Json handed{{"applyCurrent", true}, {"songs", std::move(songs)}};
    if (bound_.engine_latency_ms) handed["engineLatencyMs"] = *bound_.engine_latency_ms;
    TS_TRY(setlist, drive("setlist", std::move(handed)));
    const auto registration = unsigned_of(member(setlist, "generation"));
    if (!registration) return core::fail("missing native registration");
    {
      std::lock_guard lock(core_->inner_mutex);
      // Overtaken meanwhile, this command leaves the binding to what overtook
      // it: a stop may already be waiting to take the engine back, which
      // would make this registration stale.
      auto& binding = core_->inner.binding;
      if (binding && core_->inner.generation == context_.generation) {
        binding->registration = *registration;
        binding->plan = group_songs.plan;
        binding->songs = group_songs.songs;
      }
    }
    if (auto c = check(); !c) return core::fail(c.error());
    // 14. The setlist player prepares the first song's presets.
    const auto& clock_source = *core_->options.clock;
    const double waited_from = clock_source.now_ms();
    for (;;) {
      if (auto c = check(); !c) return core::fail(c.error());
      TS_TRY(progress, drive("status"));
      if (unsigned_of(member(progress, "generation")) != *registration ||
          member(progress, "planId") != member(group_songs.plan, "id"))
        return core::fail("native registration changed during preparation");
      if (non_empty_text(member(progress, "error")) || non_empty_text(member(progress, "setlistError")))
        return core::fail("native audio preparation failed");
      if (member(progress, "preparing") != true) break;
      if (clock_source.now_ms() - waited_from > kPreparationLimitMs)
        return core::fail("native preset preparation timed out");
      clock_source.sleep_for(kPreparationPollMs);
    }
    // 15. to 18.
    if (auto c = check(); !c) return core::fail(c.error());
    Prepared out{*registration, prepared.ready_target};
    if (!prepared.playing) return out;
    const Json& not_after = member(context_.action, "startNotAfter");
    if (not_after.is_number() && core_->native_now() > not_after.get<double>())
      return core::fail("native group start deadline expired during preparation");
    TS_TRY(engine_clock, drive("clock"));
    if (auto c = check(); !c) return core::fail(c.error());
    if (not_after.is_number() && core_->native_now() > not_after.get<double>())
      return core::fail("native group start deadline expired before scheduling");
    // The engine starts its output at the deadline; the sound is heard a
    // latency later, so the deadline is the agreed moment less it.
    const double latency = start_latency(song, bound_.engine_latency_ms, engine_clock);
    TS_TRY(started, drive("playAt", Json{{"deadlineMs", core::json::finite_or_null(prepared.execute_at_ms - latency)},
                                        {"generation", member(engine_clock, "generation")},
                                        {"outputLatencyMs", latency},
                                        {"seconds", core::json::finite_or_null(prepared.position)}}));
    (void)started;
    if (auto c = check(); !c) return core::fail(c.error());
    return out;
  }

 private:
  static bool non_empty_text(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

  core::Result<Json> drive(std::string_view operation, Json arguments = Json::object()) {
    return core_->drive(operation, std::move(arguments));
  }

  // The command still stands: nothing newer came, and a confirmed set's
  // transition is still this command's and not yet released or lapsed.
  core::Result<void> check() {
    std::lock_guard lock(core_->inner_mutex);
    const Inner& inner = core_->inner;
    if (inner.generation != context_.generation) return core::fail(std::string(kSuperseded));
    if (!group::confirmation_required(context_.action)) return {};
    auto transition = inner.transitions.find(bound_.code);
    if (transition != inner.transitions.end() && transition->second.readiness.run_id() == context_.command_id &&
        !transition->second.readiness.ready(core_->native_now()))
      return {};
    return core::fail(std::string(kSuperseded));
  }

  const std::shared_ptr<Core>& core_;
  ExecutionContext& context_;
  const NativeGroupBinding& bound_;
};

}  // namespace

void execute_group_command(const std::shared_ptr<Core>& core, ExecutionContext context) {
  std::lock_guard execution_lock(core->execution_lock);
  std::optional<NativeGroupBinding> bound;
  {
    std::lock_guard lock(core->inner_mutex);
    if (core->inner.generation != context.generation) return;
    bound = core->inner.binding;
  }
  if (!bound) return;

  auto outcome = Execution(core, context, *bound).run();

  if (!current(*core, context.generation)) return;
  Json answer;
  if (outcome) {
    std::lock_guard lock(core->inner_mutex);
    if (core->inner.binding) core->inner.binding->run_id = context.command_id;
    answer = Json{{"ready", true}, {"readyFor", outcome->ready_for}, {"type", "ready"}};
  } else {
    if (outcome.error() != kExpired) {
      (void)core->drive("pause", Json::object());
      (void)core->drive("cancel", Json::object());
    }
    {
      std::lock_guard lock(core->inner_mutex);
      core->inner.binding.reset();
    }
    core::log::warn(kTarget, "native group command requires UI preparation: " + outcome.error());
    answer = not_ready_answer();
  }

  std::vector<Reply> waiters;
  std::optional<Json> notice;
  {
    std::lock_guard lock(core->inner_mutex);
    Inner& inner = core->inner;
    if (inner.generation != context.generation) return;
    if (auto entry = inner.executions.find(context.command_id); entry != inner.executions.end()) {
      entry->second.answer = answer;
      waiters = std::exchange(entry->second.waiters, {});
    }
    if (!outcome) notice = queue_aborted_notice(*core, inner, bound->code, context.message);
  }
  for (const auto& waiter : waiters) waiter(answer);
  if (outcome && context.message.is_object()) context.message["native_applied"] = outcome->registration;
  context.emit(notice ? *notice : context.message);
}

}  // namespace native_group
