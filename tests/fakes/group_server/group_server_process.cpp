/*
 * Runs a Node script as a child process and talks to it by lines over two pipes. start forks the
 * child and waits until the reader thread has seen its "listening" line; that thread then sorts
 * each further line into control answers or frames and wakes the waiters. Requests go out through
 * control, which the room and message helpers build on. mutex_ and changed_ join the reader to the
 * callers. After kill, start can be called again, and the frames gathered before stay.
 */
#include "fakes/group_server/group_server_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace group_server_test {

GroupServerProcess::GroupServerProcess(ServerOptions options) : options_(std::move(options)) { start(); }

GroupServerProcess::~GroupServerProcess() { kill(); }

void GroupServerProcess::start() {
  const char* source = std::getenv("TESSARO_SOURCE_DIR");
  const std::string script = std::string(source ? source : ".") + "/tests/fakes/group_server/main.mjs";
  // port_ is 0 until a first run has reported its port; from then on a restart asks for that same
  // port rather than the one in the options.
  std::vector<std::string> args = {"node", script, "--control", "--port", std::to_string(port_ ? port_ : options_.port),
                                   "--skew", std::to_string(options_.skew_ms)};
  if (options_.fine_clock) args.push_back("--fine-clock");
  if (!options_.tls_cert.empty()) {
    args.insert(args.end(), {"--tls-cert", options_.tls_cert, "--tls-key", options_.tls_key});
  }
  if (!options_.host.empty()) args.insert(args.end(), {"--host", options_.host});
  // `ip netns exec` enters the namespace and becomes the server itself.
  if (!options_.netns.empty()) args.insert(args.begin(), {"ip", "netns", "exec", options_.netns});
  // Close-on-exec keeps the parent's pipe ends out of the child; the copies that dup2 makes on
  // descriptors 0 and 1 do not carry the flag and stay open.
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  input_ = to_child[1];
  {
    // Cleared before the reader starts: a flag left by an earlier run would end the wait below at
    // once.
    std::lock_guard lock(mutex_);
    listening_ = false;
    ended_ = false;
  }
  // The reader thread owns this descriptor and closes it when the output ends.
  reader_ = std::thread([this, fd = from_child[0]] { read_loop(fd); });
  std::unique_lock lock(mutex_);
  // ended_ is part of the condition so that a child that dies early fails the start straight away,
  // not after 30 seconds.
  if (!changed_.wait_for(lock, std::chrono::seconds(30), [this] { return listening_ || ended_; }) || !listening_) {
    throw std::runtime_error("the fake group server did not start");
  }
}

// Does nothing the second time. The child dies before the reader is joined, because the end of its
// output is what brings read_loop to its end.
void GroupServerProcess::kill() {
  // The check matters beyond the first call: a pid of -1 would send the signal to every process
  // the caller may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (input_ >= 0) {
    ::close(input_);
    input_ = -1;
  }
  if (reader_.joinable()) reader_.join();
}

// Cuts the child's output into lines. A read may end in the middle of a line, so the rest stays in
// the buffer until its newline comes.
void GroupServerProcess::read_loop(int fd) {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    // A signal (a fuzzer's timer) cuts the read short: the server goes on.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(got));
    std::size_t newline;
    while ((newline = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      std::lock_guard lock(mutex_);
      if (line.starts_with("listening ")) {
        // The port follows the last colon, so colons within the address do no harm: a line ending
        // in ":4000" gives 4000.
        const auto colon = line.rfind(':');
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
        listening_ = true;
      } else {
        // Parsing without exceptions gives a discarded value for a line that is not JSON; such a
        // line is dropped, where a throw would end the whole test from this thread.
        Json value = Json::parse(line, nullptr, false);
        if (value.is_object() && value.contains("control")) {
          controls_.push_back(std::move(value));
        } else if (!value.is_discarded() && options_.keep_frames) {
          frames_.push_back(std::move(value));
        }
      }
      changed_.notify_all();
    }
  }
  ::close(fd);
  // Tells the waiters in start and control that nothing more will come, so they need not sit out
  // their limits.
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

std::string GroupServerProcess::socket_url(const std::string& code, const std::string& query_tail,
                                           const std::string& host) const {
  const std::string scheme = options_.tls_cert.empty() ? "ws" : "wss";
  return scheme + "://" + host + ":" + std::to_string(port_) + "/live-sessions/ws?code=" + code + query_tail;
}

// The answer is matched by position alone: it is the first one past the count taken before the
// write. The lock is held until the wait, so the reader cannot add an answer in between. Call it
// from one thread at a time, or two requests could take the same answer.
Json GroupServerProcess::control(Json request) {
  std::unique_lock lock(mutex_);
  const std::size_t before = controls_.size();
  const std::string line = request.dump() + "\n";
  for (std::size_t sent = 0; sent < line.size();) {
    const ssize_t n = ::write(input_, line.data() + sent, line.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("control write");
    sent += static_cast<std::size_t>(n);
  }
  // The count is looked at again because the wait also ends with the child; an answer that came
  // just before the end still counts.
  if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return controls_.size() > before || ended_; }) ||
      controls_.size() <= before) {
    throw std::runtime_error("control not answered");
  }
  Json answer = controls_[before];
  if (answer.contains("error")) throw std::runtime_error(answer["error"].get<std::string>());
  return answer["result"];
}

std::string GroupServerProcess::create_room(const std::string& code, const std::string& token) {
  return control({{"op", "room"}, {"code", code}, {"token", token}}).get<std::string>();
}

void GroupServerProcess::set(const std::string& key, Json value) {
  control({{"op", "set"}, {"key", key}, {"value", std::move(value)}});
}

void GroupServerProcess::inject(const std::string& code, Json message) {
  control({{"op", "inject"}, {"code", code}, {"message", std::move(message)}});
}

void GroupServerProcess::inject_binary(const std::string& code, const std::string& text) {
  control({{"op", "inject_binary"}, {"code", code}, {"text", text}});
}

void GroupServerProcess::disconnect(const std::string& code) { control({{"op", "disconnect"}, {"code", code}}); }

std::vector<Json> GroupServerProcess::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::size_t GroupServerProcess::frame_count() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

std::vector<Json> GroupServerProcess::received(const std::string& type) const {
  std::vector<Json> out;
  // Works on the copy from frames(), so the filtering does not hold up the reader.
  for (const auto& frame : frames()) {
    if (frame.value("dir", "") != "in") continue;
    const Json& message = frame["message"];
    // A message that is not an object has no type and is returned only when no type is asked for.
    if (type.empty() || (message.is_object() && message.value("type", "") == type)) out.push_back(message);
  }
  return out;
}

// Gives nothing when the limit passes, even if the child has ended meanwhile. match runs with
// mutex_ held, so it must not call methods here that take the lock, such as frame_count(). Take
// `since` from frame_count() beforehand to skip older frames.
std::optional<Json> GroupServerProcess::wait_frame(const std::function<bool(const Json&)>& match,
                                                   std::chrono::milliseconds limit, std::size_t since) {
  std::unique_lock lock(mutex_);
  std::optional<Json> found;
  changed_.wait_for(lock, limit, [&] {
    for (std::size_t i = since; i < frames_.size(); ++i) {
      if (match(frames_[i])) {
        found = frames_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

// Counts from the first frame kept, so messages that came before the call count too: with a count
// of 2 and one already there, the next one ends the wait. A count of 0 never matches.
std::optional<Json> GroupServerProcess::wait_received(const std::string& type, std::size_t count,
                                                      std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<Json> found;
  changed_.wait_for(lock, limit, [&] {
    std::size_t seen = 0;
    for (const auto& frame : frames_) {
      if (frame.value("dir", "") != "in" || !frame["message"].is_object() ||
          frame["message"].value("type", "") != type) {
        continue;
      }
      if (++seen == count) {
        found = frame["message"];
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace group_server_test
