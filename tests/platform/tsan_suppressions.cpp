// libpulse recycles its packets, tag structures and memory blocks through
// lock-free free lists shared by every connection in the process. The
// library is not built for ThreadSanitizer, which therefore misses the
// atomics that order that reuse and reports races inside libpulse's own
// buffer handling between the threads of two connections. Those functions
// alone are excused; callbacks into our code stay checked.
extern "C" const char* __tsan_default_suppressions() {
  return "race:pa_packet_new_data\n"
         "race:pa_iochannel_read_with_ancil_data\n"
         "race:pa_srbchannel_read\n"
         "race:pa_tagstruct_put\n"
         "race:pa_mutex_lock\n";
}
