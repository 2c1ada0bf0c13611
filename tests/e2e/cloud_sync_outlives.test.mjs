// What a synchronisation leaves behind, in the real window against the fake
// cloud service: a sync whose save the fake holds goes on while the settings
// console is closed, and the Data pane opened again shows it running and
// offers nothing that could run beside it (no second sync, no emptying of
// the storage); a download left pending by a pull without a library folder
// and closed with Escape is not offered again by a later push of a change
// made meanwhile (a backup file's songs restored through the system's file
// dialog), and that push keeps the revision it saved. Run with `node --test tests/e2e/` under a display.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { clickOn, closeConsole, cloudPane, cloudProgram } from './cloud_pane.mjs';
import { projectOf, skip, waitFor } from './harness.mjs';
import { writeStereoWav } from './sound.mjs';
import { answerFolderDialog } from './x11.mjs';

const setup = cloudProgram('/tmp/tessaro-sync-outlives-');
const { program, fake } = setup;
const display = /^:(\d+)/.exec(process.env.DISPLAY ?? '')?.[1];
const exec = (...a) => program.exec(...a);

const { clickButton, text, stored, syncState, until, openWith, openDataPane, syncNow } = cloudPane(program, fake);
const PANEL = "document.querySelector('.cloud-panel')";
const DIALOG = "document.querySelector('.sync-dialog')";
// Whether the panel shows a button of that label, and whether it is enabled.
const offered = (label) =>
  exec(
    `const b = [...(document.querySelector('.cloud-panel')?.querySelectorAll('button') ?? [])].find((e) => e.textContent.trim() === arguments[0]);
     return b ? (b.disabled ? 'disabled' : 'enabled') : 'absent';`,
    [label],
  );

const stem = (id, fileName, path) => ({ id, name: id, fileName, ...(path ? { path } : {}), enabled: true, volume: 1, offsetMs: 0 });
const song = (title, stems) =>
  projectOf(
    { t1: { id: 't1', title, hasBacking: stems.length > 0, audioStems: stems, blocks: [{ id: 'b1', name: 'One', bars: 2, bpm: 120, sig: [4, 4], presetId: null, overrides: {} }] } },
    [{ id: 's1', name: 'Set', trackIds: ['t1'] }],
  );

test('the Data pane opened again during a held sync shows it running and starts nothing beside it', { skip }, async () => {
  const email = 'reopened@example.com';
  const lib = join(setup.root, 'lib');
  mkdirSync(lib);
  const take = join(lib, 'take.wav');
  writeStereoWav(take, 8000, 800, (i) => Math.sin((2 * Math.PI * 440 * i) / 8000) * 0.4);
  const session = fake.signInDirect(email);
  fake.completeOAuth(email, 's3', 'stage-bucket');
  const user = fake.userByEmail(email);
  // A file another computer left in the storage, so the pane offers to empty it.
  fake.seedAudio(email, 'old.wav', Buffer.from('OLD'));

  await openWith(song('Mine', [stem('take', 'take.wav', take)]), lib, session);
  await openDataPane();
  await until('the storage count', async () => (await text('.storage-clear p')) === 'Аудиофайлов в текущем хранилище: 1', 30_000);
  let release = () => {};
  fake.script('PUT /api/repertoire', { until: new Promise((go) => (release = go)), passThrough: true });
  await syncNow();
  await until('the save to be held', () => fake.parked > 0, 30_000);
  assert.ok(user.audio.size === 2, 'the audio went up before the save');

  await closeConsole(program);
  await openDataPane();
  // The sync started in the first opening is the one this opening shows.
  await until('the running sync shown', async () => (await text('.cloud-panel .sync-progress'))?.includes('Сохраняю репертуар…'));
  assert.equal(await offered('Синхронизировать репертуар и аудио'), 'disabled');
  assert.equal(await offered('Очистить аудиофайлы'), 'disabled');
  await clickOn(program, '.storage-clear button');
  assert.equal(await offered('Удалить все из облака'), 'absent');
  assert.deepEqual(fake.calls().filter((c) => c.startsWith('DELETE')), []);

  release();
  await until('the push result in this opening', async () => (await text('.sync-dialog h4')) === 'Синхронизация завершена', 30_000);
  assert.equal(user.repertoire?.revision, 1);
  assert.deepEqual([...user.audio.values()].map((a) => a.fileName).sort(), ['old.wav', 'take.wav']);
  assert.equal(fake.requests.filter((r) => r.method === 'PUT' && r.path === '/api/repertoire').length, 1);
  assert.equal((await syncState(session.userId))?.baseRevision, 1);
  await until('the sync button again', async () => (await offered('Синхронизировать репертуар и аудио')) === 'enabled');
  assert.deepEqual(fake.violations, []);
});

test('a download left pending and closed with Escape is not offered by a later push, which keeps its revision', { skip }, async () => {
  const email = 'pending@example.com';
  const session = fake.signInDirect(email);
  fake.completeOAuth(email, 's3', 'stage-bucket');
  const user = fake.userByEmail(email);

  // Without a library folder: this computer and the cloud agree on revision 1.
  await openWith(song('Base', []), '', session);
  await openDataPane();
  await syncNow();
  await until('the first push', async () => user.repertoire?.revision === 1 && (await text('.sync-dialog h4')) === 'Синхронизация завершена', 30_000);
  await clickButton('OK', DIALOG);

  // Another device saves revision 2 with a file: the pull leaves its download pending.
  const wav = join(setup.root, 'theirs.wav');
  writeStereoWav(wav, 8000, 800, (i) => Math.sin((2 * Math.PI * 660 * i) / 8000) * 0.4);
  fake.seedAudio(email, 'theirs.wav', readFileSync(wav));
  user.repertoire = { revision: 2, updatedAt: new Date().toISOString(), document: song('Theirs', [stem('theirs', 'theirs.wav')]) };
  await syncNow();
  await until('the pending download offered', async () => (await offered('Выбрать папку и скачать')) === 'enabled', 30_000);
  assert.equal(await text('.sync-dialog h4'), 'Репертуар загружен');
  assert.equal((await syncState(session.userId))?.baseRevision, 2);

  // Escape closes the result.
  await exec(`document.querySelector('.sync-dialog button').focus();`);
  await program.chord('\uE00C');
  await until('the result closed', async () => (await text('.sync-dialog h4')) === null);

  // The repertoire changes while the pane stays open: a backup file's songs replace these.
  const backup = join(setup.root, 'songs-backup.json');
  const restored = song('Restored', []);
  writeFileSync(
    backup,
    JSON.stringify({ format: 'tessaro-backup', formatVersion: 1, createdAt: new Date().toISOString(), schemaVersion: 3, sections: ['songs'], data: { schemaVersion: 3, tracks: restored.tracks, setlists: restored.setlists } }),
  );
  await answerFolderDialog(display, async () => assert.equal(await clickButton('Выбрать копию…', "document.querySelector('.backup-file-block')"), true), backup, async () => (await text('.backup-chosen strong')) === 'songs-backup.json', waitFor);
  await waitFor('the backup applied', () => clickButton('Заменить выбранное', "document.querySelector('.backup-file-block')"));
  await waitFor('the restored song stored', async () => (await stored()).tracks.t1?.title === 'Restored');
  await until('the change shown', async () => (await text('.sync-status')) === 'Есть изменения на этом компьютере');

  // The next sync pushes the change as revision 3, and offers no download of the earlier pull.
  await syncNow();
  await until('the push', async () => user.repertoire?.revision === 3 && (await text('.sync-dialog h4')) === 'Синхронизация завершена', 30_000);
  assert.equal(await text('.sync-dialog p'), 'Репертуар и аудиофайлы доступны на подключённых устройствах.');
  assert.equal(await offered('Выбрать папку и скачать'), 'absent');
  assert.equal(await offered('Скачать позже'), 'absent');
  assert.equal(user.repertoire.document.tracks.t1.title, 'Restored');
  assert.equal((await syncState(session.userId))?.baseRevision, 3);
  assert.match(await text('.sync-status'), /^Последняя синхронизация: /);
  assert.deepEqual(fake.violations, []);
});
