// Sound for whole-program tests: WAV stems written by the test, and the
// left channel of a null sink's monitor recorded with parec.
import { execFileSync, spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { waitFor } from './harness.mjs';

// Why a test that plays to the stage_a sink cannot run here, or false.
export function stageSinkMissing() {
  let sinks = [];
  try {
    sinks = execFileSync('pactl', ['list', 'short', 'sinks'], { encoding: 'utf8' }).split('\n').map((l) => l.split('\t')[1]);
  } catch {
    // no sound server: no sinks
  }
  return !sinks.includes('stage_a') && 'no test sound server with stage_a (scripts/test-services)';
}

// A 16-bit stereo WAV of `frames` frames; sampleAt(i) gives frame i in -1..1.
export function writeStereoWav(path, rate, frames, sampleAt) {
  const data = Buffer.alloc(frames * 4);
  for (let i = 0; i < frames; i++) {
    const v = Math.round(sampleAt(i) * 32767);
    data.writeInt16LE(v, i * 4);
    data.writeInt16LE(v, i * 4 + 2);
  }
  const head = Buffer.alloc(44);
  head.write('RIFF', 0);
  head.writeUInt32LE(36 + data.length, 4);
  head.write('WAVEfmt ', 8);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(2, 22);
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * 4, 28);
  head.writeUInt16LE(4, 32);
  head.writeUInt16LE(16, 34);
  head.write('data', 36);
  head.writeUInt32LE(data.length, 40);
  writeFileSync(path, Buffer.concat([head, data]));
}

/** Records the left channel of a sink's monitor until stopped. */
export function recordMonitor(sink, rate, latencyMs) {
  const chunks = [];
  const parec = spawn('parec', ['-d', `${sink}.monitor`, '--format=float32le', '--channels=2', `--rate=${rate}`, '--raw', `--latency-msec=${latencyMs}`, '--no-remap']);
  parec.stdout.on('data', (d) => chunks.push(d));
  return {
    started: () => waitFor(`the ${sink} recording`, () => chunks.length > 0, 5000),
    stop: () =>
      new Promise((done) => {
        parec.once('close', () => {
          const bytes = Buffer.concat(chunks);
          const all = new Float32Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 4));
          done(all.filter((_, i) => i % 2 === 0));
        });
        parec.kill('SIGTERM');
      }),
  };
}

/** The strength of one frequency (Goertzel) in samples [from, to), relative to a full-scale sine. */
export function toneLevel(samples, rate, from, to, hz) {
  const c = 2 * Math.cos((2 * Math.PI * hz) / rate);
  let s1 = 0;
  let s2 = 0;
  for (let i = from; i < to; i++) {
    const s0 = samples[i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (2 * Math.sqrt(Math.max(0, s1 * s1 + s2 * s2 - c * s1 * s2))) / (to - from);
}

/**
 * Where a tone sounds, in seconds of the recording: from its first to its
 * last 10 ms window (a dropout of the sound server in between does not cut
 * it), the edges found to the sample; `heard` is how long it was detected.
 * Choose tones with whole cycles in 10 ms, so one never reads as another.
 */
export function toneSpan(samples, rate, hz) {
  const window = rate / 100;
  const on = [];
  for (let i = 0; i + window <= samples.length; i += window) if (toneLevel(samples, rate, i, i + window, hz) > 0.1) on.push(i);
  if (on.length === 0) return null;
  // Songs are separated by silence: the edges are the first and last loud samples near those windows.
  const loud = (i) => Math.abs(samples[i]) > 0.05;
  let first = Math.max(0, on[0] - window);
  while (first < on[0] + window && !loud(first)) first++;
  let last = Math.min(samples.length - 1, on.at(-1) + 2 * window);
  while (last > first && !loud(last)) last--;
  return { start: first / rate, end: (last + 1) / rate, heard: (on.length * window) / rate };
}
