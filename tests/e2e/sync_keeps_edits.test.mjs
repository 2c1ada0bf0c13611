// A synchronisation that downloads the cloud's audio while the musician goes
// on working, in the real window against the fake cloud service: the sync
// pulls a newer revision, the fake holds its audio download, the settings
// console is closed by a click outside and a song is added. The song is
// kept, the repertoire stays an unsynced change, the next sync asks which
// version to keep, and pushing this computer's keeps the song in the cloud.
// Run with `node --test tests/e2e/` under a display.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import { clickOn, closeConsole, cloudPane, cloudProgram } from './cloud_pane.mjs';
import { projectOf, skip, waitFor } from './harness.mjs';
import { writeStereoWav } from './sound.mjs';

const setup = cloudProgram('/tmp/tessaro-sync-edit-');
const { program, fake } = setup;
const EMAIL = 'edits@example.com';

const { clickButton, text, stored, syncState, until, openWith, openDataPane, syncNow } = cloudPane(program, fake);

const stem = (id, fileName) => ({ id, name: id, fileName, enabled: true, volume: 1, offsetMs: 0 });
// One song in one setlist, with its stems named and no paths.
const song = (title, stems) =>
  projectOf(
    { t1: { id: 't1', title, hasBacking: stems.length > 0, audioStems: stems, blocks: [{ id: 'b1', name: 'One', bars: 2, bpm: 120, sig: [4, 4], presetId: null, overrides: {} }] } },
    [{ id: 's1', name: 'Set', trackIds: ['t1'] }],
  );

test('a song added while a sync downloads the cloud audio is kept and stays to be synced', { skip }, async () => {
  const lib = join(setup.root, 'lib');
  mkdirSync(lib);
  const session = fake.signInDirect(EMAIL);
  fake.completeOAuth(EMAIL, 's3', 'stage-bucket');
  const user = fake.userByEmail(EMAIL);

  // This computer and the cloud agree on revision 1.
  await openWith(song('Base', []), lib, session);
  await openDataPane();
  await syncNow();
  await until('the first push', async () => user.repertoire?.revision === 1 && (await text('.sync-dialog h4')) === 'Синхронизация завершена', 30_000);
  assert.equal((await syncState(session.userId))?.baseRevision, 1);
  await clickButton('OK', "document.querySelector('.sync-dialog')");

  // Another device saves revision 2, whose song needs a file this library lacks.
  const wav = join(setup.root, 'take.wav');
  writeStereoWav(wav, 8000, 800, (i) => Math.sin((2 * Math.PI * 440 * i) / 8000) * 0.4);
  const id = fake.seedAudio(EMAIL, 'take.wav', readFileSync(wav));
  user.repertoire = { revision: 2, updatedAt: new Date().toISOString(), document: song('Theirs', [stem('take', 'take.wav')]) };
  let release = () => {};
  const held = new Promise((go) => (release = go));
  fake.script(`GET /bucket/object/${id}`, { until: held, passThrough: true });

  // The sync pulls and its download is held; the console closes with a click outside it.
  await syncNow();
  await until('the download to be held', () => fake.parked > 0, 30_000);
  await closeConsole(program);

  // A song is added while the file is still on its way.
  await clickOn(program, '.add-track > button');
  await clickOn(program, '.add-menu button');
  const edited = await waitFor('the added song stored', async () => {
    const doc = await stored();
    return Object.keys(doc.tracks).length === 2 && doc;
  });
  const added = Object.keys(edited.tracks).find((t) => t !== 't1');

  release();
  await until('the file in the library', () => existsSync(join(lib, 'take.wav')), 30_000);
  await until('the download answered', () => fake.parked === 0, 30_000);
  assert.deepEqual(readFileSync(join(lib, 'take.wav')), readFileSync(wav));

  // The next sync sees a change of this computer over an older revision, and asks.
  await openDataPane();
  await syncNow();
  await until('the next sync to ask', async () => (await text('.sync-dialog h4')) === 'Выберите версию репертуара', 30_000);
  assert.equal(await text('.sync-dialog p'), 'Репертуар изменён на компьютере и в облаке. Выберите актуальный вариант.');
  const kept = await stored();
  assert.deepEqual(Object.keys(kept.tracks).sort(), ['t1', added].sort());
  assert.equal(kept.tracks.t1.title, 'Base');
  assert.equal((await syncState(session.userId))?.baseRevision, 1);

  // This computer's version goes to the cloud, with the song.
  await clickButton('Отправить репертуар в облако', "document.querySelector('.sync-dialog')");
  await until('the push of the edit', () => user.repertoire?.revision === 3, 30_000);
  assert.ok(user.repertoire.document.tracks[added], 'the added song reached the cloud');
  await until('the status', async () => (await text('.sync-status'))?.startsWith('Последняя синхронизация:'));
  assert.deepEqual(fake.violations, []);
});
