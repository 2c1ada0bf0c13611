// Two copies of the whole program, each with its own data folder, and one
// fake cloud service: the first opens a LAN room and shares one of its two
// setlists from the group panel; the link's QR code, drawn by the window and
// read back by an independent reader, is the link; the second opens the link, picks a
// folder in the system dialog and takes the setlist in, its audio downloaded
// there through the program's own commands and its old repertoire kept as a
// backup. Run with `node --test tests/e2e/` under the test services.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';

import { ProgramDriver, projectOf, skip as noProgram, waitFor } from './harness.mjs';
import { readQr } from './qr.mjs';
import { writeStereoWav } from './sound.mjs';
import { answerFolderDialog } from './x11.mjs';
import { FakeCloud } from '../fakes/cloud_service/fake_cloud.mjs';

const display = /^:(\d+)/.exec(process.env.DISPLAY ?? '')?.[1];
const skip =
  noProgram || (display === undefined && 'no local X display') || (!existsSync(`/tmp/.X11-unix/X${display}`) && 'no local X socket');

// The LAN room's searches stay on this machine.
process.env.TESSARO_LAN_LOOPBACK_ONLY = '1';
const sender = new ProgramDriver();
const receiver = new ProgramDriver();
// The one plain-http origin the window may reach besides its own.
const fake = new FakeCloud({ port: 8787 });
let root;

async function startOnFixedPort() {
  for (const end = Date.now() + 120_000; ; ) {
    try {
      return await fake.start();
    } catch (error) {
      if (error.code !== 'EADDRINUSE' || Date.now() > end) throw error;
      await new Promise((again) => setTimeout(again, 500));
    }
  }
}

before(async () => {
  if (skip) return;
  // Only lower-case letters and digits: the receiving folder is typed key by key.
  root = mkdtempSync('/tmp/tessarosharing');
  if (/[^a-z0-9/]/.test(root)) {
    rmSync(root, { recursive: true, force: true });
    root = `/tmp/tessarosharing${process.pid}`;
    mkdirSync(root);
  }
  await startOnFixedPort();
  await sender.start();
});

after(async () => {
  if (skip) return;
  await sender.invoke('local_session_leave', {}).catch(() => {});
  await receiver.stop();
  await sender.stop();
  await fake.stop();
  rmSync(root, { recursive: true, force: true });
});

const clickIn = (program, text, scope = 'document') =>
  program.exec(
    `const scope = ${scope}; const b = [...(scope?.querySelectorAll('button') ?? [])].find((e) => e.textContent.trim() === arguments[0]);
     if (!b || b.disabled) return false; b.click(); return true;`,
    [text],
  );
const dialogText = (program) => program.exec(`return [...document.querySelectorAll('[role="dialog"]')].map((d) => d.textContent).join(' | ');`);

// Points the window at the fake service and starts the page again with
// these stored values (and an address query).
async function reopen(program, values, query = '') {
  await waitFor('the page', () => program.exec(`return !!window.__tessaroCloud;`), 60_000);
  // Kept for the tab: the reopened page's first requests go there too.
  await program.exec(`window.__tessaroCloud.pointAt(arguments[0]);`, [fake.base]);
  await program.exec(
    `for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v);
     // The page saves its own project as it unloads; this page must not.
     Storage.prototype.setItem = function () {};
     window.__leaving = true;
     location.href = location.href.split('?')[0] + arguments[1];`,
    [values, query],
  );
  await waitFor('the reopened page', () =>
    program.exec(`return !window.__leaving && !!document.querySelector('.app-shell .topbar') && !!window.__tessaroCloud;`),
    60_000,
  );
}

const stem = (id, fileName, path) => ({ id, name: id, fileName, ...(path ? { path } : {}), enabled: true, volume: 1, offsetMs: 0 });
const song = (id, title, stems) => ({
  id,
  title,
  hasBacking: true,
  audioStems: stems,
  blocks: [{ id: `${id}-b`, name: 'One', bars: 2, bpm: 120, sig: [4, 4], presetId: null, overrides: {} }],
});
const repertoire = (tracks, setlists) => projectOf(Object.fromEntries(tracks.map((t) => [t.id, t])), setlists);

test('a setlist shared from one program is received by another, and the QR code in the window reads as the link', { skip }, async () => {
  const senderLib = join(root, 'senderlib');
  const into = join(root, 'received');
  mkdirSync(senderLib);
  mkdirSync(into);
  writeStereoWav(join(senderLib, 'intro.wav'), 8000, 1600, (i) => Math.sin((2 * Math.PI * 330 * i) / 8000) * 0.4);
  writeStereoWav(join(senderLib, 'other.wav'), 8000, 800, (i) => Math.sin((2 * Math.PI * 660 * i) / 8000) * 0.4);
  const session = fake.signInDirect('sender@example.com');
  const shared = repertoire(
    [song('t1', 'Opening', [stem('intro', 'intro.wav')]), song('t2', 'Encore', [stem('other', 'other.wav')])],
    [
      { id: 'set-main', name: 'Main', trackIds: ['t1'] },
      { id: 'set-extra', name: 'Extra', trackIds: ['t2'] },
    ],
  );
  await reopen(sender, {
    'orvenda-data-v1': JSON.stringify(shared),
    'audio-folder': senderLib,
    [`tessaro-session-v1:${fake.base}`]: JSON.stringify(session),
  });

  // The sender opens a LAN room and shares the first setlist from it.
  await waitFor('the group panel', () => clickIn(sender, 'Группа', "document.querySelector('.topbar')"));
  assert.equal(await sender.chooseGroupChannel('Локальная сеть'), true);
  assert.equal(await clickIn(sender, 'Создать группу', `document.querySelector('[role="dialog"]')`), true);
  await waitFor('the room', async () => (await dialogText(sender)).includes('Группа создана'), 20_000).catch(async (e) =>
    assert.fail(`${e.message}: ${await dialogText(sender)}`),
  );
  // The room's code as the panel shows it to the master: "123 456".
  const roomCode = await sender.exec(
    `return [...document.querySelectorAll('[role="dialog"]')].map((d) => d.textContent).join(' ').match(/(\\d{3}) (\\d{3})/)?.slice(1).join('') ?? null;`,
  );
  assert.match(roomCode ?? '', /^\d{6}$/);
  assert.equal(await clickIn(sender, 'Поделиться репертуаром', `document.querySelector('[role="dialog"]')`), true);
  await waitFor('the setlists', () => sender.exec(`return !!document.querySelector('.share-dialog .share-setlists');`));
  // Every setlist starts chosen: Extra is left out.
  assert.equal(
    await sender.pick(`return [...document.querySelectorAll('.share-dialog label')].find((l) => l.textContent.startsWith('Extra')).querySelector('input');`),
    false,
  );
  assert.equal(await clickIn(sender, 'Поделиться сет-листами и аудио', `document.querySelector('.share-dialog')`), true);
  await waitFor('the link', async () => (await dialogText(sender)).includes('Ссылка на репертуар готова'), 30_000).catch(async (e) =>
    assert.fail(`${e.message}: ${await dialogText(sender)}\n${fake.calls().join('\n')}`),
  );

  const [token] = [...fake.shares.keys()];
  const link = await sender.exec(`return document.querySelector('.share-dialog svg[role="img"]').getAttribute('data-text');`);
  const url = new URL(link);
  assert.deepEqual([...url.searchParams.entries()], [['share', token], ['group', roomCode]]);
  // What the window drew, read by an independent QR reader.
  // What the window draws, read by an independent QR reader. WebKitWebDriver's
  // screenshots do not answer under Xvfb here, so the window itself
  // rasterises the element (its own SVG renderer, twice over) into a PNG.
  const png = await sender.execAsync(
    `const done = arguments[arguments.length - 1];
     const svg = document.querySelector('.share-dialog svg[role="img"]');
     const size = svg.getBoundingClientRect().width * 2;
     const url = URL.createObjectURL(new Blob([new XMLSerializer().serializeToString(svg)], { type: 'image/svg+xml' }));
     const img = new Image(size, size);
     img.onload = () => {
       const canvas = document.createElement('canvas');
       canvas.width = size;
       canvas.height = size;
       const context = canvas.getContext('2d');
       context.imageSmoothingEnabled = false;
       context.drawImage(img, 0, 0, size, size);
       URL.revokeObjectURL(url);
       done({ size, png: canvas.toDataURL('image/png').split(',')[1] });
     };
     img.onerror = () => done({ error: 'the QR code did not rasterise' });
     img.src = url;`,
  );
  assert.equal(png.size, 328, JSON.stringify(png).slice(0, 200));
  assert.equal(readQr(Buffer.from(png.png, 'base64')), link);
  // Only the chosen setlist's audio went up.
  assert.deepEqual([...fake.userByEmail('sender@example.com').audio.values()].map((a) => a.fileName), ['intro.wav']);

  // The receiver opens the link in its own window, over its own repertoire.
  await receiver.start();
  const own = repertoire([song('h1', 'Home song', [])], [{ id: 'set-home', name: 'Home', trackIds: ['h1'] }]);
  await reopen(receiver, { 'orvenda-data-v1': JSON.stringify(own) }, url.search);
  await waitFor('the shared setlists', async () => (await dialogText(receiver)).includes('Main · 1 песня'), 20_000).catch(async (e) =>
    assert.fail(`${e.message}: ${await dialogText(receiver)}`),
  );
  assert.match(await dialogText(receiver), /Аудио: 1 файл · \d+ КБ/);
  await answerFolderDialog(
    display,
    async () => assert.equal(await clickIn(receiver, 'Скачать сет-листы и аудио', `document.querySelector('.share-dialog')`), true),
    into,
    async () => (await dialogText(receiver)).includes('Репертуар получен'),
    (what, fn, ms) => waitFor(what, fn, ms ?? 30_000),
  );

  assert.deepEqual(readFileSync(join(into, 'intro.wav')), readFileSync(join(senderLib, 'intro.wav')));
  assert.equal(existsSync(join(into, 'other.wav')), false);
  const stored = (key) => receiver.exec(`return localStorage.getItem(arguments[0]);`, [key]);
  const doc = await waitFor('the merged repertoire', async () => {
    const d = JSON.parse(await stored('orvenda-data-v1'));
    return d.setlists.length === 2 ? d : null;
  });
  assert.deepEqual(doc.setlists.map((s) => s.id), ['set-home', 'set-main']);
  assert.deepEqual(Object.keys(doc.tracks).sort(), ['h1', 't1']);
  assert.equal(doc.tracks.t1.audioStems[0].path, join(into, 'intro.wav'));
  assert.deepEqual(JSON.parse(await stored('tessaro:before-shared-repertoire')).setlists.map((s) => s.id), ['set-home']);
  assert.equal(await stored('audio-folder'), into);
  assert.deepEqual(fake.violations, []);
});
