/*
 * Holds process-wide settings that the setters change and the HTTP code reads through the detail
 * functions. The path string is guarded by a mutex and the two numbers are atomics, so each
 * setting stands alone and no change spans several of them.
 */
#include "dataio/test_hooks.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "detail/http.hpp"

namespace dataio {

namespace {

std::mutex hooks_mutex;
std::string hook_ca_file;
std::atomic<long> hook_stall_seconds{detail::kDefaultStallSeconds};
std::atomic<int> hook_send_buffer{0};

}  // namespace

void test_hooks::set_ca_file(std::string path) {
  std::lock_guard lock(hooks_mutex);
  hook_ca_file = std::move(path);
}

void test_hooks::set_stall_seconds(long seconds) { hook_stall_seconds = seconds; }

void test_hooks::set_send_buffer(int bytes) { hook_send_buffer = bytes; }

// Must not take hooks_mutex itself: the function it calls locks it, and the mutex is not
// recursive.
std::string test_hooks::ca_file() { return detail::hooked_ca_file(); }

std::string detail::hooked_ca_file() {
  std::lock_guard lock(hooks_mutex);
  return hook_ca_file;
}

long detail::stall_seconds() { return hook_stall_seconds.load(); }

int detail::send_buffer() { return hook_send_buffer.load(); }

}  // namespace dataio
