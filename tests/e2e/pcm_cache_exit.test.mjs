// The decoded-audio cache files of a run go with it: the program started by
// the driver loads a stem, which leaves a "tessaro-pcm-…" file in its
// temporary folder, and once the program has ended that folder holds none.
// Run with `node --test tests/e2e/` under a display.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { loadStems, ProgramDriver, skip, waitFor } from './harness.mjs';

// The program inherits the driver's environment, so TMPDIR gives it a
// temporary folder of its own to watch.
const programTmp = mkdtempSync(join(tmpdir(), 'tessaro-e2e-tmp-'));
const media = mkdtempSync(join(tmpdir(), 'tessaro-e2e-media-'));
let program;

// One second of a 16-bit stereo sine at 48 kHz, as a WAV file.
function writeSine(path) {
  const rate = 48000;
  const frames = rate;
  const data = Buffer.alloc(frames * 4);
  for (let i = 0; i < frames; i++) {
    const v = Math.round(0.5 * 32767 * Math.sin((2 * Math.PI * 440 * i) / rate));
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
  writeSine(song);
  writeSine(other);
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
