#include "core/executor.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "core/thread.hpp"

namespace core {

struct Executor::State final : TimeListener {
  explicit State(const Clock& time)
      : clock(time), virtual_clock(dynamic_cast<const VirtualClock*>(&time)), wakeup(context),
        work(context.get_executor()) {}

  // Timers by (deadline, id): equal deadlines keep the order they were set in.
  using Key = std::pair<double, TimerId>;

  const Clock& clock;
  const VirtualClock* virtual_clock;  // null on a real clock
  boost::asio::io_context context;
  boost::asio::steady_timer wakeup;   // real clock: set to the earliest timer
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  JoinableThread thread;
  std::thread::id thread_id;

  std::mutex mutex;
  std::map<Key, std::function<void()>> timers;  // guarded by mutex
  std::map<TimerId, double> deadlines;           // guarded by mutex
  TimerId next_id = 1;                           // guarded by mutex

  double next_deadline_ms() const override {
    std::lock_guard lock(const_cast<std::mutex&>(mutex));
    return timers.empty() ? std::numeric_limits<double>::infinity() : timers.begin()->first.first;
  }

  // Runs every timer due now, in order, on the executor's thread.
  void fire_due() {
    for (;;) {
      std::function<void()> due;
      {
        std::lock_guard lock(mutex);
        if (timers.empty() || timers.begin()->first.first > clock.now_ms()) break;
        auto it = timers.begin();
        deadlines.erase(it->first.second);
        due = std::move(it->second);
        timers.erase(it);
      }
      due();
    }
    if (virtual_clock == nullptr) arm();
  }

  void run_due() override {
    std::promise<void> done;
    boost::asio::post(context, [&] {
      fire_due();
      // After the handlers the timers made ready (a waiting coroutine they
      // woke resumes in its own handler): it runs at this moment too, not
      // at whatever moment the clock has moved on to meanwhile.
      boost::asio::post(context, [&] { done.set_value(); });
    });
    done.get_future().wait();
  }

  // Real clock: the steady timer waits for the earliest deadline. Runs on
  // the executor's thread only.
  void arm() {
    double earliest = 0.0;
    {
      std::lock_guard lock(mutex);
      if (timers.empty()) {
        wakeup.cancel();
        return;
      }
      earliest = timers.begin()->first.first;
    }
    const double remaining = std::max(earliest - clock.now_ms(), 0.0);
    wakeup.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double, std::milli>(std::min(remaining, 3.6e6))));
    wakeup.async_wait([this](const boost::system::error_code& error) {
      if (!error) fire_due();
    });
  }
};

Executor::Executor(std::string_view thread_name, std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)), state_(std::make_unique<State>(*clock_)) {
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  auto thread = spawn_joinable(thread_name, 0, [state = state_.get(), &started] {
    started.set_value(std::this_thread::get_id());
    state->context.run();
  });
  if (!thread) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", thread.error().c_str());
    std::abort();
  }
  state_->thread = std::move(*thread);
  state_->thread_id = id.get();
  if (state_->virtual_clock != nullptr) {
    const_cast<VirtualClock*>(state_->virtual_clock)->add_listener(state_.get());
  }
}

Executor::~Executor() {
  if (state_->virtual_clock != nullptr) {
    const_cast<VirtualClock*>(state_->virtual_clock)->remove_listener(state_.get());
  }
  state_->work.reset();
  state_->context.stop();
  state_->thread.join();
}

void Executor::post(std::function<void()> work) { boost::asio::post(state_->context, std::move(work)); }

TimerId Executor::at(double deadline_ms, std::function<void()> work) {
  if (std::isnan(deadline_ms)) deadline_ms = clock_->now_ms();
  TimerId id = 0;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    state_->timers.emplace(State::Key{deadline_ms, id}, std::move(work));
    state_->deadlines.emplace(id, deadline_ms);
  }
  if (state_->virtual_clock != nullptr) state_->virtual_clock->timer_set();
  // The thread looks at its timers again: a new earliest one re-arms the
  // wait, one already due runs now.
  if (state_->virtual_clock == nullptr || deadline_ms <= clock_->now_ms()) {
    boost::asio::post(state_->context, [state = state_.get()] { state->fire_due(); });
  }
  return id;
}

bool Executor::cancel(TimerId id) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->deadlines.find(id);
  if (it == state_->deadlines.end()) return false;
  state_->timers.erase(State::Key{it->second, id});
  state_->deadlines.erase(it);
  return true;
}

bool Executor::on_thread() const { return std::this_thread::get_id() == state_->thread_id; }

boost::asio::io_context& Executor::context() { return state_->context; }

}  // namespace core
