// Warming the next song's initial bank against the fake companion host: what
// is asked, when the reservation is attached, and that every lease taken is
// given back on every way out that does not hand it on.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "fakes/kestrin_host/fake_host.hpp"
#include "show/setlist_player.hpp"
#include "show/setlist_warmup.hpp"

namespace {

using audio::ScheduledPresetBlock;
using audio::ScheduledPresetRoute;
using audio::setlist::WarmupResult;
using kestrin_test::Answer;
using kestrin_test::FakeHost;
using kestrin_test::Json;
using kestrin_test::SleepAdvancedClock;
using Status = WarmupResult::Status;

// Builds a preset block routed to Quorrel, with two controls fixed at 7=100 and 1=0. Passing
// nullopt as the program leaves a block with controls alone, which the first test expects to need
// no warm-up. Program, controls and target all go into the hashed bank id, so changing any of them
// here changes the expected hash below.
ScheduledPresetBlock quorrel_block(double at, std::optional<std::uint8_t> program, std::string target = "amp") {
  ScheduledPresetBlock block;
  block.at_sec = at;
  block.route = ScheduledPresetRoute::Quorrel{std::move(target), program, {{7, 100}, {1, 0}}};
  return block;
}

// A block that carries a ready bank instead of a Quorrel route. The trailing 1 comes back as the
// reservation's initial_slot. It differs from the 0 that a route's one-slot bank gets, so a lost
// value would show.
ScheduledPresetBlock bank_block(double at) {
  ScheduledPresetBlock block;
  block.at_sec = at;
  block.bank = kestrin::ScheduledPedalboardBank{"bank-b", {{0, "amp", 4, {}}, {1, "fx", 9, {}}}, 1};
  return block;
}

// Only the time of the first block matters to these tests. It is what a preset's time is compared
// with to tell whether it belongs to the song's start.
audio::PerformancePlanInput plan_from(double first_block) {
  audio::PerformancePlanInput plan;
  plan.blocks.push_back({first_block, {120.0, 4, 0.0}, {}});
  plan.duration_seconds = 60.0;
  return plan;
}

TEST(SetlistWarmup, IsNeededOnlyForACompanionPresetAtTheSongStart) {
  ScheduledPresetBlock midi;
  midi.route = ScheduledPresetRoute::Midi{"port", {}, {}};
  struct Case {
    const char* what;
    std::vector<ScheduledPresetBlock> presets;
    double first_block;
    bool needed;
  };
  // The two rows just after 2.0 bracket the tolerance: 0.5 ms late still counts as the start, 2 ms
  // late does not.
  const Case cases[] = {
      {"no presets", {}, 0.0, false},
      {"a program at the first block", {quorrel_block(2.0, 5)}, 2.0, true},
      {"half a millisecond after the first block", {quorrel_block(2.0005, 5)}, 2.0, true},
      {"two milliseconds after it", {quorrel_block(2.002, 5)}, 2.0, false},
      {"controls only", {quorrel_block(0.0, std::nullopt)}, 0.0, false},
      {"a MIDI route", {midi}, 0.0, false},
      {"a bank", {bank_block(0.0)}, 0.0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(audio::setlist::warmup_needed(c.presets, plan_from(c.first_block)), c.needed) << c.what;
  }
}

TEST(SetlistWarmup, TheRouteNamesItsBankAndTheTargetsToSpare) {
  const auto bank = audio::setlist::initial_bank(quorrel_block(0.0, 5));
  ASSERT_TRUE(bank);
  // SHA-256 of {"ccs":[{"cc":7,"value":100},{"cc":1,"value":0}],"program":5,"targetId":"amp"}.
  EXPECT_EQ(bank->id, "native-initial-25176612d3327c4a4a37ecdbdee7c451f42012961e7747c6e56341834d4ca368");
  ASSERT_EQ(bank->slots.size(), 1u);
  EXPECT_EQ(bank->slots[0].target_id, "amp");
  EXPECT_EQ(bank->slots[0].program, 5);
  EXPECT_EQ(bank->initial_slot, 0);
  // Moving the same route from 0 s to 9 s must keep the id, while program 6 in place of 5 must
  // change it. A block with its own bank keeps the id it was given.
  EXPECT_EQ(audio::setlist::initial_bank(quorrel_block(9.0, 5))->id, bank->id) << "the time is not part of it";
  EXPECT_NE(audio::setlist::initial_bank(quorrel_block(0.0, 6))->id, bank->id);
  EXPECT_EQ(audio::setlist::initial_bank(bank_block(0.0))->id, "bank-b");

  // "amp" is routed to twice, at 0 and 3, but is listed once, in order of first appearance.
  const std::vector<ScheduledPresetBlock> blocks = {quorrel_block(0, 1, "amp"), bank_block(1),
                                                    quorrel_block(2, 2, "fx"), quorrel_block(3, 3, "amp")};
  EXPECT_EQ(audio::setlist::quorrel_targets(blocks), (std::vector<std::string>{"amp", "fx"}));
  // The slots of a bank also name "amp" and "fx", yet blocks holding only banks add no targets.
  EXPECT_TRUE(audio::setlist::quorrel_targets(std::vector<ScheduledPresetBlock>{bank_block(0), bank_block(1)}).empty());

  const std::string a = audio::setlist::new_lease_id();
  const std::string b = audio::setlist::new_lease_id();
  EXPECT_NE(a, b);
  EXPECT_EQ(std::count(a.begin(), a.end(), '-'), 2);
}

// What the host holds and how it answers stageBank.
struct Host {
  // The defaults describe a host that can stage but holds a different bank, so warming "bank-b"
  // has to go through stageBank. The resident revision 3 and the staged revision 9 differ so that
  // a test can tell which answer a reservation was built from.
  std::string instance = "host-1";
  std::vector<std::string> capabilities = {"stagedBanks", "asyncPreparation"};
  bool bank_ready = true;
  std::string bank = "other";
  std::uint64_t bank_revision = 3;
  int retryable_answers = 0;  // stageBank answers retryable this often first
  std::string staged_instance = "host-1";
  std::uint64_t staged_revision = 9;
};

// The presets are kept beside the result because warm_up attaches the reservation to them in
// place.
struct Warmed {
  WarmupResult result;
  std::vector<ScheduledPresetBlock> presets;
  std::vector<Json> requests;
};

// Runs one warm-up against a scripted host and returns the outcome with every request the host
// received. The guard is handed to warm_up, and a test makes it return false to cancel the
// warm-up.
Warmed warm(Host h, std::function<bool()> guard = [] { return true; },
         std::vector<ScheduledPresetBlock> presets = {bank_block(0.0)}) {
  // Declared before the host because the handler captures it by reference, so it outlives the
  // host.
  int stage_requests = 0;
  FakeHost host([&](const Json& request) {
    const std::string command = request["command"];
    if (command == "status") {
      return Answer::ok({{"protocolVersion", 3},
                         {"capabilities", h.capabilities},
                         {"instanceId", h.instance},
                         {"bankReady", h.bank_ready},
                         {"bankId", h.bank},
                         {"bankLease", "resident-lease"},
                         {"bankRevision", h.bank_revision}});
    }
    if (command == "stageBank") {
      // The count goes up after the comparison: with retryable_answers at 3, requests 0, 1 and 2
      // are told to retry and the fourth is staged.
      if (stage_requests++ < h.retryable_answers) return Answer::ok({{"retryable", true}});
      // Bank id and lease are echoed from the request, so only the revision and the instance can
      // make this confirmation fail.
      return Answer::ok({{"stagedBankReady", true},
                         {"stagedBankId", request["bankId"]},
                         {"stagedBankLease", request["leaseId"]},
                         {"stagedBankRevision", h.staged_revision},
                         {"instanceId", h.staged_instance}});
    }
    // Other commands, discardStagedBank among them, are simply acknowledged. Tests find them in
    // the recorded requests.
    return Answer::ok();
  });
  kestrin::ManagedCore core;
  SleepAdvancedClock clock;
  const std::vector<std::string> spare = {"amp", "fx"};
  Warmed run;
  run.presets = std::move(presets);
  run.result = audio::setlist::warm_up(&core, run.presets, spare, guard, clock);
  for (const std::string& line : host.lines()) run.requests.push_back(Json::parse(line));
  return run;
}

// Keeps the order of arrival, so front() is the first request of that command.
std::vector<Json> of(const Warmed& run, const std::string& command) {
  std::vector<Json> out;
  for (const Json& r : run.requests) {
    if (r["command"] == command) out.push_back(r);
  }
  return out;
}

TEST(SetlistWarmup, AStagedBankIsReservedAndItsLeaseHandedOn) {
  const Warmed run = warm(Host{});
  ASSERT_EQ(run.result.status, Status::done) << run.result.error;
  const auto staged = of(run, "stageBank");
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0]["bankId"], "bank-b");
  EXPECT_EQ(staged[0]["protectedTargets"], Json({"amp", "fx"}));
  EXPECT_EQ(staged[0]["slots"].size(), 2u);
  // The lease id is new on each run, so the expected value is read from the request itself.
  const std::string lease = staged[0]["leaseId"];
  ASSERT_TRUE(run.result.release);
  EXPECT_EQ(*run.result.release, lease);
  EXPECT_TRUE(of(run, "discardStagedBank").empty()) << "released only after the song's start";
  const auto& reserved = run.presets.front().reserved_bank;
  ASSERT_TRUE(reserved);
  EXPECT_EQ(reserved->bank_id, "bank-b");
  EXPECT_EQ(reserved->lease, lease);
  EXPECT_EQ(reserved->host_instance_id, "host-1");
  // 9 is the revision from the stageBank answer, not the resident bank's 3.
  EXPECT_EQ(reserved->revision, 9u);
  EXPECT_EQ(reserved->initial_slot, 1);
  EXPECT_FALSE(reserved->resident);
}

TEST(SetlistWarmup, AResidentBankNeedsNoStaging) {
  Host h;
  h.bank = "bank-b";
  const Warmed run = warm(h);
  ASSERT_EQ(run.result.status, Status::done) << run.result.error;
  EXPECT_TRUE(of(run, "stageBank").empty());
  // No lease was taken for a bank already resident, so the caller gets nothing to release. The
  // reservation carries the host's own lease instead.
  EXPECT_FALSE(run.result.release);
  const auto& reserved = run.presets.front().reserved_bank;
  ASSERT_TRUE(reserved);
  EXPECT_TRUE(reserved->resident);
  EXPECT_EQ(reserved->lease, "resident-lease");
  EXPECT_EQ(reserved->revision, 3u);
}

// Every failure and every abandoned warm-up gives back the lease it took.
TEST(SetlistWarmup, EveryOtherWayOutReleasesTheLease) {
  struct Case {
    const char* what;
    std::function<void(Host&)> host;
    Status status;
    std::string error;
    bool staged;  // a lease was taken (and must be discarded)
  };
  // The first two rows fail on the status answer, before a lease exists; the others fail after
  // stageBank was sent. At one try per 50 ms, 60 s allows about 1,200 tries, so 100,000 retryable
  // answers cannot run out first.
  const Case cases[] = {
      {"an old host", [](Host& h) { h.capabilities = {"stagedBanks"}; }, Status::failed,
       "Для прогрева следующей песни обновите Quorrel: нужен отдельный следующий банк", false},
      {"a resident bank of revision 0",
       [](Host& h) {
         h.bank = "bank-b";
         h.bank_revision = 0;
       },
       Status::failed, "Quorrel returned an invalid resident bank revision", false},
      {"another host instance answers", [](Host& h) { h.staged_instance = "host-2"; }, Status::failed,
       "Quorrel did not confirm the reserved next bank", true},
      {"a staged revision of 0", [](Host& h) { h.staged_revision = 0; }, Status::failed,
       "Quorrel did not confirm the reserved next bank", true},
      {"no free instances for 60 s", [](Host& h) { h.retryable_answers = 100'000; }, Status::failed,
       "Свободные экземпляры Qlink не появились за время прогрева", true},
  };
  for (const Case& c : cases) {
    // Each row alters a fresh default host, so no change leaks into the next.
    Host h;
    c.host(h);
    const Warmed run = warm(h);
    EXPECT_EQ(run.result.status, c.status) << c.what;
    EXPECT_EQ(run.result.error, c.error) << c.what;
    EXPECT_FALSE(run.result.release) << c.what;
    EXPECT_FALSE(run.presets.front().reserved_bank) << c.what;
    const auto staged = of(run, "stageBank");
    const auto discarded = of(run, "discardStagedBank");
    // Exactly one discard is required even after many retries, and none where no lease was taken.
    // The assertion also protects the indexing below.
    ASSERT_EQ(discarded.size(), c.staged ? 1u : 0u) << c.what;
    if (c.staged) {
      EXPECT_EQ(discarded[0]["leaseId"], staged.front()["leaseId"]) << c.what;
    }
  }
}

TEST(SetlistWarmup, RetriesEvery50MsUnderOneLeaseUntilTheHostHasRoom) {
  Host h;
  h.retryable_answers = 3;
  const Warmed run = warm(h);
  ASSERT_EQ(run.result.status, Status::done) << run.result.error;
  const auto staged = of(run, "stageBank");
  // Three retryable answers plus the one that succeeds make four requests, all under the same
  // lease.
  ASSERT_EQ(staged.size(), 4u);
  for (const Json& request : staged) EXPECT_EQ(request["leaseId"], staged[0]["leaseId"]);
}

TEST(SetlistWarmup, ACancelDuringTheRetriesAbandonsItAndGivesTheLeaseBack) {
  Host h;
  h.retryable_answers = 100'000;
  int asked = 0;
  // The setlist is cancelled after a few rounds.
  const Warmed run = warm(h, [&] { return ++asked < 12; });
  // A cancel is reported apart from a failure and carries no error text.
  EXPECT_EQ(run.result.status, Status::abandoned);
  EXPECT_TRUE(run.result.error.empty());
  EXPECT_FALSE(run.presets.front().reserved_bank);
  const auto discarded = of(run, "discardStagedBank");
  ASSERT_EQ(discarded.size(), 1u);
  EXPECT_EQ(discarded[0]["leaseId"], of(run, "stageBank").front()["leaseId"]);
}

TEST(SetlistWarmup, WithoutAHostItFailsAsTheClientWould) {
  std::vector<ScheduledPresetBlock> presets = {bank_block(0.0)};
  SleepAdvancedClock clock;
  // The guard never refuses here, so the missing core is the only reason to stop.
  const auto result = audio::setlist::warm_up(nullptr, presets, {}, [] { return true; }, clock);
  EXPECT_EQ(result.status, Status::failed);
  EXPECT_EQ(result.error, "Quorrel is not running");
}

}  // namespace
