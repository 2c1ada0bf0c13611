/*
 * Joins a master over TCP and keeps that link going until the session ends. connect_tcp() and
 * connect_to_master() produce a Handshake, whose first line carries the clock fields a Connection
 * starts from. joiner_session_loop() runs one Connection at a time, and when it returns, reports
 * the loss through the Forwarder and tries again with growing delays. Events from a Connection
 * pass through the Forwarder, which shares the recovery state under a mutex and decides what
 * reaches the sink. One notifier wakes the loop for incoming lines, timers and cancellation alike.
 */
#include "joiner.hpp"

#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <cmath>
#include <random>

#include "core/json_sorted.hpp"
#include "core/os_error.hpp"
#include "discovery.hpp"
#include "group/queue_rules.hpp"
#include "text.hpp"

namespace local_session {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using group::member;

namespace {

constexpr std::string_view kRecoveredText = "Связь восстановлена. Повторно подготовьте группу перед запуском.";
constexpr std::string_view kClockSkewText =
    "Часы ведущего устройства расходятся с часами этого устройства больше чем на сутки. Проверьте дату и время.";
constexpr std::string_view kGaveUpText = "Не удалось восстановить LAN-связь. Повторите вход по коду.";
constexpr double kClockBurstMs = 100;
constexpr double kClockPeriodMs = 2000;
constexpr int kClockBurst = 3;

// System error codes get the text from core::os_error_text; codes of other categories, such as
// Asio's own, only have their category's message.
std::string system_text(const boost::system::error_code& error) {
  return error.category() == boost::system::system_category() ? core::os_error_text(error.value())
                                                              : error.message();
}

bool is_unsigned(const Json& value) { return value.is_number_unsigned(); }

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "Связь" is 10 bytes but
  // counts as 5.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0u) != 0x80u ? 1 : 0;
  return n;
}

// {"id":id,"type":type}. Built outside any co_await expression: GCC 12
// cannot keep an initializer list's array across a suspension.
Json id_line(std::uint64_t id, const char* type) { return Json{{"id", id}, {"type", type}}; }

// The message's "type" when it is a text of 4 to 15 characters.
std::optional<std::string> message_type(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  const Json& type = member(message, "type");
  if (!type.is_string()) return std::nullopt;
  const auto& text = type.get_ref<const std::string&>();
  const std::size_t n = char_count(text);
  if (n < 4 || n > 15) return std::nullopt;
  return text;
}

// A line as any JSON consumer sees it: repeated keys keep their last value.
std::optional<Json> parse_line(const std::string& line) {
  auto parsed = core::json::parse(line);
  if (!parsed) return std::nullopt;
  auto value = core::json::read<Json>(*parsed);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Whether every time a master message names lies within a day of `now`: a
// master that sends starts years away is not followed.
bool times_near(const Json& message, double now) {
  auto near = [now](const Json& value) {
    // A value that is absent or not a number passes, since most messages carry only some of these
    // times.
    return !value.is_number() || protocol::near_in_time(value.get<double>(), now);
  };
  const Json& confirmation = member(message, "confirmation");
  return near(member(member(message, "action"), "executeAt")) && near(member(message, "validUntil")) &&
         near(member(member(message, "transition"), "executeAt")) && near(member(confirmation, "validUntil")) &&
         near(member(member(confirmation, "transition"), "executeAt"));
}

}  // namespace

void clean_participants(Json& message) {
  auto list = message.find("participants");
  if (list == message.end() || !list->is_array()) return;
  // The first kMaxParticipants entries stay in their order and the tail is cut before the names
  // are cleaned, which bounds the work a long list can cause.
  if (list->size() > kMaxParticipants)
    list->erase(list->begin() + static_cast<std::ptrdiff_t>(kMaxParticipants), list->end());
  for (Json& participant : *list) {
    if (!participant.is_object()) continue;
    auto name = participant.find("name");
    if (name != participant.end() && name->is_string()) *name = text::display_name(name->get_ref<const std::string&>());
  }
}

namespace {

// Stands between the loop and the sink: turns a loss into "reconnecting" and
// holds back commands and confirmations while the session recovers.
struct Forwarder {
  std::shared_ptr<JoinerShared> shared;
  std::shared_ptr<async::CancelToken> token;
  Sink sink;

  void operator()(Json event) const {
    const Json& type = member(event, "type");
    if (type == "disconnected") {
      shared->set_connected(false);
      {
        // The lock ends with this block, so the sink is not called with the mutex held and may
        // itself use the recovery state.
        std::lock_guard lock(shared->recovery_mutex);
        shared->recovery.set_recovering();
      }
      // After a cancel the loss is expected and no reconnection follows, so the sink hears
      // nothing.
      if (!token->cancelled()) sink(Json{{"type", "reconnecting"}});
      return;
    }
    if (type == "command") {
      bool accepted = false;
      bool recovering = false;
      {
        std::lock_guard lock(shared->recovery_mutex);
        // Both answers are read under one lock so that they belong together. A refused command is
        // shown as a recovery_snapshot while recovering; otherwise it is a repeat or one the fence
        // refused, and is dropped without a word.
        accepted = shared->recovery.accept(event);
        recovering = shared->recovery.recovering();
      }
      if (accepted) {
        sink(std::move(event));
      } else if (recovering) {
        sink(Json{{"message", kRecoveredText}, {"transport", std::move(event)}, {"type", "recovery_snapshot"}});
      }
      return;
    }
    if (type == "start_confirmed") {
      // A confirmation that arrives during recovery is dropped, not kept for later: the command it
      // belongs to has been held back as well.
      std::lock_guard lock(shared->recovery_mutex);
      if (shared->recovery.recovering()) return;
    }
    sink(std::move(event));
  }
};

// One connection's state, from its first line.
class Connection {
 public:
  // Members are initialised in the order they are declared, not the order written here. link_ and
  // wake_ must stay declared ahead of the timers and budgets that call wake_->now(), and link_ has
  // to be read rather than the parameter, which has been moved from.
  Connection(LocalSessionState::Core& core, std::shared_ptr<LineLink> link, const Json& first,
             std::shared_ptr<JoinerShared> shared, std::shared_ptr<async::CancelToken> token, const Forwarder& forward)
      : core_(core),
        link_(std::move(link)),
        wake_(link_->wake()),
        shared_(std::move(shared)),
        token_(std::move(token)),
        forward_(forward),
        native_(uses_session_clock(first)),
        offset_(first_clock_offset(first)),
        heartbeat_(wake_->now()),
        ticker_(wake_->now()),
        clock_deadline_(wake_->now()),
        lines_(kLineBurst, kLinesPerSecond, wake_->now()),
        lists_(kParticipantsBurst, kParticipantsPerSecond, wake_->now()),
        rng_(std::random_device{}()) {
    const Json& sent = member(first, "clock_sent");
    const Json& received = member(first, "clock_received");
    const Json& server = member(first, "server_ms");
    // The handshake already timed one round trip, so it serves as the clock's first sample.
    // Without the session clock the times are wall times and must not be mixed in.
    if (native_ && sent.is_number() && received.is_number() && server.is_number())
      clock_.sample(sent.get<double>(), received.get<double>(), server.get<double>());
  }

  // Runs until the link is lost (or the session ends).
  async::awaitable<void> run() {
    constexpr int kSources = 7;
    for (;;) {
      bool acted = false;
      // Each pass starts at a random source and stops after one action, so a busy source cannot
      // starve the others. With start 5 the order is 5, 6, 0, 1, 2, 3, 4.
      const int start = static_cast<int>(rng_() % kSources);
      for (int k = 0; k < kSources && !acted; ++k) {
        switch ((start + k) % kSources) {
          case 0:
            if (token_->cancelled()) co_return;
            break;
          case 1:
            if (native_ && now() >= heartbeat_.deadline()) co_return;
            break;
          case 2:
            if (native_ && ticker_.due(now())) {
              // Checked again before each ping, so that a link that is already dead gets no
              // further ping.
              if (heartbeat_.expired(now())) co_return;
              acted = true;
              const Json ping = id_line(heartbeat_.ping(), "ping");
              if (!co_await write(ping)) co_return;
            }
            break;
          case 3:
            if (native_ && now() >= clock_deadline_) {
              acted = true;
              // The clock keeps the send time under this id, and handle() passes the same id back
              // with the reply to measure the round trip.
              const std::uint64_t id = clock_.request(core_.time.clock_ms());
              const Json request = id_line(id, "clock");
              if (!co_await write(request)) co_return;
              ++clock_requests_;
              // The counter is already raised here: after requests 1 and 2 the next is due in 100
              // ms, after request 3 and later ones in 2000 ms. A new link thus gets a quick first
              // estimate and then a slow refresh.
              clock_deadline_ = now() + (clock_requests_ < kClockBurst ? kClockBurstMs : kClockPeriodMs);
            }
            break;
          case 4:
            // These lines were queued as finished text by the device's services and are written as
            // they are, one for each action.
            if (auto line = shared_->outgoing.take()) {
              acted = true;
              if (!co_await link_->write_line(std::move(*line), *token_)) co_return;
            }
            break;
          case 5:
            if (auto event = link_->take()) {
              acted = true;
              // An end or a failure of the stream finishes this connection; the caller then
              // decides about reconnecting.
              if (event->kind != LineEvent::Kind::line) co_return;
              // A master past the budget floods: the link is dropped.
              if (!lines_.spend(now())) co_return;
              // False means that a reply could not be written. Lines that are unreadable or of an
              // unknown type give true and leave the link up.
              if (!co_await handle(event->text)) co_return;
            }
            break;
          case 6:
            if (waiting_list_ && now() >= list_due_) {
              acted = true;
              pass_waiting_list();
            }
            break;
        }
      }
      if (!acted) {
        double next =
            native_ ? std::min({heartbeat_.deadline(), ticker_.next(), clock_deadline_}) : async::kNever;
        if (waiting_list_) next = std::min(next, list_due_);
        co_await wake_->wait_until(next);
      }
    }
  }

 private:
  double now() const { return wake_->now(); }

  async::awaitable<bool> write(const Json& line) {
    co_return co_await link_->write_line(core::json::dump(line), *token_);
  }

  async::awaitable<bool> handle(const std::string& line) {
    auto parsed = parse_line(line);
    if (!parsed) co_return true;
    Json message = std::move(*parsed);
    const auto type = message_type(message);
    // Unknown types within the length limit fall through the chain below and are ignored too, so a
    // master may send types this side does not know.
    if (!type) co_return true;
    const Json& id = member(message, "id");
    if (*type == "ping") {
      if (native_ && is_unsigned(id)) {
        const Json pong = id_line(id.get<std::uint64_t>(), "pong");
        co_return co_await write(pong);
      }
    } else if (*type == "pong") {
      if (native_ && is_unsigned(id)) heartbeat_.pong(id.get<std::uint64_t>(), now());
    } else if (*type == "clock") {
      const Json& server = member(message, "server_ms");
      if (native_ && is_unsigned(id) && server.is_number()) {
        // Only a reply that yields an estimate changes the offset; otherwise the last one stays in
        // use for converting commands.
        if (auto estimate = clock_.response(id.get<std::uint64_t>(), core_.time.clock_ms(), server.get<double>()))
          offset_ = *estimate;
      }
    } else if (*type == "command") {
      forward_timed(native_ ? protocol::client_command(std::move(message), offset_) : std::move(message));
    } else if (*type == "participants") {
      const Json& transport = member(message, "transport");
      if (transport.is_object()) {
        // A copy is needed because the whole message still goes on as a participant list below.
        // The snapshot mark keeps Recovery::accept() from taking even a stop in it as the end of a
        // recovery.
        Json copy = transport;
        copy["snapshot"] = true;
        forward_timed(native_ ? protocol::client_command(std::move(copy), offset_) : std::move(copy));
      }
      clean_participants(message);
      offer_list(std::move(message));
    } else if (*type == "queue_aborted") {
      pass(std::move(message));
    } else if (*type == "start_confirmed") {
      // Without the session clock there is no offset to convert the times with, so the
      // confirmation is dropped.
      if (native_) forward_timed(protocol::client_command(std::move(message), offset_));
    }
    co_return true;
  }

  // A command or confirmation in this device's clock (the wall clock for a
  // master without the session clock), dropped when its times are far off.
  void forward_timed(Json message) {
    const double now = native_ ? core_.time.clock_ms() : core_.time.wall();
    if (times_near(message, now)) pass(std::move(message));
  }

  // Every event but a participant list goes on at once, after the list
  // still waiting: the order the master sent them in stays.
  void pass(Json event) {
    if (waiting_list_) pass_waiting_list();
    forward_(std::move(event));
  }

  // Participant lists go on as the master is held to send them (bursts of
  // kParticipantsBurst, then kParticipantsPerSecond): a faster list waits,
  // and a newer one takes the place of the one still waiting.
  void offer_list(Json list) {
    if (waiting_list_) {
      // list_due_ is left alone: if a new list pushed it back, a steady stream of lists would keep
      // the newest one from ever going out.
      waiting_list_ = std::move(list);
      return;
    }
    if (lists_.spend(now())) {
      forward_(std::move(list));
      return;
    }
    waiting_list_ = std::move(list);
    // The budget is spent at this point, so the list waits until the next one is allowed; run()
    // includes this time in its wait.
    list_due_ = lists_.next(now());
  }

  void pass_waiting_list() {
    // The slot is emptied before forwarding. The budget's answer below is ignored, because pass()
    // may flush the list ahead of list_due_ and it must go out then to keep the order.
    Json list = std::move(*waiting_list_);
    waiting_list_.reset();
    (void)lists_.spend(now());
    forward_(std::move(list));
  }

  LocalSessionState::Core& core_;
  std::shared_ptr<LineLink> link_;
  std::shared_ptr<async::Notifier> wake_;
  std::shared_ptr<JoinerShared> shared_;
  std::shared_ptr<async::CancelToken> token_;
  // Only a reference: the Forwarder must outlive the connection. joiner_session_loop() creates it
  // once, ahead of all its connections.
  const Forwarder& forward_;
  bool native_;
  double offset_;
  protocol::ClockSync clock_;
  protocol::Heartbeat heartbeat_;
  protocol::Ticker ticker_;
  // Starts at the construction time, so the first clock request is due at once.
  double clock_deadline_;
  int clock_requests_ = 0;
  RateBudget lines_;  // the master's lines
  RateBudget lists_;  // participant lists passed on
  std::optional<Json> waiting_list_;
  double list_due_ = 0;
  std::minstd_rand rng_;
};

// One reconnection attempt: the last address, then (found by its code)
// discovery; then the hello.
async::awaitable<core::Result<Handshake>> attempt(LocalSessionState::Core& core, tcp::endpoint& master, bool discovery,
                                                  const std::string& code, const std::string& name,
                                                  const std::shared_ptr<async::Notifier>& wake,
                                                  const std::shared_ptr<async::CancelToken>& token) {
  core::Executor& executor = *core.executor;
  // `master` is the caller's own endpoint. An address found by discovery is written back to it, so
  // later attempts try the new address first.
  auto connected = co_await connect_tcp(executor, master, wake, token.get());
  if (!std::holds_alternative<tcp::socket>(connected) && discovery && !token->cancelled()) {
    auto found = co_await discover_master(core, code, token);
    if (found && *found) {
      master = **found;
      connected = co_await connect_tcp(executor, master, wake, token.get());
    }
  }
  // Cancellation is checked ahead of the socket, so a cancel during the connect is reported as
  // such and not as an unreachable LAN.
  if (token->cancelled()) co_return core::fail("Подключение группы отменено");
  // Null for both a timeout and a system error; the exact cause is not passed on from here.
  auto* socket = std::get_if<tcp::socket>(&connected);
  if (socket == nullptr) co_return core::fail("LAN недоступна");
  co_return co_await connect_to_master(core, std::move(*socket), code, name, wake, token.get());
}

// Limits are compared in whole seconds: 29,999 ms counts as 29 and stays below a limit of 30.
double whole_seconds(double ms) { return std::floor(ms / 1000); }

}  // namespace

bool uses_session_clock(const Json& first_line) {
  // Only the unsigned number 2 counts. A missing level, a text or any other number means
  // wall-clock times.
  const Json& level = member(first_line, "lan_protocol");
  return level.is_number_unsigned() && level.get<std::uint64_t>() == 2;
}

double first_clock_offset(const Json& first_line) {
  const Json& offset = member(first_line, "clock_offset");
  return offset.is_number() ? offset.get<double>() : 0;
}

async::awaitable<Connected> connect_tcp(core::Executor& executor, tcp::endpoint to,
                                        const std::shared_ptr<async::Notifier>& wake,
                                        const async::CancelToken* token) {
  // Held by shared_ptr in the completion handler as well, so a handler that runs after
  // connect_tcp() has given up still writes to live memory.
  struct Attempt {
    explicit Attempt(asio::io_context& context) : socket(context) {}
    tcp::socket socket;
    bool done = false;
    boost::system::error_code error;
  };
  auto state = std::make_shared<Attempt>(executor.context());
  state->socket.async_connect(to, [state, wake](const boost::system::error_code& error) {
    state->done = true;
    state->error = error;
    wake->notify();
  });
  const double deadline = wake->now() + kConnectDeadlineMs;
  for (;;) {
    if (token != nullptr && token->cancelled()) break;
    // Looked at before the deadline, so a connect that completed just as time ran out still
    // counts.
    if (state->done) {
      if (state->error) co_return system_text(state->error);
      co_return std::move(state->socket);
    }
    if (wake->now() >= deadline) {
      boost::system::error_code ignored;
      // Closing makes the pending connect complete with an error. Its handler then only touches
      // the shared state and the notifier, both of which it owns a share of.
      state->socket.close(ignored);
      co_return ConnectTimedOut{};
    }
    co_await wake->wait_until(deadline);
  }
  boost::system::error_code ignored;
  state->socket.close(ignored);
  co_return std::string("Подключение группы отменено");
}

async::awaitable<core::Result<Handshake>> connect_to_master(LocalSessionState::Core& core, tcp::socket socket,
                                                            const std::string& code, const std::string& name,
                                                            std::shared_ptr<async::Notifier> wake,
                                                            const async::CancelToken* token) {
  // Both clocks are read before the hello goes out, because only the reply tells which of them the
  // master works with.
  const double session_sent = core.time.clock_ms();
  const double wall_sent = core.time.wall();
  const Json hello{{"code", code},   {"lan_protocol", 2}, {"name", name}, {"queue_failure_protocol", 1},
                   {"start_protocol", 4}, {"type", "hello"}};
  auto link = std::make_shared<LineLink>(std::move(socket), wake);
  const auto written = co_await link->send_line(core::json::dump(hello), token, wake->now() + kWriteDeadlineMs);
  if (written != LineLink::Written::ok) {
    link->close();
    if (written == LineLink::Written::timed_out) co_return core::fail("Ведущее устройство не ответило");
    if (written == LineLink::Written::cancelled) co_return core::fail("Подключение группы отменено");
    co_return core::fail("Не удалось отправить код группы");
  }
  link->start_reading();
  const double deadline = wake->now() + kFirstReplyDeadlineMs;
  std::optional<LineEvent> first;
  for (;;) {
    if (token != nullptr && token->cancelled()) {
      link->close();
      co_return core::fail("Подключение группы отменено");
    }
    // The event is taken before the deadline is tested, so a reply that is already queued is not
    // lost to a late wake-up.
    if ((first = link->take())) break;
    if (wake->now() >= deadline) {
      link->close();
      co_return core::fail("Ведущее устройство не подтвердило подключение");
    }
    co_await wake->wait_until(deadline);
  }
  // Every refusal after the first line goes through here, so that the link is closed whatever the
  // reason.
  auto refuse = [&](std::string text) {
    link->close();
    return core::fail(std::move(text));
  };
  // A master that closes without a line is taken to have rejected the code, while a broken stream
  // gets a text of its own.
  if (first->kind == LineEvent::Kind::end) co_return refuse("Группа не приняла подключение. Проверьте код группы");
  if (first->kind == LineEvent::Kind::failure) co_return refuse("Соединение с ведущим устройством прервано");
  auto parsed = parse_line(first->text);
  if (!parsed) co_return refuse("Не удалось прочитать ответ группы");
  Json reply = std::move(*parsed);
  const Json& type = member(reply, "type");
  if (type == "error") {
    const Json& message = member(reply, "message");
    // The master's own text is passed on unchanged. joiner_session_loop() searches it to decide
    // whether another attempt makes sense.
    co_return refuse(message.is_string() ? message.get<std::string>() : "Группа не приняла подключение");
  }
  if (!(type == "participants" && member(reply, "participants").is_array()))
    co_return refuse("Группа не подтвердила подключение");

  const bool native = uses_session_clock(reply);
  const double received = native ? core.time.clock_ms() : core.time.wall();
  const double sent = native ? session_sent : wall_sent;
  const Json& server = member(reply, "server_ms");
  // The master's time is compared with the middle of the round trip, taking both directions as
  // equally long: sent 1000, received 1040 and server 5020 give 5020 - 1020 = 4000.
  const double offset = server.is_number() ? server.get<double>() - (sent + received) / 2 : 0;
  if (!protocol::near_in_time(offset, 0)) co_return refuse(std::string(kClockSkewText));
  clean_participants(reply);
  // The three fields are added to the master's line itself: clock_offset is read by
  // first_clock_offset(), and the Connection constructor reads the other two.
  reply["clock_offset"] = offset;
  reply["clock_sent"] = sent;
  reply["clock_received"] = received;
  co_return Handshake{std::move(link), std::move(reply)};
}

async::awaitable<void> joiner_session_loop(LocalSessionState::Core& core, JoinerArgs args) {
  auto wake = args.first.link->wake();
  // Lets a cancel wake the loop from its waits, both inside a connection and between attempts.
  args.token->watch(wake);
  const Forwarder forward{args.shared, args.token, args.sink};
  std::optional<double> window_start;
  std::size_t attempts = 0;
  double connected_at = wake->now();
  tcp::endpoint master = args.master;
  std::shared_ptr<LineLink> link = std::move(args.first.link);
  Json first = std::move(args.first.snapshot);
  auto now = [&] { return wake->now(); };

  for (;;) {
    {
      Connection connection(core, link, first, args.shared, args.token, forward);
      co_await connection.run();
    }
    // Sent through the Forwarder even when cancelled: it clears the connected flag and starts the
    // recovery, and only the "reconnecting" event depends on the token.
    forward(Json{{"type", "disconnected"}});
    link->close();
    if (args.token->cancelled()) break;
    // A link that held for 30 s or more earns a fresh window. One that dropped sooner goes on with
    // the old window and its attempt count, so a link that keeps failing right after each
    // reconnection still comes to an end.
    if (whole_seconds(now() - connected_at) >= whole_seconds(kFreshWindowAfterMs)) window_start.reset();
    if (!window_start) {
      window_start = now();
      attempts = 0;
    }

    std::optional<Handshake> next;
    for (;;) {
      if (attempts >= kMaxReconnectAttempts ||
          whole_seconds(now() - *window_start) >= whole_seconds(kReconnectWindowMs)) {
        // Goes straight to the sink, because the Forwarder would turn "disconnected" into
        // "reconnecting".
        args.sink(Json{{"message", kGaveUpText}, {"type", "disconnected"}});
        break;
      }
      const std::size_t n = attempts++;
      // The delays run 500, 1000, 2000, 4000 and 8000 ms, then 10,000 ms, the cap on 16,000.
      // Twelve attempts wait 85.5 s in all, so the 120 s window matters when the attempts
      // themselves are slow.
      const double delay = std::min(500.0 * std::pow(2.0, static_cast<double>(std::min<std::size_t>(n, 5))), 10'000.0);
      // The notifier also wakes for other reasons, so the wait is repeated until the time has come
      // or the token is cancelled.
      const double until = now() + delay;
      while (!args.token->cancelled() && now() < until) co_await wake->wait_until(until);
      if (args.token->cancelled()) break;
      // Lines queued for the lost link are not sent to the next one.
      args.shared->outgoing.discard();
      auto result = co_await attempt(core, master, args.discovery, args.code, args.name, wake, args.token);
      if (args.token->cancelled()) break;
      if (result) {
        next = std::move(*result);
        break;
      }
      // A refusal with this word in it is final: its text goes to the sink and no further attempt
      // is made. The test depends on the wording, so a changed text would be retried like any
      // other failure.
      if (result.error().find("Обновите") != std::string::npos) {
        args.sink(Json{{"message", result.error()}, {"type", "disconnected"}});
        break;
      }
    }
    // Empty after a cancel, a final refusal or the last allowed attempt; all three leave the loop
    // and close the outgoing queue.
    if (!next) break;

    connected_at = now();
    link = std::move(next->link);
    first = std::move(next->snapshot);
    args.shared->set_connected(true);
    args.sink(Json{{"code", args.code}, {"master", false}, {"message", kRecoveredText}, {"type", "reconnected"}});
    // The list goes out ahead of the transport state below, and `first` is kept, since the next
    // Connection reads its clock fields.
    args.sink(first);
    const Json& transport = member(first, "transport");
    if (transport.is_object()) {
      Json copy = transport;
      copy["snapshot"] = true;
      if (uses_session_clock(first)) copy = protocol::client_command(std::move(copy), first_clock_offset(first));
      // The loss has set the recovery state and the copy is marked as a snapshot, so the Forwarder
      // hands it over as a recovery_snapshot unless its id was seen and recovery has since ended.
      // Playback does not resume by itself.
      forward(std::move(copy));
    }
  }
  link->close();
  // Closed only here, at the end of the session; between links the queue stays open and is merely
  // emptied.
  args.shared->outgoing.close();
}

std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The bracket must be followed directly by a colon, so "[::1]" and "[::1]80" are both refused.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    // The last colon splits host and port. An IPv6 address without brackets gets this far, but its
    // host part then fails as IPv4.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  // Digits only, which rules out signs, spaces and an empty port before the conversion.
  if (port_text.empty() || port_text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // A port too large for 16 bits, such as 70000, comes back as an error instead of being cut down.
  if (ec != std::errc() || end != port_text.data() + port_text.size()) return std::nullopt;
  boost::system::error_code error;
  asio::ip::address address;
  if (!text.empty() && text.front() == '[') {
    // The brackets fix the address family: an IPv4 address inside them is refused, as is a host
    // name in either form.
    const auto v6 = asio::ip::make_address_v6(std::string(host), error);
    if (error) return std::nullopt;
    address = v6;
  } else {
    const auto v4 = asio::ip::make_address_v4(std::string(host), error);
    if (error) return std::nullopt;
    address = v4;
  }
  return tcp::endpoint(address, port);
}

}  // namespace local_session
