#pragma once
// What every fuzz target shares: a check that makes a broken promise a
// finding (libFuzzer keeps the input that broke it), and the input cut into
// pieces the way each target needs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

// Stops the run with the broken promise; libFuzzer reports the input.
#define FUZZ_CHECK(condition, what)                                                       \
  do {                                                                                    \
    if (!(condition)) {                                                                   \
      std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__, __LINE__, what); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

namespace fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input as pieces separated by a line feed (the last piece may be
// empty): lines of a peer, packets of a device, hops of a redirect chain.
inline std::vector<std::string_view> pieces(std::string_view input, char separator = '\n') {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = input.find(separator);
    out.push_back(input.substr(0, at));
    if (at == std::string_view::npos) return out;
    input.remove_prefix(at + 1);
  }
}

// A target's own scripted server on loopback: how long the target waits for
// it to show what the client sent (well inside run-fuzz's -timeout=30, so a
// client that never got there reads as that, not as a hang), and the
// failure when it never did. In a network namespace without `lo` up every
// connect fails.
inline constexpr std::chrono::seconds kServerWait{10};

[[noreturn]] inline void server_unreached(std::uint16_t port, bool connected, std::string_view client_said) {
  if (connected) {
    std::fprintf(stderr,
                 "fuzz check failed: the scripted server on 127.0.0.1:%u took the client's connection but was not done "
                 "with it within %lld s; the client said: %.*s\n",
                 port, static_cast<long long>(kServerWait.count()), static_cast<int>(client_said.size()),
                 client_said.data());
  } else {
    std::fprintf(stderr,
                 "fuzz check failed: the scripted server on 127.0.0.1:%u could not be reached (is the loopback "
                 "interface up?); the client said: %.*s\n",
                 port, static_cast<int>(client_said.size()), client_said.data());
  }
  std::abort();
}

// A value written and read back gives the same value written again.
template <class T>
void check_round_trip(const core::json::Json& value, const char* what) {
  auto read = core::json::read<T>(value);
  if (!read) {
    FUZZ_CHECK(!read.error().empty(), "a refusal says why");
    return;
  }
  const core::json::Json written = core::json::write(*read);
  auto again = core::json::read<T>(written);
  FUZZ_CHECK(again.has_value(), what);
  FUZZ_CHECK(core::json::write(*again) == written, what);
  // And through the text a peer would see.
  auto parsed = core::json::parse(core::json::dump(written));
  FUZZ_CHECK(parsed.has_value(), what);
  FUZZ_CHECK(*parsed == written, what);
}

}  // namespace fuzz
