#pragma once
// The offset estimator each connection keeps of the clock at its other end:
// on a LAN room, the master's session clock, read exactly; on the live
// socket, the group server's, which may read its clock to the whole
// millisecond. It does no input or output: the connection sends the
// requests it names and feeds it the replies.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace local_session::protocol {

// Estimates master clock minus local clock from request/reply samples: the
// sample with the smallest round trip among the last 8 wins (of equal round
// trips the newest). A sample whose offset is more than a day is refused
// like one that is not finite. One per connection, no lock.
//
// A server that may read its clock to the whole millisecond
// (`Reading::MaybeWhole`) is estimated by bounds instead. A reply read at
// server time S to a request sent at t0 and answered at t1 says that the
// offset lies between S - t1 and S - t0, and up to a millisecond above
// that when S is a whole millisecond, since such a clock reads short by
// wherever in the millisecond it was read. Every sample's bounds hold
// however long the request or its answer waited on the way (a busy server
// or relay only widens them), so the estimate is the middle of what the
// newest samples' bounds leave together: a mean of offsets would take half
// of every wait on the way in, and the best round trip alone the whole
// truncation of its millisecond. The requests must be spread over the
// millisecond (see request_phase_ms: a steady rhythm keeps one phase, and
// with it one truncation, for the whole connection) so that some read it
// early and some late. Where an older sample's bounds no longer meet the
// newer ones' (a clock stepped, or drifted over the window) the estimate
// rests on the newer ones alone. A reading whose bounds leave what the
// believed samples leave yields no estimate, so that the owner keeps the
// one it had: it is believed once the next reading agrees with it and not
// with them (the clock stepped), and never when the next does not (a stale
// or garbled answer moves nothing). A clock that moved lately may go on
// moving as fast as a time daemon slews it (500 ppm): while the estimate
// rests on a few samples since it moved, a reading that a clock so slewed
// from them would give is taken at once; a first reading of a slew that
// fitted only loosely, as wide bounds may, is taken back as its start when
// the next agrees with it. Two machines' clocks run apart by tens of ppm,
// which over the eight samples' 16 s is more than the bounds leave: once
// the slope of a minute or two of readings tells a drift from none, and no
// step explains them as well, the samples are carried to the newest's time
// at that drift, and older ones join while it is known well enough.
// Readings taken within a second of each other whose bounds, but for one
// of them, leave each other's by more than a millisecond show a clock that
// ticks coarser (answers that waited on the way only widen their own):
// from then on a whole reading may be short by a tick, the next of the
// ticks system clocks keep (4, 10, 15.625 ms) that holds what they show,
// and the requests spread over that tick instead of the millisecond.
class ClockSync {
 public:
  enum class Reading { Exact, MaybeWhole };
  explicit ClockSync(Reading reading = Reading::Exact) : reading_(reading) {}
  std::uint64_t request(double now_ms);
  // A request out of the rhythm, sent to check a disputed reading: it
  // leaves the rhythm's phases as they are.
  std::uint64_t recheck(double now_ms);
  std::optional<double> response(std::uint64_t id, double received_ms, double server_ms);
  std::optional<double> sample(double sent_ms, double received_ms, double server_ms, bool recheck = false);
  // How many samples the estimate rests on.
  std::size_t samples() const { return reading_ == Reading::MaybeWhole ? resting_ : samples_.size(); }
  // How much later than its rhythm request `id` goes out, in ms: the
  // requests of every eight take the eight eighths of a millisecond, each
  // half of those before the quarters (0, 1/2, 1/4, 3/4, 1/8, ...), so that
  // a few of them already sample the millisecond evenly.
  static double request_phase_ms(std::uint64_t id);
  // The same for the request that goes out next; for a clock seen to tick
  // coarser than a millisecond, the eighths of its tick.
  double next_request_phase_ms() const { return request_phase_ms(phased_ + 1) * tick_ms_; }
  // Whether the newest reading, on the rhythm, left what the believed
  // samples leave: it waits for the next to tell a clock that moved from a
  // wrong answer, and a recheck sent at once tells it a round trip later.
  bool disputed() const {
    return reading_ == Reading::MaybeWhole && !samples_.empty() && !samples_.back().believed && !samples_.back().recheck;
  }

 private:
  struct Sample {
    double rtt_ms;
    double offset_ms;
    // What a reading says of the offset: at least low_ms, and at most
    // high_ms, plus a millisecond when the reading is a whole one.
    double low_ms;
    double high_ms;
    bool whole;
    // Our time the reading stands for, the middle of its round trip.
    double at_ms;
    // Whether it answered a recheck, out of the rhythm.
    bool recheck = false;
    // Whether the estimate may rest on it (see within_bounds).
    bool believed = false;
    // Whether it is the first reading of a clock that moved, before which
    // the estimate does not look.
    bool after_move = false;
    // Whether it fitted the believed samples only loosely when it came, as
    // the first reading of a clock that began to slew may.
    bool loosely = false;
  };
  // What samples leave together of a clock that runs at `rate_ms_per_ms`
  // against ours: the offset at the newest's time lies in [low_ms, high_ms].
  struct Fit {
    double rate_ms_per_ms;
    double low_ms;
    double high_ms;
  };
  struct Slope {
    double ms_per_s;
    double spread;       // of the slope, ms per s
    double unexplained;  // by the slope, weighed
    double stepped;      // by the best single step, weighed
  };
  std::uint64_t pend(double now_ms, bool recheck);
  std::optional<double> best_round_trip() const;
  std::optional<double> within_bounds();
  void learn_tick();
  // How fast the server's clock runs against ours (drift_), as far as the
  // readings tell it from none; where they do not, how fast it may yet run
  // (drift_bound_).
  void learn_drift();

  // What all of `chain` (newest first, not empty) leaves of the offset at
  // the newest's time, each sample carried there at carried + rate.
  Fit leave(const std::vector<const Sample*>& chain, double carried, double rate) const;
  // What all of `chain` (newest first), carried to the newest's time at
  // the drift learnt, leave of a steady clock's offset,
  // or, where they leave none, of one running at the rate within max_rate
  // that leaves the widest; none when no such rate leaves any.
  std::optional<Fit> fit(const std::vector<const Sample*>& chain, double max_rate) const;
  // The believed samples before `before`, newest first, up to the first
  // that fits no longer with the newer ones, the first after a move, or the
  // eighth (more while the drift is known well), and what they leave.
  std::optional<Fit> believed_fit(std::size_t before, double max_rate, std::vector<const Sample*>* chain) const;
  // What `chain` (newest first) leaves of the offset at the newest's time
  // over every rate within max_rate that leaves any (its rate is none).
  std::optional<Fit> any_rate(const std::vector<const Sample*>& chain, double max_rate) const;
  // While the readings of a clock not seen to move tell no drift from
  // none but their slope says it may yet be drifting (drift_bound_): what
  // the believed ones leave for any drift up to two clocks' or up to that.
  std::optional<Fit> unknown_drift_fit() const;
  // The weighed least-squares slope of `chain` (newest first), and what the
  // best single step among it leaves unexplained; none for readings too
  // few or over too short a time to tell a slope.
  std::optional<Slope> slope_of(const std::vector<const Sample*>& chain) const;

  std::deque<Sample> samples_;              // oldest first, at most 8 (64 whole readings)
  std::map<std::uint64_t, std::pair<double, bool>> pending_;  // id -> sent time, whether a recheck
  std::uint64_t counter_ = 0;
  std::uint64_t phased_ = 0;  // requests on the rhythm
  Reading reading_;
  std::size_t resting_ = 0;
  // How far short of the truth a whole reading may be: a millisecond, or
  // the tick of a clock seen to tick coarser.
  double tick_ms_ = 1;
  // How fast the server's clock runs against ours, ms per ms, and the
  // spread of that; none while the readings do not tell it from none.
  double drift_ = 0;
  double drift_spread_ = 0;
  // While the readings tell no drift from none, how fast it may yet run,
  // ms per ms: infinite while their slope says nothing of a drift.
  double drift_bound_ = INFINITY;
  // Whether the clock has been seen to move (step or slew).
  bool moved_ = false;
};

}  // namespace local_session::protocol
