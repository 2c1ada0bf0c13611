/// <reference types="node" />
// Sharing between two devices through the fake cloud service over real HTTP,
// with the native file commands played by the Node double; the refusals of
// bad links, bad share answers and unsafe names; the file wrappers in a
// plain web page.
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeCloud } from '../../../tests/fakes/cloud_service/fake_cloud.mjs';
import { CloudClient } from '../cloud/client';
import type { RepertoireDocument } from '../model/types';
import { double, downloadAudio } from '../test/cloud/filesDouble';
import { documentFixture, track } from '../test/fixtures';
import { libraryFilesFor } from './libraryFiles';
import { localAudioCopies } from './repertoireSync';
import { countText, publishRepertoire, receiveRepertoire, shareLink, sizeText } from './share';

vi.mock('../cloud/files', () => import('../test/cloud/filesDouble'));
const bridge = vi.hoisted(() => ({ calls: [] as string[] }));
vi.mock('../services/bridge', async (original) => ({
  ...(await original<typeof import('../services/bridge')>()),
  invoke: async (name: string) => {
    bridge.calls.push(name);
    return null;
  },
}));

let fake: FakeCloud;
let dir: string;
let email: string;
let users = 0;

beforeAll(async () => {
  fake = await new FakeCloud().start();
  dir = mkdtempSync(join(tmpdir(), 'tessaro-share-'));
});
afterAll(async () => {
  await fake.stop();
  rmSync(dir, { recursive: true, force: true });
});
beforeEach(() => {
  localStorage.clear();
  fake.reset();
  double.desktop = true;
  email = `share${++users}@example.com`;
  localStorage.setItem(`tessaro-session-v1:${fake.base}`, JSON.stringify(fake.signInDirect(email)));
});
afterEach(() => expect(fake.violations).toEqual([]));

const isFile = async (path: string) => {
  try {
    return statSync(path).isFile();
  } catch {
    return false;
  }
};

/** Two setlists; the first one's songs use drums and bass kept in `folder`, the second one's a file of its own. */
function senderRepertoire(folder: string): RepertoireDocument {
  const doc = documentFixture();
  for (const t of Object.values(doc.tracks)) {
    t.audioStems = (t.audioStems ?? []).map((s) => ({ ...s, path: join(folder, s.fileName) }));
    t.audioPath = join(folder, 'drums.wav');
  }
  doc.tracks.t3 = track('t3', {
    audioStems: [{ id: 'x', name: 'Solo', fileName: 'solo.wav', path: join(folder, 'solo.wav'), enabled: true, volume: 1 }],
    audioName: 'solo.wav',
    audioPath: join(folder, 'solo.wav'),
  });
  doc.setlists.push({ id: 's2', name: 'Other', trackIds: ['t3'] });
  return doc;
}

describe('publish and receive across two devices', () => {
  it('the receiver gets the chosen setlist, its audio in the picked folder, its own destinations, and a backup written first', async () => {
    const senderFiles = mkdtempSync(join(dir, 'sender-'));
    writeFileSync(join(senderFiles, 'drums.wav'), 'DRUMS');
    writeFileSync(join(senderFiles, 'bass.wav'), 'BASS');
    writeFileSync(join(senderFiles, 'solo.wav'), 'SOLO');
    // The other setlist's file is in the registry already, from an earlier sync: the share does not hand it over.
    fake.seedAudio(email, 'solo.wav', Buffer.from('SOLO'));
    const announced: string[] = [];
    const steps: string[] = [];
    const token = await publishRepertoire(['s1'], {
      base: fake.base,
      repertoire: senderRepertoire(senderFiles),
      folder: '',
      pathExists: isFile,
      publishShare: (t) => announced.push(t) > 0,
      progress: (m) => steps.push(m),
    });
    expect(token).toMatch(/^[0-9a-f]{64}$/);
    expect(announced).toEqual([token]);
    expect(steps.length).toBeGreaterThan(0);
    // Only the chosen setlist's audio went up.
    expect([...fake.userByEmail(email).audio.values()].map((a) => a.fileName).sort()).toEqual(['bass.wav', 'drums.wav', 'solo.wav']);
    expect(fake.requests.filter((r) => r.method === 'PUT' && r.path.startsWith('/bucket/'))).toHaveLength(2);

    // The other device: no session, a repertoire of its own with destination d1 set differently.
    localStorage.clear();
    const mine = documentFixture();
    mine.setlists = [{ id: 'mine', name: 'Mine', trackIds: ['t1', 't7'] }];
    // A song of this device alone: its stem with a path of its own keeps it, those without one take the
    // library's, and a name that is no plain file name takes none.
    mine.tracks.t7 = track('t7', {
      audioStems: [
        { id: 'own', name: 'Own', fileName: 'own.wav', path: '/away/own.wav', enabled: true, volume: 1 },
        { id: 'lib', name: 'Lib', fileName: 'lib.wav', enabled: true, volume: 1 },
        { id: 'blank', name: 'Blank', fileName: 'blank.wav', path: '', enabled: true, volume: 1 },
        { id: 'nested', name: 'Nested', fileName: 'sub/nested.wav', enabled: true, volume: 1 },
      ],
      audioName: 'own.wav',
      audioPath: '/away/own.wav',
    });
    mine.presetDestinations[0] = { ...mine.presetDestinations[0], portName: 'My own port' };
    const before = JSON.stringify(mine);
    const shared = await new CloudClient(fake.base, token).loadRepertoireShare(token);
    expect(shared.audio.map((a) => a.fileName).sort()).toEqual(['bass.wav', 'drums.wav']);
    const into = mkdtempSync(join(dir, 'received-'));
    let current: RepertoireDocument = mine;
    let folder = '/old/library';
    const order: string[] = [];
    const progress: string[] = [];
    await receiveRepertoire(token, shared, {
      base: fake.base,
      desktop: true,
      files: { download: downloadAudio, pickFolder: async (title, start) => (order.push(`pick ${title} ${start}`), into) },
      repertoire: () => current,
      folder: () => folder,
      storeFolder: (f) => {
        order.push(`folder ${localStorage.getItem('tessaro:before-shared-repertoire') === before}`);
        folder = f;
      },
      applyRepertoire: (doc) => {
        order.push('apply');
        current = doc as RepertoireDocument;
      },
      progress: (m) => progress.push(m),
    });
    expect(order).toEqual(['pick Папка для полученных аудиодорожек /old/library', 'folder true', 'apply']);
    expect(progress).toEqual(shared.audio.map((a, i) => `${i + 1} из 2: ${a.fileName}`));
    expect(folder).toBe(into);
    expect(readFileSync(join(into, 'drums.wav'), 'utf8')).toBe('DRUMS');
    // Each download is bounded by the size the share states for its file.
    const downloads = double.transfers.filter((t) => t.kind === 'download').slice(-2);
    expect(downloads.map((t) => t.sizeBytes)).toEqual(shared.audio.map((a) => a.sizeBytes));
    expect(current.setlists.map((s) => s.id)).toEqual(['mine', 's1']);
    expect(current.presetDestinations.find((d) => d.id === 'd1')?.portName).toBe('My own port');
    expect(current.tracks.t1.audioStems?.map((s) => s.path)).toEqual([join(into, 'drums.wav'), join(into, 'bass.wav')]);
    expect(current.tracks.t3).toBeUndefined();
    expect(current.tracks.t7.audioStems?.map((s) => s.path)).toEqual(['/away/own.wav', '/old/library/lib.wav', '/old/library/blank.wav', undefined]);
    // Nothing of the sender's disk came along.
    expect(JSON.stringify(current)).not.toContain(senderFiles);
  });

  it('a failed receive leaves the repertoire, the library folder and the backup as they were', async () => {
    const id = fake.seedAudio(email, 'take.wav', Buffer.from('TAKE'));
    const token = await new CloudClient(fake.base).createRepertoireShare(documentFixture(), [id]);
    const shared = await new CloudClient(fake.base, token).loadRepertoireShare(token);
    fake.script(`GET /bucket/object/${id}`, { status: 404, json: {} });
    fake.script(`GET /api/repertoire-shares/${token}/audio/${id}`, { status: 404, json: {} });
    const changes: string[] = [];
    const receiving = receiveRepertoire(token, shared, {
      base: fake.base,
      desktop: true,
      files: { download: downloadAudio, pickFolder: async () => mkdtempSync(join(dir, 'failed-')) },
      repertoire: () => documentFixture(),
      folder: () => '/lib',
      storeFolder: () => changes.push('folder'),
      applyRepertoire: () => changes.push('apply'),
    });
    await expect(receiving).rejects.toThrow();
    expect(changes).toEqual([]);
    expect(localStorage.getItem('tessaro:before-shared-repertoire')).toBeNull();
  });

  it('a repertoire that cannot be kept aside stops the receive with its text; the files fetched stay', async () => {
    const id = fake.seedAudio(email, 'take.wav', Buffer.from('TAKE'));
    const token = await new CloudClient(fake.base).createRepertoireShare(documentFixture(), [id]);
    const shared = await new CloudClient(fake.base, token).loadRepertoireShare(token);
    const into = mkdtempSync(join(dir, 'full-'));
    const setItem = Storage.prototype.setItem;
    const full = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(function (this: Storage, key: string, value: string) {
      if (key === 'tessaro:before-shared-repertoire') throw new DOMException('quota', 'QuotaExceededError');
      setItem.call(this, key, value);
    });
    const changes: string[] = [];
    try {
      const receiving = receiveRepertoire(token, shared, {
        base: fake.base,
        desktop: true,
        files: { download: downloadAudio, pickFolder: async () => into },
        repertoire: () => documentFixture(),
        folder: () => '/lib',
        storeFolder: () => changes.push('folder'),
        applyRepertoire: () => changes.push('apply'),
      });
      await expect(receiving).rejects.toThrow(
        'Не удалось сохранить копию текущего репертуара, поэтому полученный репертуар не применён. Сначала создайте резервный файл со всеми разделами (Настройки → Данные → «Создать копию…»), затем повторите получение.',
      );
    } finally {
      full.mockRestore();
    }
    expect(changes).toEqual([]);
    expect(readFileSync(join(into, 'take.wav'), 'utf8')).toBe('TAKE');
  });

  it('a device without a repertoire takes the shared one as it is, and keeps no backup of nothing', async () => {
    const senderFiles = mkdtempSync(join(dir, 'sender-'));
    writeFileSync(join(senderFiles, 'drums.wav'), 'DRUMS');
    writeFileSync(join(senderFiles, 'bass.wav'), 'BASS');
    // Published outside a room, with no one to hear its progress.
    const token = await publishRepertoire(['s1'], { base: fake.base, repertoire: senderRepertoire(senderFiles), folder: '', pathExists: isFile });
    const shared = await new CloudClient(fake.base, token).loadRepertoireShare(token);
    const into = mkdtempSync(join(dir, 'first-'));
    let applied: RepertoireDocument | null = null;
    await receiveRepertoire(token, shared, {
      base: fake.base,
      desktop: true,
      files: { download: downloadAudio, pickFolder: async () => into },
      repertoire: () => null,
      folder: () => '',
      storeFolder: () => {},
      applyRepertoire: (doc) => (applied = doc as RepertoireDocument),
    });
    expect((applied as RepertoireDocument | null)?.setlists.map((s) => s.id)).toEqual(['s1']);
    expect(localStorage.getItem('tessaro:before-shared-repertoire')).toBeNull();
  });

  it('refuses outside the desktop application, and without a folder, before any download', async () => {
    const shared = { project: documentFixture(), audio: [] };
    const base = { base: fake.base, repertoire: () => null, folder: () => '', storeFolder: () => {}, applyRepertoire: () => {} };
    const files = { download: downloadAudio, pickFolder: async () => null };
    await expect(receiveRepertoire('a'.repeat(64), shared, { ...base, desktop: false, files })).rejects.toThrow('Получите репертуар в приложении или в веб-версии для телефона.');
    await expect(receiveRepertoire('a'.repeat(64), shared, { ...base, desktop: true, files })).rejects.toThrow('Выберите папку для аудио.');
    expect(fake.calls()).toEqual([]);
  });

  it('publish without a session asks to sign in, before any request', async () => {
    localStorage.clear();
    const publishing = publishRepertoire(['s1'], { base: fake.base, repertoire: documentFixture(), folder: '', pathExists: isFile });
    await expect(publishing).rejects.toThrow('Войдите в облако в настройках и подключите хранилище для аудио.');
    expect(fake.calls()).toEqual([]);
  });
});

describe('a share link', () => {
  it('is refused before any request unless it is 64 lower-case hexadecimal characters', async () => {
    const client = new CloudClient(fake.base);
    for (const bad of ['a'.repeat(63), 'A'.repeat(64), 'g'.repeat(64), `${'a'.repeat(63)}/`, '']) {
      await expect(client.loadRepertoireShare(bad)).rejects.toThrow('Некорректная ссылка репертуара.');
    }
    expect(fake.calls()).toEqual([]);
  });

  it('an answer with a bad project or bad audio items cannot be read', async () => {
    const token = 'c'.repeat(64);
    const sum = 'e'.repeat(64);
    const good = { id: 'a1', file_name: 'x.wav', size_bytes: 3, checksum: sum };
    const answers = [
      { project: { schemaVersion: 99 }, audio: [] },
      { project: documentFixture(), audio: null },
      { project: documentFixture(), audio: [null] },
      { project: documentFixture(), audio: [{ ...good, id: undefined }] },
      { project: documentFixture(), audio: [{ ...good, id: '' }] },
      { project: documentFixture(), audio: [{ ...good, file_name: '' }] },
      { project: documentFixture(), audio: [{ ...good, file_name: undefined }] },
      // A list whose text reads as a checksum is still no string.
      { project: documentFixture(), audio: [{ ...good, checksum: [sum] }] },
      { project: documentFixture(), audio: [{ ...good, size_bytes: -1 }] },
      { project: documentFixture(), audio: [{ ...good, size_bytes: 2 ** 53 }] },
      { project: documentFixture(), audio: [{ ...good, checksum: sum.toUpperCase() }] },
      { project: documentFixture(), audio: [{ ...good, checksum: 'e'.repeat(63) }] },
    ];
    for (const json of answers) {
      fake.script(`GET /api/repertoire-shares/${token}`, { json });
      await expect(new CloudClient(fake.base, token).loadRepertoireShare(token)).rejects.toThrow('Не удалось прочитать репертуар по ссылке.');
    }
    fake.script(`GET /api/repertoire-shares/${token}`, { json: { project: documentFixture(), audio: [good] } });
    await expect(new CloudClient(fake.base, token).loadRepertoireShare(token)).resolves.toMatchObject({ audio: [{ id: 'a1', fileName: 'x.wav', sizeBytes: 3 }] });
  });

  it('carries the token and the room code on the public address', () => {
    const t = 'f'.repeat(64);
    expect(shareLink(t, null, 'https://app.example/')).toBe(`https://app.example/?share=${t}`);
    expect(shareLink(t, 'AB12', 'https://app.example/play')).toBe(`https://app.example/play?share=${t}&group=AB12`);
  });
});

describe('names from outside', () => {
  it('never lead a path outside the library folder', async () => {
    const asked: string[] = [];
    const names = ['../x.mp3', 'a/b.mp3', 'C:x.mp3', 'a\\..\\..\\y.mp3', '..', '.'];
    const doc = documentFixture();
    doc.tracks.own = track('own', {
      audioStems: names.map((fileName, i) => ({ id: `s${i}`, name: 'n', fileName, enabled: true, volume: 1 })),
      audioName: undefined,
      audioPath: undefined,
    });
    await localAudioCopies(doc, names, '/lib/', async (p) => (asked.push(p), false));
    expect(asked.filter((p) => p.startsWith('/lib'))).toEqual(['/lib/C:x.mp3']);
    expect(asked.every((p) => dirname(p) === '/lib')).toBe(true);

    // A receive gives stems without a path their library file only for plain names.
    let current: RepertoireDocument = doc;
    await receiveRepertoire('a'.repeat(64), { project: documentFixture(), audio: [] }, {
      base: fake.base,
      desktop: true,
      files: { download: downloadAudio, pickFolder: async () => '/picked' },
      repertoire: () => current,
      folder: () => '/lib',
      storeFolder: () => {},
      applyRepertoire: (d) => (current = d as RepertoireDocument),
    });
    expect(current.tracks.own.audioStems?.map((s) => s.path ?? null)).toEqual([null, null, '/lib/C:x.mp3', null, null, null]);
  });
});

describe('the file wrappers in a plain web page', () => {
  it('every command refuses with one text; the path check answers false without a call', async () => {
    const files = libraryFilesFor(false);
    bridge.calls.length = 0;
    const text = 'Файловая медиатека доступна только в desktop-приложении';
    await expect(files.findLibraryAudio('/lib', ['a.wav'])).rejects.toThrow(text);
    await expect(files.copyToFolder('/a.wav', '/lib')).rejects.toThrow(text);
    await expect(files.download({ url: 'https://x/', authorization: '', folder: '/lib', fileName: 'a.wav', checksum: '' })).rejects.toThrow(text);
    await expect(files.pickFolder('t', '')).rejects.toThrow(text);
    await expect(files.pathExists('/lib/a.wav')).resolves.toBe(false);
    expect(bridge.calls).toEqual([]);
    const desktop = libraryFilesFor(true);
    await expect(desktop.pathExists('')).resolves.toBe(false);
    await expect(desktop.copyToFolder('/music/a.wav', '')).resolves.toBe('/music/a.wav');
    expect(bridge.calls).toEqual([]);
  });
});

describe('counts and sizes', () => {
  it.each([
    [1, 'song', '1 песня'],
    [2, 'song', '2 песни'],
    [5, 'song', '5 песен'],
    [11, 'song', '11 песен'],
    [21, 'file', '21 файл'],
    [22, 'file', '22 файла'],
    [0, 'file', '0 файлов'],
  ] as const)('%i %s', (n, noun, text) => expect(countText(n, noun)).toBe(text));
  it.each([
    [0, '0 Б'],
    [1023, '1023 Б'],
    [1024, '1 КБ'],
    [1025, '2 КБ'],
    [1024 ** 2, '1 МБ'],
    [1024 ** 2 + 1, '2 МБ'],
    [1024 ** 3, '1.0 ГБ'],
    [1.25 * 1024 ** 3, '1.3 ГБ'],
  ])('%i bytes', (n, text) => expect(sizeText(n)).toBe(text));
});
