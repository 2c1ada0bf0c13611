#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace core {

// Linux keeps 15 bytes of a thread name; longer names are cut to that.
std::string thread_name_for_os(std::string_view name);

// Names the calling thread. Thread-safe: yes.
void set_current_thread_name(std::string_view name);

// A started thread that can be joined once.
class JoinableThread {
 public:
  JoinableThread() = default;
  JoinableThread(JoinableThread&& other) noexcept;
  JoinableThread& operator=(JoinableThread&& other) noexcept;
  JoinableThread(const JoinableThread&) = delete;
  JoinableThread& operator=(const JoinableThread&) = delete;
  ~JoinableThread();  // a thread never joined is detached, not aborted

  bool joinable() const { return started_; }
  void join();

 private:
  friend Result<JoinableThread> spawn_joinable(std::string_view, std::size_t, std::function<void()>);
  unsigned long handle_ = 0;
  bool started_ = false;
};

// Starts a thread with a name (empty: unnamed) and a stack size (0: the
// system default). The error is the system's text.
Result<JoinableThread> spawn_joinable(std::string_view name, std::size_t stack_bytes,
                                      std::function<void()> body);
Result<void> spawn_detached(std::string_view name, std::size_t stack_bytes,
                            std::function<void()> body);

}  // namespace core
