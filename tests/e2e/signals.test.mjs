// SIGTERM, SIGINT, SIGHUP and SIGQUIT end the program the way closing its
// last window does: the event loop ends, the exit hook runs (stage power
// stopped, cache files and their owner lock removed), and the process exits
// normally instead of being killed by the signal. The program driven through WebDriver loads real stems first, so the
// decoded-audio cache files it leaves in its temporary folder can be watched.
// Run with `node --test tests/e2e/` under a display.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { loadStems, ProgramDriver, programPath, programPid, running, skip, waitFor, writeSineWav } from './harness.mjs';

async function endWith(signal) {
  const home = mkdtempSync(join(tmpdir(), 'tessaro-signal-'));
  const log = join(home, 'data', 'com.valdexo.tessaro', 'logs', 'tessaro.log');
  const readLog = () => (existsSync(log) ? readFileSync(log, 'utf8') : '');
  const child = spawn(programPath, [], {
    env: { ...process.env, XDG_DATA_HOME: join(home, 'data'), XDG_CACHE_HOME: join(home, 'cache') },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  let closed = null;
  child.stderr.on('data', (chunk) => (stderr += chunk));
  child.once('close', (code, sig) => (closed = code ?? sig));
  const ended = new Promise((resolve) => child.once('exit', (code, sig) => resolve({ code, signal: sig })));
  try {
    // The window's web process starts slowly on a busy machine: the limit
    // only bounds a wait for a condition. A program that ended before it was
    // ready says why.
    await waitFor('the program to be ready', () => {
      if (readLog().includes('[app][INFO] ready')) return true;
      if (closed !== null) throw new Error(`the program ended before it was ready (${closed}): ${stderr.trim()}`);
      return false;
    }, 60_000);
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

const SIGNALS = ['SIGTERM', 'SIGINT', 'SIGHUP', 'SIGQUIT'];

for (const signal of SIGNALS) {
  test(`${signal} ends the main loop and runs the exit hook`, { skip }, () => endWith(signal));
}

async function cacheFilesGoWith(signal) {
  const programTmp = mkdtempSync(join(tmpdir(), 'tessaro-signal-tmp-'));
  const media = mkdtempSync(join(tmpdir(), 'tessaro-signal-media-'));
  const cacheFiles = () => readdirSync(programTmp).filter((name) => name.startsWith('tessaro-pcm-'));
  const ownerLocks = () => readdirSync(programTmp).filter((name) => name.startsWith('tessaro-owner-'));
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
      writeSineWav(path, hz);
      return { id: `s${i}`, path, enabled: true, volume: 1 };
    });
    assert.deepEqual(await loadStems(program, stems), { ok: 1 });
    assert.equal(cacheFiles().length, 2);
    assert.equal(ownerLocks().length, 1);

    process.kill(pid, signal);
    await waitFor('the program to end', () => !running(pid), 20_000);
    assert.deepEqual(cacheFiles(), []);
    assert.deepEqual(ownerLocks(), []);
    const log = join(program.dataHome, 'data', 'com.valdexo.tessaro', 'logs', 'tessaro.log');
    assert.match(readFileSync(log, 'utf8'), /\[app\]\[INFO\] the event loop has ended; stage power stopped and cache files removed\n/);
  } finally {
    if (pid && running(pid)) process.kill(pid, 'SIGKILL');
    await program.stop();
    rmSync(programTmp, { recursive: true, force: true });
    rmSync(media, { recursive: true, force: true });
  }
}

for (const signal of SIGNALS) {
  test(`${signal} removes the cache files of the stems the program loaded`, { skip }, () => cacheFilesGoWith(signal));
}
