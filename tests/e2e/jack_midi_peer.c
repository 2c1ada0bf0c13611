// A MIDI controller and device for the whole-program tests: one JACK client
// with a MIDI output ("out") that sends each line of hex bytes read from stdin,
// and a MIDI input ("in") whose every packet is printed as
// "<monotonic ms> <hex bytes>". Prints "ready" once the ports exist.
// A second output, "flood", is a device gone wild: the line
// "flood RATE MS HEX[,HEX…]" has it send RATE messages a second for MS
// milliseconds, the given messages in turn, spread over each cycle; a
// message of two bytes or more carries a value of its own each time (its
// last byte counts 1 to 127). Once done it prints "flooded SENT LOST" (LOST:
// what the cycle's buffer had no room for).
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

enum { kMaxBytes = 64, kMaxFlood = 16 };
struct Packet {
  double ms;
  unsigned size;
  unsigned char bytes[kMaxBytes];
};

static jack_port_t* out_port;
static jack_port_t* in_port;
static jack_port_t* flood_port;

// Set by the main thread while no flood runs, read by the cycles once
// `flooding` says so; the counts go back the other way once it is over.
static struct Packet flood_messages[kMaxFlood];
static unsigned flood_count;
static double flood_rate;
static jack_nframes_t flood_frames;  // the flood's length in frames
static jack_nframes_t flood_done;    // frames of it gone by
static unsigned long flood_sent, flood_lost;
static volatile int flooding;        // 1: the cycles flood; 2: they are done
static jack_ringbuffer_t* to_send;
static jack_ringbuffer_t* received;

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

static jack_client_t* client_of_process;

// "flood RATE MS HEX[,HEX…]": sets the flood up and starts it; false when
// the line says nothing sound or a flood still runs.
static int start_flood(const char* line) {
  if (flooding == 1) return 0;
  char* end;
  const double rate = strtod(line, &end);
  const double ms = strtod(end, &end);
  if (!(rate > 0) || !(ms > 0)) return 0;
  unsigned count = 0;
  const char* s = end;
  while (count < kMaxFlood && *s) {
    struct Packet* m = &flood_messages[count];
    m->size = 0;
    char* next;
    for (long v; m->size < kMaxBytes && (v = strtol(s, &next, 16), next != s); s = next) m->bytes[m->size++] = (unsigned char)v;
    if (m->size > 0) count++;
    while (*s == ' ') s++;
    if (*s != ',') break;
    s++;
  }
  if (count == 0) return 0;
  flood_count = count;
  flood_rate = rate;
  flood_frames = (jack_nframes_t)(ms * jack_get_sample_rate(client_of_process) / 1000.0);
  flood_done = 0;
  flood_sent = 0;
  flood_lost = 0;
  __atomic_thread_fence(__ATOMIC_RELEASE);
  flooding = 1;
  return 1;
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
  void* wild = jack_port_get_buffer(flood_port, frames);
  jack_midi_clear_buffer(wild);
  if (flooding == 1) {
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    const jack_nframes_t rate = jack_get_sample_rate(client_of_process);
    const jack_nframes_t left = flood_frames - flood_done;
    const jack_nframes_t now = frames < left ? frames : left;
    // As many as are due by the end of this cycle, spread over its frames.
    const unsigned long due = (unsigned long)((double)(flood_done + now) * flood_rate / (double)rate);
    const unsigned long total = flood_sent + flood_lost;
    const unsigned long count = due > total ? due - total : 0;
    for (unsigned long i = 0; i < count; i++) {
      const unsigned long n = total + i;
      struct Packet* m = &flood_messages[n % flood_count];
      if (m->size >= 2) m->bytes[m->size - 1] = (unsigned char)(1 + n % 127);
      const jack_nframes_t at = (jack_nframes_t)((unsigned long long)i * now / count);
      if (jack_midi_event_write(wild, at, m->bytes, m->size) == 0) flood_sent++;
      else flood_lost++;
    }
    flood_done += now;
    if (flood_done >= flood_frames) {
      __atomic_thread_fence(__ATOMIC_RELEASE);
      flooding = 2;
    }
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
  flood_port = jack_port_register(client, "flood", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  client_of_process = client;
  if (!out_port || !in_port || !flood_port || jack_set_process_callback(client, process, NULL) != 0 || jack_activate(client) != 0) {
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
        if (strncmp(line, "flood ", 6) == 0) {
          if (!start_flood(line + 6)) fprintf(stderr, "a flood needs RATE MS HEX[,HEX…], one at a time\n");
          used -= (size_t)(nl + 1 - line);
          memmove(line, nl + 1, used + 1);
          continue;
        }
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
    if (flooding == 2) {
      __atomic_thread_fence(__ATOMIC_ACQUIRE);
      flooding = 0;
      printf("flooded %lu %lu\n", flood_sent, flood_lost);
      fflush(stdout);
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
