#include "show/preset_timeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "core/log.hpp"
#include "platform/realtime.hpp"
#include "show/engine_playback.hpp"
#include "show/preset_host_steps.hpp"

namespace audio {
namespace {

constexpr std::size_t kMaxBlocks = 512;
constexpr double kMaxSeconds = 86'400.0;
constexpr double kMaxRepeatLead = 20.0;
constexpr std::size_t kMaxMuteBatches = 32;
constexpr std::size_t kMaxBankIdBytes = 4096;
constexpr std::size_t kMaxSlots = 4;
constexpr std::size_t kMaxControls = 128;
constexpr std::size_t kMaxMessages = 128;
// A block time counts as reached 1 ms early, as MIDI cues do.
constexpr double kTolerance = 0.001;
// A moment computed from the rendered position, which moves a buffer at a
// time, may come a little before the position shows it: look again soon.
constexpr double kShortestLookMs = 1.0;
constexpr double kNever = std::numeric_limits<double>::infinity();

constexpr std::string_view kTooLarge = "preset timeline is too large";
constexpr std::string_view kBadPosition = "invalid preset timeline position";
constexpr std::string_view kBadBank = "invalid scheduled pedalboard bank";
constexpr std::string_view kSingleInit = "pedalboard initialization must be a single block";
constexpr std::string_view kBadMidi = "invalid scheduled MIDI preset";
constexpr std::string_view kBadQuorrel = "invalid scheduled Quorrel command";
constexpr std::string_view kBadMute = "invalid scheduled mute command";

bool program_ok(std::uint8_t program) { return program >= 1 && program <= 128; }

bool bank_ok(const kestrin::ScheduledPedalboardBank& bank) {
  if (bank.id.empty() || bank.id.size() > kMaxBankIdBytes) return false;
  if (bank.slots.empty() || bank.slots.size() > kMaxSlots) return false;
  std::set<std::uint8_t> used;
  for (const auto& slot : bank.slots) {
    if (slot.slot > 3 || !used.insert(slot.slot).second) return false;
    if (slot.target_id.empty() || !program_ok(slot.program) || slot.ccs.size() > kMaxControls) return false;
    for (const auto& control : slot.ccs) {
      if (control.cc > 127 || control.value > 127) return false;
    }
  }
  return !bank.initial_slot || used.contains(*bank.initial_slot);
}

std::optional<std::string_view> route_error(const ScheduledPresetRoute& route) {
  if (const auto* midi = std::get_if<ScheduledPresetRoute::Midi>(&route.value)) {
    if (midi->port_name.empty() || midi->messages.size() > kMaxMessages ||
        midi->restore_messages.size() > kMaxMessages) {
      return kBadMidi;
    }
  } else if (const auto* quorrel = std::get_if<ScheduledPresetRoute::Quorrel>(&route.value)) {
    if (quorrel->target_id.empty() || (quorrel->program && !program_ok(*quorrel->program)) ||
        quorrel->ccs.size() > kMaxControls) {
      return kBadQuorrel;
    }
  }
  return std::nullopt;
}

using Outcome = HostStep::Outcome;

const ScheduledPresetRoute::Quorrel* quorrel_of(const ScheduledPresetBlock& block) {
  return std::get_if<ScheduledPresetRoute::Quorrel>(&block.route.value);
}

}  // namespace

core::Result<void> validate_preset_timeline(std::span<const ScheduledPresetBlock> blocks) {
  if (blocks.size() > kMaxBlocks) return core::fail(std::string(kTooLarge));
  double previous = -1.0;
  for (const auto& block : blocks) {
    const bool position_ok = std::isfinite(block.at_sec) && block.at_sec > previous && block.at_sec >= 0.0 &&
                             block.at_sec <= kMaxSeconds && std::isfinite(block.prepare_at_sec) &&
                             block.prepare_at_sec >= 0.0 && block.prepare_at_sec <= block.at_sec &&
                             block.mute.size() <= kMaxMuteBatches && std::isfinite(block.repeat_prepare_lead_sec) &&
                             block.repeat_prepare_lead_sec >= 0.0 && block.repeat_prepare_lead_sec <= kMaxRepeatLead;
    if (!position_ok) return core::fail(std::string(kBadPosition));
    previous = block.at_sec;
    if (block.bank && (!block.one_shot || !bank_ok(*block.bank))) return core::fail(std::string(kBadBank));
    if (block.one_shot && blocks.size() > 1) return core::fail(std::string(kSingleInit));
    if (auto error = route_error(block.route)) return core::fail(std::string(*error));
    for (const auto& batch : block.mute) {
      if (batch.port_name.empty() || batch.messages.size() > kMaxMessages) return core::fail(std::string(kBadMute));
    }
  }
  return {};
}

std::size_t find_block_at(std::span<const ScheduledPresetBlock> blocks, double seconds) {
  if (blocks.empty()) return 0;
  const double t = seconds + kTolerance;
  if (std::isnan(t)) return 0;
  const auto begun = std::partition_point(blocks.begin(), blocks.end(),
                                          [&](const ScheduledPresetBlock& block) { return block.at_sec <= t; });
  const auto count = static_cast<std::size_t>(begun - blocks.begin());
  return count == 0 ? 0 : count - 1;
}

void set_warning(EngineShared& shared, std::string_view reason) {
  auto warning = shared.warning.lock_ignoring_poison();
  *warning = std::string(kPresetWarningPrefix) + std::string(reason);
}

bool is_initialisation_block(const ScheduledPresetBlock& block) {
  return block.one_shot || block.reserved_bank.has_value();
}

// ---------------------------------------------------------------------------
// The worker's passes.

namespace {

std::optional<std::pair<double, double>> loop_of(const midi::PlaybackSample& sample) {
  if (!sample.loop_start || !sample.loop_end) return std::nullopt;
  const double start = *sample.loop_start;
  const double end = *sample.loop_end;
  if (!std::isfinite(start) || !std::isfinite(end) || !(end > start)) return std::nullopt;
  return std::pair{start, end};
}

// The loop pass of a position not folded: how often it passed the loop end.
std::uint64_t pass_of(const std::optional<std::pair<double, double>>& loop, double unfolded) {
  if (!loop || !(unfolded >= loop->second)) return 0;
  const double passes = std::floor((unfolded - loop->second) / (loop->second - loop->first)) + 1.0;
  return passes < 1.8e19 ? static_cast<std::uint64_t>(passes) : std::numeric_limits<std::uint64_t>::max();
}

// What song time 0 of pass `pass` is, not folded.
double pass_base(const std::optional<std::pair<double, double>>& loop, std::uint64_t pass) {
  return loop ? static_cast<double>(pass) * (loop->second - loop->first) : 0.0;
}

}  // namespace

PresetRun::PresetRun(std::shared_ptr<EngineShared> shared, std::shared_ptr<std::atomic<std::uint64_t>> generation,
                     std::uint64_t armed_generation, std::vector<ScheduledPresetBlock> blocks, bool replay_current,
                     bool start_mark, PresetDevices devices, std::shared_ptr<const core::Clock> clock)
    : shared_(std::move(shared)),
      generation_(std::move(generation)),
      armed_generation_(armed_generation),
      song_generation_(shared_->timeline_generation.load()),
      blocks_(std::move(blocks)),
      devices_(std::move(devices)),
      clock_(std::move(clock)),
      start_mark_(start_mark) {
  for (const auto& block : blocks_) {
    auto add = [&](const std::string& port) {
      if (std::find(ports_.begin(), ports_.end(), port) == ports_.end()) ports_.push_back(port);
    };
    if (const auto* midi = std::get_if<ScheduledPresetRoute::Midi>(&block.route.value)) add(midi->port_name);
    for (const auto& batch : block.mute) add(batch.port_name);
  }
  refresh_lead();
  const Where w = where();
  jumps_ = w.view.seeks;
  pass_ = w.pass;
  since_sec_ = w.unfolded;
  const std::size_t in_force = in_force_at(w.pos, w);
  // Without replay the caller says the preset in force is already set; that
  // is block 0 also when the position lies before every block.
  next_ = replay_current ? in_force : in_force + 1;
  restore_ = replay_current;
  seen_ = sample();
}

PresetRun::Seen PresetRun::sample() const {
  Seen s;
  s.generation = generation_->load();
  s.song = shared_->timeline_generation.load();
  s.jumps = shared_->jump_count.load();
  s.playing = shared_->playing.load();
  s.audible_at_ms = shared_->audible_at_ms.load();
  s.rate_milli = shared_->playback_rate_milli.load();
  s.plan = shared_->playback_plan.load().get();
  return s;
}

bool PresetRun::changed() const {
  const Seen now = sample();
  return now.generation != seen_.generation || now.song != seen_.song || now.jumps != seen_.jumps ||
         now.playing != seen_.playing || now.audible_at_ms != seen_.audible_at_ms ||
         now.rate_milli != seen_.rate_milli || now.plan != seen_.plan;
}

void PresetRun::refresh_lead() {
  if (!devices_.lead_ms) return;
  double longest = 0.0;
  for (const auto& port : ports_) longest = std::max(longest, devices_.lead_ms(port));
  lead_ms_ = longest;
}

PresetRun::Where PresetRun::where() const {
  const midi::PlaybackSample sample = playback_sample(*shared_);
  Where w;
  w.view = heard_.view(sample, clock_->now_ms(), lead_ms_);
  w.playing = sample.playing;
  w.loop = loop_of(sample);
  // Stopped, nothing is heard: the position is where playback stands. While
  // playing, what is heard of a start or a jump begins at its place.
  w.unfolded = sample.playing ? std::max(w.view.heard_sec, heard_.jump_sec()) : sample.rendered_sec;
  // A buffer may bring the estimate back (a latency figure low for a moment
  // had put it ahead), but not behind a wrap already taken: what was sent
  // for the new pass stays sent, and the pass before does not come again.
  if (sample.playing && w.view.seeks == jumps_) w.unfolded = std::max(w.unfolded, since_sec_);
  w.pass = pass_of(w.loop, w.unfolded);
  w.pos = w.unfolded - pass_base(w.loop, w.pass);
  return w;
}


bool PresetRun::generation_current() const {
  return generation_->load() == armed_generation_ && shared_->timeline_generation.load() == song_generation_;
}

bool PresetRun::schedule_current() const {
  return generation_current() && shared_->jump_count.load() == jumps_;
}

bool PresetRun::block_current() const {
  if (!schedule_current()) return false;
  const Where w = where();
  if (shared_->playing.load()) {
    if (shared_->now_ms_rt() < static_cast<double>(shared_->audible_at_ms.load())) return false;
  } else if (!restore_ || next_ != in_force_at(w.pos, w)) {
    return false;
  }
  // A block the loop never reaches (at its end or beyond) never follows.
  return next_ + 1 >= reachable(w) || blocks_[next_ + 1].at_sec > w.pos + kTolerance;
}

std::size_t PresetRun::reachable(const Where& w) const {
  if (!w.loop) return blocks_.size();
  const double end = w.loop->second;
  return static_cast<std::size_t>(
      std::partition_point(blocks_.begin(), blocks_.end(), [&](const ScheduledPresetBlock& b) { return b.at_sec < end; }) -
      blocks_.begin());
}

std::size_t PresetRun::in_force_at(double seconds, const Where& w) const {
  const std::size_t found = find_block_at(blocks_, seconds);
  const std::size_t reach = reachable(w);
  return reach > 0 ? std::min(found, reach - 1) : found;
}

std::optional<double> PresetRun::next_wrap(const Where& w) const {
  if (!w.playing || !w.loop) return std::nullopt;
  return when_position_reaches(w.loop->second + kTolerance, w);
}

std::optional<double> PresetRun::when_position_reaches(double seconds, const Where& w) const {
  if (!w.playing) return std::nullopt;
  double goal = pass_base(w.loop, w.pass) + seconds - kTolerance;
  if (w.loop) {
    // A time the loop never reaches in this pass waits for the wrap, and so
    // does one that lies beyond it: the wrap is a jump of its own.
    const double wrap = w.loop->second + pass_base(w.loop, w.pass);
    goal = std::min(goal, wrap);
  }
  const double per_ms = std::max(w.view.heard_sec_per_ms, 1e-6);
  double at = w.view.now_ms + std::max((goal - w.unfolded) / per_ms, kShortestLookMs);
  // A moment from a heard position that is a guess, or from a latency that
  // still falls, may come sooner than it says: look again soon, as the cue
  // timeline does, rather than sleep past it.
  at = w.view.now_ms + midi::capped_wait_ms(w.view, at - w.view.now_ms);
  // Before a scheduled start is heard the position stands still.
  at = std::max(at, w.view.audible_at_ms);
  return midi::approach(w.view, at);
}

double PresetRun::heard_in_ms(double seconds, const Where& w) const {
  if (!w.playing) return 0.0;
  const double sec = std::max({pass_base(w.loop, w.pass) + seconds, since_sec_, heard_.jump_sec()});
  const double now = clock_->now_ms();
  double in_ms = midi::heard_in_ms(w.view, sec, lead_ms_, now);
  // Nothing of a scheduled start is heard before its moment.
  if (now < w.view.audible_at_ms) in_ms = std::max(in_ms, w.view.audible_at_ms - now);
  return in_ms;
}

void PresetRun::drop_state() {
  prepared_ = false;
  prepared_generation_.reset();
  repeat_armed_ = false;
}

void PresetRun::release_start() {
  if (devices_.start_released) devices_.start_released();
}

void PresetRun::leave_initialisation() {
  if (!start_mark_ || blocks_.empty() || !is_initialisation_block(blocks_.front()) || next_ == 0) return;
  // Never from a worker whose generation is gone: a newer arming owns the flags.
  if (!schedule_current()) return;
  start_mark_ = false;
  shared_->pedalboard_preparing.store(false);
  if (shared_->pedalboard_start_pending.exchange(false)) release_start();
}

PresetRun::Pass PresetRun::pass() {
  if (ended_ || !generation_current()) return {true, std::nullopt};
  if (!started_) {
    // Armed past the initialisation block (without replay): nothing would
    // clear its mark, and a play would wait for it forever.
    started_ = true;
    leave_initialisation();
  }
  seen_ = sample();
  plan_ = shared_->playback_plan.load();
  seen_.plan = plan_.get();
  const Where w = where();
  const std::size_t count = blocks_.size();
  // While the loop holds the song never reaches its end: it wraps to the
  // loop start there, so a block at the end or beyond it never comes.
  const std::size_t reach = reachable(w);

  // A jump: a seek, a plan change, or a loop wrap as it is heard (the
  // render path counts a wrap one output latency before it is heard).
  const bool jumped = w.view.seeks != jumps_;
  if (jumped || w.pass != pass_) {
    const bool wrapped = !jumped && w.pass > pass_;
    jumps_ = w.view.seeks;
    pass_ = w.pass;
    since_sec_ = wrapped ? w.loop->second + pass_base(w.loop, w.pass - 1) : w.unfolded;
    const std::size_t in_force = in_force_at(w.pos, w);
    if (repeat_armed_ && wrapped && in_force == next_) {
      // The wrap onto the block armed ahead of it: prepared, now in force.
      restore_ = true;
      repeat_armed_ = false;
    } else {
      next_ = in_force;
      restore_ = true;
      drop_state();
    }
    leave_initialisation();
  }
  // Playing in a loop, the next wrap is always a moment to look at.
  const std::optional<double> wrap_at = next_wrap(w);
  const auto sleep_until = [&](std::optional<double> at) -> Pass {
    if (!at || (wrap_at && *wrap_at < *at)) at = wrap_at;
    return {false, at};
  };

  // Ahead of a loop wrap: the block at the loop start is prepared again.
  std::optional<double> repeat_at;
  if (next_ >= reach && next_ <= count && reach > 0 && w.playing && w.loop) {
    const std::size_t r = in_force_at(w.loop->first, w);
    if (!blocks_[r].one_shot) {
      const double t = std::max(w.loop->second - blocks_[r].repeat_prepare_lead_sec, blocks_[reach - 1].at_sec);
      if (w.pos + kTolerance >= t) {
        next_ = r;
        restore_ = true;
        drop_state();
        repeat_armed_ = true;
        repeat_prepare_at_ = t;
      } else {
        repeat_at = when_position_reaches(t, w);
      }
    }
  }
  if (next_ >= reach) return sleep_until(repeat_at);

  ScheduledPresetBlock& block = blocks_[next_];
  if (!prepared_) {
    if (w.pos + kTolerance < block.prepare_at_sec) return sleep_until(when_position_reaches(block.prepare_at_sec, w));
    if (!w.playing && next_ != in_force_at(w.pos, w)) return {false, std::nullopt};
    prepare(block, w);
    return {ended_, clock_->now_ms()};
  }
  if (repeat_armed_) return sleep_until(std::nullopt);  // the wrap activates it
  if (next_ + 1 < reach && w.pos + kTolerance >= blocks_[next_ + 1].at_sec) {
    // Overtaken: the block in force is established in full instead.
    next_ = in_force_at(w.pos, w);
    restore_ = true;
    drop_state();
    leave_initialisation();
    return {false, clock_->now_ms()};
  }
  if (w.playing) {
    if (clock_->now_ms() < w.view.audible_at_ms) return sleep_until(w.view.audible_at_ms);
  } else if (next_ != in_force_at(w.pos, w) || !restore_) {
    return {false, std::nullopt};
  }
  if (w.pos + kTolerance < block.at_sec) return sleep_until(when_position_reaches(block.at_sec, w));
  activate(block, w);
  return {ended_, clock_->now_ms()};
}

void PresetRun::skip_after_failure(double pos, bool parked_when_armed) {
  if (parked_when_armed && repeat_armed_) {
    next_ = blocks_.size() + 1;  // parked: no repeat arming until the next jump
  } else {
    next_ = std::max(next_ + 1, find_block_at(blocks_, pos));
  }
  restore_ = true;
  drop_state();
  leave_initialisation();
}

void PresetRun::prepare(ScheduledPresetBlock& block, const Where& w) {
  if (generation_->load() != armed_generation_) {
    ended_ = true;
    return;
  }
  if (!schedule_current()) return;  // the next pass follows the move

  const kestrin::Guard guard = [this] { return schedule_current(); };
  HostStep result;
  bool complete = false;
  if (block.reserved_bank) {
    result = adopt_reserved_bank(devices_.host.get(), *block.reserved_bank, guard, *clock_);
    complete = result.outcome == Outcome::done && block.reserved_bank->initial_slot.has_value();
  } else if (block.bank) {
    result = load_bank(devices_.host.get(), *block.bank, guard, *clock_);
    complete = result.outcome == Outcome::done && block.bank->initial_slot.has_value();
  }
  if (result.outcome == Outcome::done && !complete) {
    if (const auto* midi = std::get_if<ScheduledPresetRoute::Midi>(&block.route.value)) {
      // Ahead of a wrap the loop start's block is prepared for when the
      // repeat is due (the wrap itself without a lead), not at once: its
      // own preparation time lies behind in this pass.
      const double prepare_at = repeat_armed_ ? repeat_prepare_at_ : block.prepare_at_sec;
      auto sent = devices_.send_midi(midi->port_name, restore_ ? midi->restore_messages : midi->messages,
                                     heard_in_ms(prepare_at, w));
      refresh_lead();
      if (!sent) result = {Outcome::failed, sent.error(), std::nullopt};
    } else if (const auto* quorrel = quorrel_of(block); quorrel != nullptr && quorrel->program) {
      result = prepare_program(devices_.host.get(), *quorrel, guard, *clock_);
    }
  }

  switch (result.outcome) {
    case Outcome::abandoned:
      return;
    case Outcome::done:
      prepared_ = true;
      prepared_generation_ = result.generation;
      if (is_initialisation_block(block) && schedule_current() && start_mark_) {
        if (shared_->pedalboard_start_pending.exchange(false)) release_start();
      }
      return;
    case Outcome::failed:
      break;
  }
  const bool current = schedule_current();
  if (current) {
    core::log::error("audio", "automatic preset preparation failed: " + result.reason);
    set_warning(*shared_, result.reason);
  }
  if (current && is_initialisation_block(block)) {
    shared_->pedalboard_start_failed.store(true);
    shared_->pedalboard_preparing.store(false);
    start_mark_ = false;
    if (shared_->pedalboard_start_pending.exchange(false)) release_start();
    ended_ = true;
    return;
  }
  skip_after_failure(w.pos, true);
}

void PresetRun::activate(ScheduledPresetBlock& block, const Where& w) {
  if (!schedule_current()) {
    repeat_armed_ = false;
    return;
  }
  HostStep result = activate_on_host(devices_.host.get(), block, prepared_generation_,
                                     [this] { return block_current(); }, *clock_);
  if (result.outcome == Outcome::abandoned) {
    repeat_armed_ = false;
    return;
  }
  if (result.outcome == Outcome::done) {
    for (const auto& batch : block.mute) {
      if (!block_current()) {
        repeat_armed_ = false;
        return;
      }
      auto sent = devices_.send_midi(batch.port_name, batch.messages, heard_in_ms(block.at_sec, w));
      if (!sent) {
        result = {Outcome::failed, sent.error(), std::nullopt};
        break;
      }
    }
    if (!block.mute.empty()) refresh_lead();
  }
  if (result.outcome == Outcome::done && !block_current()) {
    repeat_armed_ = false;
    return;
  }
  if (result.outcome == Outcome::failed) {
    const bool current = schedule_current();
    if (current) {
      core::log::error("audio", "automatic preset activation failed: " + result.reason);
      set_warning(*shared_, result.reason);
    }
    if (current && is_initialisation_block(block)) {
      shared_->pedalboard_start_failed.store(true);
      shared_->pedalboard_preparing.store(false);
      start_mark_ = false;
      ended_ = true;
      return;
    }
    skip_after_failure(w.pos, false);
    return;
  }

  if (!std::holds_alternative<ScheduledPresetRoute::None>(block.route.value)) {
    auto warning = shared_->warning.lock_ignoring_poison();
    warning->reset();
  }
  if (is_initialisation_block(block) && generation_current()) {
    shared_->pedalboard_preparing.store(false);
    start_mark_ = false;
  }
  if (block.one_shot) {
    ended_ = true;
    return;
  }
  block.reserved_bank.reset();  // a later repeat or seek loads the bank as usual
  ++next_;
  restore_ = false;
  drop_state();
}

// ---------------------------------------------------------------------------
// Arming and the workers.

PresetTimeline::~PresetTimeline() {
  std::lock_guard lock(mutex_);
  // A worker inside a companion-host request gives up at its guard's next
  // check once the generation has moved.
  if (generation_) generation_->fetch_add(1);
  for (auto& worker : workers_) worker.stop.request_stop();
  reap_locked(true);
}

void PresetTimeline::reap_locked(bool all) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (all || it->finished->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

bool PresetTimeline::worker_running() const {
  std::lock_guard lock(mutex_);
  return !workers_.empty() && !workers_.back().finished->load();
}

core::Result<void> PresetTimeline::arm(std::shared_ptr<EngineShared> shared,
                                       std::shared_ptr<std::atomic<std::uint64_t>> generation,
                                       std::vector<ScheduledPresetBlock> blocks, bool replay_current,
                                       PresetDevices devices, std::shared_ptr<const core::Clock> clock) {
  std::lock_guard lock(mutex_);
  const std::uint64_t armed = generation->fetch_add(1) + 1;
  generation_ = generation;
  for (auto& worker : workers_) worker.stop.request_stop();
  {
    auto warning = shared->warning.lock_ignoring_poison();
    warning->reset();
  }
  shared->pedalboard_preparing.store(false);
  shared->pedalboard_start_pending.store(false);
  shared->pedalboard_start_failed.store(false);
  reap_locked(false);
  if (auto valid = validate_preset_timeline(blocks); !valid) return valid;
  if (blocks.empty()) return {};

  const bool mark = is_initialisation_block(blocks.front());
  shared->pedalboard_preparing.store(mark);
  shared->pedalboard_start_pending.store(mark);
  auto run = std::make_shared<PresetRun>(shared, generation, armed, std::move(blocks), replay_current, mark,
                                         std::move(devices), clock);
  Worker worker;
  worker.finished = std::make_shared<std::atomic<bool>>(false);
  auto started = core::spawn_joinable(
      "tessaro-preset-timeline", 0,
      [run, clock, stop = worker.stop.get_token(), finished = worker.finished] {
        // A preset is as late as this thread wakes: on a busy machine an
        // ordinary thread waits for a core for milliseconds.
        platform::request_realtime_scheduling(platform::RealtimeThread::PresetTimeline);
        while (!stop.stop_requested()) {
          const PresetRun::Pass pass = run->pass();
          if (pass.ended) break;
          clock->wait_until(pass.look_at_ms.value_or(kNever), stop, [&] { return run->changed(); });
        }
        finished->store(true);
      });
  if (!started) {
    if (generation->load() == armed) {
      shared->pedalboard_start_failed.store(mark);
      shared->pedalboard_preparing.store(false);
      shared->pedalboard_start_pending.store(false);
    }
    return core::fail(std::move(started.error()));
  }
  worker.thread = std::move(*started);
  workers_.push_back(std::move(worker));
  return {};
}

}  // namespace audio
