#include "core/os_error.hpp"

#include <cstring>

namespace core {

std::string os_error_text(int error_number) {
  // The GNU strerror_r: thread-safe, and it answers a text for any number.
  char buffer[256];
  const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace core
