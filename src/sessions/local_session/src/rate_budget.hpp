#pragma once
// A budget of actions that refills at a steady rate up to a ceiling: a peer
// may burst now and then but cannot keep up more than the rate. Times are
// milliseconds of one clock. Thread-safe: no (its owner's thread or lock).

#include <algorithm>

namespace local_session {

class RateBudget {
 public:
  RateBudget(double ceiling, double per_second, double now_ms)
      : ceiling_(ceiling), per_ms_(per_second / 1000), left_(ceiling), at_(now_ms) {}

  // Spends one action when the budget holds one.
  bool spend(double now_ms) {
    refill(now_ms);
    if (left_ < 1) return false;
    left_ -= 1;
    return true;
  }
  // Whether the budget is at its ceiling: it then remembers nothing.
  bool whole(double now_ms) {
    refill(now_ms);
    return left_ >= ceiling_;
  }
  // When the budget holds one action again (now when it does).
  double next(double now_ms) {
    refill(now_ms);
    return left_ >= 1 ? now_ms : now_ms + (1 - left_) / per_ms_;
  }

 private:
  void refill(double now_ms) {
    if (now_ms <= at_) return;
    left_ = std::min(ceiling_, left_ + (now_ms - at_) * per_ms_);
    at_ = now_ms;
  }

  double ceiling_;
  double per_ms_;
  double left_;
  double at_;
};

}  // namespace local_session
