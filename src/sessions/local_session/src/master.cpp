/*
 * Accepts joining devices and runs one coroutine service for each until it leaves or the token is
 * cancelled. A service admits its peer by the first line, then relays room broadcasts and answers
 * the peer's lines, and at the end takes its participant out of the room. The services meet in the
 * shared Room, where the transport lock is taken before the participants lock. Locks are released
 * before anything is awaited, and the sink is called only after the transport lock is free.
 */
#include "master.hpp"

#include <boost/asio/co_spawn.hpp>

#include <deque>
#include <random>

#include "core/json_sorted.hpp"
#include "group/queue_rules.hpp"
#include "local_session/group_queue.hpp"
#include "line_link.hpp"
#include "text.hpp"

namespace local_session {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using group::member;

namespace {

// Refusals a joiner can act on. Closed without a word, it would tell its
// musician to check the room code, which is not what went wrong.
constexpr std::string_view kRoomFullText = "Группа заполнена: в ней уже 32 устройства.";
constexpr std::string_view kNoNameText = "Укажите имя устройства, чтобы войти в группу.";
constexpr std::string_view kNameTakenText = "Это имя уже занято в группе. Выберите другое имя устройства.";

// Shared by the accept loop and the completion handlers of its services; the loop returns only
// once running is back to zero.
struct ClientCount {
  std::size_t running = 0;
};

// Why a joiner gets no seat, if it gets none: the room is full, or another
// member (the master included) goes by the same name in any letter case.
std::optional<std::string_view> seat_refusal(const ParticipantTable& table, const std::string& name) {
  if (table.size() >= kMaxParticipants) return kRoomFullText;
  const std::string folded = text::lowercase(name);
  for (const auto& [id, participant] : table) {
    if (text::lowercase(participant.name) == folded) return kNameTakenText;
  }
  return std::nullopt;
}

std::string line_text(const Json& value) { return core::json::dump(core::json::sorted(value)); }

// Whether a ready report names the room's current target (none for none).
bool names_current_target(const RoomTransport& transport, const std::optional<group::QueueReadyFor>& ready_for) {
  // A report without a target passes whatever the last command is. One with a target needs a last
  // command whose action yields an equal target, so a report about an earlier one is ignored.
  if (!ready_for) return true;
  std::optional<group::QueueReadyFor> target;
  if (transport.last_command) target = group::action_target(member(*transport.last_command, "action"));
  return target && *target == *ready_for;
}

// One joiner's connection from hello to clean-up. Everything it waits for signals the single
// wake_, so a wake-up does not say what happened and each loop looks at all its conditions again.
class ClientService {
 public:
  ClientService(core::Executor& executor, std::shared_ptr<Room> room, std::shared_ptr<async::CancelToken> token)
      : executor_(executor),
        room_(std::move(room)),
        token_(std::move(token)),
        wake_(async::Notifier::make(executor)),
        rng_(std::random_device{}()) {
    token_->watch(wake_);
  }

  // admit returning true means a participant row exists, not that the snapshot went out. If that
  // write failed, serve returns at once because writable_ is false, and clean_up still removes the
  // row.
  async::awaitable<void> run(tcp::socket socket) {
    link_ = std::make_shared<LineLink>(std::move(socket), wake_);
    link_->start_reading();
    const bool admitted = co_await admit();
    awaiting_ = false;
    if (!admitted) {
      link_->close();
      co_return;
    }
    co_await serve();
    clean_up();
  }

  // Whether the connection still waits for its hello.
  bool awaiting() const { return awaiting_; }
  // Gives the connection's place to a newcomer: it is closed without a word.
  void evict() {
    // Nothing is closed here: the wait in admit wakes, sees evicted_ and returns false, and run
    // then closes the link. Once the hello has been taken evicted_ is no longer looked at.
    awaiting_ = false;
    evicted_ = true;
    wake_->notify();
  }

 private:
  double now() const { return wake_->now(); }

  // Reads and checks the hello; on success the participant is in the table
  // and the snapshot is on its way.
  async::awaitable<bool> admit() {
    // Fixed once, so wake-ups do not extend the wait: a connection served from 1000 ms has until
    // 6000 ms. The link is looked at before the clock, so a line that is ready when the deadline
    // passes is still read.
    const double deadline = now() + kHelloWaitMs;
    std::optional<LineEvent> first;
    for (;;) {
      if (token_->cancelled() || evicted_) co_return false;
      if ((first = link_->take())) break;
      if (now() >= deadline) co_return false;
      co_await wake_->wait_until(deadline);
    }
    // Cleared as soon as the first event is taken and before the next suspension, so the accept
    // loop no longer counts this connection or picks it for eviction.
    awaiting_ = false;
    if (first->kind != LineEvent::Kind::line) co_return false;
    auto message = group::read_client_message(first->text);
    if (!message) co_return false;
    const auto* hello = std::get_if<group::Hello>(&*message);
    if (hello == nullptr) co_return false;
    // What the others are shown: no marks that hide, reorder or break it,
    // and no blank ends that would set it apart from a name it looks like.
    const std::string name = text::display_name(hello->name);
    // Decides for the rest of the connection whether times go out unconverted and whether pings,
    // pongs and clock requests are handled.
    native_ = hello->lan_protocol == 2;
    // A wrong code is closed without a word and checked before the refusals below, so only a peer
    // that knows the code learns that the room is full or a name is taken.
    if (hello->code != room_->code) co_return false;
    if (name.empty()) co_return co_await refuse(kNoNameText);
    id_ = next_participant_id();

    std::optional<std::string> refusal;
    {
      // Held until the row is inserted, so the last command and the start gate cannot change
      // between these checks and the joiner's entry. The first reason found is the one reported.
      auto transport = room_->transport.lock(kTransportPoisoned);
      if (!transport) co_return false;
      auto& state = **transport;
      const auto& last = state.last_command;
      if (automatic_failure_needs_confirmation(last, hello->start_protocol, hello->queue_failure_protocol, native_)) {
        refusal = "Обновите приложение для входа в автоматический сет с обработкой отказов.";
      } else if (queue_abort_needs_confirmation(last)) {
        refusal = "Автоматический сет уже запущен. Для нового входа остановите и заново подготовьте группу.";
      } else if (state.start_gate.blocks_join(room_->time.clock_ms())) {
        refusal = "Согласуется запуск группы. Повторите вход через несколько секунд.";
      }
      if (!refusal) {
        auto table = room_->participants.lock(kParticipantsPoisoned);
        if (!table) co_return false;
        // The seat check and the insertion share one participants lock; otherwise two joiners
        // could both take the last seat or the same name.
        if (auto no_seat = seat_refusal(**table, name)) {
          refusal = std::string(*no_seat);
        } else {
          (*table)->emplace(id_, LanParticipant{id_, name, false, false, std::nullopt, hello->start_protocol,
                                                hello->queue_failure_protocol, "local"});
        }
      }
    }
    // Sent after the block has released both locks, because the write may suspend for up to two
    // seconds.
    if (refusal) co_return co_await refuse(*refusal);
    // The others learn of the newcomer before it subscribes, so this one
    // does not reach it.
    publish_participants(*room_);
    auto [receiver, snapshot] = room_snapshot(*room_, wake_);
    receiver_ = std::move(receiver);
    joined_ = true;
    // True even though the write failed: the row already exists, and only this answer makes run go
    // on to clean_up, which removes it.
    if (!co_await write(protocol::wire_message(std::move(snapshot), native_, room_->time))) co_return true;
    writable_ = true;
    co_return true;
  }

  async::awaitable<bool> write(std::string line) { co_return co_await link_->write_line(std::move(line), *token_); }

  // Tells the joiner why it is not admitted; the connection is then closed.
  async::awaitable<bool> refuse(std::string_view message) {
    const std::string error = line_text(Json{{"message", message}, {"type", "error"}});
    // The result is ignored since the connection closes either way. Returning false lets admit
    // pass the refusal straight on as its own answer.
    co_await link_->write_line(error, *token_);
    co_return false;
  }

  // Each pass looks at five sources from a random start, acts on the first that is ready and
  // begins again; a start of 3 gives the order 3, 4, 0, 1, 2. The random start keeps one busy
  // source from starving the others. The loop sleeps only after a pass in which nothing was ready,
  // and returning ends the connection.
  async::awaitable<void> serve() {
    if (!writable_) co_return;
    protocol::Heartbeat heartbeat(now());
    protocol::Ticker ticker(now());
    RateBudget lines(kLineBurst, kLinesPerSecond, now());
    constexpr int kSources = 5;
    for (;;) {
      bool acted = false;
      const int start = static_cast<int>(rng_() % kSources);
      for (int k = 0; k < kSources && !acted; ++k) {
        switch ((start + k) % kSources) {
          case 0:
            if (token_->cancelled()) co_return;
            break;
          case 1:
            if (native_ && now() >= heartbeat.deadline()) co_return;
            break;
          case 2:
            if (native_ && ticker.due(now())) {
              // Checked here as well as in case 1, which may not have been reached yet in this
              // pass when the start is 2.
              if (heartbeat.expired(now())) co_return;
              acted = true;
              const Json ping{{"id", heartbeat.ping()}, {"type", "ping"}};
              if (!co_await write(core::json::dump(ping))) co_return;
            }
            break;
          case 3:
            if (auto item = receiver_->take()) {
              acted = true;
              if (!co_await relay(std::move(*item))) co_return;
            }
            break;
          case 4:
            if (auto event = link_->take()) {
              acted = true;
              if (event->kind != LineEvent::Kind::line) co_return;
              // Spent before the line is parsed, so unreadable lines count too. A peer sending 300
              // lines a second loses 200 net from its budget of 200 and is dropped after about a
              // second.
              if (!lines.spend(now())) co_return;
              if (!co_await handle_line(event->text, heartbeat)) co_return;
            }
            break;
        }
      }
      if (!acted) {
        // Other peers have no heartbeat or ticker to serve, so only a notification wakes their
        // loop.
        const double next = native_ ? std::min(heartbeat.deadline(), ticker.next()) : async::kNever;
        co_await wake_->wait_until(next);
      }
    }
  }

  async::awaitable<bool> relay(BroadcastReceiver::Item item) {
    if (!item.lagged) {
      auto value = core::json::parse(item.text);
      // A broadcast that does not parse is skipped and the connection goes on; false is kept for
      // failed writes.
      if (!value) co_return true;
      co_return co_await write(protocol::wire_message(std::move(*value), native_, room_->time));
    }
    // Items were lost: a fresh snapshot stands in for them.
    auto [receiver, snapshot] = room_snapshot(*room_, wake_);
    receiver_ = std::move(receiver);
    // Copied before the snapshot is moved away and its times converted. The copy is still in the
    // master's clock, so the second write below shifts it exactly once.
    Json transport = member(snapshot, "transport");
    if (!co_await write(protocol::wire_message(std::move(snapshot), native_, room_->time))) co_return false;
    if (!native_ && transport.is_object())
      co_return co_await write(protocol::wire_message(std::move(transport), false, room_->time));
    co_return true;
  }

  // Returns false only when a reply could not be written. Unreadable lines and a repeated hello
  // are ignored, unlike in admit, where a bad first line ends the connection.
  async::awaitable<bool> handle_line(const std::string& line, protocol::Heartbeat& heartbeat) {
    auto message = group::read_client_message(line);
    if (!message) co_return true;
    if (const auto* report = std::get_if<group::TransitionReady>(&*message)) {
      record_transition(*room_, id_, *report);
    } else if (const auto* failure = std::get_if<group::QueueFailureLine>(&*message)) {
      publish_queue_failure(*room_, id_, group::QueueFailure{failure->run_id, failure->plan_id, failure->entry_id});
    } else if (const auto* ready = std::get_if<group::Ready>(&*message)) {
      apply_ready_report(*ready);
    } else if (const auto* ping = std::get_if<group::Ping>(&*message)) {
      if (native_) {
        const std::string pong = core::json::dump(Json{{"id", ping->id}, {"type", "pong"}});
        co_return co_await write(pong);
      }
    } else if (const auto* pong = std::get_if<group::Pong>(&*message)) {
      if (native_) heartbeat.pong(pong->id, now());
    } else if (const auto* clock = std::get_if<group::ClockRequest>(&*message)) {
      if (native_) {
        const Json reply{{"id", clock->id},
                         {"server_ms", core::json::finite_or_null(room_->time.clock_ms())},
                         {"type", "clock"}};
        co_return co_await write(core::json::dump(reply));
      }
    }
    co_return true;
  }

  // Stores the member's readiness. A report of not ready also aborts an armed start and
  // invalidates the gate, so a start cannot go ahead on readiness that was withdrawn.
  void apply_ready_report(const group::Ready& ready) {
    std::optional<Json> cancel;
    std::optional<Json> notice;
    {
      auto transport = room_->transport.lock_ignoring_poison();
      if (!names_current_target(*transport, ready.ready_for)) return;
      std::optional<std::pair<std::string, Json>> aborted;
      if (!ready.ready) {
        aborted = transport->start_gate.abort_armed(std::nullopt, room_->time.clock_ms());
        transport->start_gate.invalidate();
      }
      if (auto table = room_->participants.lock(kParticipantsPoisoned)) {
        auto it = (*table)->find(id_);
        if (it != (*table)->end()) {
          it->second.ready = ready.ready;
          // Kept only together with ready, so a member that is not ready never carries a target.
          it->second.ready_for = ready.ready ? ready.ready_for : std::nullopt;
        }
      }
      // Published while the transport lock is still held, which keeps the abort and its
      // announcement together. The participants lock was already released with the if above.
      cancel = publish_cancel(*transport, *room_, std::move(aborted));
      if (!ready.ready) notice = abort_connection(*transport, *room_->broadcast, id_);
    }
    // The sink receives its messages after the block, so it does not run under the transport lock.
    if (notice) room_->sink(std::move(*notice));
    if (cancel) confirm_command(room_->sink, std::move(*cancel));
    publish_participants(*room_);
  }

  // Undoes admit. Leaving counts like a withdrawn readiness: an armed start is aborted and the
  // gate invalidated, and the member also goes from the barrier and the table before the others
  // get the new list.
  void clean_up() {
    if (!joined_) {
      link_->close();
      return;
    }
    std::optional<Json> cancel;
    std::optional<Json> notice;
    {
      // admit turns a joiner away when this lock fails, but a leaving member has to be removed in
      // any case.
      auto transport = room_->transport.lock_ignoring_poison();
      const double at = room_->time.clock_ms();
      auto aborted = transport->start_gate.abort_armed(std::nullopt, at);
      transport->start_gate.invalidate();
      transport->barrier.remove(id_);
      if (auto table = room_->participants.lock(kParticipantsPoisoned)) (*table)->erase(id_);
      cancel = publish_cancel(*transport, *room_, std::move(aborted));
      notice = abort_connection(*transport, *room_->broadcast, id_);
    }
    if (notice) room_->sink(std::move(*notice));
    if (cancel) confirm_command(room_->sink, std::move(*cancel));
    publish_participants(*room_);
    receiver_.reset();
    link_->close();
  }

  core::Executor& executor_;
  std::shared_ptr<Room> room_;
  std::shared_ptr<async::CancelToken> token_;
  std::shared_ptr<async::Notifier> wake_;
  std::minstd_rand rng_;
  std::shared_ptr<LineLink> link_;
  std::shared_ptr<BroadcastReceiver> receiver_;
  std::string id_;
  bool native_ = false;
  bool awaiting_ = true;   // no hello yet
  bool evicted_ = false;   // closed for a newcomer while it waited
  bool joined_ = false;    // a participant record exists
  bool writable_ = false;  // the snapshot went out
};

}  // namespace

// Keeps at most one accept outstanding and starts a service for each connection. After
// cancellation it returns only when the services, which watch the same token, have finished.
async::awaitable<void> accept_lan_clients(core::Executor& executor, tcp::acceptor acceptor, std::shared_ptr<Room> room,
                                          std::shared_ptr<async::CancelToken> token) {
  auto wake = async::Notifier::make(executor);
  token->watch(wake);
  auto count = std::make_shared<ClientCount>();

  // Shared with the accept handler, so the socket and the result outlive the loop if it ends while
  // an accept is pending.
  struct Accepted {
    bool done = false;
    boost::system::error_code error;
    tcp::socket socket;
    explicit Accepted(asio::io_context& context) : socket(context) {}
  };
  std::shared_ptr<Accepted> pending;
  // The connections waiting for their hello, oldest first.
  std::deque<std::weak_ptr<ClientService>> awaiting;
  for (;;) {
    if (token->cancelled()) break;
    if (!pending) {
      pending = std::make_shared<Accepted>(executor.context());
      acceptor.async_accept(pending->socket, [pending, wake](const boost::system::error_code& error) {
        pending->done = true;
        pending->error = error;
        wake->notify();
      });
    }
    if (pending->done) {
      auto accepted = std::move(pending);
      pending.reset();
      if (accepted->error) {
        // Accept errors are dropped; a short pause keeps a persistent one
        // (out of descriptors) from spinning.
        co_await wake->wait_until(wake->now() + 100);
        continue;
      }
      // Leaves only connections still waiting for a hello, so the limit below does not count
      // admitted or finished ones.
      std::erase_if(awaiting, [](const std::weak_ptr<ClientService>& weak) {
        const auto service = weak.lock();
        return !service || !service->awaiting();
      });
      // Services are appended in order of acceptance, so the front is the oldest. With 16 waiting,
      // the next connection evicts that one and takes its place.
      if (awaiting.size() >= kMaxAwaitingHello) {
        if (const auto oldest = awaiting.front().lock()) oldest->evict();
        awaiting.pop_front();
      }
      ++count->running;
      auto service = std::make_shared<ClientService>(executor, room, token);
      // Held weakly: the spawned coroutine owns the service, and this list must not keep a
      // finished one alive.
      awaiting.push_back(service);
      asio::co_spawn(
          executor.context(),
          [service, socket = std::move(accepted->socket)]() mutable -> async::awaitable<void> {
            co_await service->run(std::move(socket));
          },
          [count, wake](std::exception_ptr) {
            // Runs whether the service returned or threw; the exception is dropped, and the notify
            // wakes the final wait for zero.
            --count->running;
            wake->notify();
          });
      continue;
    }
    co_await wake->wait_until(async::kNever);
  }
  boost::system::error_code ignored;
  // Closed before the wait below, so no new connection comes in while the last services finish.
  acceptor.close(ignored);
  while (count->running > 0) co_await wake->wait_until(async::kNever);
}

}  // namespace local_session
