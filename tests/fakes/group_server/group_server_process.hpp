#pragma once
// The fake group server (main.mjs) run as a child process for the native
// tests: a free port of its own, plain or TLS, driven through its control
// lines, with every frame it received or sent kept in order. It can be
// killed and started again on the same port.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace group_server_test {

using Json = nlohmann::ordered_json;

struct ServerOptions {
  std::uint16_t port = 0;  // 0: any free port
  double skew_ms = 0;
  bool fine_clock = false;  // "server_ms" in fractions of a millisecond
  std::string tls_cert;  // PEM paths; both set: wss
  std::string tls_key;
  std::string host;   // the address it listens on; empty: 127.0.0.1
  std::string netns;  // a network namespace to run in; empty: this one
  // Whether the frames are kept for frames() and the waits. A fuzzer turns
  // it off: memory that grows with every input has it look for leaks after
  // each one.
  bool keep_frames = true;
};

class GroupServerProcess {
 public:
  explicit GroupServerProcess(ServerOptions options = {});
  ~GroupServerProcess();
  GroupServerProcess(const GroupServerProcess&) = delete;
  GroupServerProcess& operator=(const GroupServerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:PORT/live-sessions/ws?code=..." for a room (or another host).
  std::string socket_url(const std::string& code, const std::string& query_tail = {},
                         const std::string& host = "127.0.0.1") const;

  // One control request; the server's result (throws on a control error).
  Json control(Json request);
  std::string create_room(const std::string& code, const std::string& token);
  void set(const std::string& key, Json value);
  void inject(const std::string& code, Json message);
  // The text's bytes as one binary frame to every member of the room.
  void inject_binary(const std::string& code, const std::string& text);
  // Closes the room's sockets with a closing handshake.
  void disconnect(const std::string& code);

  // Ends the server at once (SIGKILL) / starts it again on the same port.
  void kill();
  void start();

  std::vector<Json> frames() const;
  // Messages received from clients, optionally of one type.
  std::vector<Json> received(const std::string& type = {}) const;
  // Waits in real time for a frame that matches, looking from index `since`.
  std::optional<Json> wait_frame(const std::function<bool(const Json&)>& match,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20), std::size_t since = 0);
  std::optional<Json> wait_received(const std::string& type, std::size_t count = 1,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::size_t frame_count() const;

 private:
  void read_loop(int fd);

  ServerOptions options_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int input_ = -1;
  std::thread reader_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> frames_;    // guarded by mutex_
  std::vector<Json> controls_;  // guarded by mutex_
  bool listening_ = false;      // guarded by mutex_
  bool ended_ = false;          // guarded by mutex_
};

}  // namespace group_server_test
