// The set changing under the stage screen in the real program: song a
// (400 Hz) plays from the engine's own setlist player, and a backup's
// songs, restored through the settings opened over the stage screen, put
// song c (1200 Hz) in its place. The null sink stage_a hears a stop and c
// play on: the song the screen shows is the one heard. Run with
// `node --test tests/e2e/` under a display and the test services.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { closeConsole } from './cloud_pane.mjs';
import { ProgramDriver, STAGE_A_SETTINGS, projectOf, skip as noProgram, stemTrack, waitFor } from './harness.mjs';
import { recordMonitor, stageSinkMissing, toneSpan, writeStereoWav } from './sound.mjs';
import { answerFolderDialog } from './x11.mjs';

const skip = noProgram || stageSinkMissing();
const display = /^:(\d+)/.exec(process.env.DISPLAY ?? '')?.[1];
const program = new ProgramDriver();
const exec = (...a) => program.exec(...a);
const RATE = 48000;
// Whole cycles in a 10 ms window, so one tone never reads as another.
const TONES = { a: 400, b: 800, c: 1200 };
// Long enough that a is still playing when c takes its place.
const SECONDS = 30;
// The file dialog is answered key by key: a path of lower-case letters, digits, "-", "." and "/".
const dir = join(tmpdir(), `tessaro-set-change-${process.pid}`);

const song = (id) =>
  stemTrack(id, `Song ${id}`, join(dir, `${id}.wav`), [{ id: `${id}-a`, name: 'Verse', bars: SECONDS / 2, bpm: 120, sig: [4, 4], presetId: null, overrides: {} }], {
    breakAfterSec: 0,
  });
const tracks = Object.fromEntries(Object.keys(TONES).map((id) => [id, song(id)]));

const click = (selector) => exec(`const e = document.querySelector(arguments[0]); if (!e || e.disabled) return false; e.click(); return true;`, [selector]);
const clickButton = (label, scope) =>
  exec(
    `const b = [...(document.querySelector(arguments[1])?.querySelectorAll('button') ?? [])].find((e) => e.textContent.trim() === arguments[0]);
     if (!b || b.disabled) return false; b.click(); return true;`,
    [label, scope],
  );
const textOf = (selector) => exec(`return document.querySelector(arguments[0])?.textContent ?? null;`, [selector]);
const playing = async () => (await exec(`return !!document.querySelector('.play-btn.playing');`)) === true;
const ready = () =>
  exec(`const b = document.querySelector('.play-btn');
        return !!b && !b.disabled && !document.querySelector('.pf-progress.disabled, .pf-intermission');`);

before(async () => {
  if (skip) return;
  mkdirSync(dir, { recursive: true });
  for (const [id, hz] of Object.entries(TONES)) writeStereoWav(join(dir, `${id}.wav`), RATE, RATE * SECONDS, (i) => Math.sin((2 * Math.PI * hz * i) / RATE) * 0.4);
  // The songs of the set as they will be: c in a's place, a kept among the songs.
  writeFileSync(
    join(dir, 'songs.json'),
    JSON.stringify({
      format: 'tessaro-backup',
      formatVersion: 1,
      createdAt: new Date().toISOString(),
      schemaVersion: 3,
      sections: ['songs'],
      data: { schemaVersion: 3, tracks, setlists: [{ id: 's1', name: 'Set', trackIds: ['c', 'b'] }] },
    }),
  );
  await program.start();
  await waitFor('the page', () => exec(`return !!document.querySelector('.app-shell');`));
  await exec(
    `localStorage.setItem('orvenda-data-v1', arguments[0]);
     localStorage.setItem('orvenda-audio-settings-v1', arguments[1]);
     // A backup carries no paths of this computer: the songs it brings are found in the library folder.
     localStorage.setItem('audio-folder', arguments[2]);
     // Only the songs are heard: no click.
     localStorage.setItem('orvenda-performance-metro-v1', 'off');
     Storage.prototype.setItem = function () {};
     location.reload();`,
    [JSON.stringify(projectOf(tracks, [{ id: 's1', name: 'Set', trackIds: ['a', 'b'] }])), JSON.stringify(STAGE_A_SETTINGS), dir],
  );
  await waitFor('the Perform button', () => exec(`return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Концерт' && !b.disabled);`), 20_000);
  await exec(`[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Концерт').click();`);
  await waitFor('the stage screen', () => exec(`return !!document.querySelector('.perform');`));
});

after(async () => {
  if (skip) return;
  await program.stop();
  rmSync(dir, { recursive: true, force: true });
});

test('a song put in the place of the one playing is the one heard', { skip }, async () => {
  await waitFor('the first song loaded', ready, 20_000);
  assert.equal(await textOf('.pf-title'), 'Song a');
  const rec = recordMonitor('stage_a', RATE, 10);
  await rec.started();
  assert.equal(await click('.play-btn'), true);
  await waitFor('playing', playing);
  await new Promise((r) => setTimeout(r, 1500));

  // The settings over the stage screen; the backup's songs replace the set's.
  await program.chord('\uE009', ',');
  await waitFor('the Data pane', () => clickButton('Данные', '.settings-nav'));
  const backup = join(dir, 'songs.json');
  await answerFolderDialog(display, async () => assert.equal(await clickButton('Выбрать копию…', '.backup-file-block'), true), backup, async () => (await textOf('.backup-chosen strong')) === 'songs.json', waitFor);
  await waitFor('the songs replaced', () => clickButton('Заменить выбранное', '.backup-file-block'));
  await closeConsole(program);

  await waitFor('c on the screen', async () => (await textOf('.pf-title')) === 'Song c');
  await waitFor('c playing', async () => (await playing()) && (await ready()), 20_000).catch(async (e) => {
    const shown = await exec(`return document.body.innerText.slice(0, 3000);`);
    throw new Error(`${e.message}: ${JSON.stringify(shown)} ${JSON.stringify(await program.invoke('audio_status', {}))}`);
  });
  await new Promise((r) => setTimeout(r, 2000));
  const heard = await rec.stop();
  const a = toneSpan(heard, RATE, TONES.a);
  const c = toneSpan(heard, RATE, TONES.c);
  assert.ok(a && a.heard > 1, `a heard before: ${JSON.stringify(a)}`);
  assert.ok(c && c.heard > 1.5, `c heard after: ${JSON.stringify(c)}`);
  // a stopped before c began, and was not heard again.
  assert.ok(a.end <= c.start + 0.05, `a ${JSON.stringify(a)} ends before c ${JSON.stringify(c)}`);
  assert.equal(toneSpan(heard, RATE, TONES.b), null, 'b not heard');
  assert.equal(await textOf('.pf-title'), 'Song c');
});
