#pragma once
// The text of a system error number, in the one form every module reports:
// "No such file or directory (os error 2)". It lives in core because thread
// start-up, below the platform layer, reports its failures the same way.
#include <string>

namespace core {

// Thread-safe: yes. Real-time safe: no.
std::string os_error_text(int error_number);

}  // namespace core
