// The decoded-audio cache files of a run go with it: the program started by
// the driver loads a stem, which leaves a "tessaro-pcm-…" file in its
// temporary folder, and once the program has ended that folder holds none.
// A run that is killed cannot clean up: the next run's start-up sweep does.
// Run with `node --test tests/e2e/` under a display.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { loadStems, ProgramDriver, programPid, running, skip, waitFor, writeSineWav } from './harness.mjs';

// The program inherits the driver's environment, so TMPDIR gives it a
// temporary folder of its own to watch.
const programTmp = mkdtempSync(join(tmpdir(), 'tessaro-e2e-tmp-'));
const media = mkdtempSync(join(tmpdir(), 'tessaro-e2e-media-'));
let program;

const cacheFiles = () => readdirSync(programTmp).filter((name) => name.startsWith('tessaro-pcm-'));

before(async () => {
  if (skip) return;
  const inherited = process.env.TMPDIR;
  process.env.TMPDIR = programTmp;
  program = new ProgramDriver();
  try {
    await program.start();
  } finally {
    if (inherited === undefined) delete process.env.TMPDIR;
    else process.env.TMPDIR = inherited;
  }
});

after(async () => {
  if (!skip) await program.stop();
  rmSync(programTmp, { recursive: true, force: true });
  rmSync(media, { recursive: true, force: true });
});

test('closing the window deletes the cache files of the stems it loaded', { skip }, async () => {
  const song = join(media, 'song.wav');
  const other = join(media, 'other.wav');
  writeSineWav(song);
  writeSineWav(other);
  const stems = [song, other].map((path, i) => ({ id: `s${i}`, path, enabled: true, volume: 1 }));
  assert.deepEqual(await loadStems(program, stems), { ok: 1 });
  // The same file again for another song: one cache file each, and the
  // loaded stems keep theirs while the program runs.
  assert.deepEqual(await loadStems(program, stems.slice(0, 1)), { ok: 1 });
  assert.equal(cacheFiles().length, 2);

  await waitFor('the application shell', () => program.exec(`return !!document.querySelector('.app-shell');`));
  await program.invoke('automation_request_close', {}).catch(() => {});
  await waitFor('the window to close', async () => !(await program.alive()), 15_000);
  await waitFor('the cache files to go', () => cacheFiles().length === 0, 10_000);
});

test('the cache files of a killed run go when the program starts again', { skip }, async () => {
  await program.closeSession();
  await program.openSession();
  const stem = join(media, 'killed.wav');
  writeSineWav(stem, 550);
  assert.deepEqual(await loadStems(program, [{ id: 'k', path: stem, enabled: true, volume: 1 }]), { ok: 1 });
  assert.equal(cacheFiles().length, 1);
  const pid = programPid(program.driver.pid);
  assert.ok(pid, 'the program started by the driver');
  process.kill(pid, 'SIGKILL');
  await waitFor('the program to end', () => !running(pid), 10_000);
  assert.equal(cacheFiles().length, 1, 'a killed run leaves its cache file');

  // Fresh as it is, its owner is gone: the next start removes it.
  await program.closeSession();
  await program.openSession();
  await waitFor('the sweep to remove the killed run\'s file', () => cacheFiles().length === 0, 10_000);
});
