// The end of an idle sink's lead, from timing reports that a busy machine
// makes late now and then. The sequences are what reports on a sound server
// gave with its main thread sharing a core with busier work: the first
// report comes before the sink took up the stream's 5 ms block, and one in
// a few is a millisecond or two late.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lead_end.hpp"

namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kEnd = 5'000 * kMs;  // the lead's true end, as some instant

struct Case {
  const char* name;
  std::vector<std::int64_t> offsets_us;  // each report's figure against the true end
  std::int64_t told_us;                  // what is told after the last
};

TEST(LeadEnd, TheEarliestReportOfALeadIsItsEndAndALaterBlockRenewsIt) {
  const Case cases[] = {
      {"steady reports", {12, -3, 5, 0, 8}, -3},
      {"the last report a millisecond late", {5'000, 10, 0, 4, 1'000}, 0},
      {"the last report 1.9 ms late", {5'000, 0, 3, 1'900}, 0},
      {"the lead shortened by a block after the first report", {10'000, 5'010, 10, -5, 20}, -5},
      {"a late report, then the lead shortened by a block", {1'200, -5'000, -4'990}, -5'000},
      {"the lead renewed a block later", {0, 2, 5'004, 5'010, 5'001}, 5'001},
      {"a late report after the lead renewed", {0, 5'000, 6'500, 5'003}, 5'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::LeadEnd lead;
    for (const std::int64_t offset : c.offsets_us) lead.report(kEnd + offset * 1'000);
    EXPECT_EQ((lead.end_ns() - kEnd) / 1'000, c.told_us);
  }
}

TEST(LeadEnd, OnceTheSinkReadsTheStreamThereIsNoLeadUntilItsNextReport) {
  platform::LeadEnd lead;
  EXPECT_EQ(lead.end_ns(), 0);
  lead.report(kEnd);
  lead.clear();
  EXPECT_EQ(lead.end_ns(), 0);
  // A lead after that is its own: an earlier one does not hold it back.
  lead.report(kEnd + 7 * kMs);
  EXPECT_EQ(lead.end_ns(), kEnd + 7 * kMs);
}

}  // namespace
