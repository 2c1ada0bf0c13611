// The engine tests play through libpulse as well, so they carry the same
// ThreadSanitizer excuses for libpulse's own buffer handling.
#include "platform/tsan_suppressions.cpp"
