// The Data pane's restore card in the real window against the fake cloud
// service over real HTTP: a file the library lost while the cloud still holds
// it is listed (a used name the cloud lacks is not), "Скачать в медиатеку"
// brings it back through the program's download command, and an edit made
// after the last synchronisation stays unsynced, so the next synchronisation
// pushes it. Run with `node --test tests/e2e/` under a display.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, unlinkSync } from 'node:fs';
import { join } from 'node:path';

import { cloudPane, cloudProgram } from './cloud_pane.mjs';
import { skip, waitFor } from './harness.mjs';
import { writeStereoWav } from './sound.mjs';

const setup = cloudProgram('/tmp/tessaro-restore-');
const { program, fake } = setup;
const EMAIL = 'restore@example.com';
const exec = (...a) => program.exec(...a);

const { clickButton, text, stored, until, openWith, openDataPane } = cloudPane(program, fake);

const stem = (id, fileName, path) => ({ id, name: id, fileName, ...(path ? { path } : {}), enabled: true, volume: 1, offsetMs: 0 });
const song = (title, stems) => ({
  schemaVersion: 3,
  tracks: {
    t1: {
      id: 't1',
      title,
      hasBacking: true,
      audioStems: stems,
      blocks: [{ id: 'b1', name: 'One', bars: 2, bpm: 120, sig: [4, 4], presetId: null, overrides: {} }],
    },
  },
  setlists: [{ id: 's1', name: 'Set', trackIds: ['t1'] }],
  presetDestinations: [],
  presetGroups: [],
  presets: [],
  effectGroups: [],
  effects: [],
});

test('the restore card brings a lost file back from the cloud and an unsynced edit is still pushed afterwards', { skip }, async () => {
  const lib = join(setup.root, 'lib');
  const src = join(setup.root, 'src');
  const intro = join(lib, 'Вступление.wav');
  const take = join(src, 'new-take.wav');
  mkdirSync(lib);
  mkdirSync(src);
  writeStereoWav(intro, 8000, 1600, (i) => Math.sin((2 * Math.PI * 330 * i) / 8000) * 0.4);
  writeStereoWav(take, 8000, 800, (i) => Math.sin((2 * Math.PI * 550 * i) / 8000) * 0.4);
  const introBytes = readFileSync(intro);
  const session = fake.signInDirect(EMAIL);
  fake.completeOAuth(EMAIL, 's3', 'stage-bucket');

  // The first synchronisation: the library holds the intro; the cloud gets it
  // and the repertoire.
  await openWith(song('Opening', [stem('intro', 'Вступление.wav')]), lib, session);
  await openDataPane();
  assert.equal(await text('.sync-status'), 'Этот компьютер ещё не синхронизирован');
  await waitFor('the sync button', () => clickButton('Синхронизировать репертуар и аудио', "document.querySelector('.cloud-panel')"));
  await until('the push result', async () => (await text('.sync-dialog h4')) === 'Синхронизация завершена', 30_000);
  const user = fake.userByEmail(EMAIL);
  assert.equal(user.repertoire?.revision, 1);
  assert.deepEqual([...user.audio.values()].map((a) => a.fileName), ['Вступление.wav']);
  const state = JSON.parse(await exec(`return localStorage.getItem(arguments[0]);`, [`tessaro-desktop-sync-v1:${session.userId}`]));
  assert.equal(state?.baseRevision, 1);

  // The library loses the intro, and the song gets a new take kept outside
  // the library on this computer, without a synchronisation.
  unlinkSync(intro);
  await openWith(song('Opening, new take', [stem('intro', 'Вступление.wav'), stem('take', 'new-take.wav', take)]), lib, session);
  await openDataPane();
  assert.equal(await text('.sync-status'), 'Есть изменения на этом компьютере');
  await until('the restore card', async () => (await text('.restore-card strong')) === 'В облаке найдены недостающие файлы');
  // Only what the cloud holds is offered.
  assert.equal(await text('.restore-card p'), 'Вступление.wav');

  fake.requests.length = 0;
  assert.equal(await clickButton('Скачать в медиатеку', "document.querySelector('.restore-card')"), true);
  await until('the restored notice', async () => (await text('.cloud-panel .cloud-notice')) === 'Недостающие файлы восстановлены в медиатеке.', 30_000);
  assert.deepEqual(readFileSync(intro), introBytes);
  assert.equal(existsSync(join(lib, 'new-take.wav')), false);
  assert.ok(fake.requests.some((r) => r.method === 'GET' && r.path.startsWith('/bucket/object/')), fake.calls().join('\n'));
  const restored = await waitFor('the stored stem path', async () => {
    const doc = await stored();
    return doc.tracks.t1.audioStems[0].path === intro ? doc : null;
  });
  assert.equal(restored.tracks.t1.title, 'Opening, new take');
  assert.equal(restored.tracks.t1.audioStems[1].path, take);
  // Still an edit the cloud has not seen.
  const after = JSON.parse(await exec(`return localStorage.getItem(arguments[0]);`, [`tessaro-desktop-sync-v1:${session.userId}`]));
  assert.deepEqual([after.baseRevision, after.fingerprint], [state.baseRevision, state.fingerprint]);
  assert.equal(await text('.sync-status'), 'Есть изменения на этом компьютере');

  // The next synchronisation pushes the edit against the revision it was made on.
  fake.requests.length = 0;
  await waitFor('the sync button', () => clickButton('Синхронизировать репертуар и аудио', "document.querySelector('.cloud-panel')"));
  await until('the second push', () => user.repertoire?.revision === 2, 30_000);
  await until('its result', async () => (await text('.sync-dialog h4')) === 'Синхронизация завершена');
  assert.equal(user.repertoire.document.tracks.t1.title, 'Opening, new take');
  assert.deepEqual([...user.audio.values()].map((a) => a.fileName).sort(), ['new-take.wav', 'Вступление.wav']);
  assert.ok(JSON.stringify(user.repertoire.document).indexOf(lib) === -1, 'a local path reached the cloud');
  assert.deepEqual(fake.violations, []);
});
