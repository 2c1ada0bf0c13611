// Leak-checker settings for the sanitizer build of the tests.

// RtMidi's JACK output creates its send queue before it opens its client and
// does not free the queue when no JACK server answers; the program cannot
// reach that memory. The system libraries keep no frame pointers, so their
// allocations are traced the slow way to be recognised.
extern "C" const char* __lsan_default_suppressions() { return "leak:MidiOutJack::connect\n"; }
extern "C" const char* __lsan_default_options() { return "fast_unwind_on_malloc=0"; }
