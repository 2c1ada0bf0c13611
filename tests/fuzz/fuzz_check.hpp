#pragma once
// What every fuzz target shares: a check that makes a broken promise a
// finding (libFuzzer keeps the input that broke it), and the input cut into
// pieces the way each target needs.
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
