// One live socket's task: connecting under one deadline, the frame loop of
// each connection, the server's messages, and reconnecting inside a bounded
// window. Everything runs as one coroutine on the registry's executor, so
// the task's own state needs no lock; sockets, timers and the token all wake
// it through its Notifier.
//
// Nothing the task calls may end it unheard: a throw inside a connection's
// loop (a handler, the native layers, a parse, an allocation) ends that
// connection as a loss does, and a throw anywhere else ends the socket as a
// spent reconnect budget does, with "error" and then finishing's "close".
// Either way it is logged, and no exception leaves the task.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cmath>
#include <deque>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include "core/json.hpp"
#include "core/json_sorted.hpp"
#include "dataio/test_hooks.hpp"
#include "local_session/group_recovery.hpp"
#include "local_session/async.hpp"
#include "local_session/protocol.hpp"
#include "registry.hpp"
#include "shared.hpp"

namespace native_live_socket {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using local_session::async::kNever;
using local_session::async::Notifier;

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr double kConnectDeadlineMs = 10'000;
constexpr double kWriteDeadlineMs = 2'000;
constexpr double kSilenceMs = 35'000;
constexpr double kClockPeriodMs = 2'000;
// A welcome opens a quick round of clock requests, one at once and the rest
// this far apart, before the 2 s rhythm: a single sample may have waited on
// one way only (a busy machine, a relay) and be tens of milliseconds off,
// and a start agreed in the first seconds of a connection would carry that
// error whole. The estimate counts only once it rests on the whole round, or
// on a reply after it when the server left some of the round unanswered.
constexpr double kQuickClockPeriodMs = 100;
constexpr std::uint64_t kQuickClockRequests = 4;
constexpr double kWindowMs = 120'000;
constexpr double kLongLivedMs = 30'000;
constexpr std::uint32_t kMaxAttempts = 12;
constexpr std::size_t kMaxTextBytes = 524'288;
constexpr std::size_t kMaxDeferred = 8;
// What one server may send in a second before it is taken for a flood and
// its connection ends (a loss like any other: the socket reconnects within
// its window, and a server that floods again spends that window). A room's
// real traffic is a few messages a second; a reconnect's burst a few dozen.
constexpr double kFloodWindowMs = 1'000;
constexpr std::size_t kMaxMessagesPerWindow = 1'000;
constexpr std::size_t kMaxBytesPerWindow = 4u << 20;
// How far the server's clock, and a time the server names, may lie from
// this device's now: a day is far beyond any real skew or schedule.
constexpr double kMaxClockDistanceMs = 86'400'000;

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;

// What the reader hands to the loop: one message, or the end.
struct Incoming {
  bool end = false;
  bool binary = false;
  std::string text;
};

std::string member_text(const Json& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A server time on the native clock; null when it is not finite or lies
// more than a day from now, which no schedule of the group can mean.
Json native_time(double server_ms, double offset, double now) {
  const double at = server_ms - offset;
  if (!(std::fabs(at - now) <= kMaxClockDistanceMs)) return nullptr;
  return at;
}

void to_native_time(Json& holder, std::string_view key, double offset, double now) {
  if (!holder.is_object()) return;
  auto it = holder.find(key);
  if (it != holder.end() && it->is_number()) *it = native_time(it->get<double>(), offset, now);
}

// A start confirmation's times on the native clock.
void confirmation_to_native(Json& confirmation, double offset, double now) {
  if (!confirmation.is_object()) return;
  to_native_time(confirmation, "validUntil", offset, now);
  auto transition = confirmation.find("transition");
  if (transition != confirmation.end()) to_native_time(*transition, "executeAt", offset, now);
}

// One open connection, plain or TLS, with the reader that feeds the loop.
class Link {
 public:
  Link(std::unique_ptr<PlainWs> plain, std::unique_ptr<TlsWs> tls) : plain_(std::move(plain)), tls_(std::move(tls)) {}

  template <class F>
  decltype(auto) visit(F&& f) {
    if (plain_) return f(*plain_);
    return f(*tls_);
  }
  tcp::socket& socket() {
    if (plain_) return plain_->next_layer();
    return tls_->next_layer().next_layer();
  }
  void kill() {
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

  std::optional<Incoming> ready;  // the message the loop has not taken yet
  bool reader_done = false;
  double last_frame_at = 0;

 private:
  std::unique_ptr<PlainWs> plain_;
  std::unique_ptr<TlsWs> tls_;
};

class SocketTask : public std::enable_shared_from_this<SocketTask> {
 public:
  SocketTask(std::shared_ptr<Registry> registry, std::string id, std::string url, std::string code,
             Connection connection)
      : registry_(std::move(registry)),
        id_(std::move(id)),
        url_(std::move(url)),
        code_(std::move(code)),
        connection_(std::move(connection)),
        shared_(connection_.shared()),
        executor_(registry_->runtime()),
        wake_(std::make_shared<Notifier>(executor_)),
        reader_room_(std::make_shared<Notifier>(executor_)) {}

  awaitable<void> main() {
    auto self = shared_from_this();
    std::stop_callback on_cancel(shared_->token.get_token(), [weak = std::weak_ptr<Notifier>(wake_)] {
      if (auto notifier = weak.lock()) notifier->notify_from_any_thread();
    });
    std::exception_ptr failure;
    try {
      shared_->outgoing->set_waker([weak = std::weak_ptr<Notifier>(wake_)] {
        if (auto notifier = weak.lock()) notifier->notify_from_any_thread();
      });
      co_await run();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) give_up(failure);
    end();
  }

  // A throw outside a connection's loop: whatever connection is open is cut
  // and forgotten (its waiting requests fail), and the interface hears
  // "error" as when the reconnect budget is spent.
  void give_up(const std::exception_ptr& failure) noexcept {
    log_exception(id_, "the task ended by an exception", failure);
    try {
      if (auto link = std::exchange(link_, nullptr)) release(link);
      connection_.lost();
    } catch (...) {
      log_exception(id_, "cutting its connection threw", std::current_exception());
    }
    if (!std::exchange(gave_up_, true)) registry_->emit(id_, "error", nullptr);
  }

  // Finishes the socket once, however the task ended.
  void end() noexcept {
    if (std::exchange(ended_, true)) return;
    try {
      shared_->outgoing->close();
    } catch (...) {
      log_exception(id_, "closing its queue threw", std::current_exception());
    }
    registry_->finish(id_);
  }

 private:
  bool cancelled() const { return shared_->token.stop_requested(); }
  double now() const { return wake_->now(); }

  // Waits `ms`; false when the token fired first.
  awaitable<bool> sleep(double ms) {
    const double until = now() + ms;
    for (;;) {
      if (cancelled()) co_return false;
      if (now() >= until) co_return true;
      co_await wake_->wait_until(until);
    }
  }

  awaitable<void> run() {
    bool first = true;
    for (;;) {
      if (!first && lost_at_) {
        if (attempts_ > kMaxAttempts - 1 || now() - *lost_at_ >= kWindowMs) {
          registry_->emit(id_, "error", nullptr);
          co_return;
        }
        const std::uint32_t n = attempts_++;
        if (!co_await sleep(backoff_delay_ms(n))) co_return;
        // What was queued while disconnected is never sent late.
        shared_->outgoing->clear();
      }
      first = false;
      if (cancelled()) co_return;
      std::shared_ptr<Link> link = co_await connect();
      if (cancelled()) {
        if (link) link->kill();
        co_return;
      }
      if (!link) {
        if (!ever_welcomed_) {
          registry_->emit(id_, "error", nullptr);
          co_return;
        }
        continue;
      }
      link_ = link;
      connection_.mark_connected();
      connected_at_ = now();
      registry_->current_layers()->activate(id_, code_);
      registry_->emit(id_, "open", nullptr);
      auto [welcomed, stop] = co_await frame_loop(link);

      connection_.lost();
      if (cancelled() || stop) {
        link->kill();
        co_await reader_end(link);
        link_.reset();
        co_return;
      }
      if (!ever_welcomed_ && !welcomed) {
        link->kill();
        co_await reader_end(link);
        link_.reset();
        co_return;
      }
      ever_welcomed_ = ever_welcomed_ || welcomed;
      if (welcomed && now() - connected_at_ >= kLongLivedMs) lost_at_.reset();
      if (!lost_at_) {
        lost_at_ = now();
        attempts_ = 0;
      }
      recovery_.set_recovering();
      auto layers = registry_->current_layers();
      layers->socket_closed(id_);
      layers->deactivate(id_);
      registry_->emit(id_, "reconnecting", nullptr);
      co_await close_link(link);
      link_.reset();
    }
  }

  // Watches a deadline and the token while an operation runs: either one
  // shuts the socket, which ends every operation on it.
  struct Guard {
    core::Executor& executor;
    const std::atomic<bool>& stopping;
    core::TimerId timer = 0;
    std::optional<std::stop_callback<std::function<void()>>> on_cancel;
    bool fired = false;
    ~Guard() {
      // Frames dropped with a stopping executor must not touch its timers.
      if (timer != 0 && !stopping.load()) executor.cancel(timer);
    }
  };

  template <class Kill>
  std::unique_ptr<Guard> guard(double deadline, Kill kill, bool with_token) {
    auto g = std::unique_ptr<Guard>(new Guard{executor_, registry_->stopping});
    Guard* raw = g.get();
    auto shared_kill = std::make_shared<Kill>(std::move(kill));
    std::weak_ptr<SocketTask> weak = weak_from_this();
    g->timer = executor_.at(deadline, [raw, shared_kill] {
      raw->fired = true;
      (*shared_kill)();
    });
    if (with_token) {
      g->on_cancel.emplace(shared_->token.get_token(), std::function<void()>([this, weak, shared_kill] {
                             asio::post(executor_.context(), [weak, shared_kill] {
                               if (weak.lock()) (*shared_kill)();
                             });
                           }));
    }
    return g;
  }

  awaitable<std::shared_ptr<Link>> connect() {
    auto parsed = boost::urls::parse_absolute_uri(url_);
    if (!parsed) co_return nullptr;
    const bool tls = parsed->scheme() == "wss";
    std::string host(parsed->encoded_host());
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    const std::string port = parsed->has_port() ? std::string(parsed->port()) : std::string(tls ? "443" : "80");
    std::string target(parsed->encoded_path());
    if (target.empty()) target = "/";
    if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());
    std::string host_header(parsed->encoded_host());
    if (parsed->has_port()) host_header += ":" + port;

    std::shared_ptr<Link> link;
    std::unique_ptr<ssl::context> context;
    if (tls) {
      context = std::make_unique<ssl::context>(ssl::context::tls_client);
      const std::string bundle = dataio::test_hooks::ca_file();
      error_code ec;
      if (bundle.empty()) {
        context->set_default_verify_paths(ec);
      } else {
        context->load_verify_file(bundle, ec);
      }
      if (ec) co_return nullptr;
      context->set_verify_mode(ssl::verify_peer);
      link = std::make_shared<Link>(nullptr, std::make_unique<TlsWs>(executor_.context(), *context));
    } else {
      link = std::make_shared<Link>(std::make_unique<PlainWs>(executor_.context()), nullptr);
    }
    tcp::resolver resolver(executor_.context());
    auto g = guard(
        now() + kConnectDeadlineMs,
        [&resolver, link] {
          resolver.cancel();
          link->kill();
        },
        true);
    error_code ec;
    auto endpoints = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || g->fired || cancelled()) co_return nullptr;
    co_await asio::async_connect(link->socket(), endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || g->fired || cancelled()) co_return nullptr;
    link->socket().set_option(tcp::no_delay(true), ec);
    if (tls) {
      bool handshaken = co_await link->visit([&](auto& ws) -> awaitable<bool> {
        if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, TlsWs>) {
          auto& stream = ws.next_layer();
          error_code step;
          if (parsed->host_type() == boost::urls::host_type::name) {
            SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                     static_cast<void*>(const_cast<char*>(host.c_str())));
          }
          stream.set_verify_callback(ssl::host_name_verification(host));
          co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, step));
          co_return !step;
        } else {
          co_return true;
        }
      });
      if (!handshaken || g->fired || cancelled()) co_return nullptr;
    }
    co_await link->visit([&](auto& ws) -> awaitable<void> {
      ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                    false});
      ws.read_message_max(kMaxTextBytes);
      co_await ws.async_handshake(host_header, target, asio::redirect_error(asio::use_awaitable, ec));
    });
    if (ec || g->fired || cancelled()) co_return nullptr;
    // The TLS context must outlive the stream that uses it.
    contexts_.push_back(std::move(context));
    co_return link;
  }

  void start_reader(const std::shared_ptr<Link>& link) {
    auto self = shared_from_this();
    asio::co_spawn(executor_.context(), reader(link), asio::detached);
  }

  awaitable<void> reader(std::shared_ptr<Link> link) {
    auto self = shared_from_this();
    try {
      co_await link->visit([&](auto& ws) -> awaitable<void> {
        ws.control_callback([this, raw = link.get()](websocket::frame_type, beast::string_view) {
          raw->last_frame_at = now();
        });
        for (;;) {
          beast::flat_buffer buffer;
          error_code ec;
          co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
          Incoming incoming;
          if (ec) {
            incoming.end = true;
          } else {
            incoming.binary = ws.got_binary();
            if (!incoming.binary) incoming.text = beast::buffers_to_string(buffer.data());
            if (registry_->read_hook) registry_->read_hook(incoming.text);
          }
          link->ready = std::move(incoming);
          wake_->notify();
          if (ec) break;
          // One message at a time: the next is read only once this one is taken.
          while (link->ready) co_await reader_room_->wait_until(kNever);
        }
      });
    } catch (...) {
      // The loop sees a reader that is done and ends the connection.
      log_exception(id_, "the reader ended by an exception", std::current_exception());
      link->kill();
    }
    link->reader_done = true;
    wake_->notify();
  }

  // Cuts a connection that no loop reads any more and lets its reader see
  // the end: a reader holding a message nobody takes would wait forever.
  void release(const std::shared_ptr<Link>& link) {
    link->kill();
    if (link->ready && !link->ready->end) {
      link->ready.reset();
      reader_room_->notify();
    }
  }

  awaitable<void> reader_end(const std::shared_ptr<Link>& link) {
    while (!link->reader_done) {
      if (link->ready && !link->ready->end) {
        link->ready.reset();
        reader_room_->notify();
      }
      co_await wake_->wait_until(kNever);
    }
  }

  // Writes one frame within 2 s; false ends the connection.
  awaitable<bool> send_frame(const std::shared_ptr<Link>& link, const std::string& text) {
    auto g = guard(now() + kWriteDeadlineMs, [link] { link->kill(); }, false);
    error_code ec;
    co_await link->visit([&](auto& ws) -> awaitable<void> {
      ws.text(true);
      co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    });
    co_return !ec && !g->fired;
  }

  awaitable<void> close_link(std::shared_ptr<Link> link) {
    {
      auto g = guard(now() + kWriteDeadlineMs, [link] { link->kill(); }, false);
      error_code ec;
      co_await link->visit([&](auto& ws) -> awaitable<void> {
        co_await ws.async_close(websocket::close_reason{}, asio::redirect_error(asio::use_awaitable, ec));
      });
    }
    link->kill();
    co_await reader_end(link);
  }

  struct LoopEnd {
    bool welcomed = false;
    bool stop = false;
  };

  // A throw while a connection runs ends it as a loss does: the task goes
  // on from the loop's end as after any loss, and the loop's own state
  // (clock samples, held messages, its emission lock) goes with it.
  awaitable<LoopEnd> frame_loop(std::shared_ptr<Link> link) {
    LoopEnd end;
    std::exception_ptr failure;
    try {
      co_return co_await frames(link, end);
    } catch (...) {
      failure = std::current_exception();
    }
    log_exception(id_, "the connection ended by an exception", failure);
    co_return end;
  }

  // `end` holds what the connection has shown so far, even when it throws.
  awaitable<LoopEnd> frames(std::shared_ptr<Link> link, LoopEnd& end) {
    link->last_frame_at = now();
    // A group server may read its clock to the whole millisecond.
    local_session::protocol::ClockSync clock(local_session::protocol::ClockSync::Reading::MaybeWhole);
    std::optional<local_session::protocol::Ticker> tick;
    double welcomed_at = 0;
    std::uint64_t quick_left = 0;  // requests of the quick round still to send
    bool clock_settled = false;
    // When a reading the estimate disputes is checked by one more request:
    // a step or a slew is then followed a round trip later, not a period,
    // and a wrong answer is dropped as soon. Until its answer (or the next
    // request on the rhythm, should it go unanswered) timed messages wait,
    // so that none is placed by an offset a reading has just disputed.
    std::optional<double> recheck_at;
    bool rechecking = false;
    std::uint64_t recheck_id = 0;
    std::deque<Json> awaiting;
    std::optional<double> offset;
    std::deque<Json> deferred;
    std::mutex emission;  // this connection's events keep their order
    double flood_window_start = now();
    std::size_t flood_messages = 0;
    std::size_t flood_bytes = 0;
    start_reader(link);
    const auto release = [&] {
      rechecking = false;
      while (!awaiting.empty()) {
        Json held = std::move(awaiting.front());
        awaiting.pop_front();
        recovery_message(std::move(held), *offset, emission);
      }
    };
    // A start this device coordinates waits, as the timed messages do, to
    // name its moment on the server's clock (see Connection::settled_snapshot).
    bool disputed = false;
    const auto settle = [&] {
      if (rechecking) release();
      if (disputed) connection_.mark_clock_disputed(false);
      disputed = false;
    };

    for (;;) {
      if (cancelled()) co_return end;
      if (now() >= link->last_frame_at + kSilenceMs) co_return end;
      if (auto text = shared_->outgoing->pop()) {
        if (!co_await send_frame(link, *text)) co_return end;
        continue;
      }
      // Each request a little after its tick, so that the requests sample
      // the server's millisecond evenly (see ClockSync).
      if (end.welcomed && tick && now() >= tick->next() + clock.next_request_phase_ms() && tick->due(now())) {
        settle();
        const std::uint64_t request = clock.request(registry_->native_now());
        if (quick_left > 0 && --quick_left == 0) tick.emplace(welcomed_at + kClockPeriodMs, kClockPeriodMs);
        Json message = Json::object();
        message["sent_at"] = -static_cast<double>(request);
        message["type"] = "clock";
        if (!co_await send_frame(link, core::json::dump(message))) co_return end;
        continue;
      }
      if (recheck_at && now() >= *recheck_at) {
        recheck_at.reset();
        Json message = Json::object();
        recheck_id = clock.recheck(registry_->native_now());
        message["sent_at"] = -static_cast<double>(recheck_id);
        message["type"] = "clock";
        if (!co_await send_frame(link, core::json::dump(message))) co_return end;
        continue;
      }
      if (link->ready) {
        Incoming incoming = std::move(*link->ready);
        link->ready.reset();
        reader_room_->notify();
        if (incoming.end) co_return end;
        link->last_frame_at = now();
        if (now() >= flood_window_start + kFloodWindowMs) {
          flood_window_start = now();
          flood_messages = 0;
          flood_bytes = 0;
        }
        flood_bytes += incoming.text.size();
        if (++flood_messages > kMaxMessagesPerWindow || flood_bytes > kMaxBytesPerWindow) co_return end;
        if (incoming.binary) continue;
        if (incoming.text.size() > kMaxTextBytes) co_return end;
        auto parsed = core::json::parse(incoming.text);
        if (!parsed) continue;
        Json value = std::move(*parsed);
        if (value.is_object()) value.erase("native_applied");
        const std::string type = member_text(value, "type");
        if (type == "welcome") {
          end.welcomed = true;
          welcomed_at = now();
          quick_left = kQuickClockRequests;
          tick.emplace(welcomed_at, kQuickClockPeriodMs);
        }
        if (type == "error") {
          handle_server_message(std::move(value), emission);
          end.stop = true;
          co_return end;
        }
        if (type == "clock" && value.contains("sent_at") && value["sent_at"].is_number() &&
            value["sent_at"].get<double>() < 0) {
          const auto id = clock_reply_id(value["sent_at"].get<double>());
          if (!id) continue;
          auto server = value.find("server_ms");
          if (server == value.end() || !server->is_number()) continue;
          const double received = registry_->native_now();
          const double server_ms = server->get<double>();
          // A server clock more than a day from this device's is broken or
          // hostile: its sample would carry every time the server sends off
          // by as much, so it never reaches the estimate.
          if (!(std::fabs(server_ms - received) <= kMaxClockDistanceMs)) continue;
          auto estimate = clock.response(*id, received, server_ms);
          // Past the quick round, whose requests come this soon anyway; a
          // phase later, so that the two read the millisecond apart.
          if (*id > kQuickClockRequests && clock.disputed()) {
            recheck_at = now() + clock.next_request_phase_ms();
            rechecking = offset.has_value();
            if (rechecking && !disputed) connection_.mark_clock_disputed(true);
            disputed = disputed || rechecking;
          }
          if (estimate && !clock_settled)
            clock_settled = clock.samples() >= kQuickClockRequests || *id > kQuickClockRequests;
          if (estimate && clock_settled && std::fabs(*estimate) <= kMaxClockDistanceMs) {
            offset = *estimate;
            connection_.store_clock_offset(*estimate);
            while (!deferred.empty()) {
              Json held = std::move(deferred.front());
              deferred.pop_front();
              recovery_message(std::move(held), *offset, emission);
            }
          }
          if (*id == recheck_id) settle();
          continue;
        }
        if (type == "command" || type == "queue_aborted" || type == "start_confirmed") {
          if (offset && rechecking && awaiting.size() < kMaxDeferred) {
            awaiting.push_back(std::move(value));
          } else if (offset) {
            if (rechecking) release();
            recovery_message(std::move(value), *offset, emission);
          } else if (deferred.size() >= kMaxDeferred) {
            co_return end;
          } else {
            if (type == "command") value["snapshot"] = true;
            deferred.push_back(std::move(value));
          }
          continue;
        }
        handle_server_message(std::move(value), emission);
        continue;
      }
      if (link->reader_done) co_return end;
      double until = link->last_frame_at + kSilenceMs;
      if (end.welcomed && tick) until = std::min(until, tick->next() + clock.next_request_phase_ms());
      if (recheck_at) until = std::min(until, *recheck_at);
      co_await wake_->wait_until(until);
    }
  }

  void handle_server_message(Json message, std::mutex& emission) {
    connection_.reply(message);
    const std::string type = member_text(message, "type");
    if (type == "welcome") connection_.apply_welcome(message, ever_welcomed_);
    if (type == "participants") {
      auto it = message.find("participants");
      connection_.apply_roster(it != message.end() ? *it : Json(nullptr));
    }
    if (type == "welcome") message["resumed"] = ever_welcomed_;
    std::lock_guard lock(emission);
    participants_event(message);
  }

  void participants_event(const Json& message) {
    if (member_text(message, "type") == "participants") {
      auto it = message.find("participants");
      registry_->current_layers()->socket_roster(id_, it != message.end() ? *it : Json(nullptr));
    }
    registry_->emit(id_, "message", message);
  }

  void recovery_message(Json message, double offset, std::mutex& emission) {
    const std::string type = member_text(message, "type");
    if (type == "command") {
      if (!recovery_.accept(message)) {
        if (!recovery_.recovering()) return;
        Json notice = Json::object();
        notice["message"] = "Связь восстановлена. Повторно подготовьте группу перед запуском.";
        notice["transport"] = message;
        notice["type"] = "recovery_snapshot";
        std::lock_guard lock(emission);
        participants_event(notice);
        return;
      }
    }
    if (type == "start_confirmed" && recovery_.recovering()) return;
    deliver(std::move(message), offset);
  }

  MessageEmitter message_emitter() const {
    return [weak = std::weak_ptr<Registry>(registry_), id = id_](const Json& value) {
      if (auto registry = weak.lock()) registry->emit(id, "message", value);
    };
  }

  ReplySender reply_sender() const {
    return [outgoing = shared_->outgoing](const Json& value) { outgoing->try_push(core::json::dump(value)); };
  }

  void deliver(Json message, double offset) {
    auto layers = registry_->current_layers();
    const double now = registry_->native_now();
    if (message.is_object()) {
      auto confirmation = message.find("confirmation");
      if (confirmation != message.end()) confirmation_to_native(*confirmation, offset, now);
    }
    const std::string type = member_text(message, "type");
    if (type == "start_confirmed") {
      confirmation_to_native(message, offset, now);
      layers->accept_confirmation(id_, message);
      return;
    }
    if (type == "queue_aborted") {
      layers->abort_queue(id_, message, message_emitter());
      return;
    }
    auto abort = message.find("queue_abort");
    if (abort != message.end() && abort->is_object()) {
      layers->handle_queue_abort(id_, message, message_emitter());
      return;
    }
    auto found = message.find("action");
    Json action = found != message.end() ? *found : Json(nullptr);
    if (action.is_object()) {
      auto at = action.find("executeAt");
      if (at != action.end() && at->is_number()) *at = native_time(at->get<double>(), offset, now);
    }
    layers->observe_command(id_, message, action, reply_sender(), message_emitter());
  }

  std::shared_ptr<Registry> registry_;
  std::string id_;
  std::string url_;
  std::string code_;
  Connection connection_;
  std::shared_ptr<Shared> shared_;
  core::Executor& executor_;
  std::shared_ptr<Notifier> wake_;
  std::shared_ptr<Notifier> reader_room_;
  std::vector<std::unique_ptr<ssl::context>> contexts_;

  std::shared_ptr<Link> link_;  // the open connection, from its handshake until it is dropped
  bool gave_up_ = false;
  bool ended_ = false;

  local_session::group_recovery::Recovery recovery_;
  std::optional<double> lost_at_;
  std::uint32_t attempts_ = 0;
  double connected_at_ = 0;
  bool ever_welcomed_ = false;
};

}  // namespace

double backoff_delay_ms(std::uint32_t n) {
  return std::min(500.0 * std::pow(2.0, std::min<std::uint32_t>(n, 5)), 10'000.0);
}

std::optional<std::uint64_t> clock_reply_id(double sent_at) {
  // The server echoes what it was sent, but nothing stops it from sending
  // any number: one that names no possible request is no reply at all.
  const double id = -sent_at;
  if (!(id >= 0 && id < 18'446'744'073'709'551'616.0)) return std::nullopt;
  return static_cast<std::uint64_t>(id);
}

void spawn_socket_task(const std::shared_ptr<Registry>& registry, std::string id, std::string url,
                       std::string code) {
  core::Executor& executor = registry->runtime();
  asio::post(executor.context(), [registry, id = std::move(id), url = std::move(url), code = std::move(code)]() mutable {
    std::shared_ptr<SocketTask> task;
    try {
      // A socket closed before its task started has no events and no finish.
      std::optional<Connection> connection;
      {
        std::lock_guard lock(registry->mutex);
        auto found = registry->sockets.find(id);
        if (found == registry->sockets.end()) return;
        connection = found->second;
      }
      task = std::make_shared<SocketTask>(registry, id, std::move(url), std::move(code), std::move(*connection));
      // The task catches what its work throws; what might still escape it
      // ends the socket all the same.
      asio::co_spawn(registry->runtime().context(), task->main(), [task](std::exception_ptr failure) {
        if (failure) task->give_up(failure);
        task->end();
      });
    } catch (...) {
      if (task) {
        task->give_up(std::current_exception());
        task->end();
        return;
      }
      // No task to end: the socket ends as one that never connected.
      log_exception(id, "its task could not start", std::current_exception());
      registry->emit(id, "error", nullptr);
      registry->finish(id);
    }
  });
}

}  // namespace native_live_socket
