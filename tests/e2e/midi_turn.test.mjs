// The machine's MIDI test turn, as the whole-program tests take it: while
// another process holds it, the waiting test says who (pid and command) and
// how long it has waited, and keeps a line for the run's end that goes once
// it holds the turn. The turn here is a lock file of the test's own, never
// the machine's, which other runs' MIDI tests take meanwhile.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { waitFor } from './harness.mjs';
import { takeMidiTurn } from './jack_midi.mjs';

test('a test waiting for the MIDI turn names who holds it, and its line for the run goes once it has the turn', async (t) => {
  const locks = mkdtempSync(join(tmpdir(), 'tessaro-turn-locks-'));
  const waits = mkdtempSync(join(tmpdir(), 'tessaro-turn-waits-'));
  const saved = { ...process.env };
  Object.assign(process.env, { TESSARO_MIDI_LOCKS: locks, TESSARO_TURN_WAITS: waits, TESSARO_TURN_REPORT_SECONDS: '0.2' });
  const holder = spawn('flock', [join(locks, 'tessaro-midi-tests.lock'), '-c', 'echo held; exec cat'], { stdio: ['pipe', 'pipe', 'ignore'] });
  t.after(() => {
    holder.kill();
    process.env = saved;
    rmSync(locks, { recursive: true, force: true });
    rmSync(waits, { recursive: true, force: true });
  });
  await new Promise((held) => holder.stdout.once('data', held));

  const said = [];
  let release = null;
  const taking = takeMidiTurn({ report: (line) => said.push(line) }).then((give) => (release = give));
  await waitFor('a second report of the wait', () => said.length >= 2, 10_000);
  assert.match(said[0], new RegExp(`^waiting for the machine's MIDI test turn \\(${locks}/tessaro-midi-tests.lock\\), held by pid ${holder.pid} \\(flock .*\\), started by pid ${process.pid} \\(`));
  assert.match(said[1], new RegExp(`^still waiting for the machine's MIDI test turn after \\d+ s, held by pid ${holder.pid} `));
  const lines = readdirSync(waits).filter((name) => !name.startsWith('.'));
  assert.equal(lines.length, 1);
  assert.match(readFileSync(join(waits, lines[0]), 'utf8'), new RegExp(`waited \\d+ s for the machine's MIDI test turn .*held by pid ${holder.pid} `));
  assert.equal(release, null);

  holder.stdin.end();
  await taking;
  assert.match(said.at(-1), /^took the machine's MIDI test turn after \d+\.\d s$/);
  assert.deepEqual(readdirSync(waits), []);
  release();

  // A turn that is free is taken without a word.
  said.length = 0;
  const again = await takeMidiTurn({ report: (line) => said.push(line) });
  again();
  assert.deepEqual(said, []);
  assert.equal(existsSync(join(waits, `${process.pid}-e2e-2`)), false);
});
