// What the whole-program tests with JACK MIDI share: whether a JACK server
// answers, the machine-wide turn such tests take, and a test device that
// records every packet reaching its MIDI input.
import { execFileSync, spawn } from 'node:child_process';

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
