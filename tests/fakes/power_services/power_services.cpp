/*
 * Runs a private dbus-daemon and plays the login1 and ScreenSaver inhibit services on it, so tests
 * can grant, refuse, stall or garble the answers. The constructor starts the daemon, then a
 * service thread with its own GLib main context, and waits on a promise until that thread owns its
 * bus names; only then are the two bus address variables pointed at the new bus. Calls arrive on
 * the service thread, are recorded, and are answered as the current settings say. Tests change
 * those settings through atomics and read the recorded state under one mutex. The destructor
 * restores the environment before it ends the thread and the daemon.
 */
#include "fakes/power_services/power_services.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace power_test {
namespace {

// serve() registers these by position, login1 as interfaces[0] and the screen saver as
// interfaces[1], so their order matters. The type "h" is an index into the descriptors sent with
// the message, not a descriptor itself.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="h" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="UnInhibit">
      <arg type="u" direction="in"/>
    </method>
  </interface>
</node>)";

// A bus of its own: no service files (nothing is started on demand) and a
// listening socket in the fake's own folder.
std::string bus_config(const std::string& socket) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path=" + socket + "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

// Copies the value, because a later setenv may invalidate getenv's pointer. An unset variable
// gives nullopt and an empty one gives "", so restore_env can tell unsetting from setting to
// nothing.
std::optional<std::string> saved_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace

// Shared by the test's threads and the service thread, which runs serve() and the D-Bus callbacks.
// The callbacks hold a plain pointer to it, so it must outlive that thread.
struct PowerServices::State {
  Options options;
  std::filesystem::path dir;
  std::string address;
  pid_t daemon = -1;
  std::optional<std::string> old_system, old_session;

  std::atomic<Answer> login1{Answer::grant};
  std::atomic<Answer> screen_saver{Answer::grant};

  mutable std::mutex mutex;
  std::vector<Call> calls;                         // guarded by mutex
  mutable std::vector<int> idle_read_ends;         // guarded by mutex
  std::map<guint32, std::string> cookies;          // cookie -> sender; guarded by mutex
  guint32 next_cookie = 7;                         // guarded by mutex
  std::vector<GDBusMethodInvocation*> stalled;     // owned refs; service thread only

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  std::thread thread;

  void record(const char* service, const char* method, GVariant* parameters) {
    // FALSE leaves out type annotations: UnInhibit with cookie 7 is recorded as "(7,)", not
    // "(uint32 7,)". The printed text is allocated by GLib, hence the g_free once Call has its
    // copy.
    gchar* text = g_variant_print(parameters, FALSE);
    std::lock_guard lock(mutex);
    calls.push_back(Call{service, method, text});
    g_free(text);
  }

  // A reply of the wrong type, sent past GDBus's own check of the declared
  // signature (which would refuse to send it).
  void send_garbage(GDBusMethodInvocation* invocation, const char* text) {
    // Built from the original call message, so the reply carries the serial by which the caller
    // matches it to its request.
    GDBusMessage* reply = g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(invocation));
    g_dbus_message_set_body(reply, g_variant_new("(s)", text));
    g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
    // GDBus's return functions would take over this reference; since none is called here, it is
    // dropped explicitly.
    g_object_unref(invocation);  // answered by hand
  }

  void answer_login1(GDBusMethodInvocation* invocation) {
    switch (login1.load()) {
      case Answer::grant: {
        // The lock is modelled by a pipe: the client gets the write end and the fake keeps the
        // read end, which reports a hangup once the last write end is closed. The fake's own
        // copies must go too, by the close below and with the list, or the lock would look held
        // forever.
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        GUnixFDList* list = g_unix_fd_list_new();
        g_unix_fd_list_append(list, ends[1], nullptr);  // a copy travels with the answer
        ::close(ends[1]);
        {
          std::lock_guard lock(mutex);
          // Stored before the answer goes out, so a client that has its descriptor is already
          // counted by held_idle().
          idle_read_ends.push_back(ends[0]);
        }
        // The 0 is the position in `list` of its only descriptor.
        g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), list);
        g_object_unref(list);
        return;
      }
      case Answer::refuse:
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                   "Permission denied by the test");
        return;
      case Answer::stall:
        stalled.push_back(invocation);
        // The handler already owns one reference, which the error sent at the end of serve() uses
        // up; this extra one is dropped by the unref that follows it there.
        g_object_ref(invocation);
        return;
      case Answer::garbage:
        send_garbage(invocation, "no descriptor");
        return;
    }
  }

  void answer_screen_saver(GDBusMethodInvocation* invocation, const char* method, GVariant* parameters,
                           const char* sender) {
    // Handled ahead of the switch, so a release is answered normally even while Inhibit is set to
    // refuse, stall or garble.
    if (std::string_view(method) == "UnInhibit") {
      guint32 cookie = 0;
      g_variant_get(parameters, "(u)", &cookie);
      {
        std::lock_guard lock(mutex);
        auto it = cookies.find(cookie);
        // A cookie is released only by the connection it was given to. An unknown or foreign
        // cookie changes nothing, yet the caller still gets an empty reply.
        if (it != cookies.end() && it->second == sender) cookies.erase(it);
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    switch (screen_saver.load()) {
      case Answer::grant: {
        guint32 cookie = 0;
        {
          std::lock_guard lock(mutex);
          // Cookies count up from 7, so the first two grants get 7 and 8. The entry exists before
          // the reply is sent, so held_screen_saver() already counts it when the client reads its
          // cookie.
          cookie = next_cookie++;
          cookies[cookie] = sender;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", cookie));
        return;
      }
      case Answer::refuse:
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                   "Inhibit refused by the test");
        return;
      case Answer::stall:
        stalled.push_back(invocation);
        g_object_ref(invocation);
        return;
      case Answer::garbage:
        send_garbage(invocation, "no cookie");
        return;
    }
  }

  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface,
                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                        gpointer data) {
    auto* self = static_cast<State*>(data);
    // Both objects share this handler, so the interface name picks the service. Recording comes
    // before answering, which is why stalled and refused calls also appear in calls().
    if (std::string_view(interface) == "org.freedesktop.login1.Manager") {
      self->record("login1", method, parameters);
      self->answer_login1(invocation);
    } else {
      self->record("screensaver", method, parameters);
      self->answer_screen_saver(invocation, method, parameters, sender);
    }
  }

  // A caller's connection closed: the screen saver forgets its inhibitors.
  static void on_name_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                    GVariant* parameters, gpointer data) {
    auto* self = static_cast<State*>(data);
    const gchar* name = nullptr;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    // The "&s" formats borrow strings from `parameters`, so nothing is freed here.
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    // An empty new owner means the name has gone. When connection ":1.5" closes, the old owner is
    // ":1.5" and the new one empty, so the cookies stored for sender ":1.5" are erased.
    if (*new_owner != '\0') return;
    std::lock_guard lock(self->mutex);
    std::erase_if(self->cookies, [&](const auto& entry) { return entry.second == old_owner; });
  }

  void own(const char* name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4u /* DO_NOT_QUEUE */), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        &error);
    if (reply == nullptr) {
      // Copied before the error that owns the message is freed. The exception is caught in serve()
      // and reaches the constructor through the promise.
      std::string text = error->message;
      g_error_free(error);
      throw std::runtime_error("could not own " + std::string(name) + ": " + text);
    }
    g_variant_unref(reply);
  }

  void serve(std::promise<void>& ready) {
    // GDBus delivers method calls and signals to the context that is the thread default at
    // registration. Without this push they would go to the global default context instead of the
    // one `loop` runs.
    g_main_context_push_thread_default(context);
    try {
      GError* error = nullptr;
      // The socket appears a moment before the daemon accepts on it.
      for (int attempt = 0; attempt < 500 && connection == nullptr; ++attempt) {
        // GLib wants an empty error before each try, so the last one is cleared first. After the
        // final failure it is kept for the message below; 500 tries with 10 ms between them pause
        // for about 5 s in all.
        if (attempt > 0) {
          g_clear_error(&error);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
      }
      if (connection == nullptr) {
        std::string text = error->message;
        g_error_free(error);
        throw std::runtime_error("fake power services could not connect: " + text);
      }
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable{on_method, nullptr, nullptr, {}};
      g_dbus_connection_register_object(connection, "/org/freedesktop/login1", node->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      g_dbus_connection_register_object(connection, "/org/freedesktop/ScreenSaver", node->interfaces[1],
                                        &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      g_dbus_connection_signal_subscribe(connection, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                         "NameOwnerChanged", "/org/freedesktop/DBus", nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_name_owner_changed, this, nullptr);
      // Names are requested after the objects are registered, so a caller that finds a name also
      // finds its methods. With an option off the name stays unowned, as on a system without that
      // service.
      if (options.login1) own("org.freedesktop.login1");
      if (options.screen_saver) own("org.freedesktop.ScreenSaver");
      ready.set_value();
    } catch (...) {
      // Carries the failure to the constructor, whose started.get() rethrows it on the test's
      // thread.
      ready.set_exception(std::current_exception());
      g_main_context_pop_thread_default(context);
      return;
    }
    g_main_loop_run(loop);
    // Callers left waiting by a stall get an error now, while the connection is still open to
    // carry it.
    for (auto* invocation : stalled) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "test over");
      g_object_unref(invocation);
    }
    stalled.clear();
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    connection = nullptr;
    g_main_context_pop_thread_default(context);
  }
};

PowerServices::PowerServices(Options options) : state_(std::make_unique<State>()) {
  auto& s = *state_;
  s.options = options;
  // A writable array, because mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/tessaro-power-bus.XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  s.dir = pattern;
  const std::string socket = (s.dir / "bus").string();
  const std::string config = (s.dir / "bus.conf").string();
  // The temporary stream is flushed and closed at the end of this statement, so the daemon finds
  // the whole file.
  std::ofstream(config) << bus_config(socket);
  s.address = "unix:path=" + socket;

  // argv points into this string, so it has to live until the spawn.
  const std::string config_arg = "--config-file=" + config;
  char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--nofork"),
                  const_cast<char*>(config_arg.c_str()), nullptr};
  // Its complaints (it may not raise its descriptor limit) are not the test's.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&s.daemon, "dbus-daemon", &quiet, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&quiet);
  // posix_spawnp returns the error number itself, so 0 means the daemon was started.
  if (spawned != 0) throw std::runtime_error("could not start dbus-daemon");
  s.context = g_main_context_new();
  s.loop = g_main_loop_new(s.context, FALSE);
  try {
    if (!eventually([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(10))) {
      throw std::runtime_error("dbus-daemon did not listen");
    }
    std::promise<void> ready;
    auto started = ready.get_future();
    s.thread = std::thread([&s, &ready] { s.serve(ready); });
    // Blocks until serve() has settled the promise, which keeps the local `ready` alive for as
    // long as the thread needs it.
    started.get();
  } catch (...) {
    // The join precedes the unrefs because serve() uses the context. The thread is not joinable
    // when the failure came before it was started.
    if (s.thread.joinable()) s.thread.join();
    g_main_loop_unref(s.loop);
    g_main_context_unref(s.context);
    kill(s.daemon, SIGTERM);
    int status = 0;
    waitpid(s.daemon, &status, 0);
    // With an error_code, a failed removal does not throw and so cannot replace the exception
    // being passed on.
    std::error_code ec;
    std::filesystem::remove_all(s.dir, ec);
    throw;
  }

  // Reached only after a full start, so a constructor that throws leaves the environment as it
  // was.
  s.old_system = saved_env("DBUS_SYSTEM_BUS_ADDRESS");
  s.old_session = saved_env("DBUS_SESSION_BUS_ADDRESS");
  setenv("DBUS_SYSTEM_BUS_ADDRESS", s.address.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", s.address.c_str(), 1);
}

PowerServices::~PowerServices() {
  auto& s = *state_;
  restore_env("DBUS_SYSTEM_BUS_ADDRESS", s.old_system);
  restore_env("DBUS_SESSION_BUS_ADDRESS", s.old_session);
  // Queued on the service thread's context, so the quit is handled inside the running loop. A
  // direct g_main_loop_quit that came before g_main_loop_run would be lost.
  g_main_context_invoke(s.context, [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, s.loop);
  if (s.thread.joinable()) s.thread.join();
  g_main_loop_unref(s.loop);
  g_main_context_unref(s.context);
  // Read without the mutex, since the service thread that adds to the list has been joined.
  for (int fd : s.idle_read_ends) ::close(fd);
  if (s.daemon > 0) {
    kill(s.daemon, SIGTERM);
    int status = 0;
    // Reaps the daemon, so no zombie process stays behind and its folder is removed after it has
    // ended.
    waitpid(s.daemon, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(s.dir, ec);
}

// Applies to calls answered from now on; one that is already stalled stays unanswered until the
// service thread ends.
void PowerServices::set_login1(Answer answer) { state_->login1.store(answer); }
void PowerServices::set_screen_saver(Answer answer) { state_->screen_saver.store(answer); }

std::vector<Call> PowerServices::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::size_t PowerServices::count(const std::string& service, const std::string& method) const {
  std::size_t n = 0;
  // calls() takes the mutex and returns a copy, so this method must not hold the mutex itself.
  for (const auto& call : calls()) n += call.service == service && call.method == method ? 1u : 0u;
  return n;
}

std::size_t PowerServices::held_idle() const {
  std::lock_guard lock(state_->mutex);
  auto& ends = state_->idle_read_ends;
  // The descriptor is released once every copy of its write end is closed.
  std::erase_if(ends, [](int fd) {
    pollfd p{fd, POLLIN, 0};
    // The zero timeout makes this a check without waiting. poll reports POLLHUP whether or not it
    // was asked for.
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) {
      ::close(fd);
      return true;
    }
    return false;
  });
  return ends.size();
}

std::size_t PowerServices::held_screen_saver() const {
  std::lock_guard lock(state_->mutex);
  return state_->cookies.size();
}

const std::string& PowerServices::address() const { return state_->address; }

// Tries `done` about every 2 ms until the limit, then once more, so even a limit of zero gives one
// check and a condition met during the last sleep still counts.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

}  // namespace power_test
