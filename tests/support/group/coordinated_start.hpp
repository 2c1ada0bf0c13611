#pragma once
// "native_group_start" through the real dispatcher: a master device hosting a
// LAN room over loopback with a joiner, its live socket to the fake group
// server, and an automatic set bound on both devices, wired as start-up
// wires them. The start's waits and the socket's deadlines, back-off and
// clock requests run in virtual time. Shared by the coordinated start's
// command tests.
#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "core/clock.hpp"
#include "fakes/group_server/group_server_process.hpp"
#include "support/audio/engine_fixtures.hpp"
#include "support/group/live_socket_room.hpp"
#include "support/group/native_group_room.hpp"

namespace coordinated_start_test {

using namespace group_room;

inline constexpr const char* kCode = "654321";
inline const std::string kToken(48, 'c');

class StartFixture : public ::testing::Test {
 protected:
  explicit StartFixture(group_server_test::ServerOptions server = {}) : server_(std::move(server)) {}

  void SetUp() override {
    server_.create_room(kCode, kToken);
    sockets_ = &wire_live_socket(master_, start_clock_, socket_clock_);
    start_ = master_.app().states().get_shared<native_start::NativeStartState>().get();
    tones_ = {setlist_test::write_tone(dir_, "a.wav", 4.0, 330.0), setlist_test::write_tone(dir_, "b.wav", 4.0, 440.0)};
    plan_ = group_test::make_plan(group_test::uniform(2, {.duration = 4.0, .brk = 0.5}), true);
    auto address = host_room(master_, kCode);
    ASSERT_TRUE(address) << address.error();
    address_ = *address;
    auto joined = join_room(joiner_, kCode, address_);
    ASSERT_TRUE(joined) << joined.error();
    const std::vector<Json> songs = {group_song(0, tones_[0], 4.0, 0.5), group_song(1, tones_[1], 4.0, 0.5)};
    for (GroupDevice* device : {&master_, &joiner_}) {
      auto prepared = prepare(*device, kCode, plan_, songs);
      ASSERT_TRUE(prepared) << prepared.error();
    }
    ASSERT_NO_FATAL_FAILURE(cue("ui:0"));
    ASSERT_EQ(*master_.call("native_live_socket_open",
                            {{"id", "s1"}, {"url", server_.socket_url(kCode, "&master_token=" + kToken)}}),
              Json(nullptr));
    ASSERT_NO_FATAL_FAILURE(socket_ready());
  }
  void TearDown() override {
    if (sockets_ != nullptr) (void)master_.call("native_live_socket_close", {{"id", "s1"}});
  }

  // Entry 0 prepared everywhere under `id`: the joiner reports itself ready for it.
  void cue(const std::string& id) {
    ASSERT_TRUE(local_session::publish_command(
        master_.lan(),
        *group::read_transport_action(group_test::make_transport(plan_, 0, false, local_session::clock_ms())), id));
    ASSERT_TRUE(eventually([&] { return applied(master_, id) && applied(joiner_, id); }));
    ASSERT_TRUE(eventually([&] {
      auto lan = local_session::native_snapshot(master_.lan(), master_.operation());
      if (!lan || !lan->participants.is_array() || lan->participants.size() < 2) return false;
      for (const auto& one : lan->participants)
        if (one.value("master", false) != true && one.value("ready", false) != true) return false;
      return true;
    })) << "the joiner never became ready";
  }
  // Clock replies come on the socket's ticks: moves its time until the
  // channel may coordinate (after a loss, through the back-off too).
  void socket_ready() {
    ASSERT_TRUE(eventually([&] {
      auto socket = native_live_socket::connection(*sockets_, "s1");
      if (socket && socket->snapshot()) return true;
      socket_clock_->advance(100);
      return false;
    })) << "the live socket never became ready to coordinate";
  }

  Json automatic(std::size_t entry = 0) const {
    return group_test::make_transport(plan_, entry, true, local_session::clock_ms());
  }
  std::future<app::Reply> start(const std::string& id, std::size_t entry = 0) {
    return std::async(std::launch::async, [this, id, entry] {
      Json args = {{"socketId", "s1"}, {"lanOperation", master_.operation()}, {"commandId", id},
                   {"action", automatic(entry)}};
      return app::dispatch(master_.app(), table_, "native_group_start", std::move(args)).get();
    });
  }
  // Whether the confirmed start `id` is being renewed (its renewal clears
  // the slot when it ends).
  bool renewing(const std::string& id) {
    std::lock_guard lock(start_->active_mutex);
    return start_->active != nullptr && start_->active->command_id == id;
  }
  // Waits until the start waits for its moment in virtual time while its
  // renewal waits for its first cycle; a start that ended instead shows its
  // answer.
  ::testing::AssertionResult agreed(std::future<app::Reply>& reply, const std::string& id) {
    auto waiting = [&] { return start_clock_->waiters() >= 1 && renewing(id); };
    if (eventually([&] { return waiting() || reply.wait_for(0s) == std::future_status::ready; }) && waiting()) {
      return ::testing::AssertionSuccess();
    }
    if (reply.wait_for(0s) != std::future_status::ready) return ::testing::AssertionFailure() << "still negotiating";
    auto done = reply.get();
    return ::testing::AssertionFailure() << "the start ended: " << (done ? done->dump() : done.error());
  }
  std::string frames() const {
    std::string out;
    for (const auto& f : server_.frames()) {
      const Json m = f.value("message", Json());
      if (!m.is_object() || m.value("type", "") == "clock") continue;
      out += f.value("dir", "") + " " + m.value("type", "") + " " + m.value("command_id", "") + " " +
             (m.contains("participants") ? m["participants"].dump() : "") + " " +
             (m.contains("accepted") ? m["accepted"].dump() : "") + "\n";
    }
    return out;
  }
  // The types of the start messages the server received for `id`, in order.
  std::vector<std::string> start_messages(const std::string& id) const {
    std::vector<std::string> types;
    for (const auto& message : server_.received()) {
      const std::string type = message.value("type", "");
      if (type.ends_with("_start") && message.value("command_id", "") == id) types.push_back(type);
    }
    return types;
  }
  std::size_t received(const std::string& type, const std::string& id) const {
    std::size_t n = 0;
    for (const auto& message : server_.received(type)) n += message.value("command_id", "") == id ? 1u : 0u;
    return n;
  }
  // The stopping command the start's withdrawal sent the server, once it came.
  std::optional<Json> stop_sent_for(const std::string& id) const {
    for (const auto& message : server_.received("command")) {
      if (message.value("command_id", "").starts_with("native-cancel-") && message["action"].is_object() &&
          message["action"].value("cancelledStart", "") == id) {
        return message;
      }
    }
    return std::nullopt;
  }
  // Whether the server's room was given a command under `id`.
  bool server_relayed(const std::string& id) const {
    for (const auto& f : server_.frames()) {
      const Json m = f.value("message", Json());
      if (f.value("dir", "") == "out" && m.is_object() && m.value("type", "") == "command" &&
          m.value("command_id", "") == id) {
        return true;
      }
    }
    return false;
  }
  // Whether the device heard of a command under `id` from its LAN room.
  static bool heard(const GroupDevice& device, const std::string& id) {
    for (const auto& command : device.events().of_type("command"))
      if (command.value("command_id", "") == id) return true;
    return false;
  }
  // The id of the stopping command the LAN room carried for start `id`.
  static std::optional<std::string> lan_stop_for(const GroupDevice& device, const std::string& id) {
    for (const auto& command : device.events().of_type("command")) {
      const std::string cid = command.value("command_id", "");
      if (cid.starts_with("native-cancel-") && command["action"].is_object() &&
          command["action"].value("cancelledStart", "") == id) {
        return cid;
      }
    }
    return std::nullopt;
  }
  bool negotiating() {
    std::lock_guard lock(start_->pending_mutex);
    return start_->pending != nullptr;
  }

  std::shared_ptr<core::VirtualClock> start_clock_ = std::make_shared<core::VirtualClock>(0);
  std::shared_ptr<core::VirtualClock> socket_clock_ = std::make_shared<core::VirtualClock>(0);
  group_server_test::GroupServerProcess server_;
  stem_test::TempDir dir_;
  std::vector<std::string> tones_;
  Json plan_;
  GroupDevice master_;
  GroupDevice joiner_;
  std::string address_;
  native_live_socket::NativeSocketState* sockets_ = nullptr;
  native_start::NativeStartState* start_ = nullptr;
  app::CommandTable table_ = app::build_command_table();
};

}  // namespace coordinated_start_test
