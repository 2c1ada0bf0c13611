/*
 * Feeds bytes through an OpenSSL digest context, writes the result as hex, and compares texts
 * without regard to ASCII case. One object owns the context from constructor to destructor. hex
 * ends the digest, so each update must come before it.
 */
#include "detail/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <string_view>

namespace dataio::detail {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  // Without a context or the digest nothing can be hashed correctly.
  if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(const void* data, std::size_t size) { EVP_DigestUpdate(context_, data, size); }

std::string Sha256::hex() {
  static constexpr char kHex[] = "0123456789abcdef";
  // Sized for the largest digest OpenSSL has; length receives the bytes in use, 32 for SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_, digest, &length);
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: 0xA7 is written as "a7".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace dataio::detail
