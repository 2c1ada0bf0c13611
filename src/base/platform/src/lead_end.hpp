#pragma once
// When a sink that reads nothing of a stream yet will have played out the
// lead it rendered before the stream came: right after an output opens on
// an idle sink, the sink plays out that lead first, and a beginning at the
// head of the stream is heard the instant it ends.
#include <cstdint>

namespace platform {

// Each timing report gives the lead's end as its instant plus the sink's
// latency then. A report is never early: the server measures the sink
// before it stamps the report, and the stamp is moved onto our clock after
// the report came; a thread preempted in between on a busy machine makes
// the figure late, by a millisecond or two. So the earliest of the lead's
// reports is the truest. The lead itself only moves on by whole render
// blocks (the sink shortens it as it takes up the latency the stream asked
// for, or renders another block before the stream has anything to play):
// a report that far later is the lead renewed, and is taken.
class LeadEnd {
 public:
  // A report of the lead's end.
  void report(std::int64_t end_ns) {
    if (end_ns_ == 0 || end_ns < end_ns_ || end_ns - end_ns_ > kRenewedNs) end_ns_ = end_ns;
  }
  // The sink reads the stream: there is no lead any more.
  void clear() { end_ns_ = 0; }
  // The lead's end; 0 when there is none.
  std::int64_t end_ns() const { return end_ns_; }

  // Later than a busy machine's report is late, sooner than the shortest
  // render block a stream asks a sink for (5 ms).
  static constexpr std::int64_t kRenewedNs = 3'000'000;

 private:
  std::int64_t end_ns_ = 0;
};

}  // namespace platform
