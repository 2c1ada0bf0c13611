// Real-time scheduling for the audio threads: from the kernel where the
// process may, else from rtkit on the system D-Bus, else nothing (logged
// once). rtkit is outside this system, so a fake of it serves the real
// D-Bus interface on a private bus, which the child process under test
// takes for its system bus; the child gives up the right to raise its own
// priority first, so the kernel refuses it as it refuses a desktop user.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/realtime.hpp"

// Checks what scheduling a thread ends up with after it calls request_realtime_scheduling, by
// asking on a fresh thread and reading policy, priority and nice value back. The refusal cases run
// in a forked Child, which blocks on a pipe until go() releases it; finish() then collects its
// readings, its standard error and its exit status. The rtkit case needs a fixed order: bus, fork,
// FakeRtkit, go(), because FakeRtkit starts GLib work and a thread that a forked copy would not
// have. The child's readings come back as text and are checked beside the requests FakeRtkit
// recorded.
extern char** environ;

namespace {

using platform::RealtimeThread;

struct Scheduling {
  // The -1 defaults match no Linux policy or static priority, so a reading that was never taken
  // cannot pass for a real one.
  int policy = -1;  // without SCHED_RESET_ON_FORK
  int priority = -1;
  int nice = 0;
  bool granted = false;
};

// Asks on a thread of its own and reports what the thread got.
Scheduling ask_on_a_new_thread(RealtimeThread which) {
  Scheduling out;
  // A thread per request keeps one grant from leaking into the next reading: whatever was raised
  // ends with the thread, and the caller's own scheduling stays as it was.
  std::thread thread([&] {
    out.granted = platform::request_realtime_scheduling(which);
    sched_param param{};
    int policy = 0;
    pthread_getschedparam(pthread_self(), &policy, &param);
    // The kernel reports the reset flag mixed into the policy, so SCHED_RR | SCHED_RESET_ON_FORK
    // has to lose the flag before it can equal SCHED_RR.
    out.policy = policy & ~SCHED_RESET_ON_FORK;
    out.priority = param.sched_priority;
    // On Linux the nice value belongs to the thread, so the kernel thread id is passed; the
    // process id would read the main thread instead.
    out.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  });
  thread.join();
  return out;
}

// Finds out by trying: a throwaway thread asks for SCHED_FIFO at priority 1, the lowest real-time
// one, so the caller is not left raised. pthread_setschedparam returns the error number itself,
// hence the comparison with 0.
bool kernel_allows_realtime() {
  bool ok = false;
  std::thread probe([&] {
    sched_param param{};
    param.sched_priority = 1;
    ok = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  });
  probe.join();
  return ok;
}

// What a desktop user is: no CAP_SYS_NICE and no RLIMIT_RTPRIO.
bool give_up_raising_priority() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  // The current sets are read first so that clearing one bit leaves the other capabilities alone.
  // Version 3 spreads them over two 32-bit words: CAP_SYS_NICE is 23, so it is bit 23 of data[0].
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  const unsigned bit = 1u << (CAP_SYS_NICE % 32);
  data[CAP_SYS_NICE / 32].effective &= ~bit;
  data[CAP_SYS_NICE / 32].permitted &= ~bit;
  data[CAP_SYS_NICE / 32].inheritable &= ~bit;
  // capset changes the calling thread alone, and later threads inherit from it. This must
  // therefore run before the body starts the threads that ask. With the permitted bit gone as
  // well, they cannot switch the capability back on.
  if (::syscall(SYS_capset, &header, data) != 0) return false;
  // Without the capability, a nonzero RLIMIT_RTPRIO would still let the kernel grant real-time
  // priorities up to that number, so both the soft and the hard limit go to 0.
  const rlimit none{0, 0};
  return setrlimit(RLIMIT_RTPRIO, &none) == 0;
}

// Runs `body` in a child process (forked before this process touches GLib)
// that has given up raising its own priority, with `system_bus` as its
// system bus, and answers what it wrote to `out` and to standard error.
struct ChildResult {
  bool exited_cleanly = false;
  std::string output;
  std::string errors;
};

// Owns one forked process and the parent's ends of three pipes: output, standard error and the
// start signal. Call go() once, then finish() once; each closes the descriptors it used. Copying
// is deleted because two owners would kill and wait for the same process.
class Child {
 public:
  // The body must return something that converts to std::string, which becomes
  // ChildResult::output. If a pipe cannot be made, pid_ stays -1 and started() answers false.
  template <class Body>
  Child(const std::string& system_bus, Body body) {
    int out[2], err[2], go[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0 || ::pipe(go) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(out[0]);
      ::close(err[0]);
      ::close(go[1]);
      ::dup2(err[1], STDERR_FILENO);
      char ready = 0;
      // Blocks until go() writes its byte. If the write end closes without one, read returns 0 and
      // the child leaves with status 3, so it does not outlive a vanished parent.
      if (::read(go[0], &ready, 1) != 1) ::_exit(3);
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system_bus.c_str(), 1);
      // Status 2 marks a child that could not drop its rights; running the body then would test
      // the wrong situation. The bus address is set before the body because GLib looks at the
      // environment when it first needs the system bus.
      if (!give_up_raising_priority()) ::_exit(2);
      const std::string text = body();
      [[maybe_unused]] const ssize_t written = ::write(out[1], text.data(), text.size());
      // _exit flushes no stdio buffers, so standard error is flushed by hand. _exit is used so
      // that the child does not run the exit handlers and static destructors it copied from the
      // test program.
      std::fflush(stderr);
      ::_exit(0);
    }
    ::close(out[1]);
    ::close(err[1]);
    ::close(go[0]);
    out_ = out[0];
    err_ = err[0];
    go_ = go[1];
  }
  // Covers a test that returns early on a failed assertion: the child may still be blocked waiting
  // for go(), so it is killed and reaped. After finish() the process is already reaped and its id
  // may belong to another, hence waited_.
  ~Child() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  void go() {
    const char ready = 1;
    [[maybe_unused]] const ssize_t written = ::write(go_, &ready, 1);
    ::close(go_);
  }
  // Both reads run to end of file, which comes when the child exits, since the parent closed its
  // own copies of the write ends. Without go() first, the child would stay blocked and this would
  // not return.
  ChildResult finish() {
    ChildResult result;
    result.output = read_all(out_);
    result.errors = read_all(err_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    // A child ended by a signal, such as one for exceeding a CPU-time limit, has no exit status
    // and counts as not clean, as do statuses 2 and 3.
    result.exited_cleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
  }

 private:
  static std::string read_all(int fd) {
    std::string text;
    char chunk[256];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
  }
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1, go_ = -1;
  bool waited_ = false;
};

// Order is granted, policy, priority, nice. A thread granted SCHED_RR (2 on Linux) at priority 3
// gives "1 2 3 0"; the tests compare against this text.
std::string describe(const Scheduling& s) {
  return std::to_string(s.granted) + " " + std::to_string(s.policy) + " " + std::to_string(s.priority) + " " +
         std::to_string(s.nice);
}

// A message bus of the test's own.
class PrivateBus {
 public:
  // Starts dbus-daemon with its standard output on a pipe and reads the address it prints there.
  // On failure address() is empty, which the test checks.
  PrivateBus() {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // --nofork keeps pid_ the daemon's own id, which the destructor signals. The session
    // configuration lets an ordinary user own a name such as rtkit's, which the system one would
    // refuse.
    std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--print-address=1",
                                     "--address=unix:tmpdir=/tmp"};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay unchanged until the spawn is done.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const bool spawned = ::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (!spawned) {
      ::close(out[0]);
      // After a failed spawn the stored id has no defined value; 0 tells the destructor there is
      // nothing to stop.
      pid_ = 0;
      return;
    }
    // Reading stops at the newline because the daemon keeps its output open while it runs, so
    // waiting for end of file would hang. If the daemon dies early, read returns 0 and the loop
    // ends too.
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = 0;
  std::string address_;
};

// rtkit's interface as the real daemon offers it. Like rtkit, it applies
// what it grants to the asking thread (when this process may), and it
// records each request.
constexpr const char* kRtkitXml = R"(<node>
  <interface name="org.freedesktop.RealtimeKit1">
    <method name="MakeThreadRealtime"><arg name="thread" type="t" direction="in"/><arg name="priority" type="u" direction="in"/></method>
    <method name="MakeThreadHighPriority"><arg name="thread" type="t" direction="in"/><arg name="priority" type="i" direction="in"/></method>
    <property name="MaxRealtimePriority" type="i" access="read"/>
    <property name="MinNiceLevel" type="i" access="read"/>
    <property name="RTTimeUSecMax" type="x" access="read"/>
  </interface>
</node>)";

// Serves the interface from a thread of its own, so the test thread can block in Child::finish()
// while requests are answered.
class FakeRtkit {
 public:
  static constexpr int kMaxPriority = 3;  // below what an output thread asks for: it is clamped
  // The time-stretch request of -11 lies above this floor, so it arrives unclamped.
  static constexpr int kMinNice = -15;
  // In microseconds, the unit RLIMIT_RTTIME also uses: 200,000 is 0.2 seconds.
  static constexpr std::int64_t kRtTimeMax = 200'000;

  explicit FakeRtkit(const std::string& address) {
    context_ = g_main_context_new();
    // GLib delivers an object's calls in the context that is thread-default when the object is
    // registered. Pushing context_ here is what sends on_call and on_get to thread_ instead of the
    // test's thread.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus_ != nullptr) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kRtkitXml, nullptr);
      static const GDBusInterfaceVTable vtable = {&FakeRtkit::on_call, &FakeRtkit::on_get, nullptr, {}};
      // The object is registered before the name is requested, so a caller that finds the name
      // also finds the object. GLib holds its own reference to the interface description, which
      // allows the node to be released just below.
      object_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/RealtimeKit1", node->interfaces[0], &vtable,
                                                  this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      GVariant* owned = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.RealtimeKit1", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr);
      if (owned != nullptr) {
        ready_ = true;
        g_variant_unref(owned);
      }
    } else {
      g_error_free(error);
    }
    g_main_context_pop_thread_default(context_);
    // The loop and thread are made even without a connection, so the destructor can stop them
    // without a special case.
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~FakeRtkit() {
    g_main_loop_quit(loop_);
    // Joining comes before unregistering and closing, so no callback is still using this object or
    // the connection while they are torn down.
    thread_.join();
    if (bus_ != nullptr) {
      if (object_ != 0) g_dbus_connection_unregister_object(bus_, object_);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  FakeRtkit(const FakeRtkit&) = delete;
  FakeRtkit& operator=(const FakeRtkit&) = delete;

  bool ready() const { return ready_; }
  std::vector<std::string> calls() {
    // Requests are recorded on thread_ while the test calls this from its own, so a copy is
    // returned under the lock.
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* args, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeRtkit*>(data);
    guint64 thread = 0;
    // GLib checks method names and argument types against the XML before calling here, so the
    // other branch can be only MakeThreadHighPriority, and the formats match.
    if (std::strcmp(method, "MakeThreadRealtime") == 0) {
      guint32 priority = 0;
      g_variant_get(args, "(tu)", &thread, &priority);
      sched_param param{};
      param.sched_priority = static_cast<int>(priority);
      ::syscall(SYS_sched_setscheduler, static_cast<pid_t>(thread), SCHED_RR | SCHED_RESET_ON_FORK, &param);
      self->note(std::string(method) + " " + std::to_string(priority));
    } else {
      gint32 nice = 0;
      g_variant_get(args, "(ti)", &thread, &nice);
      // The results of the system calls are not looked at: a request is answered as granted even
      // where this process may not apply it. That is why the test has weaker checks for that case.
      setpriority(PRIO_PROCESS, static_cast<id_t>(thread), nice);
      self->note(std::string(method) + " " + std::to_string(nice));
    }
    // Replying comes last, so by the time the child goes on to read its scheduling, the change has
    // been attempted and the request recorded.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer) {
    if (std::strcmp(property, "MaxRealtimePriority") == 0) return g_variant_new_int32(kMaxPriority);
    if (std::strcmp(property, "MinNiceLevel") == 0) return g_variant_new_int32(kMinNice);
    // What remains is RTTimeUSecMax, declared as type x, hence the 64-bit value.
    return g_variant_new_int64(kRtTimeMax);
  }
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
  bool ready_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> calls_;  // guarded by mutex_
};

TEST(RealtimeScheduling, TheKernelGrantsItWhereTheProcessMay) {
  if (!kernel_allows_realtime()) GTEST_SKIP() << "this process may not raise its priority";
  const struct {
    RealtimeThread thread;
    int priority;
  } cases[] = {
      {RealtimeThread::Output, platform::kOutputPriority},
      {RealtimeThread::CueTimeline, platform::kCueTimelinePriority},
      {RealtimeThread::PresetTimeline, platform::kPresetTimelinePriority},
      {RealtimeThread::TimeStretch, platform::kTimeStretchPriority},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(platform::realtime_thread_name(c.thread)));
    const Scheduling got = ask_on_a_new_thread(c.thread);
    EXPECT_TRUE(got.granted);
    EXPECT_EQ(got.policy, SCHED_FIFO);
    EXPECT_EQ(got.priority, c.priority);
    EXPECT_EQ(platform::realtime_priority(c.thread), c.priority);
  }
  // The outputs first, then the cues, then the worker that keeps half a
  // second in hand.
  EXPECT_LT(platform::kCueTimelinePriority, platform::kOutputPriority);
  EXPECT_LT(platform::kTimeStretchPriority, platform::kCueTimelinePriority);
  EXPECT_LT(platform::kPresetTimelinePriority, platform::kOutputPriority);
  // Together these put the outputs above both timelines and both timelines above the time-stretch
  // worker. No order between the two timelines is required.
  EXPECT_LT(platform::kTimeStretchPriority, platform::kPresetTimelinePriority);
}

// Refused by the kernel, an output thread and the two timelines get real-time
// from rtkit, at no more than rtkit allows and under rtkit's CPU-time limit;
// the time-stretch
// worker gets only a raised ordinary priority, since that limit would end
// the program if the worker computed for long.
TEST(RealtimeScheduling, RefusedByTheKernelAThreadAsksRtkit) {
  // Declared first, so it is destroyed last, after FakeRtkit has closed its connection to it.
  const PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  Child child(bus.address(), [] {
    // Each call joins its thread before the next starts, so the requests reach rtkit in this
    // order, which the expected list of calls relies on.
    const Scheduling output = ask_on_a_new_thread(RealtimeThread::Output);
    const Scheduling stretch = ask_on_a_new_thread(RealtimeThread::TimeStretch);
    const Scheduling cues = ask_on_a_new_thread(RealtimeThread::CueTimeline);
    const Scheduling presets = ask_on_a_new_thread(RealtimeThread::PresetTimeline);
    rlimit limit{};
    // Resource limits belong to the whole process, so this thread sees the limit that the asking
    // threads left behind.
    getrlimit(RLIMIT_RTTIME, &limit);
    return describe(output) + "\n" + describe(stretch) + "\n" + describe(cues) + "\n" + describe(presets) + "\n" +
           std::to_string(limit.rlim_max);
  });
  ASSERT_TRUE(child.started());
  // The fake runs in this process, which kept its rights, so this tells whether its scheduling
  // calls can take effect on the child's threads.
  const bool may_apply = kernel_allows_realtime();
  FakeRtkit rtkit(bus.address());
  ASSERT_TRUE(rtkit.ready());
  child.go();
  const ChildResult result = child.finish();
  ASSERT_TRUE(result.exited_cleanly) << result.errors;

  EXPECT_EQ(rtkit.calls(), (std::vector<std::string>{"MakeThreadRealtime 3", "MakeThreadHighPriority -11",
                                                     "MakeThreadRealtime 3", "MakeThreadRealtime 3"}));
  std::vector<std::string> lines;
  // The last line has no newline after it, so its end is the end of the text; at then becomes size
  // + 1 and the loop stops. Four newlines give five lines.
  for (std::size_t at = 0, next; at <= result.output.size(); at = next + 1) {
    next = result.output.find('\n', at);
    if (next == std::string::npos) next = result.output.size();
    lines.push_back(result.output.substr(at, next - at));
  }
  ASSERT_EQ(lines.size(), 5u) << result.output;
  EXPECT_EQ(lines[4], std::to_string(FakeRtkit::kRtTimeMax));
  if (may_apply) {
    EXPECT_EQ(lines[0], "1 " + std::to_string(SCHED_RR) + " 3 0");
    // A raised nice value does not count as a real-time grant: the line reads "0 0 0 -11", with
    // granted false although the priority did change.
    EXPECT_EQ(lines[1], "0 " + std::to_string(SCHED_OTHER) + " 0 -11");
    EXPECT_EQ(lines[2], "1 " + std::to_string(SCHED_RR) + " 3 0");
    EXPECT_EQ(lines[3], "1 " + std::to_string(SCHED_RR) + " 3 0");
  } else {
    EXPECT_TRUE(lines[0].starts_with("1 ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("0 ")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("1 ")) << lines[2];
    EXPECT_TRUE(lines[3].starts_with("1 ")) << lines[3];
  }
  EXPECT_NE(result.errors.find("the time-stretch thread runs at a raised ordinary priority"), std::string::npos)
      << result.errors;
}

// Where neither the kernel nor rtkit allows it, the thread keeps its
// scheduling, and the refusal is logged once, however often it recurs.
TEST(RealtimeScheduling, RefusedEverywhereTheThreadKeepsItsPriorityAndItIsLoggedOnce) {
  // Nothing listens at this path, so the connection to the system bus fails and no PrivateBus is
  // needed.
  Child child("unix:path=/nonexistent/tessaro-test/system_bus_socket", [] {
    std::string out;
    // Each request comes from a new thread, so logging once has to hold across the process, not
    // just within one thread.
    for (int i = 0; i < 3; ++i) out += describe(ask_on_a_new_thread(RealtimeThread::Output)) + ";";
    return out;
  });
  ASSERT_TRUE(child.started());
  child.go();
  const ChildResult result = child.finish();
  ASSERT_TRUE(result.exited_cleanly) << result.errors;
  // Reads "0 0 0 0;" per attempt. The nice value is inherited through the fork, so this expects
  // the test program itself to run at nice 0.
  const std::string kept = "0 " + std::to_string(SCHED_OTHER) + " 0 0;";
  EXPECT_EQ(result.output, kept + kept + kept);
  const std::string line = "[platform::realtime] the output thread keeps its ordinary priority: real-time scheduling refused";
  const std::size_t first = result.errors.find(line);
  ASSERT_NE(first, std::string::npos) << result.errors;
  // Searching again from one character past the first match finds any second copy of the message.
  EXPECT_EQ(result.errors.find(line, first + 1), std::string::npos) << result.errors;
}

}  // namespace
