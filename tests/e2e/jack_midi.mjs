// What the whole-program tests with JACK MIDI share: whether a JACK server
// answers, the machine-wide turn such tests take, a test device that records
// every packet reaching its MIDI input, and a controller that also floods.
import { execFileSync, spawn } from 'node:child_process';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { waitFor } from './harness.mjs';

export const NO_JACK = 'no JACK server (scripts/test-services starts one)';

export function jackRunning() {
  try {
    execFileSync('jack_lsp', [], { stdio: 'ignore', timeout: 5000 });
    return true;
  } catch {
    return false;
  }
}

// The JACK MIDI tests of the machine take turns (tests/support/midi/jack_peer.hpp).
// Resolves, once the turn is held, to the function that gives it back.
export function takeMidiTurn() {
  const turn = spawn('flock', ['/tmp/tessaro-midi-tests.lock', '-c', 'echo held; exec cat'], { stdio: ['pipe', 'pipe', 'ignore'] });
  return new Promise((held) => turn.stdout.once('data', () => held(() => turn.stdin.end())));
}

// A JACK client `client` with one MIDI input, `${client}:input`: each packet
// as hex bytes ("c1 04") in `packets`, the moment it arrived (performance.now())
// at the same index of `times`.
export class MidiDump {
  packets = [];
  times = [];
  constructor(client) {
    this.port = `${client}:input`;
    this.client = client;
  }
  start() {
    this.proc = spawn('jack_midi_dump', [this.client], { stdio: ['ignore', 'pipe', 'ignore'] });
    let rest = '';
    this.proc.stdout.on('data', (chunk) => {
      const at = performance.now();
      rest += chunk;
      const lines = rest.split('\n');
      rest = lines.pop();
      for (const line of lines) {
        const bytes = [];
        for (const token of line.slice(line.indexOf(':') + 1).trim().split(/\s+/)) {
          if (!/^[0-9a-f]{2}$/.test(token)) break;
          bytes.push(token);
        }
        if (bytes.length > 0) {
          this.packets.push(bytes.join(' '));
          this.times.push(at);
        }
      }
    });
    return waitFor('the test device’s port', () => execFileSync('jack_lsp', [], { encoding: 'utf8' }).split('\n').includes(this.port));
  }
  stop() {
    const proc = this.proc;
    if (!proc || proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve();
    return new Promise((done) => {
      proc.once('exit', done);
      proc.kill('SIGTERM');
    });
  }
}

// The controller and device of tests/e2e/jack_midi_peer.c, built once per
// test file into `dir`: peerBuilt(dir) builds it (false when cc or the JACK
// headers are missing), and a Peer runs it as JACK client `client`.
const peerSource = fileURLToPath(new URL('./jack_midi_peer.c', import.meta.url));

export function peerBuilt(dir) {
  try {
    execFileSync('cc', ['-O2', '-o', join(dir, 'jack_midi_peer'), peerSource, '-ljack', '-lpthread'], { stdio: 'pipe' });
    return true;
  } catch {
    return false;
  }
}

// The client's "out" sends packets, "flood" floods, "in" records each
// packet it receives with the monotonic time it arrived (`packets`).
export class Peer {
  packets = [];
  floods = [];
  constructor(dir, client) {
    this.path = join(dir, 'jack_midi_peer');
    this.client = client;
  }
  get out() {
    return `${this.client}:out`;
  }
  get flood() {
    return `${this.client}:flood`;
  }
  get in() {
    return `${this.client}:in`;
  }
  start() {
    this.proc = spawn(this.path, [this.client], { stdio: ['pipe', 'pipe', 'inherit'] });
    let rest = '';
    let ready;
    const readyNow = new Promise((r) => (ready = r));
    this.proc.stdout.on('data', (chunk) => {
      rest += chunk;
      const lines = rest.split('\n');
      rest = lines.pop();
      for (const line of lines) {
        if (line === 'ready') ready();
        else if (line.startsWith('flooded ')) {
          const [sent, lost] = line.slice(8).split(' ').map(Number);
          this.floods.push({ sent, lost });
        } else {
          const [ms, ...bytes] = line.split(' ');
          this.packets.push({ at: Number(ms), bytes: bytes.join(' ') });
        }
      }
    });
    return readyNow;
  }
  send(...bytes) {
    this.proc.stdin.write(bytes.map((b) => b.toString(16).padStart(2, '0')).join(' ') + '\n');
  }
  /**
   * Floods from "flood": `rate` messages a second for `ms`, the messages (arrays
   * of bytes) in turn; resolves to {sent, lost} once it is over.
   */
  floodWith(rate, ms, messages) {
    const count = this.floods.length;
    const hex = messages.map((m) => m.map((b) => b.toString(16).padStart(2, '0')).join(' ')).join(',');
    this.proc.stdin.write(`flood ${rate} ${ms} ${hex}\n`);
    return waitFor('the end of the flood', () => this.floods.length > count && this.floods[count], ms + 10_000);
  }
  stop() {
    return new Promise((done) => {
      if (!this.proc || this.proc.exitCode !== null) return done();
      this.proc.once('exit', done);
      this.proc.stdin.end();
    });
  }
  /** Waits for the first packet from `from` on that matches. */
  arrival(from, bytes, ms = 5000) {
    return waitFor(`${bytes} at the device`, () => this.packets.slice(from).find((p) => p.bytes === bytes), ms);
  }
}
