// Real-time scheduling from the kernel, else from rtkit (the desktop's
// arbiter for unprivileged programs) over the system D-Bus.
#include "platform/realtime.hpp"

#include <gio/gio.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "core/log.hpp"

namespace platform {
namespace {

constexpr const char* kTarget = "platform::realtime";
constexpr const char* kRtkitName = "org.freedesktop.RealtimeKit1";
constexpr const char* kRtkitPath = "/org/freedesktop/RealtimeKit1";
// Applies to each D-Bus call separately: the real-time path makes up to three such calls, so it
// can wait about three seconds in all.
constexpr int kRtkitTimeoutMs = 1000;
// The ordinary priority rtkit is asked for when real-time is not wanted from
// it: the sound server's own "high priority" level.
constexpr int kRaisedNice = -11;

// The same refusal is logged once per process, however many streams meet it.
void info_once(const std::string& text) {
  // Keyed by the whole text, so the same thread refused for another reason is logged again.
  static std::mutex mutex;
  static std::set<std::string> seen;
  {
    // The lock covers only the set; logging happens after its release, so a slow log does not hold
    // up other threads here.
    std::lock_guard lock(mutex);
    if (!seen.insert(text).second) return;
  }
  core::log::info(kTarget, text);
}

// Takes errno values as well as the error numbers that pthread calls return directly.
std::string error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Acts on the calling thread only and returns the error number itself; errno is not the place to
// look.
int set_fifo(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  // Children started from this thread (helpers, decoders) do not inherit it.
  return pthread_setschedparam(pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &param);
}

// The kernel's answer: empty when granted, else why not.
std::string ask_kernel(int priority) {
  int error = set_fifo(priority);
  if (error == 0) return {};
  // Without privileges a thread may still rise as far as RLIMIT_RTPRIO lets it.
  rlimit limit{};
  // With a limit of 5 and a wanted priority of 10, the second try asks for 5. A limit of 0 permits
  // no real-time priority, and one at or above the wanted priority cannot explain the refusal, so
  // neither leads to a retry.
  if (error == EPERM && getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0 &&
      limit.rlim_cur < static_cast<rlim_t>(priority)) {
    error = set_fifo(static_cast<int>(limit.rlim_cur));
    if (error == 0) return {};
  }
  return error_text(error);
}

// Owns the error GLib stores through the field's address. GLib expects that pointer to be null
// beforehand, so use a new object for each call; a copy would free the same error twice.
struct GErrorText {
  GError* error = nullptr;
  ~GErrorText() {
    if (error != nullptr) g_error_free(error);
  }
  std::string text() const { return error != nullptr ? error->message : "unknown error"; }
};

// One property of rtkit's interface, or null (with `error` set).
GVariant* rtkit_property(GDBusConnection* bus, const char* name, GErrorText& error) {
  // The call takes over the floating argument tuple, so it is not released here. A reply that is
  // not a single variant comes back as an error.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kRtkitName, kRtkitPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kRtkitName, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kRtkitTimeoutMs,
      nullptr, &error.error);
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  // Unpacking gives a reference of its own to the inner value, which therefore outlives the reply;
  // the caller must release it.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// Accepts either width and signedness, since the properties differ in type. A 64-bit unsigned
// value too large for the result is capped instead of turning negative; other types give 0.
std::int64_t as_integer(GVariant* value) {
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT64)) return g_variant_get_int64(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT64)) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(g_variant_get_uint64(value), INT64_MAX));
  }
  return 0;
}

bool read_property(GDBusConnection* bus, const char* name, std::int64_t& out, std::string& why) {
  GErrorText error;
  GVariant* value = rtkit_property(bus, name, error);
  if (value == nullptr) {
    why = "rtkit: " + error.text();
    return false;
  }
  out = as_integer(value);
  g_variant_unref(value);
  return true;
}

// rtkit grants real-time only to a process whose real-time threads cannot
// hold the CPU beyond its limit (RLIMIT_RTTIME, enforced by the kernel).
bool limit_realtime_cpu_time(std::int64_t max_usec, std::string& why) {
  // No positive limit announced means there is nothing to lower.
  if (max_usec <= 0) return true;
  rlimit limit{};
  if (getrlimit(RLIMIT_RTTIME, &limit) != 0) {
    why = "RLIMIT_RTTIME: " + error_text(errno);
    return false;
  }
  const auto max = static_cast<rlim_t>(max_usec);
  // Limits are only ever lowered. With a maximum of 200000, a hard limit of 150000 already
  // complies and stays, while an unlimited one is brought down to 200000.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= max) return true;
  // This binds the whole process, and an unprivileged one cannot raise its hard limit again, even
  // if rtkit refuses afterwards.
  limit.rlim_cur = max;
  limit.rlim_max = max;
  if (setrlimit(RLIMIT_RTTIME, &limit) != 0) {
    why = "RLIMIT_RTTIME: " + error_text(errno);
    return false;
  }
  return true;
}

bool call_rtkit(GDBusConnection* bus, const char* method, GVariant* args, std::string& why) {
  GErrorText error;
  GVariant* reply = g_dbus_connection_call_sync(bus, kRtkitName, kRtkitPath, kRtkitName, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kRtkitTimeoutMs, nullptr, &error.error);
  if (reply == nullptr) {
    why = "rtkit: " + error.text();
    return false;
  }
  g_variant_unref(reply);
  return true;
}

// Refused also covers a missing bus, an unreadable property and a call that timed out.
enum class RtkitAnswer { Realtime, RaisedPriority, Refused };

// Must run on the thread to be promoted, because it passes its own thread id. The real-time path
// keeps a strict order: read both limits, lower the CPU time limit, then ask; the first failure
// ends the chain and leaves its reason in `why`. Time-stretch threads skip all that and ask only
// for a better nice level.
RtkitAnswer ask_rtkit(RealtimeThread thread, int priority, std::string& why) {
  GErrorText error;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error.error);
  if (bus == nullptr) {
    why = "no system bus for rtkit: " + error.text();
    return RtkitAnswer::Refused;
  }
  const auto tid = static_cast<std::uint64_t>(::syscall(SYS_gettid));
  RtkitAnswer answer = RtkitAnswer::Refused;
  std::int64_t max_priority = 0, max_usec = 0, min_nice = 0;
  if (thread != RealtimeThread::TimeStretch) {
    if (read_property(bus, "MaxRealtimePriority", max_priority, why) &&
        read_property(bus, "RTTimeUSecMax", max_usec, why) && limit_realtime_cpu_time(max_usec, why)) {
      // For a wanted priority of 15, a maximum of 20 gives 15, a maximum of 5 gives 5, and 0 gives
      // 1. The wanted priority must be at least 1 for the clamp to be valid.
      const auto granted = static_cast<std::uint32_t>(std::clamp<std::int64_t>(max_priority, 1, priority));
      if (call_rtkit(bus, "MakeThreadRealtime", g_variant_new("(tu)", tid, granted), why)) {
        answer = RtkitAnswer::Realtime;
      }
    }
  } else if (read_property(bus, "MinNiceLevel", min_nice, why)) {
    // Lower nice values are stronger, so the larger one stays within what rtkit allows: a minimum
    // of -15 gives -11, a minimum of -5 gives -5.
    const auto nice = static_cast<std::int32_t>(std::max<std::int64_t>(min_nice, kRaisedNice));
    if (call_rtkit(bus, "MakeThreadHighPriority", g_variant_new("(ti)", tid, nice), why)) {
      answer = RtkitAnswer::RaisedPriority;
    }
  }
  // The bus connection is shared across the process; this gives up only our reference.
  g_object_unref(bus);
  return answer;
}

}  // namespace

std::string_view realtime_thread_name(RealtimeThread thread) {
  switch (thread) {
    case RealtimeThread::Output:
      return "output";
    case RealtimeThread::TimeStretch:
      return "time-stretch";
    case RealtimeThread::CueTimeline:
      return "MIDI cue timeline";
    case RealtimeThread::PresetTimeline:
      return "preset timeline";
  }
  return "audio";
}

// A value outside the enumeration falls back to the time-stretch priority.
int realtime_priority(RealtimeThread thread) {
  switch (thread) {
    case RealtimeThread::Output:
      return kOutputPriority;
    case RealtimeThread::TimeStretch:
      return kTimeStretchPriority;
    case RealtimeThread::CueTimeline:
      return kCueTimelinePriority;
    case RealtimeThread::PresetTimeline:
      return kPresetTimelinePriority;
  }
  return kTimeStretchPriority;
}

// Call it from the thread concerned, before its timed work, as the D-Bus calls block. True means
// real-time was granted, possibly at a lower priority than wanted; a raised nice level still
// answers false.
bool request_realtime_scheduling(RealtimeThread thread) {
  const int priority = realtime_priority(thread);
  const std::string kernel_refusal = ask_kernel(priority);
  if (kernel_refusal.empty()) return true;
  std::string rtkit_refusal;
  const RtkitAnswer answer = ask_rtkit(thread, priority, rtkit_refusal);
  if (answer == RtkitAnswer::Realtime) return true;
  const std::string name(realtime_thread_name(thread));
  if (answer == RtkitAnswer::RaisedPriority) {
    // The rtkit reason is left out here because it is empty when rtkit agreed.
    info_once("the " + name + " thread runs at a raised ordinary priority: real-time scheduling refused (" +
              kernel_refusal + ")");
  } else {
    info_once("the " + name + " thread keeps its ordinary priority: real-time scheduling refused (" +
              kernel_refusal + "; " + rtkit_refusal + ")");
  }
  return false;
}

}  // namespace platform
