// A MIDI controller and device for the whole-program tests: one JACK client
// with a MIDI output ("out") that sends each line of hex bytes read from stdin,
// and a MIDI input ("in") whose every packet is printed as
// "<monotonic ms> <hex bytes>". Prints "ready" once both ports exist.
// Build: cc -O2 -o peer jack_midi_peer.c -ljack -lpthread
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { kMaxBytes = 64 };
struct Packet {
  double ms;
  unsigned size;
  unsigned char bytes[kMaxBytes];
};

static jack_port_t* out_port;
static jack_port_t* in_port;
static jack_ringbuffer_t* to_send;
static jack_ringbuffer_t* received;

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

static int process(jack_nframes_t frames, void* arg) {
  (void)arg;
  void* out = jack_port_get_buffer(out_port, frames);
  jack_midi_clear_buffer(out);
  struct Packet p;
  while (jack_ringbuffer_read_space(to_send) >= sizeof p) {
    jack_ringbuffer_read(to_send, (char*)&p, sizeof p);
    jack_midi_event_write(out, 0, p.bytes, p.size);
  }
  void* in = jack_port_get_buffer(in_port, frames);
  const double ms = now_ms();
  const jack_nframes_t count = jack_midi_get_event_count(in);
  for (jack_nframes_t i = 0; i < count; i++) {
    jack_midi_event_t e;
    if (jack_midi_event_get(&e, in, i) != 0) continue;
    p.ms = ms;
    p.size = e.size < kMaxBytes ? (unsigned)e.size : kMaxBytes;
    memcpy(p.bytes, e.buffer, p.size);
    if (jack_ringbuffer_write_space(received) >= sizeof p) jack_ringbuffer_write(received, (const char*)&p, sizeof p);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s CLIENT\n", argv[0]);
    return 2;
  }
  jack_client_t* client = jack_client_open(argv[1], JackNoStartServer | JackUseExactName, NULL);
  if (!client) {
    fprintf(stderr, "cannot open the JACK client\n");
    return 1;
  }
  to_send = jack_ringbuffer_create(64 * sizeof(struct Packet));
  received = jack_ringbuffer_create(1024 * sizeof(struct Packet));
  out_port = jack_port_register(client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  in_port = jack_port_register(client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  if (!out_port || !in_port || jack_set_process_callback(client, process, NULL) != 0 || jack_activate(client) != 0) {
    fprintf(stderr, "cannot set up the JACK ports\n");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  char line[512];
  size_t used = 0;
  for (;;) {
    struct pollfd fd = {0, POLLIN, 0};
    if (poll(&fd, 1, 1) > 0) {
      const ssize_t n = read(0, line + used, sizeof line - 1 - used);
      if (n <= 0) break;
      used += (size_t)n;
      line[used] = 0;
      char* nl;
      while ((nl = strchr(line, '\n')) != NULL) {
        *nl = 0;
        struct Packet p = {0};
        char* s = line;
        char* end;
        for (long v; p.size < kMaxBytes && (v = strtol(s, &end, 16), end != s); s = end) p.bytes[p.size++] = (unsigned char)v;
        if (p.size > 0) jack_ringbuffer_write(to_send, (const char*)&p, sizeof p);
        used -= (size_t)(nl + 1 - line);
        memmove(line, nl + 1, used + 1);
      }
      if (used >= sizeof line - 1) used = 0;
    }
    struct Packet p;
    while (jack_ringbuffer_read_space(received) >= sizeof p) {
      jack_ringbuffer_read(received, (char*)&p, sizeof p);
      printf("%.3f", p.ms);
      for (unsigned i = 0; i < p.size; i++) printf(" %02x", p.bytes[i]);
      printf("\n");
      fflush(stdout);
    }
  }
  jack_client_close(client);
  return 0;
}
