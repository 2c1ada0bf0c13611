// The two power functions over the desktop's own D-Bus services:
//   system bus:  org.freedesktop.login1 Manager.Inhibit("idle", …, "block"),
//                held for as long as the returned descriptor stays open;
//   session bus: org.freedesktop.ScreenSaver Inhibit/UnInhibit, which the
//                service also drops when the caller's connection closes, so
//                that connection stays open while the inhibitor is held.
// Each acquisition opens private connections (never the process-wide bus
// singletons, which end the process when the bus goes away) and runs on a
// private main context, so it neither disturbs nor depends on the GTK loop.
// The services' own error texts go to the log; callers see fixed texts.
#include "platform/power.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "core/clock.hpp"
#include "core/log.hpp"

struct PowerHandle {
  int idle_fd = -1;                    // the login manager's inhibitor
  GMainContext* context = nullptr;     // where the session connection was made
  GDBusConnection* session = nullptr;  // keeps the screen-saver inhibitor alive
  guint32 cookie = 0;
  bool has_cookie = false;
};

namespace {

constexpr const char* kLogTarget = "platform::power";
constexpr const char* kApplication = "Tessaro";

constexpr const char* kNeedsReason = "Power assertion requires a reason";
constexpr const char* kNoMemory = "Could not allocate power assertion";
constexpr const char* kBadReason = "Invalid power assertion reason";
constexpr const char* kNoSystemInhibit = "Could not prevent idle system sleep";
constexpr const char* kNoDisplayInhibit = "Could not prevent idle display sleep";
// The sixth text, "Could not prevent App Nap", belongs to a process-activity
// step that has no counterpart here: nothing throttles a hidden window.

// The whole acquisition must end well inside the 2 s the command waits for
// the worker, and the worker is joined at exit, so no call may wait long.
constexpr double kAcquireBudgetMs = 1000.0;
constexpr int kReleaseTimeoutMs = 500;

class Deadline {
 public:
  explicit Deadline(double budget_ms) : end_ms_(core::monotonic_ms_rt() + budget_ms) {}
  // At least 1 ms, so a spent budget still makes a call fail by time-out
  // rather than wait for GDBus's default of about 25 s (a 0 or -1 there).
  int remaining_ms() const {
    const double left = end_ms_ - core::monotonic_ms_rt();
    return left < 1.0 ? 1 : static_cast<int>(std::min(left, 60'000.0));
  }

 private:
  double end_ms_;
};

void write_message(char* buffer, std::size_t size, const char* message) {
  if (buffer != nullptr && size > 0) std::snprintf(buffer, size, "%s", message);
}

void log_reason(const char* what, const GError* error) {
  std::string text = what;
  text += ": ";
  text += error != nullptr && error->message != nullptr ? error->message : "unknown error";
  core::log::warn_once(kLogTarget, text);
}

std::string quoted_path(const char* path) {
  gchar* escaped = g_dbus_address_escape_value(path);
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

// The bus addresses as the desktop publishes them. The session bus is never
// started on demand: a bus that nobody else uses inhibits nothing.
std::string system_bus_address() {
  if (const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return address;
  }
  return quoted_path("/var/run/dbus/system_bus_socket");
}

std::string session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return address;
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    const std::string socket = std::string(runtime) + "/bus";
    if (g_file_test(socket.c_str(), G_FILE_TEST_EXISTS)) return quoted_path(socket.c_str());
  }
  return {};
}

struct PendingConnection {
  GDBusConnection* connection = nullptr;
  GError* error = nullptr;
  bool done = false;
};

void on_connected(GObject*, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<PendingConnection*>(data);
  pending->connection = g_dbus_connection_new_for_address_finish(result, &pending->error);
  pending->done = true;
}

gboolean cancel_on_timeout(gpointer cancellable) {
  g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
  return G_SOURCE_REMOVE;
}

// A private connection to the bus at `address`, authenticated and
// registered, made on `context` (the caller's thread-default context) within
// the deadline: a bus that accepts but never answers is given up on.
GDBusConnection* connect_bus(const std::string& address, GMainContext* context, const Deadline& deadline,
                             GError** error) {
  if (address.empty()) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no session bus address");
    return nullptr;
  }
  PendingConnection pending;
  GCancellable* cancellable = g_cancellable_new();
  g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable, on_connected, &pending);
  GSource* timer = g_timeout_source_new(static_cast<guint>(deadline.remaining_ms()));
  g_source_set_callback(timer, cancel_on_timeout, cancellable, nullptr);
  g_source_attach(timer, context);
  // The callback always comes, also after a cancellation.
  while (!pending.done) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancellable);
  if (pending.connection == nullptr) {
    g_propagate_error(error, pending.error);
    return nullptr;
  }
  return pending.connection;
}

void close_connection(GDBusConnection* connection) {
  if (connection == nullptr) return;
  // Closing without waiting: the flush happens on GDBus's own thread, so a
  // stalled bus cannot hold up the caller.
  g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
  g_object_unref(connection);
}

// The login manager's idle inhibitor: an open descriptor, or -1.
int inhibit_idle(const char* reason, GMainContext* context, const Deadline& deadline) {
  GError* error = nullptr;
  GDBusConnection* bus = connect_bus(system_bus_address(), context, deadline, &error);
  if (bus == nullptr) {
    log_reason("system bus", error);
    g_clear_error(&error);
    return -1;
  }
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "idle", kApplication, reason, "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, deadline.remaining_ms(), nullptr, &fds, nullptr, &error);
  int fd = -1;
  if (reply == nullptr) {
    log_reason("login manager inhibitor", error);
    g_clear_error(&error);
  } else {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    if (fds != nullptr && index >= 0 && index < g_unix_fd_list_get_length(fds)) {
      fd = g_unix_fd_list_get(fds, index, &error);  // a duplicate we own
      if (fd < 0) {
        log_reason("login manager inhibitor", error);
        g_clear_error(&error);
      }
    } else {
      core::log::warn_once(kLogTarget, "login manager inhibitor: the answer carried no descriptor");
    }
    g_variant_unref(reply);
  }
  if (fds != nullptr) g_object_unref(fds);  // closes the list's own copies
  // The descriptor alone holds the inhibitor; the connection can go.
  close_connection(bus);
  return fd;
}

// The screen-saver inhibitor: its connection stays in the handle.
bool inhibit_screen_saver(PowerHandle* handle, const char* reason, const Deadline& deadline) {
  GError* error = nullptr;
  GDBusConnection* bus = connect_bus(session_bus_address(), handle->context, deadline, &error);
  if (bus == nullptr) {
    log_reason("session bus", error);
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
      "Inhibit", g_variant_new("(ss)", kApplication, reason), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, deadline.remaining_ms(), nullptr, &error);
  if (reply == nullptr) {
    log_reason("screen saver inhibitor", error);
    g_clear_error(&error);
    close_connection(bus);
    return false;
  }
  g_variant_get(reply, "(u)", &handle->cookie);
  g_variant_unref(reply);
  handle->has_cookie = true;
  handle->session = bus;
  return true;
}

void uninhibit_screen_saver(PowerHandle* handle) {
  if (handle->session == nullptr) return;
  if (handle->has_cookie) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        handle->session, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
        "org.freedesktop.ScreenSaver", "UnInhibit", g_variant_new("(u)", handle->cookie), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kReleaseTimeoutMs, nullptr, &error);
    // Closing the connection below drops the inhibitor all the same.
    if (reply == nullptr) {
      log_reason("screen saver release", error);
      g_clear_error(&error);
    } else {
      g_variant_unref(reply);
    }
  }
  close_connection(handle->session);
  handle->session = nullptr;
  handle->has_cookie = false;
}

}  // namespace

extern "C" PowerHandle* ts_power_acquire(const char* reason, char* error_buffer, std::size_t buffer_size) {
  if (error_buffer != nullptr && buffer_size > 0) error_buffer[0] = '\0';
  if (reason == nullptr || *reason == '\0') {
    write_message(error_buffer, buffer_size, kNeedsReason);
    return nullptr;
  }
  auto* handle = new (std::nothrow) PowerHandle();
  if (handle == nullptr) {
    write_message(error_buffer, buffer_size, kNoMemory);
    return nullptr;
  }
  if (!g_utf8_validate(reason, -1, nullptr)) {
    delete handle;
    write_message(error_buffer, buffer_size, kBadReason);
    return nullptr;
  }

  const Deadline deadline(kAcquireBudgetMs);
  handle->context = g_main_context_new();
  g_main_context_push_thread_default(handle->context);
  const char* failure = nullptr;
  handle->idle_fd = inhibit_idle(reason, handle->context, deadline);
  if (handle->idle_fd < 0) {
    failure = kNoSystemInhibit;
  } else if (!inhibit_screen_saver(handle, reason, deadline)) {
    failure = kNoDisplayInhibit;
  }
  g_main_context_pop_thread_default(handle->context);
  if (failure != nullptr) {
    ts_power_release(handle);
    write_message(error_buffer, buffer_size, failure);
    return nullptr;
  }
  return handle;
}

extern "C" void ts_power_release(PowerHandle* handle) {
  if (handle == nullptr) return;
  if (handle->context != nullptr) g_main_context_push_thread_default(handle->context);
  uninhibit_screen_saver(handle);
  if (handle->context != nullptr) {
    g_main_context_pop_thread_default(handle->context);
    g_main_context_unref(handle->context);
  }
  if (handle->idle_fd >= 0) ::close(handle->idle_fd);
  delete handle;
}
