// Attaching audio in the real program when the file chooser answers a name
// that no file has: GTK's chooser takes a typed name (or a prefix it
// completed) whether or not a file has it, and Return accepts it. Nothing of
// such a choice becomes a stem, with or without an audio library folder, and
// the track's audio problem names the path (the file that is there, chosen
// next, is attached and loads); a library import that fails shows its own
// text there, not under the MIDI and companion notice. Run with
// `node --test tests/e2e/` under the test services.
//
// The chooser is GTK's own window, outside the web view that WebDriver
// drives: the test answers it through the X server, as the library folder
// test answers the folder dialog (a path typed into its location entry).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';

import { ProgramDriver, projectOf, skip as noProgram, waitFor } from './harness.mjs';
import { writeStereoWav } from './sound.mjs';
import { answerFolderDialog as answerChooser } from './x11.mjs';

const display = /^:(\d+)/.exec(process.env.DISPLAY ?? '')?.[1];
function sinkPresent(name) {
  try {
    return execFileSync('pactl', ['list', 'short', 'sinks'], { encoding: 'utf8' }).split('\n').some((l) => l.split('\t')[1] === name);
  } catch {
    return false;
  }
}

const skip =
  noProgram ||
  (display === undefined && 'no local X display') ||
  (!existsSync(`/tmp/.X11-unix/X${display}`) && 'no local X socket') ||
  (!sinkPresent('stage_a') && 'no test sound server with stage_a (scripts/test-services)');
const program = new ProgramDriver();
const exec = (...a) => program.exec(...a);
let root;

const stored = async () => JSON.parse(await exec(`return localStorage.getItem('orvenda-data-v1');`));
const text = (selector) => exec(`return document.querySelector(arguments[0])?.textContent ?? null;`, [selector]);
const clickText = (selector, label) =>
  exec(
    `const b = [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.trim() === arguments[1]);
     if (!b || b.disabled) return false; b.click(); return true;`,
    [selector, label],
  );

const audioSettings = {
  outputs: [{ id: 'output-1', name: 'Hall', device: 'stage_a', mode: 'stereo', channels: [0, 1] }],
  metroOutputId: 'output-1',
  defaultStemOutputId: 'output-1',
  outputMode: 'direct',
};

const block = { id: 'b1', name: 'One', bars: 2, bpm: 120, sig: [4, 4], presetId: null, overrides: {} };

// Song A without stems, Song B with one stem that is there.
const project = (tone) =>
  projectOf(
    {
      a: { id: 'a', title: 'Song A', hasBacking: false, blocks: [block] },
      b: {
        id: 'b',
        title: 'Song B',
        hasBacking: true,
        audioStems: [{ id: 'sb', name: 'tone', fileName: 'tone.wav', path: tone, enabled: true, volume: 1, offsetMs: 0, outputId: 'output-1' }],
        blocks: [{ ...block, id: 'b2' }],
      },
    },
    [{ id: 's1', name: 'Set', trackIds: ['a', 'b'] }],
  );

// Starts the page again on this repertoire and library folder, with the song of that title open.
async function openWith(doc, folder, title) {
  await waitFor('the page', () => exec(`return !!document.querySelector('.app-shell');`));
  await exec(
    `localStorage.setItem('orvenda-data-v1', arguments[0]);
     localStorage.setItem('orvenda-audio-settings-v1', arguments[1]);
     if (arguments[2] === '') localStorage.removeItem('audio-folder');
     else localStorage.setItem('audio-folder', arguments[2]);
     // The page saves its own project as it unloads; this page must not.
     Storage.prototype.setItem = function () {};
     window.__leaving = true;
     location.reload();`,
    [JSON.stringify(doc), JSON.stringify(audioSettings), folder],
  );
  await waitFor('the reloaded page', () => exec(`return !window.__leaving && !!document.querySelector('.app-shell .topbar');`));
  const row = `[...document.querySelectorAll('.track-row')].find((r) => r.textContent.includes(arguments[0]))`;
  await waitFor(`the song ${title}`, () => exec(`return !!${row};`, [title]));
  await exec(`${row}.click();`, [title]);
  await waitFor(`${title} in the editor`, () => exec(`return document.querySelector('.editor .title-input')?.value === arguments[0];`, [title]));
}

// Opens the chooser by `open` and answers it with `path`; waits until the page has dealt with the answer (`taken`).
const noticed = () => exec(`return !!document.querySelector('.audio-problem, .preset-notice');`);
function choose(open, path, taken = noticed) {
  return answerChooser(display, open, path, taken, waitFor);
}

const attach = async () => assert.equal(await clickText('.editor-sub button', '↑ Прикрепить аудио…'), true);
const addFromMenu = async () => {
  assert.equal(await exec(`const b = document.querySelector('.editor-head .head-btn[title="Настройки"]'); b?.click(); return !!b;`), true);
  await waitFor('the track menu', () => clickText('.track-actions-menu [role="menuitem"]', 'Добавить дорожки…'));
};

const stemsOf = async (id) => ((await stored()).tracks[id].audioStems ?? []).map((s) => s.path);

before(async () => {
  if (skip) return;
  // Only lower-case letters, digits, "/", "-" and ".": the paths are typed key by key.
  root = mkdtempSync('/tmp/tessaroattach');
  if (/[^a-z0-9/]/.test(root)) {
    rmSync(root, { recursive: true, force: true });
    root = `/tmp/tessaroattach${process.pid}`;
    mkdirSync(root);
  }
  writeStereoWav(join(root, 'tone.wav'), 8000, 800, (i) => Math.sin((2 * Math.PI * 300 * i) / 8000) * 0.3);
  await program.start();
});

after(async () => {
  if (skip) return;
  await program.stop();
  rmSync(root, { recursive: true, force: true });
});

// [the chooser opened by, library folder, song]
const MISSING = [
  ['"Прикрепить аудио…" without a library', attach, '', 'Song A'],
  ['"Добавить дорожки…" with a library', addFromMenu, 'lib', 'Song B'],
];

for (const [name, open, folderName, title] of MISSING) {
  test(`${name}: a chosen name that no file has is attached to no song, and the song says which`, { skip }, async () => {
    const missing = join(root, 'song-a-bass.wav');
    const folder = folderName === '' ? '' : join(root, folderName);
    if (folder !== '') mkdirSync(folder, { recursive: true });
    await openWith(project(join(root, 'tone.wav')), folder, title);
    const id = title === 'Song A' ? 'a' : 'b';
    const before = await stemsOf(id);
    await choose(open, missing);
    assert.equal(await text('.preset-notice'), null);
    const problem = await waitFor('the audio problem', () => text('.audio-problem'));
    assert.equal(await text('.audio-problem-reason'), `Выбранный файл не найден: ${missing}`, problem);
    assert.match(problem, new RegExp(`Аудиофайл не найден — ${title}`));
    // Stored as it was once the save after an edit would have run: nothing was attached.
    await new Promise((r) => setTimeout(r, 700));
    assert.deepEqual(await stemsOf(id), before);
    if (folder !== '') assert.deepEqual(readdirSync(folder), []);

    // The file that is there, chosen next, is attached and loads: the problem goes.
    const tone = join(root, 'tone.wav');
    const attached = folder === '' ? tone : join(folder, 'tone.wav');
    await choose(open, tone, async () => (await stemsOf(id)).includes(attached) && (await stemsOf(id)).length === before.length + 1);
    await waitFor('the problem gone', async () => (await text('.audio-problem')) === null, 10_000);
  });
}

test('a library import that fails attaches nothing and its own text shows on the song, not under MIDI / QUORREL', { skip }, async () => {
  // The library folder lies under a file: the import cannot make it.
  writeFileSync(join(root, 'afile'), 'not a folder');
  const lib = join(root, 'afile', 'lib');
  const source = join(root, 'tone.wav');
  const refused = await program.invoke('copy_audio_to_folder', { sourcePath: source, folder: lib });
  assert.equal(typeof refused.err, 'string', JSON.stringify(refused));

  await openWith(project(source), lib, 'Song A');
  await choose(attach, source);
  assert.equal(await text('.preset-notice'), null);
  await waitFor('the audio problem', () => text('.audio-problem'));
  assert.equal(await text('.audio-problem-reason'), refused.err);
  await new Promise((r) => setTimeout(r, 700));
  assert.deepEqual(await stemsOf('a'), []);
});
