/// <reference types="node" />
// The synchronisation decision and its audio, against the fake cloud service
// over real HTTP; the native file commands are the Node double that really
// hashes, uploads and downloads. Each case is read off the requests the
// service saw and the state this computer stored.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeCloud } from '../../../tests/fakes/cloud_service/fake_cloud.mjs';
import { CloudClient } from '../cloud/client';
import { CloudError } from '../cloud/errors';
import { emptyRepertoire, type RepertoireDocument, type Track } from '../model/types';
import { double, downloadAudio } from '../test/cloud/filesDouble';
import { track } from '../test/fixtures';
import { canonicalJson, repertoireFingerprint } from './fingerprint';
import { RepertoireSync, type SyncProgress, localAudioCopies } from './repertoireSync';
import { readSyncState, syncStateKey } from './syncState';

vi.mock('../cloud/files', () => import('../test/cloud/filesDouble'));

let fake: FakeCloud;
let dir: string;
let email: string;
let userId: string;
let users = 0;

beforeAll(async () => {
  fake = await new FakeCloud().start();
  dir = mkdtempSync(join(tmpdir(), 'tessaro-sync-'));
});
afterAll(async () => {
  await fake.stop();
  rmSync(dir, { recursive: true, force: true });
});
beforeEach(() => {
  localStorage.clear();
  fake.reset();
  double.desktop = true;
  email = `sync${++users}@example.com`;
  const session = fake.signInDirect(email);
  userId = session.userId;
  localStorage.setItem(`tessaro-session-v1:${fake.base}`, JSON.stringify(session));
});
afterEach(() => expect(fake.violations).toEqual([]));

const isFile = async (path: string) => {
  try {
    return statSync(path).isFile();
  } catch {
    return false;
  }
};

/** A repertoire without audio: the decision alone. */
function plain(title = 'Song'): RepertoireDocument {
  const doc = emptyRepertoire();
  doc.tracks.t1 = track('t1', { title, audioStems: [], audioName: undefined, audioPath: undefined, hasBacking: false });
  doc.setlists = [{ id: 's1', name: 'Set', trackIds: ['t1'] }];
  return doc;
}

interface HarnessOptions {
  folder?: string;
  account?: boolean;
  /** Runs as each file starts to download: what the musician does meanwhile. */
  whileDownloading?: (fileName: string) => void;
  /** Runs once the folder is picked for a pending download, before anything else (the folder choice's own relinks). */
  onFolderChosen?: (folder: string) => void;
  /** The musician closes the folder dialog without a choice. */
  noFolderChosen?: boolean;
  /** Runs as each path is checked. */
  whileChecking?: () => void;
  now?: () => Date;
}

function harness(initial: RepertoireDocument, { folder = '', account = true, whileDownloading, onFolderChosen, noFolderChosen, whileChecking, now }: HarnessOptions = {}) {
  let current = initial;
  let library = folder;
  const applied: RepertoireDocument[] = [];
  let changed = 0;
  let asked = 0;
  const rejected: CloudError[] = [];
  const client = new CloudClient(fake.base);
  const sync = new RepertoireSync({
    client,
    now,
    files: {
      pathExists: (path) => {
        whileChecking?.();
        return isFile(path);
      },
      download: async (request) => {
        whileDownloading?.(request.fileName);
        return downloadAudio(request);
      },
    },
    repertoire: () => current,
    folder: () => library,
    storageAccount: () => (account ? { kind: 's3' } : null),
    applyRepertoire: (doc) => {
      applied.push(doc);
      current = doc;
      return doc;
    },
    chooseFolder: async () => {
      asked++;
      if (noFolderChosen) return null;
      library = join(dir, `lib-${users}`);
      mkdirSync(library, { recursive: true });
      onFolderChosen?.(library);
      return library;
    },
    libraryChanged: () => changed++,
    onUnauthorized: (error) => rejected.push(error),
  });
  return {
    sync,
    client,
    applied,
    current: () => current,
    edit: (doc: RepertoireDocument) => (current = doc),
    changed: () => changed,
    /** How often the folder dialog opened. */
    asked: () => asked,
    /** The rejected sessions the panel was told of. */
    rejected,
  };
}

const remote = () => fake.userByEmail(email);
function setRemote(revision: number, document: unknown) {
  remote().repertoire = { revision, updatedAt: new Date().toISOString(), document };
}
const store = (baseRevision: number, doc: RepertoireDocument) =>
  localStorage.setItem(syncStateKey(userId), JSON.stringify({ baseRevision, fingerprint: repertoireFingerprint(doc), syncedAt: '2026-01-01T00:00:00.000Z' }));

describe('the decision', () => {
  const local = plain('Local');
  const other = plain('Other');
  type Row = {
    name: string;
    remote: [number, unknown] | null;
    stored: [number, RepertoireDocument] | null;
    /** Requests beyond the first GET, as "METHOD path base". */
    calls: string[];
    conflict?: 'first' | 'again';
    direction?: 'push' | 'pull' | 'none';
    storedRevision: number | null;
    error?: string;
    current: RepertoireDocument;
  };
  const rows: Row[] = [
    { name: 'no cloud copy, never synced: push on no base', remote: null, stored: null, calls: ['PUT null'], direction: 'push', storedRevision: 1, current: local },
    { name: 'no cloud copy, synced before: push on no base', remote: null, stored: [4, local], calls: ['PUT null'], direction: 'push', storedRevision: 1, current: local },
    { name: 'invalid cloud copy', remote: [2, { schemaVersion: 99 }], stored: [2, local], calls: [], storedRevision: 2, error: 'Облачный репертуар повреждён или создан более новой версией приложения.', current: local },
    { name: 'never synced, same repertoire: nothing to do', remote: [2, local], stored: null, calls: [], direction: 'none', storedRevision: 2, current: local },
    { name: 'never synced, different: first-time conflict', remote: [2, other], stored: null, calls: [], conflict: 'first', storedRevision: null, current: local },
    { name: 'cloud below the base: conflict', remote: [2, local], stored: [3, local], calls: [], conflict: 'again', storedRevision: 3, current: local },
    { name: 'equal revision, no change: none', remote: [2, local], stored: [2, local], calls: [], direction: 'none', storedRevision: 2, current: local },
    { name: 'equal revision, changed here: push on the base', remote: [2, other], stored: [2, other], calls: ['PUT 2'], direction: 'push', storedRevision: 3, current: local },
    { name: 'behind, no change: pull', remote: [3, other], stored: [2, local], calls: [], direction: 'pull', storedRevision: 3, current: other },
    { name: 'behind and changed: conflict', remote: [3, other], stored: [2, plain('Base')], calls: [], conflict: 'again', storedRevision: 2, current: local },
  ];
  it.each(rows)('$name', async (row) => {
    if (row.remote) setRemote(row.remote[0], row.remote[1]);
    if (row.stored) store(row.stored[0], row.stored[1]);
    const h = harness(local);
    await h.sync.sync();
    const puts = fake.requests.filter((r) => r.method === 'PUT' && r.path === '/api/repertoire');
    expect(puts.map((r) => `PUT ${JSON.parse(r.text).base_revision}`)).toEqual(row.calls);
    expect(fake.calls()[0]).toBe('GET /api/repertoire');
    const s = h.sync.state;
    expect(s.error).toBe(row.error ?? '');
    expect(s.conflict === null ? undefined : s.conflict.first ? 'first' : 'again').toBe(row.conflict);
    expect(s.result?.direction).toBe(row.direction);
    expect(readSyncState(userId)?.baseRevision ?? null).toBe(row.storedRevision);
    if (row.direction) expect(readSyncState(userId)?.fingerprint).toBe(repertoireFingerprint(h.current()));
    expect(repertoireFingerprint(h.current())).toBe(repertoireFingerprint(row.current));
    expect(s.busy).toBe(false);
    // Without audio nothing waits for a folder, and nothing but the repertoire is asked for.
    expect(s.pending).toBeNull();
    if (row.direction === 'none') expect(fake.calls()).toEqual(['GET /api/repertoire']);
  });

  it('a save refused as stale reopens the conflict with the cloud copy as it is now; choosing push then saves on that revision', async () => {
    setRemote(2, plain('Base'));
    store(2, plain('Base'));
    const h = harness(plain('Mine'));
    fake.script('PUT /api/repertoire', { status: 409, json: { error: 'stale', revision: 3 } });
    await h.sync.sync();
    expect(h.sync.state.conflict?.remote.revision).toBe(2);
    expect(h.sync.state.conflict?.first).toBe(false);
    expect(readSyncState(userId)?.baseRevision).toBe(2);

    // Another device saves meanwhile: the push against revision 2 is refused and the dialog shows revision 3.
    setRemote(3, plain('Theirs'));
    await h.sync.choosePush();
    expect(h.sync.state.conflict?.remote.revision).toBe(3);
    await h.sync.choosePush();
    expect(h.sync.state.conflict).toBeNull();
    expect(readSyncState(userId)?.baseRevision).toBe(4);
    expect((remote().repertoire?.document as RepertoireDocument).tracks.t1.title).toBe('Mine');
  });

  it('a stale save whose reload fails says the repertoire changed elsewhere and keeps the state', async () => {
    setRemote(2, plain('Base'));
    store(2, plain('Base'));
    const h = harness(plain('Mine'));
    fake.script('PUT /api/repertoire', { status: 409, json: { error: 'stale' } });
    fake.script('GET /api/repertoire', { json: { revision: 2, document: plain('Base') } }, { status: 500, json: {} }, { status: 500, json: {} });
    await h.sync.sync();
    expect(h.sync.state.error).toBe('Репертуар изменен с другого устройства.');
    expect(h.sync.state.conflict).toBeNull();
    expect(readSyncState(userId)?.baseRevision).toBe(2);
  });

  it('choosing pull in the conflict takes the cloud copy shown', async () => {
    setRemote(5, plain('Theirs'));
    const h = harness(plain('Mine'));
    await h.sync.sync();
    expect(h.sync.state.conflict?.first).toBe(true);
    await h.sync.choosePull();
    expect(h.current().tracks.t1.title).toBe('Theirs');
    expect(readSyncState(userId)?.baseRevision).toBe(5);
    expect(h.sync.state.result?.direction).toBe('pull');
  });

  it('a push without a storage account fails before anything is sent', async () => {
    const h = harness(plain(), { account: false });
    await h.sync.sync();
    expect(h.sync.state.error).toBe('Сначала подключите облако для проекта и аудиофайлов');
    expect(fake.calls()).toEqual(['GET /api/repertoire']);
    expect(readSyncState(userId)).toBeNull();
  });

  it('a damaged stored state counts as none: a different cloud copy asks as a first synchronisation', async () => {
    for (const bad of ['{', '{"baseRevision":0,"fingerprint":"x","syncedAt":"y"}', '{"baseRevision":2,"fingerprint":1,"syncedAt":"y"}', '[]']) {
      localStorage.setItem(syncStateKey(userId), bad);
      setRemote(2, plain('Theirs'));
      const h = harness(plain('Mine'));
      await h.sync.sync();
      expect(h.sync.state.conflict?.first).toBe(true);
      expect(localStorage.getItem(syncStateKey(userId))).toBe(bad);
    }
  });

  // A save refused as stale (409) opens the choice again on the cloud's copy; any other refusal is shown as its text.
  // `conflict`: the dialog afterwards, 'first' when this computer never agreed with the cloud.
  it.each([
    { start: 'a sync', status: 409, conflict: 'again', error: '' },
    { start: 'a sync', status: 500, conflict: null, error: 'сервер ответил 500' },
    { start: 'a first sync', status: 409, conflict: 'first', error: '' },
    { start: 'the conflict dialog', status: 409, conflict: 'first', error: '' },
    { start: 'the conflict dialog', status: 500, conflict: 'first', error: 'сервер ответил 500' },
  ])('a push from $start whose save answers $status', async ({ start, status, conflict, error }) => {
    setRemote(2, plain('Base'));
    const h = harness(plain('Mine'));
    if (start === 'a sync') store(2, plain('Base'));
    // The cloud has nothing when this computer looks, and revision 2 once its save is refused.
    if (start === 'a first sync') fake.script('GET /api/repertoire', { json: null });
    if (start === 'the conflict dialog') await h.sync.sync();
    const shown = h.sync.state.conflict;
    fake.script('PUT /api/repertoire', { status, json: {} });
    await (start === 'the conflict dialog' ? h.sync.choosePush() : h.sync.sync());
    expect(fake.calls().filter((c) => c === 'PUT /api/repertoire')).toHaveLength(1);
    expect(h.sync.state.error).toBe(error);
    const after = h.sync.state.conflict;
    expect(after === null ? null : [after.remote.revision, after.first ? 'first' : 'again']).toEqual(conflict === null ? null : [2, conflict]);
    // A stale save shows the cloud's copy as loaded again; a failed one keeps the dialog as it was.
    if (shown) expect(after === shown).toBe(status !== 409);
    expect(readSyncState(userId)?.baseRevision ?? null).toBe(start === 'a sync' ? 2 : null);
  });

  it("the cloud's copy loaded again after a stale save is checked before it is pulled", async () => {
    setRemote(2, plain('Base'));
    store(2, plain('Base'));
    const h = harness(plain('Mine'));
    fake.script('PUT /api/repertoire', { status: 409, json: {} });
    fake.script('GET /api/repertoire', { json: { revision: 2, document: plain('Base') } }, { json: { revision: 3, document: { schemaVersion: 99 } } });
    await h.sync.sync();
    expect(h.sync.state.conflict?.remote.revision).toBe(3);
    await h.sync.choosePull();
    expect(h.sync.state.error).toBe('Облачный репертуар повреждён или создан более новой версией приложения.');
    expect(h.applied).toEqual([]);
    expect(readSyncState(userId)?.baseRevision).toBe(2);
  });

  it('the conflict choices do nothing without a conflict', async () => {
    const h = harness(plain('Mine'));
    await h.sync.choosePush();
    await h.sync.choosePull();
    expect(fake.calls()).toEqual([]);
    expect(h.sync.state).toEqual({ busy: false, progress: null, error: '', conflict: null, result: null, pending: null, stored: null });
  });

  it.each([
    { status: 401, signedOut: true },
    { status: 500, signedOut: false },
  ])('a sync the service answers with $status tells the panel of a rejected session only for a 401', async ({ status, signedOut }) => {
    fake.script('GET /api/repertoire', { status, json: { error: 'Отказано' } }, { status, json: { error: 'Отказано' } });
    const h = harness(plain('Mine'));
    await h.sync.sync();
    expect(h.sync.state.error).toBe('Отказано');
    expect(h.rejected.map((e) => e.status)).toEqual(signedOut ? [401] : []);
  });

  it('signed out, no stored state is read or written, not even one kept under the name "null"', async () => {
    const kept = JSON.stringify({ baseRevision: 9, fingerprint: 'x', syncedAt: '2026-01-01T00:00:00.000Z' });
    localStorage.setItem(syncStateKey('null'), kept);
    const h = harness(plain('Mine'));
    let release: () => void = () => {};
    fake.script('PUT /api/repertoire', { until: new Promise<void>((go) => (release = go)), passThrough: true });
    const syncing = h.sync.sync();
    await expect.poll(() => fake.parked).toBe(1);
    // Signed out while the save is on its way: the revision saved is stored for nobody.
    h.client.forget();
    h.sync.userChanged();
    expect(h.sync.state.stored).toBeNull();
    release();
    await syncing;
    expect(remote().repertoire?.revision).toBe(1);
    expect(h.sync.state.stored).toBeNull();
    expect(h.sync.statusLine((d) => d.toISOString())).toBe('Этот компьютер ещё не синхронизирован');
    expect(localStorage.getItem(syncStateKey('null'))).toBe(kept);
    expect(readSyncState(userId)).toBeNull();

    // Signed out while the cloud's copy is on its way: the decision is made on no stored state.
    setRemote(2, plain('Other'));
    localStorage.setItem(`tessaro-session-v1:${fake.base}`, JSON.stringify(fake.signInDirect(email)));
    h.client.refreshSession();
    fake.script('GET /api/repertoire', { until: new Promise<void>((go) => (release = go)), passThrough: true });
    const deciding = h.sync.sync();
    await expect.poll(() => fake.parked).toBe(1);
    h.client.forget();
    h.sync.userChanged();
    release();
    await deciding;
    expect(h.sync.state.conflict).toMatchObject({ first: true, remote: { revision: 2 } });
  });


  it.each([
    { name: 'an agreed repertoire with audio, without a storage account, fails before anything is sent', audio: true, error: 'Сначала подключите облако для проекта и аудиофайлов' },
    { name: 'an agreed repertoire without audio needs no storage account', audio: false, error: '' },
  ])('$name', async ({ audio, error }) => {
    const doc = plain('Agreed');
    if (audio) doc.tracks.t1 = track('t1', { title: 'Agreed' });
    setRemote(2, doc);
    store(2, doc);
    const h = harness(doc, { account: false });
    await h.sync.sync();
    expect(h.sync.state.error).toBe(error);
    expect(h.sync.state.result?.direction).toBe(audio ? undefined : 'none');
    expect(fake.calls()).toEqual(['GET /api/repertoire']);
  });

  it('the conflict is not cancelled while its choice runs; afterwards Cancel closes it and its error', async () => {
    setRemote(2, plain('Theirs'));
    const h = harness(plain('Mine'));
    await h.sync.sync();
    const shown = h.sync.state.conflict;
    expect(shown?.first).toBe(true);
    let release: () => void = () => {};
    fake.script('PUT /api/repertoire', { status: 500, json: { error: 'Хранилище занято' }, until: new Promise<void>((go) => (release = go)) });
    const pushing = h.sync.choosePush();
    await expect.poll(() => fake.parked).toBe(1);
    h.sync.cancelConflict();
    expect(h.sync.state.conflict).toBe(shown);
    release();
    await pushing;
    expect([h.sync.state.conflict, h.sync.state.error]).toEqual([shown, 'Хранилище занято']);
    h.sync.cancelConflict();
    expect([h.sync.state.conflict, h.sync.state.error]).toEqual([null, '']);
    expect(readSyncState(userId)).toBeNull();
  });

  it('the status line follows the stored state and local edits', async () => {
    const h = harness(plain());
    const when = (d: Date) => d.toISOString();
    expect(h.sync.statusLine(when)).toBe('Этот компьютер ещё не синхронизирован');
    await h.sync.sync();
    expect(h.sync.statusLine(when)).toMatch(/^Последняя синхронизация: \d{4}-/);
    h.edit(plain('Edited'));
    expect(h.sync.statusLine(when)).toBe('Есть изменения на этом компьютере');
    localStorage.setItem(syncStateKey(userId), JSON.stringify({ ...readSyncState(userId), fingerprint: repertoireFingerprint(plain('Edited')), syncedAt: 'never' }));
    h.sync.userChanged();
    expect(h.sync.statusLine(when)).toBe('Данные синхронизированы');
  });
});

describe('audio follows the repertoire', () => {
  function withAudio(names: string[], folder: string): RepertoireDocument {
    const doc = plain('Audio');
    doc.tracks.t1 = track('t1', {
      audioStems: names.map((fileName, i) => ({ id: `s${i}`, name: fileName, fileName, path: join(folder, fileName), enabled: true, volume: 1 })),
      audioName: names[0],
      audioPath: join(folder, names[0]),
    });
    return doc;
  }

  it('a pull into a library downloads what is missing, records the paths, and names what the cloud lacks', async () => {
    const lib = mkdtempSync(join(dir, 'lib-'));
    fake.seedAudio(email, 'a.wav', Buffer.from('AAAA'));
    setRemote(3, withAudio(['a.wav', 'gone.wav'], '/elsewhere'));
    store(2, plain('Base'));
    const h = harness(plain('Base'), { folder: lib });
    await h.sync.sync();
    expect(h.sync.state.error).toBe('');
    expect(h.sync.state.result).toEqual({ direction: 'pull', uploaded: 0, skipped: 0, downloaded: 1, pending: 0, unavailable: 1 });
    const stems = h.current().tracks.t1.audioStems ?? [];
    expect(stems.map((s) => s.path)).toEqual([join(lib, 'a.wav'), undefined]);
    expect(h.current().tracks.t1.audioPath).toBe(join(lib, 'a.wav'));
    // The download is bounded by the size the registry states.
    expect(double.transfers.filter((t) => t.kind === 'download').at(-1)?.sizeBytes).toBe(4);
    expect(h.changed()).toBe(1);
    expect(readSyncState(userId)?.baseRevision).toBe(3);
  });

  it("a pull's download line names each file with its place among them", async () => {
    const lib = mkdtempSync(join(dir, 'lib-'));
    for (const name of ['a.wav', 'b.wav']) fake.seedAudio(email, name, Buffer.from(name));
    setRemote(3, withAudio(['a.wav', 'b.wav'], '/elsewhere'));
    store(2, plain('Base'));
    const lines: (SyncProgress | null)[] = [];
    const h: ReturnType<typeof harness> = harness(plain('Base'), { folder: lib, whileDownloading: () => lines.push(h.sync.state.progress) });
    await h.sync.sync();
    expect(h.sync.state.result).toMatchObject({ direction: 'pull', downloaded: 2 });
    expect(lines).toEqual([
      { stage: 'audio', message: 'Скачиваю a.wav', current: 0, total: 2, percent: 0 },
      { stage: 'audio', message: 'Скачиваю b.wav', current: 1, total: 2, percent: 50 },
    ]);
  });

  it('a pull without a library keeps the download pending until a folder is picked', async () => {
    fake.seedAudio(email, 'a.wav', Buffer.from('AAAA'));
    setRemote(3, withAudio(['a.wav'], '/elsewhere'));
    store(2, plain('Base'));
    const h = harness(plain('Base'));
    await h.sync.sync();
    expect(h.sync.state.result).toEqual({ direction: 'pull', uploaded: 0, skipped: 0, downloaded: 0, pending: 1, unavailable: 0 });
    expect(h.sync.state.pending?.entries.map((e) => e.fileName)).toEqual(['a.wav']);
    expect(h.current().tracks.t1.audioStems?.[0].path).toBeUndefined();
    await h.sync.pickFolderAndDownload();
    expect(h.sync.state.pending).toBeNull();
    expect(h.sync.state.result).toEqual({ direction: 'pull', uploaded: 0, skipped: 0, downloaded: 1, pending: 0, unavailable: 0 });
    expect(h.current().tracks.t1.audioStems?.[0].path).toMatch(/lib-\d+\/a\.wav$/);
    expect(readSyncState(userId)?.baseRevision).toBe(3);
  });

  /** A pull without a library folder: the cloud's revision 3 needs a.wav, whose download stays pending. */
  async function pendingPull(options: HarnessOptions = {}) {
    fake.seedAudio(email, 'a.wav', Buffer.from('AAAA'));
    setRemote(3, withAudio(['a.wav'], '/elsewhere'));
    store(2, plain('Base'));
    const h = harness(plain('Base'), options);
    await h.sync.sync();
    expect(h.sync.state.pending?.entries.map((e) => e.fileName)).toEqual(['a.wav']);
    expect(h.sync.state.result?.pending).toBe(1);
    return h;
  }

  it('a later sync forgets the pending download: its push offers none, and the revision it stored stays', async () => {
    const h = await pendingPull();
    const edited = structuredClone(h.current());
    edited.setlists[0].name = 'Renamed';
    h.edit(edited);
    await h.sync.sync();
    expect(h.sync.state.error).toBe('');
    expect(h.sync.state.result).toMatchObject({ direction: 'push', pending: 0 });
    expect(h.sync.state.pending).toBeNull();
    expect(remote().repertoire?.revision).toBe(4);
    await h.sync.pickFolderAndDownload();
    expect(h.asked()).toBe(0);
    expect(readSyncState(userId)).toMatchObject({ baseRevision: 4, fingerprint: repertoireFingerprint(edited) });
    expect(h.sync.statusLine((d) => d.toISOString())).toMatch(/^Последняя синхронизация: /);
  });

  it('closing the result, by Escape or "Скачать позже", forgets the pending download', async () => {
    const h = await pendingPull();
    h.sync.closeResult();
    expect([h.sync.state.result, h.sync.state.pending]).toEqual([null, null]);
    await h.sync.pickFolderAndDownload();
    expect(h.asked()).toBe(0);
  });

  it('a folder dialog closed without a choice leaves the pending download and the result as they were', async () => {
    const h = await pendingPull({ noFolderChosen: true });
    const { pending, result, stored } = h.sync.state;
    fake.reset();
    await h.sync.pickFolderAndDownload();
    expect(h.asked()).toBe(1);
    expect(h.sync.state).toMatchObject({ pending, result, stored, busy: false, error: '' });
    expect(fake.calls()).toEqual([]);
  });

  it('the pending download, the result and a conflict stay for the same user and go with a change of user', async () => {
    const h = await pendingPull();
    const { pending, result } = h.sync.state;
    h.sync.userChanged();
    expect([h.sync.state.pending, h.sync.state.result]).toEqual([pending, result]);

    const signInAs = (session: { token: string; userId: string; email: string }) => {
      localStorage.setItem(`tessaro-session-v1:${fake.base}`, JSON.stringify(session));
      h.client.refreshSession();
      h.sync.userChanged();
    };
    const mine = JSON.parse(localStorage.getItem(`tessaro-session-v1:${fake.base}`) as string);
    const otherEmail = `other-${email}`;
    signInAs(fake.signInDirect(otherEmail));
    expect([h.sync.state.pending, h.sync.state.result, h.sync.state.stored]).toEqual([null, null, null]);

    fake.userByEmail(otherEmail).repertoire = { revision: 7, updatedAt: new Date().toISOString(), document: plain('Theirs') };
    await h.sync.sync();
    expect(h.sync.state.conflict?.remote.revision).toBe(7);
    h.sync.userChanged();
    expect(h.sync.state.conflict?.remote.revision).toBe(7);
    signInAs(mine);
    expect(h.sync.state.conflict).toBeNull();
    expect(h.sync.state.stored?.baseRevision).toBe(3);
  });

  it('choosing the folder stores the pending revision again as of the choice, unless the repertoire was edited while the sync ran', async () => {
    let clock = Date.parse('2026-03-01T10:00:00.000Z');
    const now = () => new Date(clock);
    const h = await pendingPull({ now });
    const pulled = repertoireFingerprint(h.current());
    expect(readSyncState(userId)).toEqual({ baseRevision: 3, fingerprint: pulled, syncedAt: '2026-03-01T10:00:00.000Z' });
    clock += 60_000;
    await h.sync.pickFolderAndDownload();
    expect(readSyncState(userId)).toEqual({ baseRevision: 3, fingerprint: pulled, syncedAt: '2026-03-01T10:01:00.000Z' });

    // Agreed on revision 4, and edited while the sync checks the files: no agreement stored, then or at the folder choice.
    const doc = withAudio(['b.wav'], '/elsewhere');
    fake.seedAudio(email, 'b.wav', Buffer.from('BBBB'));
    setRemote(4, doc);
    store(4, doc);
    const before = readSyncState(userId);
    const renamed = structuredClone(doc);
    renamed.setlists[0].name = 'Renamed';
    let edits = 0;
    const editedWhileChecking = harness(doc, {
      now,
      whileChecking: () => {
        if (edits++ === 0) editedWhileChecking.edit(renamed);
      },
    });
    await editedWhileChecking.sync.sync();
    expect(editedWhileChecking.sync.state.error).toBe('');
    expect(editedWhileChecking.sync.state.pending).toMatchObject({ revision: 4, agreed: null });
    clock += 60_000;
    await editedWhileChecking.sync.pickFolderAndDownload();
    expect(editedWhileChecking.sync.state.result).toMatchObject({ direction: 'none', downloaded: 1 });
    expect(readSyncState(userId)).toEqual(before);
    expect(editedWhileChecking.sync.statusLine((d) => d.toISOString())).toBe('Есть изменения на этом компьютере');
  });

  it('nothing is downloaded, and the library is not told of a change, when every file is already here', async () => {
    const lib = mkdtempSync(join(dir, 'lib-'));
    writeFileSync(join(lib, 'a.wav'), 'AAAA');
    fake.seedAudio(email, 'a.wav', Buffer.from('AAAA'));
    setRemote(3, withAudio(['a.wav'], '/elsewhere'));
    store(2, plain('Base'));
    const h = harness(plain('Base'), { folder: lib });
    await h.sync.sync();
    expect(h.sync.state.result).toEqual({ direction: 'pull', uploaded: 0, skipped: 0, downloaded: 0, pending: 0, unavailable: 0 });
    expect(h.changed()).toBe(0);

    // A pending download whose file reached the chosen folder meanwhile.
    const waiting = await pendingPull({ onFolderChosen: (folder) => writeFileSync(join(folder, 'a.wav'), 'AAAA') });
    await waiting.sync.pickFolderAndDownload();
    expect(waiting.sync.state.result).toMatchObject({ downloaded: 0, pending: 0 });
    expect(waiting.changed()).toBe(0);
    expect(waiting.current().tracks.t1.audioStems?.[0].path).toBe(join(dir, `lib-${users}`, 'a.wav'));
  });

  it('finds local copies and the cloud entries of the rest, names compared in lower case', async () => {
    const here = mkdtempSync(join(dir, 'here-'));
    for (const name of ['kept.wav', 'Straße.wav']) writeFileSync(join(here, name), name);
    const doc = withAudio(['kept.wav', 'twice.wav', 'STRASSE.wav'], here);
    for (const name of ['KEPT.wav', 'Twice.wav', 'twice.wav', 'strasse.wav']) fake.seedAudio(email, name, Buffer.from(name));
    const h = harness(doc);
    const resolved = await h.sync.resolveLocalAudio(doc, '');
    expect(resolved.local).toEqual([{ fileName: 'kept.wav', path: join(here, 'kept.wav') }]);
    // The first listed of two entries whose names differ in case alone; "ß" is not "ss".
    const listed = await new CloudClient(fake.base).listAudio();
    const first = listed.find((e) => e.fileName.toLowerCase() === 'twice.wav');
    expect(resolved.missing.map((e) => [e.fileName, e.id])).toEqual([
      ['strasse.wav', listed.find((e) => e.fileName === 'strasse.wav')?.id],
      [first?.fileName, first?.id],
    ]);
    expect(resolved.unavailable).toEqual([]);
    // A repertoire without audio asks the cloud for nothing.
    fake.reset();
    await expect(h.sync.resolveLocalAudio(plain(), here)).resolves.toEqual({ document: plain(), missing: [], unavailable: [], local: [] });
    expect(fake.calls()).toEqual([]);
  });

  it('a push uploads the first existing copy of each file: the recorded path, then the library', async () => {
    const lib = mkdtempSync(join(dir, 'lib-'));
    const away = mkdtempSync(join(dir, 'away-'));
    writeFileSync(join(away, 'kept.wav'), 'KEPT');
    writeFileSync(join(lib, 'kept.wav'), 'LIBRARY COPY');
    writeFileSync(join(lib, 'lib.wav'), 'ONLY IN LIBRARY');
    const doc = withAudio(['kept.wav', 'lib.wav'], away);
    const h = harness(doc, { folder: lib });
    await h.sync.sync();
    expect(h.sync.state.error).toBe('');
    expect(h.sync.state.result).toMatchObject({ direction: 'push', uploaded: 2 });
    const stored = [...remote().audio.values()].map((a) => [a.fileName, String(a.bytes)]);
    expect(stored.sort()).toEqual([
      ['kept.wav', 'KEPT'],
      ['lib.wav', 'ONLY IN LIBRARY'],
    ]);
    // Paths never leave the computer.
    expect(JSON.stringify(remote().repertoire?.document)).not.toContain(dir);
    // Untouched, the next sync finds nothing to do, and confirms the audio as it goes.
    fake.reset();
    const lines = new Set<string>();
    const unsubscribe = h.sync.subscribe(() => lines.add(h.sync.state.progress?.message ?? ''));
    await h.sync.sync();
    unsubscribe();
    expect(h.sync.state.result).toMatchObject({ direction: 'none', uploaded: 0, skipped: 2 });
    // The check of the cloud's files is shown as it goes.
    expect([...lines]).toContain('Проверено файлов: 2 из 2');
  });
});

describe('the musician goes on working while a sync brings files in', () => {
  /** A song per name, each with one stem of that name recorded at `folder`. */
  function songs(names: string[], folder: string, title = 'Set'): RepertoireDocument {
    const doc = plain(title);
    doc.tracks = {};
    doc.setlists = [{ id: 's1', name: title, trackIds: [] }];
    for (const [i, fileName] of names.entries()) {
      const id = `t${i + 1}`;
      doc.tracks[id] = track(id, { title: fileName, audioStems: [{ id: `s${i}`, name: fileName, fileName, path: join(folder, fileName), enabled: true, volume: 1 }], audioName: fileName, audioPath: join(folder, fileName) });
      doc.setlists[0].trackIds.push(id);
    }
    return doc;
  }
  const withSong = (doc: RepertoireDocument, title: string): RepertoireDocument => {
    const next = structuredClone(doc);
    next.tracks.added = track('added', { title, audioStems: [], audioName: undefined, audioPath: undefined, hasBacking: false });
    next.setlists[0].trackIds.push('added');
    return next;
  };
  const relinked = (doc: RepertoireDocument, fileName: string, path: string): RepertoireDocument => {
    const next = structuredClone(doc);
    for (const t of Object.values(next.tracks)) {
      for (const stem of t.audioStems ?? []) if (stem.fileName === fileName) stem.path = path;
      if (t.audioName === fileName) t.audioPath = path;
    }
    return next;
  };
  const pathOf = (doc: RepertoireDocument, fileName: string) =>
    Object.values(doc.tracks).flatMap((t) => t.audioStems ?? []).find((stem) => stem.fileName === fileName)?.path;

  it('a song added while a pull downloads is kept; the change stays unsynced and the choice is asked', async () => {
    const lib = mkdtempSync(join(dir, 'lib-'));
    fake.seedAudio(email, 'new.wav', Buffer.from('NEW'));
    setRemote(3, songs(['new.wav'], '/elsewhere', 'Theirs'));
    const base = plain('Base');
    store(2, base);
    const edited = withSong(base, 'Written during the download');
    let h: ReturnType<typeof harness> | null = null;
    h = harness(base, { folder: lib, whileDownloading: () => h?.edit(edited) });
    await h.sync.sync();
    expect(h.sync.state.error).toBe('');
    expect(h.current().tracks.added?.title).toBe('Written during the download');
    expect(repertoireFingerprint(h.current())).toBe(repertoireFingerprint(edited));
    // Nothing of the pull applies to it, so it is not applied again (which would reset the workspace's view).
    expect(h.applied).toEqual([]);
    // The edit is a change this computer has not synced, over a revision it has not taken.
    expect(readSyncState(userId)).toMatchObject({ baseRevision: 2, fingerprint: repertoireFingerprint(base) });
    expect(h.sync.statusLine((d) => d.toISOString())).toBe('Есть изменения на этом компьютере');
    expect(h.sync.state.conflict).toMatchObject({ first: false, remote: { revision: 3 } });
    // The file came all the same, for when the cloud's version is chosen.
    expect(readFileSync(join(lib, 'new.wav'), 'utf8')).toBe('NEW');

    // Choosing the cloud's version, and editing again while it comes in, asks once more.
    const again = withSong(h.current(), 'Written during the second download');
    rmSync(join(lib, 'new.wav'));
    let whileChosen: ReturnType<typeof harness> | null = null;
    whileChosen = harness(h.current(), { folder: lib, whileDownloading: () => whileChosen?.edit(again) });
    await whileChosen.sync.sync();
    expect(whileChosen.sync.state.conflict?.remote.revision).toBe(3);
    const shown = whileChosen.sync.state.conflict;
    await whileChosen.sync.choosePull();
    expect(whileChosen.current().tracks.added?.title).toBe('Written during the second download');
    expect(whileChosen.sync.state.conflict).not.toBeNull();
    expect(whileChosen.sync.state.conflict).not.toBe(shown);
    expect(readSyncState(userId)?.baseRevision).toBe(2);
  });

  it('a pull chosen in a first conflict and edited while its files come asks again as a first synchronisation', async () => {
    const lib = mkdtempSync(join(dir, 'lib-'));
    fake.seedAudio(email, 'new.wav', Buffer.from('NEW'));
    setRemote(3, songs(['new.wav'], '/elsewhere', 'Theirs'));
    const mine = plain('Mine');
    let h: ReturnType<typeof harness> | null = null;
    h = harness(mine, { folder: lib, whileDownloading: () => h?.edit(withSong(mine, 'Written meanwhile')) });
    await h.sync.sync();
    const shown = h.sync.state.conflict;
    expect(shown?.first).toBe(true);
    await h.sync.choosePull();
    expect(h.sync.state.conflict).not.toBe(shown);
    expect(h.sync.state.conflict).toMatchObject({ first: true, remote: { revision: 3 } });
    expect(h.current().tracks.added?.title).toBe('Written meanwhile');
    expect(readSyncState(userId)).toBeNull();
  });

  it('an edit while a sync with nothing to transfer downloads is kept, linked to the file, and stays unsynced', async () => {
    const lib = mkdtempSync(join(dir, 'lib-'));
    fake.seedAudio(email, 'take.wav', Buffer.from('TAKE'));
    const doc = songs(['take.wav'], '/gone');
    setRemote(4, doc);
    store(4, doc);
    const edited = withSong(doc, 'Encore');
    let h: ReturnType<typeof harness> | null = null;
    h = harness(doc, { folder: lib, whileDownloading: () => h?.edit(edited) });
    await h.sync.sync();
    expect(h.sync.state.error).toBe('');
    expect(h.sync.state.result).toMatchObject({ direction: 'none', downloaded: 1 });
    expect(h.current().tracks.added?.title).toBe('Encore');
    expect(pathOf(h.current(), 'take.wav')).toBe(join(lib, 'take.wav'));
    expect(readSyncState(userId)).toMatchObject({ baseRevision: 4, fingerprint: repertoireFingerprint(doc) });
    expect(h.sync.statusLine((d) => d.toISOString())).toBe('Есть изменения на этом компьютере');
  });

  // A relink made while the pull's files come stays: of a file the pull does not fetch, and of one it fetches too.
  it.each([
    { relinked: 'kept.wav', fetched: 'new.wav' },
    { relinked: 'new.wav', fetched: 'new.wav' },
  ])('a stem relinked to $relinked while a pull downloads $fetched keeps its new path in the pulled repertoire', async ({ relinked: name, fetched }) => {
    const lib = mkdtempSync(join(dir, 'lib-'));
    const away = mkdtempSync(join(dir, 'away-'));
    const moved = mkdtempSync(join(dir, 'moved-'));
    writeFileSync(join(away, 'kept.wav'), 'KEPT');
    for (const file of ['kept.wav', 'new.wav']) writeFileSync(join(moved, file), file);
    fake.seedAudio(email, 'new.wav', Buffer.from('NEW'));
    setRemote(3, songs(['kept.wav', 'new.wav'], '/elsewhere', 'Theirs'));
    const local = songs(['kept.wav'], away, 'Mine');
    if (name === 'new.wav') Object.assign(local.tracks, songs(['kept.wav', 'new.wav'], '/gone').tracks, { t1: local.tracks.t1 });
    store(2, local);
    let h: ReturnType<typeof harness> | null = null;
    h = harness(local, { folder: lib, whileDownloading: () => h?.edit(relinked(h.current(), name, join(moved, name))) });
    await h.sync.sync();
    expect(h.sync.state.error).toBe('');
    expect(h.sync.state.result).toMatchObject({ direction: 'pull', downloaded: 1 });
    expect(readFileSync(join(lib, fetched), 'utf8')).toBe('NEW');
    expect(h.current().setlists[0].name).toBe('Theirs');
    expect(pathOf(h.current(), name)).toBe(join(moved, name));
    if (name === 'kept.wav') expect(pathOf(h.current(), 'new.wav')).toBe(join(lib, 'new.wav'));
    expect(readSyncState(userId)).toMatchObject({ baseRevision: 3, fingerprint: repertoireFingerprint(h.current()) });
  });

  it('the pending download keeps what choosing its folder relinked, and an edit made since', async () => {
    fake.seedAudio(email, 'new.wav', Buffer.from('NEW'));
    const away = mkdtempSync(join(dir, 'away-'));
    writeFileSync(join(away, 'kept.wav'), 'KEPT');
    const theirs = songs(['kept.wav', 'new.wav'], '/elsewhere', 'Theirs');
    setRemote(3, theirs);
    store(2, plain('Base'));
    let h: ReturnType<typeof harness> | null = null;
    // Choosing the library folder brings the stem found elsewhere into it, as setting a library does.
    h = harness(relinked(plain('Base'), 'kept.wav', join(away, 'kept.wav')), {
      onFolderChosen: (library) => {
        writeFileSync(join(library, 'kept.wav'), 'KEPT');
        h?.edit(relinked(h.current(), 'kept.wav', join(library, 'kept.wav')));
      },
    });
    await h.sync.sync();
    expect(h.sync.state.pending?.entries.map((e) => e.fileName)).toEqual(['new.wav']);
    const pulled = h.current();
    h.edit(withSong(pulled, 'Added before the folder was chosen'));
    await h.sync.pickFolderAndDownload();
    expect(h.sync.state.error).toBe('');
    expect(h.sync.state.result).toMatchObject({ direction: 'pull', downloaded: 1, pending: 0 });
    const library = join(dir, `lib-${users}`);
    expect(pathOf(h.current(), 'kept.wav')).toBe(join(library, 'kept.wav'));
    expect(pathOf(h.current(), 'new.wav')).toBe(join(library, 'new.wav'));
    expect(h.current().tracks.added?.title).toBe('Added before the folder was chosen');
    // The cloud's revision is taken, and the edit is still a change of this computer.
    expect(readSyncState(userId)).toMatchObject({ baseRevision: 3, fingerprint: repertoireFingerprint(pulled) });
    expect(h.sync.statusLine((d) => d.toISOString())).toBe('Есть изменения на этом компьютере');
  });
});

describe('the local copy of each name', () => {
  const stem = (fileName: string, path?: string) => ({ id: fileName, name: fileName, fileName, ...(path === undefined ? {} : { path }), enabled: true, volume: 1 });
  const doc = (...tracks: Partial<Track>[]): RepertoireDocument => {
    const d = plain();
    d.tracks = Object.fromEntries(tracks.map((t, i) => [`t${i}`, track(`t${i}`, { audioStems: [], audioName: undefined, audioPath: undefined, ...t })]));
    return d;
  };
  // `exists`: paths that are files; `fails`: paths whose check fails. Each row's names and the copies found.
  type Row = { name: string; doc: RepertoireDocument; exists: string[]; fails?: string[]; names: string[]; copies: Record<string, string> };
  it.each<Row>([
    {
      name: 'the recorded paths in track order, then the library, names compared ignoring case',
      doc: doc({ audioStems: [stem('a.wav', '/x/a.wav')] }, { audioStems: [stem('A.WAV', '/y/a.wav')] }),
      exists: ['/y/a.wav', '/lib/a.wav'],
      names: ['a.wav'],
      copies: { 'a.wav': '/y/a.wav' },
    },
    {
      name: 'a name recorded with blanks around it, after the same name without',
      doc: doc({ audioStems: [stem('b.wav', '/y1/b.wav')] }, { audioStems: [stem(' b.wav ', '/y2/b.wav')] }),
      exists: ['/y1/b.wav'],
      names: ['b.wav'],
      copies: { 'b.wav': '/y1/b.wav' },
    },
    {
      name: 'a name recorded with blanks alone',
      doc: doc({ audioStems: [stem(' c.wav ', '/y/c.wav')] }),
      exists: ['/y/c.wav'],
      names: ['c.wav'],
      copies: { 'c.wav': '/y/c.wav' },
    },
    {
      name: "a track's audio name and path, and a path without a name, which names nothing",
      doc: doc({ audioName: 'd.wav', audioPath: '/y/d.wav' }, { audioPath: '/y/e.wav' }),
      exists: ['/y/d.wav', '/y/e.wav'],
      names: ['d.wav', 'e.wav'],
      copies: { 'd.wav': '/y/d.wav' },
    },
    {
      name: 'a path whose check fails counts as no copy, and the next is taken',
      doc: doc({ audioStems: [stem('f.wav', '/bad/f.wav')] }),
      exists: ['/bad/f.wav', '/lib/f.wav'],
      fails: ['/bad/f.wav'],
      names: ['f.wav'],
      copies: { 'f.wav': '/lib/f.wav' },
    },
    {
      name: 'names compared in lower case: "ß" is not "SS"',
      doc: doc({ audioStems: [stem('Straße.wav', '/y/strasse.wav')] }),
      exists: ['/y/strasse.wav'],
      names: ['STRASSE.wav'],
      copies: {},
    },
    {
      name: 'a blank name and an empty path record nothing, whatever the check answers',
      doc: doc({ audioStems: [stem('  ', '/y/blank.wav'), stem('h.wav', '')] }),
      exists: ['/y/blank.wav', ''],
      names: ['', 'h.wav'],
      copies: {},
    },
    {
      name: 'a name with no copy anywhere is left out',
      doc: doc({ audioStems: [stem('g.wav', '/gone/g.wav')] }),
      exists: [],
      names: ['g.wav'],
      copies: {},
    },
  ])('$name', async ({ doc: document, exists, fails = [], names, copies }) => {
    const pathExists = async (path: string) => {
      if (fails.includes(path)) throw new Error('refused');
      return exists.includes(path);
    };
    const found = await localAudioCopies(document, names, '/lib', pathExists);
    expect(Object.fromEntries(found)).toEqual(copies);
  });
});

describe('the fingerprint', () => {
  it('canonical text sorts members at every depth and drops undefined ones', () => {
    expect(canonicalJson({ b: 1, a: [{ d: undefined, c: 'x' }, null], é: true, B: 2 })).toBe('{"B":2,"a":[{"c":"x"},null],"b":1,"é":true}');
    expect(canonicalJson(undefined)).toBe('null');
    expect(canonicalJson([undefined])).toBe('[null]');
  });

  it('ignores member order and device paths, and sees a stem volume change', () => {
    const doc = plain();
    doc.tracks.t1 = track('t1');
    const reordered = JSON.parse(JSON.stringify(doc, Object.keys(doc).reverse())) as RepertoireDocument;
    const moved = structuredClone(doc);
    moved.tracks.t1.audioPath = '/other/drums.wav';
    for (const stem of moved.tracks.t1.audioStems ?? []) stem.path = `/other/${stem.fileName}`;
    const louder = structuredClone(doc);
    (louder.tracks.t1.audioStems ?? [])[0].volume = 0.5;
    const print = repertoireFingerprint(doc);
    expect(repertoireFingerprint({ ...reordered, ...doc })).toBe(print);
    expect(repertoireFingerprint(moved)).toBe(print);
    expect(repertoireFingerprint(louder)).not.toBe(print);
  });

  // Worked out apart from this code, over the UTF-16 units of the canonical text.
  it('pinned values, a surrogate pair counted as two units', () => {
    expect(repertoireFingerprint(emptyRepertoire())).toBe('153:1mmkxzn:1h6alun');
    const doc = emptyRepertoire();
    doc.presetGroups = [{ id: 'g', name: 'Gitarre 😀é', targetId: 'd' }];
    expect(repertoireFingerprint(doc)).toBe('199:18z5rxk:n1bb10');
  });
});
