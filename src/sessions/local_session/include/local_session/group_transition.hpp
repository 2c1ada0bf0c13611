#pragma once
// Agreement on the transitions of an automatic set that runs under start
// confirmation: the report check the master applies, and the barrier each
// device keeps per pending group command. No locks of their own; the owner's
// lock guards them. Real-time safe: no.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "group/messages.hpp"

namespace local_session::group_transition {

// One participant's readiness for the next transition of a run.
struct TransitionReport {
  std::string run_id;
  std::string plan_id;
  std::string entry_id;
  std::uint64_t entry_index = 0;
  double recorded_at = 0;  // master's session clock
};

// Whether a report belongs to the confirmed set that `message` runs, for its
// running entry or a later one. Pure.
bool transition_matches(const TransitionReport& report, const core::json::Json& message);

// Collects the confirmations of every channel bound to the room for one
// pending command. Times are this device's session-clock milliseconds.
class ConfirmationBarrier {
 public:
  ConfirmationBarrier(std::string run_id, std::string plan_id, std::vector<std::string> channels,
                      double deadline);

  void record(const std::string& channel, const group::Confirmation& confirmation, double now);
  bool ready(double now) const;
  // Arms the barrier (once) when every channel confirmed beyond the deadline
  // early enough.
  bool waiting(double now);
  // One of the listed channels was unbound.
  void finish() { done_ = true; }

  bool armed() const { return armed_; }
  bool done() const { return done_; }
  const std::string& run_id() const { return run_id_; }
  const std::string& plan_id() const { return plan_id_; }
  double deadline() const { return deadline_; }
  const std::vector<std::string>& channels() const { return channels_; }
  std::optional<double> valid_until(const std::string& channel) const;
  std::optional<group::Permit> permit(const std::string& channel) const;

 private:
  std::string run_id_;
  std::string plan_id_;
  std::vector<std::string> channels_;
  std::map<std::string, double> valid_until_;
  std::map<std::string, group::Permit> permits_;
  double deadline_;
  bool armed_ = false;
  bool done_ = false;
};

}  // namespace local_session::group_transition
