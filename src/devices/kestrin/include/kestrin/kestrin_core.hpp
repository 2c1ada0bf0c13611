#pragma once
// The companion-host client's state and its request transport: one
// connection shared by every thread, one request line and its reply line at a
// time, nobody waiting for the connection longer than a second.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/poison_mutex.hpp"
#include "core/result.hpp"
#include "records/kestrin_response.hpp"

// Time: the lock's retries, the deadline of a request and the pauses between
// polls are measured and slept on the core::Clock passed in (by default the
// process clock, the monotonic clock that stops while the machine sleeps), so
// tests run them on virtual time. The reply deadline of one exchange is the
// kernel's socket wait and so runs in real time, and so does the quiet time
// after a request (while an answer owed to a request that took a stray line
// may still come), within which the next request goes on a new connection
// rather than wait, unless it is the next poll of the preparation the last
// answer carried on.

namespace kestrin {

inline constexpr std::chrono::milliseconds kLockWait{1000};
inline constexpr std::chrono::milliseconds kLockRetry{2};
inline constexpr std::chrono::milliseconds kPollPeriod{10};
inline constexpr std::chrono::seconds kRequestDeadline{60};
inline constexpr std::chrono::milliseconds kReplyTime{3500};
inline constexpr std::chrono::seconds kLongReplyTime{60};
inline constexpr std::size_t kMaxPreparationIdBytes = 128;

inline constexpr std::string_view kBusyText = "Quorrel connection is busy; wait for the current command and retry";
inline constexpr std::string_view kPoisonedText = "Quorrel connection lock is poisoned";
inline constexpr std::string_view kSongChanged = "pedalboard song changed";

namespace detail {
struct Connection;
}
class KestrinCore;
class CoreGuard;
using ManagedCore = core::PoisonMutex<KestrinCore>;

// Takes the companion-host lock, trying every 2 ms for at most 1 s.
// Thread-safe: yes. Blocks up to 1 s.
core::Result<CoreGuard> lock_core(ManagedCore& core, const core::Clock& clock = *core::process_clock());

// The managed client state: the connection (none until the first request)
// and whether the host prepares asynchronously (unknown until a "status").
//
// It is registered as core::PoisonMutex<KestrinCore>, but the companion-host
// lock itself lives inside: lock_core must try it without waiting, and the
// wrapper is only ever taken for the instant it needs to reach this value.
// Reach the client only through lock_core, never by locking the wrapper.
class KestrinCore {
 public:
  KestrinCore();
  ~KestrinCore();
  KestrinCore(const KestrinCore&) = delete;
  KestrinCore& operator=(const KestrinCore&) = delete;

 private:
  friend class CoreGuard;
  friend core::Result<CoreGuard> lock_core(ManagedCore& core, const core::Clock& clock);
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  std::unique_ptr<detail::Connection> connection_;  // guarded by mutex_
};

// The held companion-host lock. A holder that ends by an exception leaves
// the lock poisoned for every later caller.
class CoreGuard {
 public:
  CoreGuard(CoreGuard&& other) noexcept;
  CoreGuard& operator=(CoreGuard&&) = delete;
  CoreGuard(const CoreGuard&) = delete;
  ~CoreGuard();

  // Releases the lock before the guard goes out of scope.
  void unlock();

  bool connected() const;
  std::optional<bool> async_preparation() const;
  // The connection behind the lock (defined where the transport lives).
  detail::Connection& connection() const;

 private:
  friend core::Result<CoreGuard> lock_core(ManagedCore& core, const core::Clock& clock);
  CoreGuard(KestrinCore* core, std::unique_lock<std::mutex> lock);
  KestrinCore* core_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

// The exchanges below need the held lock; each blocks up to its reply
// deadline (3.5 s, or 60 s for a long command the host answers when done).
// One exchange on the connection, opening it first when there is none. The
// request goes out on the connection only once it has been quiet long
// enough after the previous request (anything that came since the last
// reply fails the exchange unsent), or at once when it polls or cancels the
// preparation whose prepare or poll that request was and whose identity its
// reply carried; otherwise it goes on a new connection, which keeps what
// the old one learned of the host.
core::Result<KestrinResponse> send_request_once(CoreGuard& guard, const Json& request);
// One exchange; on failure logs, drops the connection and tries once more on
// a new connection for "status", and for any request that was not sent
// because a stray line came before it.
core::Result<KestrinResponse> send_request(CoreGuard& guard, const Json& request);
// send_request that also requires `ok`.
core::Result<KestrinResponse> send_bank_command(CoreGuard& guard, const Json& request);

// Outcome of a guarded request: a reply, or nullopt when the guard turned
// false (whatever the host answered no longer matters).
using Outcome = core::Result<std::optional<KestrinResponse>>;
using Guard = std::function<bool()>;

// The whole request procedure with a guard tested before sending, after the
// status that precedes a long command, at every poll and after the last
// reply. The guard runs on the calling thread, at the first three points
// with the companion-host lock held: it must be quick and take no lock that
// a holder of the companion-host lock may wait for. Thread-safe: yes.
Outcome guarded_request(ManagedCore& core, Json request, const Guard& guard,
                        const core::Clock& clock = *core::process_clock());
// The same with a guard that always holds. Thread-safe: yes.
core::Result<KestrinResponse> request(ManagedCore& core, Json request,
                                      const core::Clock& clock = *core::process_clock());

// For the setlist player: a guard it supplies at run time. Thread-safe: yes.
Outcome guarded_request_for_setlist(ManagedCore& core, Json request, const Guard& guard,
                                    const core::Clock& clock = *core::process_clock());

std::string invalid_response_error(std::string_view reader_error);
// One reply line read as the answer to `request`: the reply, or
// invalid_response_error when the line is no reply or has a form that no
// answer to this request has (a "status" answer that says `ok` without
// `protocolVersion`). Thread-safe: yes.
core::Result<KestrinResponse> read_reply(std::string_view line, const Json& request);
std::string reconnect_failed_error(std::string_view first, std::string_view second);

// The reply deadline of one exchange, counted from the end of sending.
std::chrono::milliseconds reply_time(const Json& request, std::optional<bool> async_preparation);
// "prepare", "stageBank" and "loadBank".
bool is_long_command(const Json& request);

// A request object as it goes on the wire: compact, every object's members in
// ascending byte order, then a line feed.
std::string request_line(const Json& request);

}  // namespace kestrin
