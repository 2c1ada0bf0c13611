#include "local_session/clock_sync.hpp"

#include <algorithm>
#include <cmath>

#include "local_session/protocol.hpp"  // near_in_time

namespace local_session::protocol {

namespace {
constexpr std::size_t kMaxSamples = 8;
// Whole readings say little each, and how fast their clock runs against
// ours is learnt from them too: two minutes of them on the socket's rhythm.
constexpr std::size_t kMaxWholeSamples = 64;
// Readings over less time than this tell no drift.
constexpr double kDriftSpanMs = 10'000;
// A step is looked for with at least this many readings either side of it,
// and explains the readings as well as a slope does when it leaves at most
// this much more unexplained.
constexpr std::size_t kStepSide = 3;
constexpr double kStepAsWell = 1.1;
// Readings older than the estimate's eight are taken while what the drift
// is not known to within could have moved them by no more than this.
constexpr double kDriftUnknownMs = 0.15;
// A reading fits loosely when it shares less than this much of what the
// believed samples leave.
constexpr double kLoosely = 0.75;
constexpr std::size_t kMaxPending = 8;
constexpr double kMaxRttMs = 10'000;
// The fastest a time daemon slews a clock (500 ppm), as ms per ms.
constexpr double kMaxSlew = 500e-6;
// The most samples an estimate rests on since its clock last moved for a
// reading to be taken at once however fast the clock goes on moving.
constexpr std::size_t kMovedLately = 4;
// How far apart the bounds of readings taken close together may lie
// before their clock is taken to tick coarser than a millisecond: none of a
// whole-millisecond clock's do, so this is room for a wrong answer's.
constexpr double kCoarseGapMs = 1;
// The ticks of coarse system clocks: 250, 100 and 64 a second.
constexpr double kKnownTicksMs[] = {4, 10, 15.625};
// Two machines' clocks run up to 50 ppm apart. While the readings do not
// tell a drift from none, but their slope is steeper than its spread
// allows, the estimate is the middle of what they leave for any drift up to
// this (or up to what the slope allows, if less), not of what a steady
// clock's would: that lags a drifting clock by up to half of what it
// drifts over the eight readings it rests on.
constexpr double kUnknownDrift = 50e-6;
// How far from its least-squares slope the drift of readings that do not
// tell it from none may lie, in spreads of the slope.
constexpr double kDriftSpreads = 2;
// A step explains readings clearly better than a slope when it leaves less
// than this much of what the slope leaves unexplained: they do not say the
// clock may be drifting.
constexpr double kStepClearly = 0.85;
}  // namespace

double ClockSync::request_phase_ms(std::uint64_t id) {
  // The request's place among eight (the first at once), its three bits reversed.
  const std::uint64_t k = (id + 7) % 8;
  const std::uint64_t reversed = ((k & 1) << 2) | (k & 2) | ((k & 4) >> 2);
  return static_cast<double>(reversed) / 8.0;
}

std::uint64_t ClockSync::request(double now_ms) {
  ++phased_;
  return pend(now_ms, false);
}

std::uint64_t ClockSync::recheck(double now_ms) { return pend(now_ms, true); }

std::uint64_t ClockSync::pend(double now_ms, bool recheck) {
  const std::uint64_t id = ++counter_;
  if (pending_.size() >= kMaxPending) pending_.clear();
  pending_[id] = {now_ms, recheck};
  return id;
}

std::optional<double> ClockSync::response(std::uint64_t id, double received_ms, double server_ms) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  const auto [sent, recheck] = it->second;
  pending_.erase(it);
  return sample(sent, received_ms, server_ms, recheck);
}

std::optional<double> ClockSync::sample(double sent_ms, double received_ms, double server_ms, bool recheck) {
  if (!std::isfinite(sent_ms) || !std::isfinite(received_ms) || !std::isfinite(server_ms)) return std::nullopt;
  const double rtt = received_ms - sent_ms;
  if (rtt < 0 || rtt > kMaxRttMs) return std::nullopt;
  const double offset = (server_ms - sent_ms) - rtt / 2;
  if (!near_in_time(offset, 0)) return std::nullopt;
  const bool whole = std::floor(server_ms) == server_ms;
  samples_.push_back({rtt, offset, server_ms - received_ms, server_ms - sent_ms, whole, (sent_ms + received_ms) / 2, recheck});
  if (samples_.size() > (reading_ == Reading::MaybeWhole ? kMaxWholeSamples : kMaxSamples)) samples_.pop_front();
  if (reading_ == Reading::MaybeWhole) return within_bounds();
  return best_round_trip();
}

std::optional<double> ClockSync::best_round_trip() const {
  const Sample* best = nullptr;
  for (const Sample& s : samples_) {
    if (best == nullptr || s.rtt_ms <= best->rtt_ms) best = &s;
  }
  return best->offset_ms;
}

ClockSync::Fit ClockSync::leave(const std::vector<const Sample*>& chain, double carried, double rate) const {
  const double now = chain.front()->at_ms;
  Fit f{rate, -INFINITY, INFINITY};
  for (const Sample* s : chain) {
    const double age = now - s->at_ms;
    f.low_ms = std::max(f.low_ms, s->low_ms + carried * age + rate * age);
    f.high_ms = std::min(f.high_ms, s->high_ms + (s->whole ? tick_ms_ : 0) + carried * age + rate * age);
  }
  return f;
}

std::optional<ClockSync::Fit> ClockSync::fit(const std::vector<const Sample*>& chain, double max_rate) const {
  if (chain.empty()) return std::nullopt;
  const double now = chain.front()->at_ms;
  const auto low_of = [&](const Sample& s) { return s.low_ms + drift_ * (now - s.at_ms); };
  const auto high_of = [&](const Sample& s) { return s.high_ms + (s.whole ? tick_ms_ : 0) + drift_ * (now - s.at_ms); };
  // At rate r a sample of age a says the offset now lies within its bounds
  // plus r * a; the width all of them leave is concave in r, so its widest
  // lies where two samples' low or two samples' high bounds cross, or at
  // the edge of the rates allowed.
  const auto at_rate = [&](double r) { return leave(chain, drift_, r); };
  const auto width = [&](double r) {
    const Fit f = at_rate(r);
    return f.high_ms - f.low_ms;
  };
  if (width(0) >= 0) return at_rate(0);
  if (max_rate <= 0) return std::nullopt;
  std::vector<double> rates{-max_rate, 0.0, max_rate};
  for (std::size_t i = 0; i < chain.size(); ++i) {
    for (std::size_t j = i + 1; j < chain.size(); ++j) {
      const double apart = chain[i]->at_ms - chain[j]->at_ms;  // age j - age i
      if (apart == 0) continue;
      for (const double r : {(low_of(*chain[i]) - low_of(*chain[j])) / apart, (high_of(*chain[i]) - high_of(*chain[j])) / apart}) {
        if (std::fabs(r) <= max_rate) rates.push_back(r);
      }
    }
  }
  double widest_rate = rates.front();
  for (const double r : rates) {
    if (width(r) > width(widest_rate)) widest_rate = r;
  }
  if (width(widest_rate) < 0) return std::nullopt;
  return at_rate(widest_rate);
}

std::optional<ClockSync::Fit> ClockSync::believed_fit(std::size_t before, double max_rate,
                                                      std::vector<const Sample*>* chain) const {
  std::vector<const Sample*> taken;
  std::optional<Fit> left;
  // The eight newest readings on the rhythm, and the rechecks among them.
  std::size_t oldest = before;
  for (std::size_t on_rhythm = 0; oldest > 0 && on_rhythm < kMaxSamples;) {
    if (!samples_[--oldest].recheck) ++on_rhythm;
  }
  const double newest_at = before > 0 ? samples_[before - 1].at_ms : 0;
  for (std::size_t i = before; i-- > 0;) {
    if (i < oldest && (drift_spread_ <= 0 || (newest_at - samples_[i].at_ms) * drift_spread_ > kDriftUnknownMs)) break;
    if (!samples_[i].believed) continue;
    taken.push_back(&samples_[i]);
    const auto next = fit(taken, max_rate);
    if (!next) {
      taken.pop_back();
      break;
    }
    left = next;
    if (samples_[i].after_move) break;
  }
  if (chain != nullptr) *chain = taken;
  return left;
}

void ClockSync::learn_tick() {
  // Readings taken within a second of each other come from one clock
  // however it is slewed, and a whole-millisecond clock leaves them no
  // further apart than its millisecond and their round trips; further
  // apart than that, but for one of them (a wrong answer), the clock
  // ticks coarser, by at least as much as they are apart.
  // Apart is told by their bounds, not by their middles: a reading that
  // waited on the way only widens its own bounds, which still hold the
  // truth, while a coarse clock's readings leave each other's.
  const Sample& newest = samples_.back();
  std::vector<const Sample*> near;
  for (const Sample& s : samples_) {
    if (s.whole && newest.at_ms - s.at_ms < 1'000) near.push_back(&s);
  }
  if (near.size() < 4) return;
  double but_one = INFINITY;
  for (const Sample* left_out : near) {
    double low = -INFINITY;
    double high = INFINITY;
    for (const Sample* s : near) {
      if (s == left_out) continue;
      low = std::max(low, s->low_ms);
      high = std::min(high, s->high_ms + 1);
    }
    but_one = std::min(but_one, low - high);
  }
  if (but_one <= kCoarseGapMs) return;
  std::vector<double> offsets;
  for (const Sample* s : near) offsets.push_back(s->offset_ms);
  const auto [least, most] = std::minmax_element(offsets.begin(), offsets.end());
  // A few readings see only part of a tick: it is taken as the next of the
  // ticks systems' clocks keep that holds what they show.
  const double seen = *most - *least + 1;
  double tick = seen;
  for (const double known : kKnownTicksMs) {
    if (known >= seen) {
      tick = known;
      break;
    }
  }
  tick_ms_ = std::max(tick_ms_, tick);
}

std::optional<ClockSync::Slope> ClockSync::slope_of(const std::vector<const Sample*>& chain) const {
  const std::size_t n = chain.size();
  if (n < 2 * kStepSide || chain.front()->at_ms - chain.back()->at_ms < kDriftSpanMs) return std::nullopt;
  std::vector<double> t;  // seconds from the newest (older ones below 0)
  std::vector<double> y;
  std::vector<double> w;
  double all_w = 0;
  double mean_t = 0;
  double mean_y = 0;
  for (const Sample* s : chain) {
    const double tick = s->whole ? tick_ms_ : 0;
    t.push_back((s->at_ms - chain.front()->at_ms) / 1000);
    y.push_back(s->offset_ms);
    w.push_back(12 / (tick * tick + s->rtt_ms * s->rtt_ms + 1e-3));
    all_w += w.back();
    mean_t += w.back() * t.back();
    mean_y += w.back() * y.back();
  }
  mean_t /= all_w;
  mean_y /= all_w;
  double spread_t = 0;
  double spread_y = 0;
  double together = 0;
  for (std::size_t i = 0; i < n; ++i) {
    spread_t += w[i] * (t[i] - mean_t) * (t[i] - mean_t);
    spread_y += w[i] * (y[i] - mean_y) * (y[i] - mean_y);
    together += w[i] * (t[i] - mean_t) * (y[i] - mean_y);
  }
  if (spread_t <= 0) return std::nullopt;
  Slope slope{together / spread_t, 1 / std::sqrt(spread_t), 0, INFINITY};
  slope.unexplained = std::max(0.0, spread_y - slope.ms_per_s * together);
  // One level for the newest k readings and another for the rest leave
  // unexplained what each side leaves about its own weighed mean.
  double newer_w = 0;
  double newer_wy = 0;
  for (std::size_t k = 1; k + kStepSide <= n; ++k) {
    newer_w += w[k - 1];
    newer_wy += w[k - 1] * (y[k - 1] - mean_y);
    if (k < kStepSide) continue;
    const double older_w = all_w - newer_w;
    const double older_wy = -newer_wy;
    slope.stepped = std::min(slope.stepped, spread_y - newer_wy * newer_wy / newer_w - older_wy * older_wy / older_w);
  }
  return slope;
}

void ClockSync::learn_drift() {
  // The least-squares slope of the believed readings, each weighed by how
  // little it can be off (its round trip and its clock's tick, either
  // anywhere within), once it explains them better than any one step: a
  // steady clock's readings, whose slope is noise, and a clock that stepped
  // by less than its readings' bounds, which tilts the slope of readings
  // either side of the step, are explained as well by one level before a
  // reading and another from it.
  std::vector<const Sample*> chain;
  for (std::size_t i = samples_.size(); i-- > 0;) {
    if (!samples_[i].believed) continue;
    chain.push_back(&samples_[i]);
  }
  drift_ = 0;
  drift_spread_ = 0;
  drift_bound_ = INFINITY;
  const auto slope = slope_of(chain);
  if (!slope) return;
  if (slope->stepped <= slope->unexplained * kStepAsWell) {
    // No drift told. A slope steeper than its spread allows, which a step
    // does not explain clearly better, may yet be one: no steeper than that.
    if (std::fabs(slope->ms_per_s) > kDriftSpreads * slope->spread && slope->stepped > slope->unexplained * kStepClearly) {
      drift_bound_ = (std::fabs(slope->ms_per_s) + kDriftSpreads * slope->spread) / 1000;
    }
    return;
  }
  drift_ = slope->ms_per_s / 1000;  // ms per ms
  drift_spread_ = slope->spread / 1000;
}

std::optional<double> ClockSync::within_bounds() {
  Sample& newest = samples_.back();
  learn_tick();
  std::vector<const Sample*> before;
  believed_fit(samples_.size() - 1, 0, &before);
  const auto fits = [&](std::vector<const Sample*> older, double max_rate) {
    older.insert(older.begin(), &newest);
    return fit(older, max_rate).has_value();
  };
  // A clock that moved lately (the estimate rests on a few samples since)
  // may go on moving as fast as a time daemon slews it; one that has held
  // still for longer than that has no reading far off taken at once.
  const double allowed = before.size() <= kMovedLately ? kMaxSlew : 0;
  const bool fits_believed = before.empty() || fits(before, allowed);
  // A reading that fits no such clock with the believed samples is
  // believed once the next one agrees with it and not with them (a clock
  // that stepped); until then it yields no estimate, and one the next does
  // not agree with (a stale or garbled answer) never counts. A clock that
  // began to slew may leave a first reading that still fitted, loosely, as
  // its bounds were wide: the next agrees with that one and not with them.
  if (samples_.size() >= 2 && !fits_believed) {
    Sample& previous = samples_[samples_.size() - 2];
    if ((!previous.believed || previous.loosely) && fits({&previous}, 0)) {
      previous.believed = newest.believed = true;
      previous.after_move = true;
      moved_ = true;
    }
  }
  if (!newest.believed && fits_believed) {
    newest.believed = true;
    // How much of what the believed samples leave it shares.
    if (const auto left = fit(before, 0)) {
      const double shared = std::min(left->high_ms, newest.high_ms + (newest.whole ? tick_ms_ : 0)) - std::max(left->low_ms, newest.low_ms);
      newest.loosely = shared < (left->high_ms - left->low_ms) * kLoosely;
    }
  }
  if (!newest.believed) return std::nullopt;
  learn_drift();
  std::vector<const Sample*> chain;
  const auto left = believed_fit(samples_.size(), 0, &chain);
  resting_ = chain.size();
  if (const auto early = unknown_drift_fit()) return (early->low_ms + early->high_ms) / 2;
  return (left->low_ms + left->high_ms) / 2;
}

std::optional<ClockSync::Fit> ClockSync::any_rate(const std::vector<const Sample*>& chain, double max_rate) const {
  if (chain.empty()) return std::nullopt;
  const double now = chain.front()->at_ms;
  // Each bound is a line in the rate: the offset now it allows at rate r.
  struct Line {
    double at_zero;
    double age;
  };
  std::vector<Line> all;
  for (const Sample* s : chain) {
    all.push_back({s->low_ms, now - s->at_ms});
    all.push_back({s->high_ms + (s->whole ? tick_ms_ : 0), now - s->at_ms});
  }
  // The lowest low and highest high over the rates that leave any lie
  // where two bounds cross (the low bound's bends, the high bound's, and
  // the ends of the rates that leave any) or at the edge of those allowed.
  std::vector<double> rates{-max_rate, 0.0, max_rate};
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = i + 1; j < all.size(); ++j) {
      const double apart = all[i].age - all[j].age;
      if (apart == 0) continue;
      const double r = (all[j].at_zero - all[i].at_zero) / apart;
      if (std::fabs(r) <= max_rate) rates.push_back(r);
    }
  }
  // No one rate: what every rate that leaves any leaves together.
  Fit f{NAN, INFINITY, -INFINITY};
  for (const double r : rates) {
    const Fit at = leave(chain, 0, r);
    // Where the rates that leave any end, the two meet but for rounding.
    if (at.low_ms > at.high_ms + 1e-9) continue;
    f.low_ms = std::min(f.low_ms, at.low_ms);
    f.high_ms = std::max(f.high_ms, at.high_ms);
  }
  if (f.low_ms > f.high_ms) return std::nullopt;
  return f;
}

std::optional<ClockSync::Fit> ClockSync::unknown_drift_fit() const {
  // A clock seen to step or slew leaves the readings either side of the
  // move to the steady estimate, which rests on those since. (A drift
  // learnt leaves no bound.)
  if (!std::isfinite(drift_bound_) || moved_) return std::nullopt;
  const double max_rate = std::min(kUnknownDrift, drift_bound_);
  // The believed readings, newest first, while some drift allowed leaves
  // any offset for them all. The rate that left the widest for the newer
  // ones is tried first, as it mostly leaves some for one more.
  std::vector<const Sample*> chain;
  double tried = 0;
  for (std::size_t i = samples_.size(); i-- > 0;) {
    if (!samples_[i].believed) continue;
    chain.push_back(&samples_[i]);
    const Fit at_tried = leave(chain, 0, tried);
    if (at_tried.low_ms <= at_tried.high_ms) continue;
    const auto widest = fit(chain, max_rate);
    if (!widest) {
      chain.pop_back();
      break;
    }
    tried = widest->rate_ms_per_ms;
  }
  return any_rate(chain, max_rate);
}

}  // namespace local_session::protocol
