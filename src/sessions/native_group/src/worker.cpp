// The group worker: every 100 ms it stops a transition of an automatic set
// that is no longer confirmed before the engine makes it, reports this
// device's readiness for the next transition, hands agreed permits to the
// engine, turns a set-list error into the group's queue failure, and sends
// pending queue failures to every channel that has not echoed their abort.
// It never waits for the execution lock: a long preparation must not hold
// back the failure reports.
#include <cmath>

#include "core.hpp"
#include "core/json_sorted.hpp"
#include "core/log.hpp"
#include "local_session/group_queue.hpp"
#include "local_session/group_queue_failure.hpp"

namespace native_group {

namespace {

constexpr std::string_view kTarget = "native_group";
// Permits of the room's channels agree when their moments lie this close.
constexpr double kPermitAgreementMs = 100;
// A permit fits the plan when it names the entry's planned start this closely.
constexpr double kPlannedStartToleranceMs = 100;

using local_session::group_transition::TransitionReport;

bool non_empty_text(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

// The member of a JSON array, or null past its end or for a non-array.
const Json& element(const Json& list, std::uint64_t index) {
  static const Json null_value;
  if (!list.is_array() || index >= list.size()) return null_value;
  return list[static_cast<std::size_t>(index)];
}

struct AgreedPermit {
  std::string entry_id;
  std::uint64_t entry_index = 0;
  double execute_at = 0;
  double valid_until = 0;
};

std::optional<AgreedPermit> agreed_permit(const ConfirmationBarrier& barrier) {
  const auto& keys = barrier.channels();
  if (keys.empty()) return std::nullopt;
  const auto reference = barrier.permit(keys.front());
  if (!reference) return std::nullopt;
  std::optional<double> valid_until;
  for (const auto& key : keys) {
    const auto permit = barrier.permit(key);
    if (!permit || permit->entry_index != reference->entry_index || permit->entry_id != reference->entry_id ||
        !std::isfinite(permit->execute_at) ||
        !(std::fabs(permit->execute_at - reference->execute_at) <= kPermitAgreementMs))
      return std::nullopt;
    if (const auto until = barrier.valid_until(key)) valid_until = valid_until ? std::min(*valid_until, *until) : *until;
  }
  if (!valid_until) return std::nullopt;
  return AgreedPermit{reference->entry_id, reference->entry_index, reference->execute_at, *valid_until};
}

Json registration_json(const std::optional<std::uint64_t>& registration) {
  return registration ? Json(*registration) : Json(nullptr);
}

// A transition that lapsed must not be made by the engine: its set's future
// transitions are failed and the failure recorded. Answers the engine status
// when it needed one.
std::optional<Json> lapsed_step(const std::shared_ptr<Core>& core) {
  bool lapsed = false;
  {
    std::lock_guard lock(core->inner_mutex);
    for (const auto& [code, pending] : core->inner.transitions) {
      if (pending.readiness.ready(core->native_now())) {
        lapsed = true;
        break;
      }
    }
  }
  if (!lapsed) return std::nullopt;
  std::optional<Json> status;
  if (auto reply = core->drive("status", Json::object())) status = std::move(*reply);
  std::vector<LapsedItem> items;
  {
    std::lock_guard lock(core->inner_mutex);
    items = ready_transitions(*core, core->inner, status ? &*status : nullptr);
  }
  for (const auto& item : items) {
    std::optional<NativeGroupBinding> binding;
    {
      std::lock_guard lock(core->inner_mutex);
      // A transition that went since it was collected lapsed all the same:
      // its failure is recorded without asking the engine about a plan that
      // may have moved on (recording checks the room still runs that run).
      const auto pending = core->inner.transitions.find(item.code);
      if (pending != core->inner.transitions.end() && pending->second.readiness.run_id() == item.run_id)
        binding = binding_for_plan(core->inner, item.code, item.failure);
    }
    if (binding) {
      auto reply = core->drive("failFuture", Json{{"generation", registration_json(binding->registration)},
                                                  {"planId", item.failure.plan_id}});
      if (!reply || member(*reply, "accepted") != true) continue;
    }
    std::lock_guard lock(core->inner_mutex);
    record_queue_failure(*core, core->inner, item.code, item.failure, std::nullopt);
  }
  return status;
}

// The report of the entry this device is ready to play next, when the
// engine plays the bound set as the room's running command has it.
std::optional<Json> transition_report(const NativeGroupBinding& binding, const Json& message, const Json& status) {
  if (unsigned_of(member(status, "generation")) != binding.registration) return std::nullopt;
  if (member(status, "planId") != member(binding.plan, "id")) return std::nullopt;
  if (member(status, "preparing") == true || non_empty_text(member(status, "setlistError")) ||
      non_empty_text(member(status, "error")))
    return std::nullopt;
  if (!group::confirmation_required(member(message, "action"))) return std::nullopt;
  const auto current = unsigned_of(member(status, "entryIndex"));
  if (!current) return std::nullopt;
  const Json& entries = member(binding.plan, "entries");
  if (member(status, "trackId") != member(element(entries, *current), "trackId")) return std::nullopt;
  std::uint64_t reported = *current;
  if (member(status, "transitionPending") != true) {
    if (const auto prepared = unsigned_of(member(status, "preparedEntryIndex"))) {
      const std::uint64_t next = *current == UINT64_MAX ? UINT64_MAX : *current + 1;
      if (*prepared > next) return std::nullopt;
      reported = std::max(*current, *prepared);
    }
  }
  const Json& run = member(message, "command_id");
  const Json& plan = member(binding.plan, "id");
  const Json& entry = member(element(entries, reported), "entryId");
  if (!run.is_string() || !plan.is_string() || !entry.is_string()) return std::nullopt;
  const TransitionReport report{run.get<std::string>(), plan.get<std::string>(), entry.get<std::string>(), reported, 0};
  if (!local_session::group_transition::transition_matches(report, message)) return std::nullopt;
  return Json{{"entryId", report.entry_id},
              {"entryIndex", report.entry_index},
              {"planId", report.plan_id},
              {"runId", report.run_id},
              {"type", "transition_ready"}};
}

void hand_permit(const std::shared_ptr<Core>& core, const NativeGroupBinding& binding, const Json& message,
                 const AgreedPermit& permit) {
  const auto planned = local_session::group_queue::entry_state(message, permit.entry_index);
  if (!planned || !(std::fabs(*planned - permit.execute_at) <= kPlannedStartToleranceMs)) return;
  const Json& entry = member(element(member(binding.plan, "entries"), permit.entry_index), "entryId");
  if (!entry.is_string() || entry.get_ref<const std::string&>() != permit.entry_id) return;
  const double before = core->native_now();
  auto clock = core->drive("clock", Json::object());
  const double after = core->native_now();
  if (!clock) return;
  const Json& engine_now = member(*clock, "nowMs");
  if (!engine_now.is_number()) return;
  // The engine clock was read somewhere between the two native readings.
  const double valid_until = permit.valid_until + engine_now.get<double>() - (before + after) / 2;
  (void)core->drive("permitNext", Json{{"entryIndex", permit.entry_index},
                                       {"generation", registration_json(binding.registration)},
                                       {"planId", member(binding.plan, "id")},
                                       {"validUntil", core::json::finite_or_null(valid_until)}});
}

void fail_setlist(const std::shared_ptr<Core>& core, const NativeGroupBinding& binding, const Json& message,
                  const Json& status) {
  if (unsigned_of(member(status, "generation")) != binding.registration) return;
  const Json& action = member(message, "action");
  const Json& queue = member(action, "queue");
  if (member(status, "planId") != member(queue, "id")) return;
  if (!non_empty_text(member(status, "setlistError"))) return;
  const auto current = unsigned_of(member(status, "entryIndex"));
  const Json& entries = member(queue, "entries");
  if (!current || !entries.is_array() || entries.size() <= *current) return;
  const Json& entry = element(entries, *current);
  if (member(status, "trackId") != member(entry, "trackId")) return;
  const Json& run = member(message, "command_id");
  const Json& plan = member(status, "planId");
  const Json& entry_id = member(entry, "entryId");
  if (!run.is_string() || !plan.is_string() || !entry_id.is_string()) return;
  const group::QueueFailure failure{run.get<std::string>(), plan.get<std::string>(), entry_id.get<std::string>()};
  if (!local_session::group_queue_failure::matches_run(failure, message)) return;
  {
    std::lock_guard lock(core->inner_mutex);
    const auto last = core->inner.last_commands.find(binding.code);
    if (last == core->inner.last_commands.end() ||
        !local_session::group_queue_failure::matches_run(failure, last->second))
      return;
  }
  auto reply = core->drive("failFuture", Json{{"generation", registration_json(binding.registration)},
                                              {"planId", failure.plan_id}});
  if (!reply || member(*reply, "accepted") != true) return;
  std::lock_guard lock(core->inner_mutex);
  record_queue_failure(*core, core->inner, binding.code, failure, std::nullopt);
}

// The steps for the group of the current binding, while the room's last
// command is the one the binding serves.
void binding_step(const std::shared_ptr<Core>& core, std::optional<Json> status) {
  NativeGroupBinding binding;
  Json message;
  {
    std::lock_guard lock(core->inner_mutex);
    const Inner& inner = core->inner;
    if (!inner.binding || !inner.binding->registration || !inner.binding->run_id) return;
    const auto last = inner.last_commands.find(inner.binding->code);
    if (last == inner.last_commands.end() || !last->second.is_object()) return;
    const Json& id = member(last->second, "command_id");
    if (!id.is_string() || id.get_ref<const std::string&>() != *inner.binding->run_id) return;
    binding = *inner.binding;
    message = last->second;
  }
  if (!status) {
    auto reply = core->drive("status", Json::object());
    if (!reply) return;
    status = std::move(*reply);
  }
  std::vector<std::pair<std::string, std::string>> channels;
  std::optional<AgreedPermit> permit;
  {
    const double now = core->native_now();
    std::lock_guard lock(core->inner_mutex);
    const Inner& inner = core->inner;
    const auto pending = inner.transitions.find(binding.code);
    if (pending != inner.transitions.end() && member(message, "command_id") == pending->second.readiness.run_id() &&
        pending->second.readiness.armed() && !pending->second.readiness.ready(now)) {
      for (const auto& [transport, bound] : inner.transports)
        if (bound.code == binding.code) channels.emplace_back(transport, bound.channel_id);
      permit = agreed_permit(pending->second.readiness);
    }
  }
  if (!channels.empty()) {
    if (auto report = transition_report(binding, message, *status)) {
      for (const auto& [transport, channel] : channels) {
        if (transport != "ws" && transport != "lan") continue;
        if (auto sent = send_on_channel(*core, transport, channel, *report); !sent)
          core::log::debug(kTarget, "group transition report: " + sent.error());
      }
    }
  }
  if (permit) hand_permit(core, binding, message, *permit);
  fail_setlist(core, binding, message, *status);
}

void deliver_queue_failures(const std::shared_ptr<Core>& core) {
  std::vector<DeliveryItem> items;
  {
    std::lock_guard lock(core->inner_mutex);
    items = undelivered_queue_failures(core->inner);
  }
  for (const auto& item : items) {
    if (item.transport != "ws" && item.transport != "lan") continue;
    const Json report = local_session::group_queue_failure::failure_json(item.failure);
    if (auto sent = send_on_channel(*core, item.transport, item.channel_id, report); !sent)
      core::log::debug(kTarget, "native queue failure delivery: " + sent.error());
  }
}

// True when the worker has nothing left to watch; the flag is cleared under
// the same lock, so an activation either is seen here or starts a new worker.
bool finished(Core& core) {
  std::lock_guard lock(core.inner_mutex);
  if (!core.inner.transports.empty() || !core.inner.transitions.empty()) return false;
  core.worker_running.store(false);
  return true;
}

}  // namespace

std::vector<DeliveryItem> undelivered_queue_failures(const Inner& inner) {
  std::vector<DeliveryItem> items;
  for (const auto& [transport, bound] : inner.transports) {
    const auto pending = inner.queue_failures.find(bound.code);
    if (pending == inner.queue_failures.end() || set_contains(transport, pending->second)) continue;
    items.push_back(DeliveryItem{transport, bound.channel_id, pending->second.failure});
  }
  return items;
}

std::vector<LapsedItem> ready_transitions(const Core& core, const Inner& inner, const Json* status) {
  std::vector<LapsedItem> items;
  for (const auto& [code, pending] : inner.transitions) {
    if (!pending.readiness.ready(core.native_now())) continue;
    const auto last = inner.last_commands.find(code);
    if (last == inner.last_commands.end()) continue;
    if (auto failure = queue_failure_for_command(last->second, status))
      items.push_back(LapsedItem{code, pending.readiness.run_id(), std::move(*failure)});
  }
  return items;
}

core::Result<void> send_on_channel(const Core& core, const std::string& transport, const std::string& channel,
                                   const Json& report) {
  if (transport == "lan") return core.options.lan_send(channel, report);
  ChannelSend send;
  {
    std::lock_guard lock(core.socket_mutex);
    send = core.socket_send;
  }
  if (!send) return core::fail("live socket not found");
  return send(channel, report);
}

void worker_loop(const std::shared_ptr<Core>& core, std::stop_token stop) {
  try {
    while (!finished(*core)) {
      if (core->execution_lock.try_lock()) {
        std::lock_guard held(core->execution_lock, std::adopt_lock);
        auto status = lapsed_step(core);
        binding_step(core, std::move(status));
      }
      deliver_queue_failures(core);
      core->worker_cycles.fetch_add(1);
      core->options.clock->notify_all();
      if (!core->options.clock->sleep_for(kWorkerCycleMs, stop)) {
        core->worker_running.store(false);
        return;
      }
    }
  } catch (const std::exception& error) {
    // A worker that ends here must not look as if it still ran, or no
    // activation would ever start another one.
    core->worker_running.store(false);
    core::log::error(kTarget, std::string("native group worker ended: ") + error.what());
  } catch (...) {
    core->worker_running.store(false);
    core::log::error(kTarget, "native group worker ended abnormally");
  }
}

void start_worker(const std::shared_ptr<Core>& core) {
  if (core->worker_running.exchange(true)) return;
  std::lock_guard lock(core->worker_mutex);
  if (core->worker_stop.stop_requested()) {
    core->worker_running.store(false);
    return;
  }
  // The previous worker cleared the flag as its last step; it is gone or
  // about to be.
  if (core->worker_thread.joinable()) core->worker_thread.join();
  auto spawned = core::spawn_joinable("", 0, [core, stop = core->worker_stop.get_token()] { worker_loop(core, stop); });
  if (!spawned) {
    core->worker_running.store(false);
    core::log::error(kTarget, "native group worker could not start: " + spawned.error());
    return;
  }
  core->worker_thread = std::move(*spawned);
}

void stop_worker(Core& core) {
  std::lock_guard lock(core.worker_mutex);
  core.worker_stop.request_stop();
  core.options.clock->notify_all();
  if (core.worker_thread.joinable()) core.worker_thread.join();
}

}  // namespace native_group
