// SIGTERM and SIGINT end the program the way closing its last window does:
// the event loop ends, the exit hook runs (stage power stopped, cache files
// removed), and the process exits normally instead of being killed by the
// signal. The program driven through WebDriver loads real stems first, so the
// decoded-audio cache files it leaves in its temporary folder can be watched.
// Run with `node --test tests/e2e/` under a display.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { loadStems, ProgramDriver, programPath, skip, waitFor } from './harness.mjs';

async function endWith(signal) {
  const home = mkdtempSync(join(tmpdir(), 'tessaro-signal-'));
  const log = join(home, 'data', 'com.valdexo.tessaro', 'logs', 'tessaro.log');
  const readLog = () => (existsSync(log) ? readFileSync(log, 'utf8') : '');
  const child = spawn(programPath, [], {
    env: { ...process.env, XDG_DATA_HOME: join(home, 'data'), XDG_CACHE_HOME: join(home, 'cache') },
    stdio: 'ignore',
  });
  const ended = new Promise((resolve) => child.once('exit', (code, sig) => resolve({ code, signal: sig })));
  try {
    // The window's web process starts slowly on a busy machine: the limit
    // only bounds a wait for a condition.
    await waitFor('the program to be ready', () => readLog().includes('[app][INFO] ready'), 60_000);
    child.kill(signal);
    const outcome = await Promise.race([
      ended,
      new Promise((resolve) => setTimeout(() => resolve({ timedOut: true }), 20_000)),
    ]);
    assert.deepEqual(outcome, { code: 0, signal: null });
    assert.match(readLog(), /\[app\]\[INFO\] the event loop has ended; stage power stopped and cache files removed\n/);
  } finally {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    rmSync(home, { recursive: true, force: true });
  }
}

test('SIGTERM ends the main loop and runs the exit hook', { skip }, () => endWith('SIGTERM'));
test('SIGINT ends the main loop and runs the exit hook', { skip }, () => endWith('SIGINT'));

// One second of a 16-bit stereo sine at 48 kHz, as a WAV file.
function writeSine(path, hz) {
  const rate = 48000;
  const data = Buffer.alloc(rate * 4);
  for (let i = 0; i < rate; i++) {
    const v = Math.round(0.5 * 32767 * Math.sin((2 * Math.PI * hz * i) / rate));
    data.writeInt16LE(v, 4 * i);
    data.writeInt16LE(v, 4 * i + 2);
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(2, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 4, 28);
  header.writeUInt16LE(4, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  writeFileSync(path, Buffer.concat([header, data]));
}

// The program WebKitWebDriver started: its child running the built binary.
function programPid(driverPid) {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (parent === driverPid && readlinkSync(`/proc/${entry}/exe`) === programPath) return Number(entry);
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return undefined;
}

// Running, as opposed to ended (gone, or a zombie its driver has not reaped).
function running(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

async function cacheFilesGoWith(signal) {
  const programTmp = mkdtempSync(join(tmpdir(), 'tessaro-signal-tmp-'));
  const media = mkdtempSync(join(tmpdir(), 'tessaro-signal-media-'));
  const cacheFiles = () => readdirSync(programTmp).filter((name) => name.startsWith('tessaro-pcm-'));
  // The program inherits the driver's environment: TMPDIR gives it a
  // temporary folder of its own to watch.
  const inherited = process.env.TMPDIR;
  process.env.TMPDIR = programTmp;
  const program = new ProgramDriver();
  let pid;
  try {
    try {
      await program.start();
    } finally {
      if (inherited === undefined) delete process.env.TMPDIR;
      else process.env.TMPDIR = inherited;
    }
    pid = programPid(program.driver.pid);
    assert.ok(pid, 'the program started by the driver');
    const stems = [220, 330].map((hz, i) => {
      const path = join(media, `stem-${i}.wav`);
      writeSine(path, hz);
      return { id: `s${i}`, path, enabled: true, volume: 1 };
    });
    assert.deepEqual(await loadStems(program, stems), { ok: 1 });
    assert.equal(cacheFiles().length, 2);

    process.kill(pid, signal);
    await waitFor('the program to end', () => !running(pid), 20_000);
    assert.deepEqual(cacheFiles(), []);
    const log = join(program.dataHome, 'data', 'com.valdexo.tessaro', 'logs', 'tessaro.log');
    assert.match(readFileSync(log, 'utf8'), /\[app\]\[INFO\] the event loop has ended; stage power stopped and cache files removed\n/);
  } finally {
    if (pid && running(pid)) process.kill(pid, 'SIGKILL');
    await program.stop();
    rmSync(programTmp, { recursive: true, force: true });
    rmSync(media, { recursive: true, force: true });
  }
}

test('SIGTERM removes the cache files of the stems the program loaded', { skip }, () => cacheFilesGoWith('SIGTERM'));
test('SIGINT removes the cache files of the stems the program loaded', { skip }, () => cacheFilesGoWith('SIGINT'));
