#pragma once
// The state behind NativeGroupState and the helpers every part of the module
// shares. Fields of Inner are guarded by Core::inner_mutex.

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <unordered_map>

#include "core/json.hpp"
#include "core/thread.hpp"
#include "local_session/command_fence.hpp"
#include "group/queue_rules.hpp"
#include "local_session/group_transition.hpp"
#include "native_group/native_group_state.hpp"

namespace native_group {

inline constexpr std::size_t kMaxWaiters = 4;
inline constexpr std::size_t kMaxExecutions = 128;
inline constexpr std::size_t kMaxAbandoned = 128;
inline constexpr std::size_t kMaxHeldCommands = 2;
inline constexpr std::size_t kMaxCommandIdBytes = 128;
inline constexpr double kPreparationLimitMs = 30'000;
inline constexpr double kPreparationPollMs = 20;
inline constexpr double kWorkerCycleMs = 100;

using local_session::CommandFence;
using local_session::group_transition::ConfirmationBarrier;

struct TransportBinding {
  std::string channel_id;
  std::string code;
};

struct CommandExecution {
  std::vector<Reply> waiters;
  std::optional<Json> answer;
  std::uint64_t generation = 0;
};

struct PendingQueueFailure {
  group::QueueFailure failure;
  std::set<std::string> told;  // transports on which its abort came back
};

struct PendingTransition {
  ConfirmationBarrier readiness;
  std::vector<std::function<void()>> held_commands;  // at most 2, each run once
};

struct ArmedStart {
  std::string code;
  std::string command_id;
  Json action;
};

struct NativeGroupBinding {
  std::optional<std::uint64_t> registration;  // the engine's set-list generation
  std::string code;
  std::vector<Json> songs;
  std::optional<std::string> run_id;
  Json plan;
  std::shared_ptr<const std::vector<group::Resource>> catalog;
  // The engine's output latency when the binding was made: the songs'
  // latencies were read then, the musician's correction on top of it.
  std::optional<double> engine_latency_ms;
};

struct Inner {
  std::optional<NativeGroupBinding> binding;
  std::optional<NativeGroupBinding> previous_binding;
  std::map<std::string, TransportBinding> transports;
  std::unordered_map<std::string, CommandExecution> executions;
  std::deque<std::string> execution_order;
  std::unordered_map<std::string, CommandFence> fences;
  std::unordered_map<std::string, Json> last_commands;
  std::unordered_map<std::string, PendingQueueFailure> queue_failures;
  std::unordered_map<std::string, PendingTransition> transitions;
  std::map<std::string, group::Confirmation> confirmations;  // by channel key
  std::deque<std::pair<std::string, std::string>> abandoned_transitions;
  std::optional<ArmedStart> armed_start;
  std::uint64_t generation = 0;
};

struct Core {
  NativeGroupOptions options;
  std::mutex execution_lock;
  std::mutex inner_mutex;
  Inner inner;  // guarded by inner_mutex
  std::atomic<bool> worker_running{false};

  // The group worker's thread, joined before the next one starts and when
  // the state goes; stopping it is only for the state's end.
  std::mutex worker_mutex;
  core::JoinableThread worker_thread;  // guarded by worker_mutex
  std::stop_source worker_stop;
  std::atomic<std::uint64_t> worker_cycles{0};  // cycles done, for tests to follow the worker

  mutable std::mutex socket_mutex;
  ChannelSend socket_send;  // guarded by socket_mutex

  double native_now() const { return options.native_clock(); }
  core::Result<Json> drive(std::string_view operation, Json arguments) const {
    return options.driver(operation, std::move(arguments));
  }
  void spawn_blocking(std::function<void()> job) const { options.blocking(std::move(job)); }
};

std::string channel_key(std::string_view transport, std::string_view channel);

// With inner held.
std::optional<NativeGroupBinding> binding_for_plan(const Inner& inner, const std::string& code,
                                                   const group::QueueFailure& failure);
void push_history(Inner& inner, const std::string& code, const std::string& command_id);
bool set_contains(const std::string& transport, const PendingQueueFailure& pending);
void record_queue_failure(Core& core, Inner& inner, const std::string& code, const group::QueueFailure& failure,
                          const std::optional<std::string>& transport);
std::optional<Json> queue_aborted_notice(Core& core, Inner& inner, const std::string& code, const Json& message);
std::optional<group::QueueFailure> queue_failure_for_command(const Json& message, const Json* status);

bool current(Core& core, std::uint64_t generation);

// Blocking pool jobs.
void fail_previous_plan_blocking(const std::shared_ptr<Core>& core, const NativeGroupBinding& binding);
void spawn_fail_previous_plan(const std::shared_ptr<Core>& core, NativeGroupBinding binding);
void stop_blocking(const std::shared_ptr<Core>& core, const NativeGroupBinding& binding, std::uint64_t generation);
void admit_local_command(const std::shared_ptr<Core>& core, const std::string& code, const std::string& command_id,
                         const Json& action);

void activate(const std::shared_ptr<Core>& core, std::string_view transport, std::string_view channel,
              std::string_view code);
void deactivate(const std::shared_ptr<Core>& core, std::string_view transport, std::string_view channel);
void accept_confirmation(const std::shared_ptr<Core>& core, std::string_view transport, std::string_view channel,
                         const Json& value);
void observe_group_command(const std::shared_ptr<Core>& core, std::string_view transport, std::string_view channel,
                           Json message, Json action, Reply reply, Emitter emit);
void apply_group_command(const std::shared_ptr<Core>& core, std::string_view transport, std::string_view channel,
                         Json message, Json action, Reply reply, Emitter emit);

struct ExecutionContext {
  std::uint64_t generation = 0;
  Json action;
  std::string command_id;
  Json message;
  Emitter emit;
};
void execute_group_command(const std::shared_ptr<Core>& core, ExecutionContext context);

// The group worker: started by activation when none runs; ends by itself
// once no channel is bound and no transition is pending.
void start_worker(const std::shared_ptr<Core>& core);
void worker_loop(const std::shared_ptr<Core>& core, std::stop_token stop);
void stop_worker(Core& core);

struct DeliveryItem {
  std::string transport;
  std::string channel_id;
  group::QueueFailure failure;
};
struct LapsedItem {
  std::string code;
  std::string run_id;
  group::QueueFailure failure;
};
// With inner held.
std::vector<DeliveryItem> undelivered_queue_failures(const Inner& inner);
std::vector<LapsedItem> ready_transitions(const Core& core, const Inner& inner, const Json* status);
// A report or failure on one channel; the error text of its delivery.
core::Result<void> send_on_channel(const Core& core, const std::string& transport, const std::string& channel,
                                   const Json& report);

void abort_queue(const std::shared_ptr<Core>& core, std::string_view transport, std::string_view channel,
                 Json notice, Emitter emit);
void handle_queue_abort(const std::shared_ptr<Core>& core, std::string_view transport, std::string_view channel,
                        const Json& message, Emitter emit);
void fail_future_for_command_blocking(const std::shared_ptr<Core>& core, const std::string& code,
                                      const std::string& command_id);

// {"ready":false,"readyFor":null,"type":"ready"}.
inline Json not_ready_answer() { return Json{{"ready", false}, {"readyFor", nullptr}, {"type", "ready"}}; }

// JSON helpers.
const Json& member(const Json& value, std::string_view key);
std::optional<std::uint64_t> unsigned_of(const Json& value);

}  // namespace native_group
