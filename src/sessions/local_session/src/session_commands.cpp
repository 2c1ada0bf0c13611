// Host, join and leave: the commands that open, replace and end a LAN session.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/os_error.hpp"
#include "discovery.hpp"
#include "group/queue_rules.hpp"
#include "joiner.hpp"
#include "local_session/session_commands.hpp"
#include "local_session_status.hpp"
#include "master.hpp"
#include "session_api.hpp"
#include "text.hpp"

namespace local_session {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

namespace {

// Codes of the system category are turned into text by number through os_error_text; other
// categories, such as Boost.Asio's own, supply their own message.
std::string system_text(const boost::system::error_code& error) {
  return error.category() == boost::system::system_category() ? core::os_error_text(error.value())
                                                              : error.message();
}

struct OpenedRoom {
  tcp::acceptor listener;
  udp::socket discovery;
  std::uint16_t port = 0;
};

// The room's two sockets, made on the executor's thread (and so in its
// network namespace).
async::awaitable<core::Result<OpenedRoom>> open_room(core::Executor& executor, std::uint16_t discovery_port) {
  // Both sockets are locals until the final move, so an early return closes whatever was already
  // open.
  tcp::acceptor listener(executor.context());
  boost::system::error_code error;
  listener.open(tcp::v4(), error);
  // Port 0 lets the system pick a free port, which is read back below. Each step runs only if the
  // one before it succeeded, so error keeps the first failure.
  if (!error) listener.bind(tcp::endpoint(asio::ip::address_v4::any(), 0), error);
  if (!error) listener.listen(asio::socket_base::max_listen_connections, error);
  if (error) co_return core::fail(system_text(error));

  udp::socket discovery(executor.context());
  discovery.open(udp::v4(), error);
  if (!error) discovery.bind(udp::endpoint(asio::ip::address_v4::any(), discovery_port), error);
  // The discovery port is fixed, unlike the listener's, so a clash with another program is an
  // expected case and gets its own message.
  if (error == asio::error::address_in_use)
    co_return core::fail("локальное подключение уже использует другая копия Tessaro");
  if (error) co_return core::fail("не удалось открыть локальное подключение");

  const auto local = listener.local_endpoint(error);
  if (error) co_return core::fail(system_text(error));
  co_return OpenedRoom{std::move(listener), std::move(discovery), local.port()};
}

// The master's own name is shown, and compared with joiners' names, as a
// joiner's is.
LanParticipant master_entry(const std::string& name) {
  // The master counts as ready from the start and carries protocols 4 and 1, the values
  // transport_state demands of each table entry before an automatic set.
  return LanParticipant{std::string(kMasterId), text::display_name(name), true, true,
                        std::nullopt, 4, 1, "local"};
}

struct Reached {
  Handshake handshake;
  tcp::endpoint master;
};

// Step by step as the join does it, on the executor: the connection within
// 2 s, then the hello.
async::awaitable<core::Result<Reached>> reach_master(LocalSessionState::Core& core, tcp::endpoint master,
                                                     std::string code, std::string name,
                                                     std::shared_ptr<async::Notifier> wake) {
  // The result is a socket, a timeout or an error text; once the two tests have returned, std::get
  // can rely on the socket. The code and name are parameters by value, so they live in the
  // coroutine's frame while it waits.
  auto connected = co_await connect_tcp(*core.executor, master, wake, nullptr);
  if (std::holds_alternative<ConnectTimedOut>(connected)) co_return core::fail("локальное подключение не ответило");
  if (auto* error = std::get_if<std::string>(&connected)) co_return core::fail(*error);
  auto handshake =
      co_await connect_to_master(core, std::move(std::get<tcp::socket>(connected)), code, name, wake, nullptr);
  if (!handshake) co_return core::fail(handshake.error());
  co_return Reached{std::move(*handshake), master};
}

}  // namespace

core::Result<Json> host_command(LocalSessionState& state, EventEmitter emitter, const std::string& code,
                                const std::string& name) {
  auto& core = *state.core();
  // The current session is stopped before the new sockets are opened, so if opening them fails the
  // old session does not come back.
  const std::uint64_t operation = stop_current(core);
  Sink sink = event_sink(state.core(), std::move(emitter), operation, code);
  auto& executor = *core.executor;
  TS_TRY(opened, async::run_and_wait(executor, open_room(executor, core.options.discovery_port)));

  auto token = std::make_shared<async::CancelToken>();
  auto room = std::make_shared<Room>(code, sink, core.time, executor);
  {
    auto table = room->participants.lock_ignoring_poison();
    // Entered before the first publish, so the first list already shows the master. The room's
    // budget is still full, so that list goes out at once.
    table->emplace(std::string(kMasterId), master_entry(name));
  }
  publish_participants(*room);

  LanSession session;
  session.operation = operation;
  session.token = token;
  session.room = room;
  session.tasks.push_back(
      async::spawn(executor, answer_discovery(executor, std::move(opened.discovery), token, code, opened.port)));
  session.tasks.push_back(async::spawn(executor, accept_lan_clients(executor, std::move(opened.listener), room, token)));
  if (auto installed = install_session(std::move(session), core, operation); !installed)
    return core::fail(installed.error());

  LocalSessionStatus status;
  status.operation = operation;
  status.connected = true;
  status.code = code;
  status.master = true;
  status.addresses = local_addresses(core, opened.port);
  // The host's own clock is the room's reference, so there is nothing to correct.
  status.clock_offset = 0;
  status.native_time = true;
  return status_json(status);
}

core::Result<Json> join_command(LocalSessionState& state, EventEmitter emitter, const std::string& code,
                                const std::string& name, const std::optional<std::string>& address) {
  auto& core = *state.core();
  auto& executor = *core.executor;
  const std::uint64_t operation = stop_current(core);

  std::optional<tcp::endpoint> master;
  bool typed = false;
  const std::string_view trimmed = address ? text::trim(*address) : std::string_view();
  // An address of nothing but spaces counts as none and leads to discovery, just like a missing
  // one.
  if (!trimmed.empty()) {
    master = parse_socket_address(trimmed);
    if (!master) return core::fail("Введите адрес в формате 192.168.1.10:12345");
    typed = true;
  } else {
    TS_TRY(found, async::run_and_wait(executor, discover_master(core, code, nullptr)));
    // Finding no master is not an error: the caller gets a status with this operation and code, in
    // which connected is not set.
    if (!found) {
      LocalSessionStatus status;
      status.operation = operation;
      status.code = code;
      status.native_time = true;
      return status_json(status);
    }
    master = *found;
  }

  // Trimmed before it is cut, so leading spaces do not use up the character limit.
  const std::string trimmed_name = text::first_chars(text::trim(name), text::kMaxNameChars);
  auto wake = async::Notifier::make(executor);
  TS_TRY(reached, async::run_and_wait(executor, reach_master(core, *master, code, trimmed_name, wake)));
  auto link = reached.handshake.link;
  // Closing is posted to the executor, where the link's work runs, instead of being done on the
  // calling thread.
  auto close_link = [&] { executor.post([link] { link->close(); }); };
  // Discovery and the handshake take time, and another command may start a session meanwhile. If
  // this join got operation 5 and the generation is now 6, its link is closed and the newer
  // session is left alone.
  if (core.generation.load() != operation) {
    close_link();
    return core::fail("Подключение группы отменено");
  }

  // Refers into the handshake, which is moved into args below, so whatever is needed from the
  // snapshot has to be taken before that.
  const Json& snapshot = reached.handshake.snapshot;
  const bool native = uses_session_clock(snapshot);
  const double offset = first_clock_offset(snapshot);
  std::optional<Json> transport;
  if (const Json& first_transport = group::member(snapshot, "transport"); !first_transport.is_null()) {
    // Only a master that uses the session clock has its command converted with the measured
    // offset; otherwise it is kept as received.
    transport = native ? protocol::client_command(first_transport, offset) : first_transport;
  }

  Sink sink = event_sink(state.core(), std::move(emitter), operation, code);
  // Passed on before the session loop is spawned, so the snapshot comes ahead of the events that
  // loop produces.
  sink(snapshot);

  auto token = std::make_shared<async::CancelToken>();
  auto shared = std::make_shared<JoinerShared>(wake);
  // The last value tells the loop whether the address came from discovery rather than from the
  // user.
  JoinerArgs args{std::move(reached.handshake), shared, token, sink, code, trimmed_name, *master, !typed};
  LanSession session;
  session.operation = operation;
  session.token = token;
  session.joiner = shared;
  session.tasks.push_back(async::spawn(executor, joiner_session_loop(core, std::move(args))));
  if (auto installed = install_session(std::move(session), core, operation); !installed)
    return core::fail(installed.error());

  // An abort already in force when the device joins is also sent as an event of its own, after the
  // session is installed.
  if (transport && group::member(*transport, "queue_abort").is_object()) sink(*transport);

  LocalSessionStatus status;
  status.operation = operation;
  status.connected = true;
  status.code = code;
  status.master = false;
  status.clock_offset = offset;
  status.native_time = native;
  status.transport = transport;
  return status_json(status);
}

void leave_command(LocalSessionState& state) {
  auto& core = *state.core();
  // Read before stop_current, because the layers have to be told the number of the session being
  // left, not that of the next one.
  const std::uint64_t operation = core.generation.load();
  auto layers = core.layers();
  layers->local_closed(operation);
  layers->deactivate(std::to_string(operation));
  stop_current(core);
}

}  // namespace local_session
