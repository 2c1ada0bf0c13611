// A room's master and a joiner end to end, each facing a hostile peer over
// real loopback sockets: a joiner that sends the input's lines after its
// hello, and a master that answers a join with them. After each input the
// master still admits a new joiner, the join has answered, and what the
// joiner passed on of the hostile master is bounded: a few events per line
// up to the line budget, lists of at most 32 members whose names are shown
// as a master would show them.
#include <future>

#include "fuzz_check.hpp"
#include "lan_harness.hpp"
#include "line_link.hpp"
#include "text.hpp"

namespace {

using namespace lan_test;

constexpr const char* kCode = "123456";

// Lets a device's executor run what it has queued. No real-time pause as in
// the tests' settle: every check below waits on what it expects itself, and
// a pause per step would leave the fuzzer a few inputs a second.
void drain(Device& device) {
  for (int round = 0; round < 2; ++round) {
    std::promise<void> done;
    device.core().executor->post([&] { done.set_value(); });
    done.get_future().wait();
  }
}

struct Room {
  std::shared_ptr<core::VirtualClock> clock = std::make_shared<core::VirtualClock>();
  Device master{clock, {1'700'000'000'000.0, 25, free_udp_port()}};
  Device joiner{clock, {1'700'000'000'000.0 - 1000.0, 0, free_udp_port()}};
  RawListener listener;
  std::uint16_t port = 0;
  int probes = 0;

  Room() {
    auto hosted = master.host(kCode, "Zed");
    FUZZ_CHECK(hosted.has_value(), "the room opens");
    port = room_port(*hosted);
  }

  // A new joiner is admitted: the master reads its hello and sends the room.
  bool admits() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      drain(master);
      RawPeer probe = RawPeer::connect_to(port);
      if (!probe.send_line(hello(kCode, "probe " + std::to_string(++probes)))) continue;
      auto first = probe.json_line();
      if (first && type_of(*first) == "participants") return true;
    }
    return false;
  }
};

std::string as_lines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::string_view line : lines) (out += line) += '\n';
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Room* room = new Room();  // lives for the whole run
  const std::string lines = as_lines(fuzz::pieces(fuzz::text(data, size)));
  room->master.events().clear();
  room->joiner.events().clear();

  // A joiner that says hello, then the lines.
  {
    RawPeer peer = RawPeer::connect_to(room->port);
    if (!peer.connected()) std::fprintf(stderr, "no connection to the room: %s\n", peer.failure().c_str());
    FUZZ_CHECK(peer.connected(), "the room takes connections");
    peer.send_line(hello(kCode, "fuzz"));
    peer.send(lines);
    drain(room->master);
  }
  FUZZ_CHECK(room->admits(), "the master still admits a joiner");

  // A master that answers a join with the lines.
  auto joined = room->joiner.join_async("42", "Ann", loopback(room->listener.port()));
  {
    auto peer = room->listener.accept();
    if (!peer && joined.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      // The join answered without connecting: say what it answered.
      const auto early = joined.get();
      std::fprintf(stderr, "join answered without connecting: %s\n",
                   early ? core::json::dump(*early).c_str() : early.error().c_str());
    }
    FUZZ_CHECK(peer.has_value(), "the joiner connects");
    FUZZ_CHECK(peer->line().has_value(), "the joiner says hello");
    peer->send(lines);
    drain(room->joiner);
  }
  FUZZ_CHECK(joined.wait_for(std::chrono::seconds(10)) == std::future_status::ready, "a join answers");
  (void)joined.get();
  local_session::leave_command(room->joiner.state());
  drain(room->joiner);

  // Virtual time stands still: the budgets never refill within a run.
  const auto events = room->joiner.events().all();
  FUZZ_CHECK(static_cast<double>(events.size()) <= 2 * local_session::kLineBurst + 3, "a flooding master is dropped");
  std::size_t lists = 0;
  for (const auto& event : events) {
    if (type_of(event) != "participants") continue;
    ++lists;
    const Json& members = event["participants"];
    if (!members.is_array()) continue;
    FUZZ_CHECK(members.size() <= local_session::kMaxParticipants, "a list holds at most 32 members");
    for (const Json& member : members) {
      if (!member.is_object() || !member.contains("name") || !member["name"].is_string()) continue;
      const std::string& name = member["name"].get_ref<const std::string&>();
      FUZZ_CHECK(local_session::text::display_name(name) == name, "names are shown as a master shows them");
    }
  }
  FUZZ_CHECK(static_cast<double>(lists) <= 1 + local_session::kParticipantsBurst + static_cast<double>(events.size() - lists),
             "participant lists are passed on at the room's pace");
  return 0;
}
