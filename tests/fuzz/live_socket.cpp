// What the group server sends on a live socket, through the socket's real
// connection to a WebSocket server on loopback (the fake group server): each
// input is one text message, a mark follows it, and the socket must hand the
// mark on, or open again when the input cut the connection, or close with a
// "close" event when the server ended the room: nothing a server sends
// stops the socket silently or brings the program down.
#include <condition_variable>
#include <functional>
#include <mutex>

#include "detail/file_util.hpp"
#include "fakes/group_server/group_server_process.hpp"
#include "fuzz_check.hpp"
#include "native_live_socket/native_socket_state.hpp"

namespace {

using core::json::Json;
using namespace std::chrono_literals;

constexpr const char* kCode = "123456";

// The member `key` of `value`, or null when `value` is no object or has none.
const Json& member(const Json& value, const char* key) {
  static const Json none;
  if (!value.is_object()) return none;
  auto found = value.find(key);
  return found != value.end() ? *found : none;
}

class Events {
 public:
  // Whatever the server sent comes back as the data of a "message": its
  // members are read only after their types are checked, since a throw here
  // would be this target's own fault, not the socket's.
  void add(const Json& payload) {
    std::lock_guard lock(mutex_);
    const Json& event = member(payload, "event");
    if (event == "open") ++opens_;
    if (event == "close") ++closes_;
    if (event == "error") ++errors_;
    const Json& data = member(payload, "data");
    if (event == "message" && member(data, "type") == "fuzz-mark" && member(data, "n").is_number_integer()) {
      last_mark_ = member(data, "n").get<int>();
    }
    ++generation_;
    changed_.notify_all();
  }
  // Whether `done` holds now or after the next event, waiting in real time
  // at most `limit` for that event.
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const std::uint64_t seen = generation_;
    lock.unlock();
    if (done()) return true;
    lock.lock();
    changed_.wait_for(lock, limit, [&] { return generation_ != seen; });
    lock.unlock();
    return done();
  }
  int opens() const { return read(opens_); }
  int closes() const { return read(closes_); }
  int errors() const { return read(errors_); }
  int last_mark() const { return read(last_mark_); }

 private:
  int read(const int& field) const {
    std::lock_guard lock(mutex_);
    return field;
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;
  int opens_ = 0;
  int closes_ = 0;
  int errors_ = 0;
  int last_mark_ = 0;
};

struct Socket {
  std::shared_ptr<core::VirtualClock> clock = std::make_shared<core::VirtualClock>(1000);
  Events events;
  group_server_test::GroupServerProcess server{{.keep_frames = false}};
  std::unique_ptr<native_live_socket::NativeSocketState> state;
  std::string url;
  int marks = 0;
  int sockets = 0;

  Socket() {
    const std::string token(48, 'a');
    server.create_room(kCode, token);
    url = server.socket_url(kCode, "&master_token=" + token);
    native_live_socket::SocketOptions options;
    options.clock = clock;
    options.emit = [this](const Json& payload) { events.add(payload); };
    state = std::make_unique<native_live_socket::NativeSocketState>(std::move(options));
    open();
  }

  void open() {
    const int opens = events.opens();
    FUZZ_CHECK(native_live_socket::open(*state, "s" + std::to_string(++sockets), url).has_value(), "a socket opens");
    const bool connected = until([&] { return events.opens() > opens; });
    // A socket that never once connected never reached the server.
    if (!connected && opens == 0) {
      fuzz::server_unreached(server.port(), false,
                             "no \"open\" event, " + std::to_string(events.errors()) + " \"error\" events");
    }
    FUZZ_CHECK(connected, "a socket connects");
  }

  // Waits for `done`, woken by each event, letting virtual time pass in
  // small steps while nothing comes (a socket the input ended reconnects
  // after its back-off).
  bool until(const std::function<bool()>& done) {
    for (int step = 0; step < 500; ++step) {
      if (events.wait(done, 20ms)) return true;
      clock->advance(100);
    }
    return done();
  }
};

// Invalid UTF-8 cannot travel in a text message: such bytes become U+FFFD.
std::string valid_text(std::string_view bytes) { return dataio::detail::lossy_utf8(bytes); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Socket* socket = new Socket();  // lives for the whole run
  const int opens = socket->events.opens();
  const int closes = socket->events.closes();
  socket->server.inject(kCode, valid_text(fuzz::text(data, size)));
  const int mark = ++socket->marks;
  socket->server.inject(kCode, Json{{"type", "fuzz-mark"}, {"n", mark}});
  const bool went_on = socket->until([&] {
    return socket->events.last_mark() >= mark || socket->events.opens() > opens || socket->events.closes() > closes;
  });
  FUZZ_CHECK(went_on, "the socket hands on what follows, opens again or closes");
  // A socket the server ended for good (its "error") is opened anew.
  if (socket->events.closes() > closes) socket->open();
  return 0;
}
