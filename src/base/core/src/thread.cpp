/*
 * Starts named POSIX threads with an optional stack size, either detached or owned by a
 * JoinableThread. Both spawn functions go through `start_thread`, which passes name and body to
 * `trampoline` in a heap-allocated Start. `started_` marks the one object that still has to join
 * or detach the thread.
 */
#include "core/thread.hpp"

#include <pthread.h>

#include <memory>

#include "core/os_error.hpp"

namespace core {
namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

void* trampoline(void* raw) {
  // Takes over the Start, which is freed once the body has returned.
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  if (!start->name.empty()) set_current_thread_name(start->name);
  start->body();
  return nullptr;
}

Result<pthread_t> start_thread(std::string_view name, std::size_t stack_bytes,
                               std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Zero keeps the system's default stack size.
  if (stack_bytes > 0) {
    if (int rc = pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) {
      pthread_attr_destroy(&attr);
      return fail(os_error_text(rc));
    }
  }
  auto* start = new Start{std::string(name), std::move(body)};
  pthread_t handle{};
  const int rc = pthread_create(&handle, &attr, trampoline, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread runs, so `trampoline` will never free this.
    delete start;
    return fail(os_error_text(rc));
  }
  return handle;
}

}  // namespace

// Linux allows 16 bytes with the terminating null and refuses longer names, so
// "audio-output-worker" becomes "audio-output-wo".
std::string thread_name_for_os(std::string_view name) {
  return std::string(name.substr(0, 15));
}

void set_current_thread_name(std::string_view name) {
  pthread_setname_np(pthread_self(), thread_name_for_os(name).c_str());
}

JoinableThread::JoinableThread(JoinableThread&& other) noexcept
    : handle_(other.handle_), started_(other.started_) {
  other.started_ = false;
}

JoinableThread& JoinableThread::operator=(JoinableThread&& other) noexcept {
  if (this != &other) {
    // The thread held so far runs on unjoined; overwriting its handle first would leave nothing to
    // detach it by.
    if (started_) pthread_detach(static_cast<pthread_t>(handle_));
    handle_ = other.handle_;
    started_ = other.started_;
    other.started_ = false;
  }
  return *this;
}

// Does not wait: an unjoined thread keeps running, so whatever its body uses must outlive it.
JoinableThread::~JoinableThread() {
  if (started_) pthread_detach(static_cast<pthread_t>(handle_));
}

void JoinableThread::join() {
  if (!started_) return;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  // Makes a second join do nothing and keeps the destructor from detaching a joined thread.
  started_ = false;
}

Result<JoinableThread> spawn_joinable(std::string_view name, std::size_t stack_bytes,
                                      std::function<void()> body) {
  auto handle = start_thread(name, stack_bytes, std::move(body));
  if (!handle) return fail(handle.error());
  JoinableThread thread;
  thread.handle_ = static_cast<unsigned long>(*handle);
  thread.started_ = true;
  return thread;
}

Result<void> spawn_detached(std::string_view name, std::size_t stack_bytes,
                            std::function<void()> body) {
  auto handle = start_thread(name, stack_bytes, std::move(body));
  if (!handle) return fail(handle.error());
  pthread_detach(*handle);
  return {};
}

}  // namespace core
