// Sanitizer settings for the sanitizer builds of the tests. Only what the
// system libraries do is excused; callbacks into our code stay checked.

// RtMidi's JACK output creates its send queue before it opens its client and
// does not free the queue when no JACK server answers; the program cannot
// reach that memory. The system libraries keep no frame pointers, so the
// trace of that allocation ends in the JACK library's ring buffer, which
// this program never creates itself: that frame names it. Tracing every
// allocation the slow way, through the libraries, would make the sanitizer
// runs twenty times slower where they allocate most.
extern "C" const char* __lsan_default_suppressions() { return "leak:jack_ringbuffer_create\n"; }

// GLib, GIO and GObject (the D-Bus calls of stage power and the test's
// stand-in services) order their work with their own atomics and futexes,
// which ThreadSanitizer cannot see in the uninstrumented libraries either.
//
// libpulse recycles its packets, tag structures and memory blocks through
// lock-free free lists shared by every connection in the process, and the
// JACK library passes MIDI through lock-free ring buffers and hands work to
// its process threads. Neither library is built for ThreadSanitizer, which
// therefore misses the atomics that order all this and reports races inside
// the libraries' own buffer handling.
extern "C" const char* __tsan_default_suppressions() {
  return "race:pa_packet_new_data\n"
         "race:pa_iochannel_read_with_ancil_data\n"
         "race:pa_srbchannel_read\n"
         "race:pa_tagstruct_put\n"
         "race:pa_mutex_lock\n"
         "race:jack_ringbuffer_write\n"
         "race:jack_ringbuffer_read\n"
         "race:jack_ringbuffer_peek\n"
         "race:libglib-2.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "called_from_lib:libglib-2.0.so\n"
         "called_from_lib:libgio-2.0.so\n"
         "mutex:libgobject-2.0.so\n"
         "deadlock:libgobject-2.0.so\n";
}
