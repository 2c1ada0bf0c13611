#pragma once
// Streaming SHA-256 with the digest as lower-case hex. Internal to dataio.
#include <cstddef>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace dataio::detail {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  // 64 lower-case hex digits, high nibble first. Call once.
  std::string hex();

 private:
  evp_md_ctx_st* context_;
};

// ASCII letters compared without regard to case.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace dataio::detail
