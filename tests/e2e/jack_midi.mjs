// What the whole-program tests with JACK MIDI share: whether a JACK server
// answers, the machine-wide turn such tests take, a test device that records
// every packet reaching its MIDI input, and a controller that also floods.
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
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

// The JACK MIDI tests of the machine take turns (tests/support/midi/jack_turn.hpp).
// Resolves, once the turn is held, to the function that gives it back. While
// another process holds it, says so on stderr (`report`), at once and then
// every 20 s (TESSARO_TURN_REPORT_SECONDS), naming the holder; and, under
// scripts/run-tests, keeps a line in TESSARO_TURN_WAITS that the run prints
// at its end if the test ended waiting. TESSARO_MIDI_LOCKS moves the lock
// file, for the test of these messages.
export function takeMidiTurn({ report = (line) => process.stderr.write(`${line}\n`) } = {}) {
  const path = join(process.env.TESSARO_MIDI_LOCKS || '/tmp', 'tessaro-midi-tests.lock');
  const what = "the machine's MIDI test turn";
  const turn = spawn('flock', [path, '-c', 'echo held; exec cat'], { stdio: ['pipe', 'pipe', 'ignore'] });
  const since = performance.now();
  const every = Number(process.env.TESSARO_TURN_REPORT_SECONDS) > 0 ? Number(process.env.TESSARO_TURN_REPORT_SECONDS) * 1000 : 20_000;
  const folder = process.env.TESSARO_TURN_WAITS;
  const note = folder ? join(folder, `${process.pid}-e2e-${++turnsAsked}`) : null;
  let reported = false;
  const check = () => {
    const waited = Math.round((performance.now() - since) / 1000);
    const holder = lockHolder(path);
    report(reported ? `still waiting for ${what} after ${waited} s, held by ${holder}` : `waiting for ${what} (${path}), held by ${holder}`);
    reported = true;
    if (note) writeWhole(note, `${process.argv.slice(1).join(' ')}: waited ${waited} s for ${what} (${path}), held by ${holder}\n`);
  };
  // A turn that is free is held within a moment; only a wait beyond that is reported.
  const first = setTimeout(() => {
    check();
    timer = setInterval(check, every);
  }, 500);
  let timer = null;
  return new Promise((held) =>
    turn.stdout.once('data', () => {
      clearTimeout(first);
      clearInterval(timer);
      if (note) rmSync(note, { force: true });
      if (reported) report(`took ${what} after ${((performance.now() - since) / 1000).toFixed(1)} s`);
      held(() => turn.stdin.end());
    }),
  );
}
let turnsAsked = 0;

function writeWhole(path, text) {
  const part = join(dirname(path), `.${basename(path)}`);
  try {
    writeFileSync(part, text);
    renameSync(part, path);
  } catch {
    // The run's folder is gone: nothing to tell it.
  }
}

const commandOf = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').replace(/\0+$/, '').replaceAll('\0', ' ').slice(0, 300);
  } catch {
    return '';
  }
};
const parentOf = (pid) => {
  try {
    return Number(/^PPid:\s*(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);
  } catch {
    return 0;
  }
};

// "pid 4242 (flock …), started by pid 4200 (node …)", from /proc/locks, as
// the native tests name the holder of the same lock.
export function lockHolder(path) {
  let file;
  try {
    file = statSync(path, { bigint: true });
  } catch {
    return 'nobody (the file is gone)';
  }
  const major = ((file.dev >> 8n) & 0xfffn) | ((file.dev >> 32n) & ~0xfffn);
  const minor = (file.dev & 0xffn) | ((file.dev >> 12n) & ~0xffn);
  let held = false;
  for (const line of readFileSync('/proc/locks', 'utf8').split('\n')) {
    // "1: FLOCK  ADVISORY  WRITE 4242 fe:00:10953251 0 EOF"; a waiter's line has "->" after its number.
    const fields = line.trim().split(/\s+/);
    if (fields[1] !== 'FLOCK') continue;
    const [maj, min, inode] = (fields[5] ?? '').split(':');
    if (BigInt(`0x${maj}`) !== major || BigInt(`0x${min}`) !== minor || BigInt(inode) !== file.ino) continue;
    held = true;
    const pid = Number(fields[4]);
    const command = pid > 0 ? commandOf(pid) : '';
    if (command === '') continue;
    const parent = parentOf(pid);
    return `pid ${pid} (${command})${parent > 1 ? `, started by pid ${parent} (${commandOf(parent)})` : ''}`;
  }
  return held ? 'a process this one cannot see' : 'nobody (it is free now)';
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
