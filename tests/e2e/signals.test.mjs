// SIGTERM and SIGINT end the program the way closing its last window does:
// the event loop ends, the exit hook runs (stage power stopped, cache files
// removed), and the process exits normally instead of being killed by the
// signal.
// Run with `node --test tests/e2e/` under a display.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { programPath, skip, waitFor } from './harness.mjs';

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
    await waitFor('the program to be ready', () => readLog().includes('[app][INFO] ready'), 30_000);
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
