// The set changing under the stage screen in the real program, heard at the
// null sink stage_a. Song a (400 Hz) plays from the engine's own setlist
// player, and a backup's songs, restored through the settings opened over
// the stage screen, put song c (1200 Hz) in its place: a stops and c plays
// on. The same backup way, another take of a (1600 Hz) under a's own id
// replaces it while it plays, and the take is what sounds; and a song whose
// file is missing is relinked with "Найти файл" and heard when played
// (2000 Hz). The song the screen shows is the one heard. Run with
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
const TONES = { a: 400, b: 800, c: 1200, take: 1600, m: 2000 };
// Long enough that a is still playing when c takes its place.
const SECONDS = 30;
// The file dialog is answered key by key: a path of lower-case letters, digits, "-", "." and "/".
const dir = join(tmpdir(), `tessaro-set-change-${process.pid}`);

const file = (name) => join(dir, `${name}.wav`);
const song = (id, title = `Song ${id}`, stem = file(id)) =>
  stemTrack(id, title, stem, [{ id: `${id}-a`, name: 'Verse', bars: SECONDS / 2, bpm: 120, sig: [4, 4], presetId: null, overrides: {} }], {
    breakAfterSec: 0,
  });
const tracks = Object.fromEntries(['a', 'b', 'c'].map((id) => [id, song(id)]));
// Another take of a under a's id, with a stem of its own, as a backup made on another computer brings it.
const take = (() => {
  const t = song('a', 'Song a new take', file('take'));
  return { ...t, audioStems: [{ ...t.audioStems[0], id: 'take-st' }] };
})();
const backup = (trackList, trackIds) =>
  JSON.stringify({
    format: 'tessaro-backup',
    formatVersion: 1,
    createdAt: new Date().toISOString(),
    schemaVersion: 3,
    sections: ['songs'],
    data: { schemaVersion: 3, tracks: trackList, setlists: [{ id: 's1', name: 'Set', trackIds }] },
  });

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

/** The page opened again on this project, library folder (or none) and settings, its own saves held back, and the stage screen shown. */
// A backup carries no paths of this computer: the songs it brings are found in the library folder.
async function stageOn(project, folder) {
  await exec(
    `localStorage.setItem('orvenda-data-v1', arguments[0]);
     localStorage.setItem('orvenda-audio-settings-v1', arguments[1]);
     if (arguments[2]) localStorage.setItem('audio-folder', arguments[2]); else localStorage.removeItem('audio-folder');
     // Only the songs are heard: no click.
     localStorage.setItem('orvenda-performance-metro-v1', 'off');
     Storage.prototype.setItem = function () {};
     location.reload();`,
    [JSON.stringify(project), JSON.stringify(STAGE_A_SETTINGS), folder],
  );
  await waitFor('the Perform button', () => exec(`return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Концерт' && !b.disabled);`), 20_000);
  await exec(`[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Концерт').click();`);
  await waitFor('the stage screen', () => exec(`return !!document.querySelector('.perform');`));
}

/** A backup file's songs restored over the stage screen, through the settings, which then close. */
async function restore(name) {
  await program.chord('\uE009', ',');
  await waitFor('the Data pane', () => clickButton('Данные', '.settings-nav'));
  await answerFolderDialog(display, async () => assert.equal(await clickButton('Выбрать копию…', '.backup-file-block'), true), join(dir, name), async () => (await textOf('.backup-chosen strong')) === name, waitFor);
  await waitFor('the songs replaced', () => clickButton('Заменить выбранное', '.backup-file-block'));
  await closeConsole(program);
}

/** Waits for `what` 20 s; failing, says what the screen and the engine show. */
async function waitShown(what, fn) {
  await waitFor(what, fn, 20_000).catch(async (e) => {
    const shown = await exec(`return document.body.innerText.slice(0, 3000);`);
    throw new Error(`${e.message}: ${JSON.stringify(shown)} ${JSON.stringify(await program.invoke('audio_status', {}))}`);
  });
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

before(async () => {
  if (skip) return;
  mkdirSync(dir, { recursive: true });
  for (const [id, hz] of Object.entries(TONES)) writeStereoWav(file(id), RATE, RATE * SECONDS, (i) => Math.sin((2 * Math.PI * hz * i) / RATE) * 0.4);
  // The songs of the set as they will be: c in a's place, a kept among the songs.
  writeFileSync(join(dir, 'songs.json'), backup(tracks, ['c', 'b']));
  writeFileSync(join(dir, 'take.json'), backup({ a: take, b: song('b') }, ['a', 'b']));
  await program.start();
  await waitFor('the page', () => exec(`return !!document.querySelector('.app-shell');`));
});

after(async () => {
  if (skip) return;
  await program.stop();
  rmSync(dir, { recursive: true, force: true });
});

// While a plays, a backup's songs replace the set's through the settings over the stage screen: the song it puts at a's place is the one heard.
for (const { name, backup, title, tone } of [
  { name: 'a song put in the place of the one playing is the one heard', backup: 'songs.json', title: 'Song c', tone: TONES.c },
  { name: 'a backup that replaces the playing song under its own id: the new take is heard', backup: 'take.json', title: 'Song a new take', tone: TONES.take },
]) {
  test(name, { skip }, async () => {
    await stageOn(projectOf(tracks, [{ id: 's1', name: 'Set', trackIds: ['a', 'b'] }]), dir);
    await waitShown('the first song loaded', ready);
    assert.equal(await textOf('.pf-title'), 'Song a');
    const rec = recordMonitor('stage_a', RATE, 10);
    await rec.started();
    assert.equal(await click('.play-btn'), true);
    await waitFor('playing', playing);
    await pause(1500);

    await restore(backup);

    await waitFor(`${title} on the screen`, async () => (await textOf('.pf-title')) === title);
    await waitShown(`${title} playing`, async () => (await playing()) && (await ready()));
    await pause(2000);
    const heard = await rec.stop();
    const a = toneSpan(heard, RATE, TONES.a);
    const now = toneSpan(heard, RATE, tone);
    assert.ok(a && a.heard > 1, `a heard before: ${JSON.stringify(a)}`);
    assert.ok(now && now.heard > 1.5, `${title} heard after: ${JSON.stringify(now)}`);
    // a stopped before the song in its place began, and was not heard again.
    assert.ok(a.end <= now.start + 0.05, `a ${JSON.stringify(a)} ends before ${title} ${JSON.stringify(now)}`);
    assert.equal(toneSpan(heard, RATE, TONES.b), null, 'b not heard');
    assert.equal(await textOf('.pf-title'), title);
  });
}

test('a song whose file is missing, relinked over the stage screen: Play is heard', { skip }, async () => {
  await stageOn(projectOf({ m: song('m', 'Song m', join(dir, 'gone.wav')) }, [{ id: 's1', name: 'Set', trackIds: ['m'] }]), '');
  await waitFor('the missing file shown', async () => (await textOf('.audio-problem-files')) === 'gone.wav', 20_000);
  await answerFolderDialog(display, async () => assert.equal(await clickButton('Найти файл', '.audio-problem'), true), file('m'), async () => (await textOf('.audio-problem')) === null, waitFor);
  await waitShown('the song loaded', ready);
  const rec = recordMonitor('stage_a', RATE, 10);
  await rec.started();
  assert.equal(await click('.play-btn'), true);
  await waitFor('playing', playing);
  await pause(2000);
  const heard = await rec.stop();
  const m = toneSpan(heard, RATE, TONES.m);
  assert.ok(m && m.heard > 1.5, `m heard: ${JSON.stringify(m)}`);
  assert.equal((await program.invoke('audio_status', {})).ok?.track_id, 'm');
});
