// The audio library folder in the real program: the Data pane's "Выбрать"
// opens the system folder dialog, the folder typed there becomes the
// library, and every stem moves onto it (a name the folder already holds is
// used as it is, a different file of the same name is copied in as "(2)", a
// source shared by two stems is copied once). Stems are then found in the
// library by file name: one file anywhere below it, or none when several
// carry the name. Run with `node --test tests/e2e/` under the test services.
//
// The folder dialog is GTK's own window, outside the web view that WebDriver
// drives, so the test answers it as the musician would: through the X server
// (focus on the new window, keys typed with the XTEST extension).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';

import { ProgramDriver, skip as noProgram, waitFor } from './harness.mjs';
import { writeStereoWav } from './sound.mjs';
import { answerFolderDialog } from './x11.mjs';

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

// ---------------------------------------------------------------- the page

const clickButton = (text, scope = 'document') =>
  exec(
    `const scope = ${scope}; const b = [...(scope?.querySelectorAll('button') ?? [])].find((e) => e.textContent.trim() === arguments[0]);
     if (!b || b.disabled) return false; b.click(); return true;`,
    [text],
  );
const stored = async () => JSON.parse(await exec(`return localStorage.getItem('orvenda-data-v1');`));
const storedFolder = () => exec(`return localStorage.getItem('audio-folder');`);

const stem = (id, fileName, path) => ({ id, name: id, fileName, path, enabled: true, volume: 1, offsetMs: 0, outputId: 'output-1' });
const track = (id, stems) => ({
  id,
  title: id,
  hasBacking: true,
  audioStems: stems,
  blocks: [{ id: `${id}-b`, name: 'One', bars: 2, bpm: 120, sig: [4, 4], presetId: null, overrides: {} }],
});

function wav(path, hz) {
  writeStereoWav(path, 8000, 800, (i) => Math.sin((2 * Math.PI * hz * i) / 8000) * 0.3);
}

const audioSettings = {
  outputs: [{ id: 'output-1', name: 'Hall', device: 'stage_a', mode: 'stereo', channels: [0, 1] }],
  metroOutputId: 'output-1',
  defaultStemOutputId: 'output-1',
  outputMode: 'direct',
};

// Starts the page again on this repertoire and library folder.
async function openWith(project, folder) {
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
    [JSON.stringify(project), JSON.stringify(audioSettings), folder],
  );
  await waitFor('the reloaded page', () => exec(`return !window.__leaving && !!document.querySelector('.app-shell .topbar');`));
}

before(async () => {
  if (skip) return;
  // Only lower-case letters and digits: the path is typed key by key.
  root = mkdtempSync('/tmp/tessarolib');
  if (/[^a-z0-9/]/.test(root)) {
    rmSync(root, { recursive: true, force: true });
    root = `/tmp/tessarolib${process.pid}`;
    mkdirSync(root);
  }
  await program.start();
});

after(async () => {
  if (skip) return;
  await program.stop();
  rmSync(root, { recursive: true, force: true });
});

test('a folder chosen in the Data pane becomes the library and every stem moves onto it', { skip }, async () => {
  const src = join(root, 'src');
  const lib = join(root, 'lib');
  mkdirSync(src);
  mkdirSync(lib);
  for (const [name, hz] of [['kept.wav', 200], ['clash.wav', 300], ['shared.wav', 400], ['alone.wav', 500]]) wav(join(src, name), hz);
  // The library already holds kept.wav (its own take) and a different clash.wav.
  wav(join(lib, 'kept.wav'), 250);
  wav(join(lib, 'clash.wav'), 350);
  const libKept = readFileSync(join(lib, 'kept.wav'));
  const libClash = readFileSync(join(lib, 'clash.wav'));

  const project = {
    schemaVersion: 3,
    tracks: {
      // The shared source first in both tracks: both look for it in the
      // folder before either copy has been made.
      t1: track('t1', [
        stem('shared1', 'shared.wav', join(src, 'shared.wav')),
        stem('kept', 'kept.wav', join(src, 'kept.wav')),
        // Shown under another name: the copy keeps the source's name, numbered past the clash.
        stem('clash', 'Clash take.wav', join(src, 'clash.wav')),
        stem('gone', 'gone.wav', join(src, 'gone.wav')),
      ]),
      t2: track('t2', [stem('shared2', 'shared.wav', join(src, 'shared.wav')), stem('alone', 'alone.wav', join(src, 'alone.wav'))]),
    },
    setlists: [{ id: 's1', name: 'Set', trackIds: ['t1', 't2'] }],
    presetDestinations: [],
    presetGroups: [],
    presets: [],
    effectGroups: [],
    effects: [],
  };
  await openWith(project, '');

  await waitFor('the settings', () => clickButton('Настройки', "document.querySelector('.topbar')"));
  await waitFor('the Data pane', () => clickButton('Данные', "document.querySelector('.settings-nav')"));
  await waitFor('the library row', () => exec(`return document.querySelector('.library-path')?.textContent === 'не задана';`));

  await answerFolderDialog(
    display,
    async () => assert.equal(await clickButton('Выбрать', "document.querySelector('.library-row')"), true),
    lib,
    async () => (await storedFolder()) === lib,
    waitFor,
  );

  assert.equal(await exec(`return document.querySelector('.library-path')?.textContent;`), lib);
  const stems = await waitFor('the relinked stems', async () => {
    const doc = await stored();
    const all = Object.fromEntries(Object.values(doc.tracks).flatMap((t) => t.audioStems.map((s) => [s.id, { path: s.path, fileName: s.fileName }])));
    return all.shared2.path.startsWith(lib) ? all : null;
  });
  assert.deepEqual(stems, {
    kept: { path: join(lib, 'kept.wav'), fileName: 'kept.wav' },
    clash: { path: join(lib, 'clash (2).wav'), fileName: 'clash (2).wav' },
    shared1: { path: join(lib, 'shared.wav'), fileName: 'shared.wav' },
    shared2: { path: join(lib, 'shared.wav'), fileName: 'shared.wav' },
    gone: { path: join(src, 'gone.wav'), fileName: 'gone.wav' },
    alone: { path: join(lib, 'alone.wav'), fileName: 'alone.wav' },
  });
  // One copy per source, nothing left half-written, the folder's own files untouched.
  assert.deepEqual(readdirSync(lib).sort(), ['alone.wav', 'clash (2).wav', 'clash.wav', 'kept.wav', 'shared.wav']);
  assert.deepEqual(readFileSync(join(lib, 'kept.wav')), libKept);
  assert.deepEqual(readFileSync(join(lib, 'clash.wav')), libClash);
  assert.deepEqual(readFileSync(join(lib, 'clash (2).wav')), readFileSync(join(src, 'clash.wav')));
  assert.deepEqual(readFileSync(join(lib, 'shared.wav')), readFileSync(join(src, 'shared.wav')));
});

test('a stem is found in the library by file name only when one file carries it', { skip }, async () => {
  const lib = join(root, 'found');
  for (const dir of ['a', 'a/deep', 'b', 'c']) mkdirSync(join(lib, dir), { recursive: true });
  wav(join(lib, 'a/deep/unique.wav'), 300);
  wav(join(lib, 'a/twice.wav'), 300);
  wav(join(lib, 'c/twice.wav'), 310);
  wav(join(lib, 'b/Case.wav'), 320);
  writeFileSync(join(lib, 'b/notes.txt'), 'unique.wav');

  const cases = [
    // [names asked, what the program answers]
    [['unique.wav'], { 'unique.wav': join(lib, 'a/deep/unique.wav') }],
    [['twice.wav'], { 'twice.wav': null }],
    [['missing.wav'], {}],
    [['case.wav'], {}],
    [['unique.wav', 'twice.wav', 'Case.wav', 'missing.wav'], { 'unique.wav': join(lib, 'a/deep/unique.wav'), 'twice.wav': null, 'Case.wav': join(lib, 'b/Case.wav') }],
  ];
  for (const [fileNames, expected] of cases) {
    assert.deepEqual(await program.invoke('find_library_audio', { folder: lib, fileNames }), { ok: expected }, fileNames.join(', '));
  }
  // A name that is not one plain component never reaches outside the folder.
  wav(join(root, 'outside.wav'), 330);
  for (const name of ['../outside.wav', 'a/twice.wav', '..', '.']) {
    const reply = await program.invoke('find_library_audio', { folder: lib, fileNames: [name] });
    assert.ok(reply.err !== undefined || Object.keys(reply.ok).length === 0, `${name}: ${JSON.stringify(reply)}`);
  }
});

test('the editor loads a stem whose own file is gone from the one library file of its name, and names the clash of two', { skip }, async () => {
  const lib = join(root, 'editor');
  for (const dir of ['x/y', 'z']) mkdirSync(join(lib, dir), { recursive: true });
  wav(join(lib, 'x/y/solo.wav'), 300);
  wav(join(lib, 'x/pair.wav'), 300);
  wav(join(lib, 'z/pair.wav'), 310);
  const gone = join(root, 'nowhere');
  const project = {
    schemaVersion: 3,
    tracks: {
      t1: { ...track('t1', [stem('solo', 'solo.wav', join(gone, 'solo.wav'))]), title: 'Solo' },
      t2: { ...track('t2', [stem('pair', 'pair.wav', join(gone, 'pair.wav'))]), title: 'Pair' },
    },
    setlists: [{ id: 's1', name: 'Set', trackIds: ['t1', 't2'] }],
    presetDestinations: [],
    presetGroups: [],
    presets: [],
    effectGroups: [],
    effects: [],
  };
  await openWith(project, lib);

  await exec(`[...document.querySelectorAll('.track-row')][0].click();`);
  await waitFor('the Solo track', () => exec(`return document.querySelector('.editor .title-input')?.value === 'Solo';`));
  await waitFor('the loaded stem', () => exec(`return !!document.querySelector('.editor-audio-console .wt-play:not([disabled])');`), 20_000);
  assert.equal(await exec(`return document.querySelector('.audio-problem')?.textContent ?? null;`), null);

  await exec(`[...document.querySelectorAll('.track-row')][1].click();`);
  await waitFor('the Pair track', () => exec(`return document.querySelector('.editor .title-input')?.value === 'Pair';`));
  const problem = await waitFor('the audio problem', () => exec(`return document.querySelector('.audio-problem')?.textContent ?? null;`), 10_000);
  assert.match(problem, /В медиатеке есть несколько файлов с таким именем\. Выберите нужный файл\./);
});
