// Slot activation against a leased bank, a host restarted under it, and
// discarding a staged bank.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "core/log.hpp"
#include "fakes/kestrin_host/fake_host.hpp"
#include "kestrin/banks.hpp"

namespace {

using namespace kestrin_test;
using kestrin::BankLease;

// Runs slot activation and the discarding of staged banks against a fake host whose status answers
// the tests control. Activation asks for the status first, compares it with the lease and only
// then sends activateBankSlot, so a mismatch leaves one new line at the host. An outcome is an
// error, a reply, or success with an empty optional when the guard said no. The host callbacks
// hold their data by reference, so a test can change what the host reports between calls.
struct Resident {
  std::string bank = "bank-a";
  std::string lease = "lease-1";
  std::string instance = "host-1";
  std::uint64_t revision = 4;
};

Answer status_of(const Resident& r) {
  return Answer::ok({{"protocolVersion", 3}, {"bankReady", true}, {"bankId", r.bank}, {"bankLease", r.lease},
                     {"instanceId", r.instance}, {"bankRevision", r.revision}});
}

class BanksTest : public ::testing::Test {
 protected:
  // The bank, slot and control are fixed, so the expected lines differ only in what the lease
  // adds.
  kestrin::Outcome activate(const std::optional<BankLease>& lease, bool guard = true) {
    const std::pair<std::uint8_t, std::uint8_t> controls[] = {{11, 64}};
    return kestrin::activate_bank_slot(core_, "bank-a", 3, controls, lease, [guard] { return guard; });
  }
  kestrin::ManagedCore core_;
};

// Lease id and host instance must both match the status. The revision counts only when the lease's
// last member is true: against the resident revision 4, a lease with 99 and false matches, one
// with 5 and true does not.
TEST_F(BanksTest, ALeaseMustMatchTheResidentBankOfTheSameHostProcess) {
  Resident resident;
  FakeHost host([&](const Json& request) {
    if (request["command"] == "status") return status_of(resident);
    return Answer::ok({{"activated", true}});
  });
  struct Case {
    BankLease lease;
    bool matches;
    const char* line;  // the activation sent, when it matches
  };
  const Case cases[] = {
      {{"lease-1", "host-1", 4, true}, true,
       R"({"bankId":"bank-a","ccs":[{"cc":11,"value":64}],"command":"activateBankSlot","expectedBankRevision":4,"leaseId":"lease-1","slot":3})"},
      {{"lease-1", "host-1", 99, false}, true,
       R"({"bankId":"bank-a","ccs":[{"cc":11,"value":64}],"command":"activateBankSlot","leaseId":"lease-1","slot":3})"},
      {{"lease-1", "host-1", 5, true}, false, nullptr},
      {{"lease-2", "host-1", 4, false}, false, nullptr},
      {{"lease-1", "host-0", 4, false}, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lease.lease_id + "/" + c.lease.instance_id + "/" + std::to_string(c.lease.revision));
    const auto before = host.lines().size();
    auto outcome = activate(c.lease);
    if (c.matches) {
      ASSERT_TRUE(outcome && *outcome);
      EXPECT_TRUE((*outcome)->activated);
      EXPECT_EQ(host.lines().back(), c.line);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), "Quorrel pedalboard bank changed before activation");
      // The one added line is the status request; no activation followed it.
      EXPECT_EQ(host.lines().size(), before + 1);
    }
  }
  // With no lease there is nothing to compare, and the line still carries leaseId, written as
  // null.
  auto without = activate(std::nullopt);
  ASSERT_TRUE(without && *without);
  EXPECT_EQ(host.lines().back(),
            R"({"bankId":"bank-a","ccs":[{"cc":11,"value":64}],"command":"activateBankSlot","leaseId":null,"slot":3})");

  // A false guard stops the call before even the status goes out, so the count stays the same
  // instead of growing by one.
  const auto before = host.lines().size();
  auto quiet = activate(std::nullopt, false);
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->has_value());
  EXPECT_EQ(host.lines().size(), before);
}

// The status read during activation also teaches the core what the host can do. When the
// connection is lost that knowledge returns to unknown, which is nullopt and not false.
TEST_F(BanksTest, AHostRestartedSinceTheAdoptionLosesTheLeaseAndWhatTheConnectionKnew) {
  Resident resident;
  auto script = [&](const Json& request) {
    if (request["command"] == "status") {
      return Answer::ok({{"bankReady", true}, {"bankId", resident.bank}, {"bankLease", resident.lease},
                         {"instanceId", resident.instance}, {"bankRevision", resident.revision},
                         {"protocolVersion", 3}, {"capabilities", {"asyncPreparation"}}});
    }
    return Answer::ok({{"activated", true}});
  };
  // Held in an optional so that the first host can be destroyed and a second started while core_
  // lives on with its old connection.
  std::optional<FakeHost> host(std::in_place, script);
  const BankLease lease{"lease-1", "host-1", 4, true};
  ASSERT_TRUE(activate(lease));
  EXPECT_EQ(kestrin::lock_core(core_)->async_preparation(), true);

  host.reset();
  resident.instance = "host-2";  // the same bank and lease, but a new process
  host.emplace(script);
  // This request is used up on finding the dead connection and is not sent again to the new host,
  // which is why the second host's list at the end holds just a status.
  Json control = Json::object();
  control["command"] = "control";
  EXPECT_FALSE(kestrin::request(core_, control));  // the old connection is gone
  {
    auto held = kestrin::lock_core(core_);
    EXPECT_FALSE(held->connected());
    EXPECT_EQ(held->async_preparation(), std::nullopt);
  }
  auto outcome = activate(lease);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Quorrel pedalboard bank changed before activation");
  EXPECT_EQ(host->commands(), std::vector<std::string>{"status"});
}

// A refusal without an error member gets the general text; one that has it is passed on in the
// host's own words.
TEST_F(BanksTest, ARefusedStatusOrActivationFailsWithTheBankText) {
  Json status_reply = {{"ok", false}};
  FakeHost host([&](const Json& request) {
    if (request["command"] == "status") return Answer::json(status_reply);
    return Answer::json({{"ok", false}, {"error", "slot is empty"}});
  });
  auto refused = activate(std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Quorrel rejected the bank command");
  // Changes the answer of the running host, so the same call now gets past the status and fails at
  // the activation.
  status_reply = {{"ok", true}, {"protocolVersion", 3}, {"bankReady", true}, {"bankId", "bank-a"}};
  auto empty = activate(std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "slot is empty");
}

// The application handle as the deferred form sees it: the managed client
// looked up by its type.
struct StateHandle {
  kestrin::ManagedCore* core;
  // Compiles only for a T that a ManagedCore pointer converts to, so a lookup of another type
  // fails at build time.
  template <class T>
  T* state() const {
    return core;
  }
};

// The failure is looked for in the log file, where two lines are expected: one naming the command
// and one from the discard itself.
TEST_F(BanksTest, DiscardingAStagedBankOnlyLogsAFailure) {
  // The process id keeps test programs running side by side out of each other's folder, and
  // remove_all clears what an earlier process with the same id may have left.
  const auto dir = std::filesystem::temp_directory_path() / ("kestrin-banks-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  core::log::init({.dir = dir, .product_file = "Tessaro.log", .second_file = "tessaro.log", .to_stdout = false});
  kestrin::discard_staged_bank(core_, "lease-9");  // no host running
  {
    FakeHost host([&](const Json&) { return Answer::ok(); });
    kestrin::ManagedCore managed;
    StateHandle app{&managed};
    kestrin::discard_staged_bank_from_state(app, "lease-10");
    EXPECT_EQ(host.lines(), std::vector<std::string>{R"({"command":"discardStagedBank","leaseId":"lease-10"})"});
  }
  // Must come before the file is read, so that lines still waiting to be written are in it.
  core::log::flush();
  std::ifstream in(dir / "tessaro.log");
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("Quorrel command discardStagedBank failed: Quorrel is not running"), std::string::npos) << log;
  EXPECT_NE(log.find("could not discard staged Quorrel bank: Quorrel is not running"), std::string::npos) << log;
  std::filesystem::remove_all(dir);
}

}  // namespace
