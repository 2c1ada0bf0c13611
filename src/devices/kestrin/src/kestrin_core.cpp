/*
 * Sends JSON commands to a host process over a single shared socket connection and turns its reply
 * lines into results or error texts. guarded_request takes the core's mutex through lock_core,
 * sends through send_request, and polls with the mutex released in between when the host answers
 * that a preparation is still pending. Beneath it, attempt opens or renews the socket and runs the
 * exchange, while send_request decides whether a failed request may go out again. The socket, its
 * quiet time and the remembered async ability are shared state reached through a CoreGuard, so
 * they must not be used after unlock().
 */
#include "kestrin/kestrin_core.hpp"

#include <exception>
#include <utility>

#include "core/json.hpp"
#include "core/json_sorted.hpp"
#include "core/log.hpp"
#include "host_socket.hpp"

namespace kestrin {

namespace {

constexpr std::string_view kLogTarget = "kestrin";

double ms(std::chrono::duration<double, std::milli> duration) { return duration.count(); }

std::string_view command_of(const Json& request) {
  if (request.is_object()) {
    auto it = request.find("command");
    if (it != request.end() && it->is_string()) return it->get_ref<const std::string&>();
  }
  return {};
}

bool command_is(const Json& request, std::string_view name) {
  if (!request.is_object()) return false;
  auto it = request.find("command");
  return it != request.end() && it->is_string() && it->get_ref<const std::string&>() == name;
}

Json preparation_request(std::string_view command, const std::string& id) {
  Json out = Json::object();
  out["command"] = command;
  out["requestId"] = id;
  return out;
}

core::Result<KestrinResponse> ok_rule(KestrinResponse reply, std::string_view empty_text) {
  if (reply.ok) return reply;
  if (!reply.error.empty()) return core::fail(std::move(reply.error));
  return core::fail(std::string(empty_text));
}

}  // namespace

namespace detail {
struct Connection {
  platform::TcpClient socket;
  // Empty until a "status" reply has come since the last reset. Empty and false differ:
  // guarded_request asks for "status" only while this is empty.
  std::optional<bool> async_preparation;
  QuietTime quiet;

  void reset() {
    socket.close();
    async_preparation.reset();
    quiet = {};
  }
  // Given up only so that a late answer on it reaches no later request:
  // nothing failed, and what it learned of its host, a moment ago, holds.
  void renew() {
    socket.close();
    quiet = {};
  }
};
}  // namespace detail

KestrinCore::KestrinCore() : connection_(std::make_unique<detail::Connection>()) {}
KestrinCore::~KestrinCore() = default;

CoreGuard::CoreGuard(KestrinCore* core, std::unique_lock<std::mutex> lock)
    : core_(core), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

// The moved-from lock owns nothing, so the old guard's destructor neither poisons the core nor
// releases the mutex.
CoreGuard::CoreGuard(CoreGuard&& other) noexcept
    : core_(other.core_), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}

CoreGuard::~CoreGuard() {
  // Compares counts because a guard may be made while an exception is already unwinding: made at
  // 1, it poisons only if the count reaches 2. The body runs before lock_ is destroyed, so the
  // flag is written under the mutex, where lock_core also reads it; that is why relaxed order is
  // enough.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
    core_->poisoned_.store(true, std::memory_order_relaxed);
}

void CoreGuard::unlock() {
  if (lock_.owns_lock()) lock_.unlock();
}

detail::Connection& CoreGuard::connection() const { return *core_->connection_; }

bool CoreGuard::connected() const { return core_->connection_->socket.is_open(); }

std::optional<bool> CoreGuard::async_preparation() const { return core_->connection_->async_preparation; }

core::Result<CoreGuard> lock_core(ManagedCore& managed, const core::Clock& clock) {
  KestrinCore* core = nullptr;
  {
    // The outer lock is held just long enough to take the address. The waiting happens on the
    // inner mutex, and the core must stay in place for as long as a guard points to it.
    auto outer = managed.lock_ignoring_poison();
    core = &*outer;
  }
  const double deadline = clock.now_ms() + ms(kLockWait);
  for (;;) {
    std::unique_lock lock(core->mutex_, std::try_to_lock);
    if (lock.owns_lock()) {
      if (core->poisoned_.load(std::memory_order_relaxed)) return core::fail(std::string(kPoisonedText));
      return CoreGuard(core, std::move(lock));
    }
    // Tested after a failed try, so the mutex is tried at least once, and the last sleep may run
    // past kLockWait by about one kLockRetry.
    if (clock.now_ms() >= deadline) return core::fail(std::string(kBusyText));
    clock.sleep_for(ms(kLockRetry));
  }
}

bool is_long_command(const Json& request) {
  return command_is(request, "prepare") || command_is(request, "stageBank") || command_is(request, "loadBank");
}

// A long command with "async" true gets the short kReplyTime once the host is known to support it,
// because guarded_request then polls for the outcome. The same command gets kLongReplyTime while
// the ability is empty or false.
std::chrono::milliseconds reply_time(const Json& request, std::optional<bool> async_preparation) {
  if (async_preparation == true && request.is_object()) {
    auto it = request.find("async");
    if (it != request.end() && it->is_boolean() && it->get<bool>()) return kReplyTime;
  }
  return is_long_command(request) ? std::chrono::milliseconds(kLongReplyTime) : kReplyTime;
}

std::string request_line(const Json& request) {
  std::string line = core::json::dump(core::json::sorted(request));
  line += '\n';
  return line;
}

std::string invalid_response_error(std::string_view reader_error) {
  return "invalid Quorrel response: " + std::string(reader_error);
}

std::string reconnect_failed_error(std::string_view first, std::string_view second) {
  return std::string(first) + "; reconnect failed: " + std::string(second);
}

core::Result<KestrinResponse> read_reply(std::string_view line, const Json& request) {
  auto value = core::json::parse(line);
  if (!value) return core::fail(invalid_response_error(value.error()));
  auto reply = core::json::read<KestrinResponse>(*value);
  if (!reply) return core::fail(invalid_response_error(reply.error()));
  // Every host that answers "status" tells its protocol version; a bare
  // {"ok":true} there is a line sent for something else.
  const bool tells_version = value->is_object() ? value->contains("protocolVersion") : value->size() >= 2;
  // Only a reply with ok true is held to this, so a refused "status" keeps the host's own error
  // text.
  if (command_is(request, "status") && reply->ok && !tells_version)
    return core::fail(invalid_response_error(core::json::missing_field("protocolVersion")));
  return reply;
}

namespace {

using Attempt = core::Expected<KestrinResponse, ExchangeError>;

Attempt attempt(CoreGuard& guard, const Json& request) {
  auto& connection = guard.connection();
  Attempt reply = core::Unexpected(ExchangeError{});
  // A new connection always carries its first request, so this goes round
  // at most twice.
  for (bool renewed = false;; renewed = true) {
    if (!connection.socket.is_open()) {
      auto socket = connect_host();
      if (!socket) return core::Unexpected(ExchangeError{std::move(socket.error())});
      connection.socket = std::move(*socket);
    }
    SocketStream stream(connection.socket);
    reply = exchange_request(stream, connection.quiet, request, connection.async_preparation);
    if (reply || !reply.error().renew || renewed) break;
    connection.renew();
  }
  if (!reply) return reply;
  // Each "status" reply replaces what was remembered. Both tests must pass: a host that lists the
  // capability under another protocol version is stored as false, and long commands then go out
  // without "async".
  if (command_is(request, "status"))
    connection.async_preparation =
        reply->protocol_version == kProtocolVersion && has_async_preparation(reply->capabilities);
  return std::move(*reply);
}

}  // namespace

core::Result<KestrinResponse> send_request_once(CoreGuard& guard, const Json& request) {
  auto reply = attempt(guard, request);
  if (!reply) return core::fail(std::move(reply.error().text));
  return std::move(*reply);
}

// Repeats a failed request only where that cannot make the host act twice: "status", or a request
// that never went out. A "loadBank" that fails after it was sent is reported at once, since the
// host may already have carried it out.
core::Result<KestrinResponse> send_request(CoreGuard& guard, const Json& request) {
  auto first = attempt(guard, request);
  if (first) return std::move(*first);
  const std::string_view command = command_of(request);
  core::log::warn(kLogTarget, "Quorrel command " + std::string(command.empty() ? "unknown" : command) +
                                  " failed: " + first.error().text);
  auto& connection = guard.connection();
  // Comes before the early return too, so the next request opens a new socket and the async
  // ability is learned again from whichever host answers there.
  connection.reset();
  // A request that found a stray line before it went out was never sent,
  // so it goes once on a new connection as "status" always does.
  if (!command_is(request, "status") && !first.error().unsent) return core::fail(std::move(first.error().text));
  auto second = attempt(guard, request);
  if (second) return std::move(*second);
  connection.reset();
  return core::fail(reconnect_failed_error(first.error().text, second.error().text));
}

core::Result<KestrinResponse> send_bank_command(CoreGuard& guard, const Json& request) {
  TS_TRY(reply, send_request(guard, request));
  return ok_rule(std::move(reply), "Quorrel rejected the bank command");
}

// An empty optional means the guard said no, which is not an error. The guard runs with the core's
// mutex held at G1 to G3 and without it at G4, so it must not lock this core itself.
Outcome guarded_request(ManagedCore& core, Json request, const Guard& guard, const core::Clock& clock) {
  const bool long_command = is_long_command(request);
  // Taken before the lock, so time spent waiting for the core counts. It is checked only between
  // polls and does not cut a running exchange short.
  const double deadline = clock.now_ms() + ms(kRequestDeadline);
  TS_TRY(held, lock_core(core, clock));
  if (!guard()) return std::optional<KestrinResponse>();  // G1
  if (long_command) {
    if (!held.async_preparation()) {
      Json status = Json::object();
      status["command"] = "status";
      if (auto checked = send_bank_command(held, status); !checked) return core::fail(std::move(checked.error()));
      if (!guard()) return std::optional<KestrinResponse>();  // G2
    }
    if (held.async_preparation() == true) request["async"] = true;
  }
  auto sent = send_request(held, request);
  // Released before polling so that other callers can use the connection between polls; lock_core
  // below would otherwise wait for this very guard.
  held.unlock();
  if (!sent) return core::fail(std::move(sent.error()));
  KestrinResponse reply = std::move(*sent);

  if (reply.pending) {
    const std::string id = reply.request_id;
    if (id.empty() || id.size() > kMaxPreparationIdBytes)
      return core::fail(std::string("Quorrel returned an invalid preparation identity"));
    for (;;) {
      clock.sleep_for(ms(kPollPeriod));
      TS_TRY(polling, lock_core(core, clock));
      const bool holds = guard();  // G3
      // The reply to the cancel is dropped because the outcome is already settled. If the guard
      // refuses and the time is up as well, the refusal wins and the caller gets an empty result.
      if (!holds || clock.now_ms() >= deadline) {
        (void)send_request(polling, preparation_request("cancelPreparation", id));
        polling.unlock();
        if (holds) return core::fail(std::string("Quorrel preparation timed out"));
        return std::optional<KestrinResponse>();
      }
      auto polled = send_request(polling, preparation_request("preparationStatus", id));
      if (!polled) return core::fail(std::move(polled.error()));
      // A reply with ok false skips the identity test, so that once it is no longer pending its
      // error text can reach ok_rule.
      if (polled->ok && polled->request_id != id)
        return core::fail(std::string("Quorrel preparation identity changed"));
      polling.unlock();
      reply = std::move(*polled);
      if (!reply.pending) break;
    }
  }
  if (!guard()) return std::optional<KestrinResponse>();  // G4
  TS_TRY(accepted, ok_rule(std::move(reply), "Quorrel rejected the command"));
  return std::optional<KestrinResponse>(std::move(accepted));
}

core::Result<KestrinResponse> request(ManagedCore& core, Json request, const core::Clock& clock) {
  // This guard never refuses, so the outcome cannot be empty and may be dereferenced below.
  TS_TRY(outcome, guarded_request(core, std::move(request), [] { return true; }, clock));
  return std::move(*outcome);
}

Outcome guarded_request_for_setlist(ManagedCore& core, Json request, const Guard& guard,
                                    const core::Clock& clock) {
  return guarded_request(core, std::move(request), guard, clock);
}

}  // namespace kestrin
