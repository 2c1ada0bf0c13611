/// <reference types="node" />
// The restore card against the fake cloud service: what it lists, and that
// bringing files back never marks an unsynced edit as synced.
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeCloud } from '../../../tests/fakes/cloud_service/fake_cloud.mjs';
import { CloudClient } from '../cloud/client';
import { audioNamesOf } from '../cloud/transfers';
import { emptyRepertoire, type RepertoireDocument } from '../model/types';
import { double, downloadAudio } from '../test/cloud/filesDouble';
import { track } from '../test/fixtures';
import { repertoireFingerprint } from './fingerprint';
import { RepertoireSync } from './repertoireSync';
import { LibraryRestore } from './restore';
import { readSyncState, syncStateKey } from './syncState';

vi.mock('../cloud/files', () => import('../test/cloud/filesDouble'));

let fake: FakeCloud;
let dir: string;
let email: string;
let userId: string;
let users = 0;

beforeAll(async () => {
  fake = await new FakeCloud().start();
  dir = mkdtempSync(join(tmpdir(), 'tessaro-restore-'));
});
afterAll(async () => {
  await fake.stop();
  rmSync(dir, { recursive: true, force: true });
});
beforeEach(() => {
  localStorage.clear();
  fake.reset();
  double.desktop = true;
  email = `restore${++users}@example.com`;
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

function repertoire(names: string[], title = 'Song'): RepertoireDocument {
  const doc = emptyRepertoire();
  doc.tracks.t1 = track('t1', {
    title,
    audioStems: names.map((fileName, i) => ({ id: `s${i}`, name: fileName, fileName, enabled: true, volume: 1 })),
    audioName: names[0],
    audioPath: undefined,
  });
  doc.setlists = [{ id: 's1', name: 'Set', trackIds: ['t1'] }];
  return doc;
}

function card(initial: RepertoireDocument, pathExists = isFile, download = downloadAudio) {
  let current = initial;
  let changed = 0;
  const client = new CloudClient(fake.base);
  const restore = new LibraryRestore({
    client,
    files: { pathExists, download },
    repertoire: () => current,
    applyRepertoire: (doc) => (current = doc),
    libraryChanged: () => changed++,
  });
  return { restore, client, current: () => current, edit: (d: RepertoireDocument) => (current = d), changed: () => changed };
}

describe('the restore card', () => {
  it('lists the used files the library lacks and the cloud has, and a newer check replaces one still running', async () => {
    const lib = mkdtempSync(join(dir, 'lib-'));
    writeFileSync(join(lib, 'here.wav'), 'HERE');
    fake.seedAudio(email, 'Gone.WAV', Buffer.from('GONE'));
    fake.seedAudio(email, 'here.wav', Buffer.from('HERE'));
    const doc = repertoire(['gone.wav', 'here.wav', 'nowhere.wav']);
    const cloud = await new CloudClient(fake.base).listAudio();

    let release: () => void = () => {};
    const held = new Promise<void>((done) => (release = done));
    // The older check is held and, once let go, answers the opposite of the
    // newer one: its result would show if it were taken.
    let first = true;
    const h = card(doc, async (p) => {
      if (first) {
        first = false;
        await held;
        return true;
      }
      return isFile(p);
    });
    const older = h.restore.check(lib, cloud, audioNamesOf(doc));
    await h.restore.check(lib, cloud, audioNamesOf(doc));
    expect(h.restore.state.missing.map((e) => e.fileName)).toEqual(['Gone.WAV']);
    release();
    await older;
    expect(h.restore.state.missing.map((e) => e.fileName)).toEqual(['Gone.WAV']);

    // Without a folder, a cloud list or names, the list is emptied without a single path check.
    for (const [folder, list, names] of [['', cloud, ['gone.wav']], [lib, [], ['gone.wav']], [lib, cloud, []]] as const) {
      await h.restore.check(lib, cloud, ['gone.wav']);
      expect(h.restore.state.missing).toHaveLength(1);
      let checks = 0;
      const quiet = card(doc, async (p) => (checks++, isFile(p)));
      await quiet.restore.check(folder, list, names);
      expect([quiet.restore.state.missing, checks]).toEqual([[], 0]);
    }
  });

  it('takes the first cloud entry of a name, counts a failed check as missing, and checks no path for a name that is no file name', async () => {
    const lib = mkdtempSync(join(dir, 'lib-'));
    writeFileSync(join(lib, 'here.wav'), 'HERE');
    fake.seedAudio(email, 'Twice.wav', Buffer.from('ONE'));
    fake.seedAudio(email, 'twice.wav', Buffer.from('TWO'));
    fake.seedAudio(email, 'here.wav', Buffer.from('HERE'));
    fake.seedAudio(email, 'sub/nested.wav', Buffer.from('NESTED'));
    const cloud = await new CloudClient(fake.base).listAudio();
    const checked: string[] = [];
    const h = card(repertoire([]), async (p) => {
      checked.push(p);
      if (p.endsWith('here.wav')) throw new Error('refused');
      return isFile(p);
    });
    await h.restore.check(lib, cloud, ['twice.wav', 'here.wav', 'sub/nested.wav']);
    const first = cloud.find((e) => e.fileName.toLowerCase() === 'twice.wav');
    expect(h.restore.state.missing.map((e) => [e.fileName, e.id])).toEqual([
      [first?.fileName, first?.id],
      ['here.wav', cloud.find((e) => e.fileName === 'here.wav')?.id],
      ['sub/nested.wav', cloud.find((e) => e.fileName === 'sub/nested.wav')?.id],
    ]);
    expect(checked.sort()).toEqual([join(lib, 'here.wav'), join(lib, 'twice.wav')]);
  });

  it('with nothing listed, bringing files back does nothing', async () => {
    const h = card(repertoire(['take.wav']));
    await h.restore.restore();
    expect(h.restore.state).toMatchObject({ busy: false, revision: 0, notice: '', total: 0 });
    expect([h.changed(), fake.calls()]).toEqual([0, []]);
  });

  it('a download that fails shows its text and changes neither the list, the repertoire nor the library', async () => {
    fake.seedAudio(email, 'take.wav', Buffer.from('TAKE'));
    const lib = mkdtempSync(join(dir, 'lib-'));
    const doc = repertoire(['take.wav']);
    const h = card(doc, isFile, async () => {
      throw new Error('Диск заполнен');
    });
    h.restore.check(lib, await h.client.listAudio(), ['take.wav']);
    await vi.waitFor(() => expect(h.restore.state.missing).toHaveLength(1));
    await h.restore.restore();
    expect(h.restore.state).toMatchObject({ busy: false, revision: 0, notice: '' });
    expect(h.restore.state.error).toContain('Диск заполнен');
    expect(h.restore.state.missing).toHaveLength(1);
    expect([h.current(), h.changed()]).toEqual([doc, 0]);
  });

  it('brings the files back and keeps an untouched repertoire synced, while an unsynced edit is still pushed by the next sync', async () => {
    for (const edited of [false, true]) {
      fake.userByEmail(email).repertoire = null;
      localStorage.removeItem(syncStateKey(userId));
      const lib = mkdtempSync(join(dir, 'lib-'));
      const src = mkdtempSync(join(dir, 'src-'));
      writeFileSync(join(src, 'take.wav'), `TAKE ${edited}`);
      const doc = repertoire(['take.wav']);
      doc.tracks.t1.audioStems![0].path = join(src, 'take.wav');
      let current = doc;
      const sync = new RepertoireSync({
        client: new CloudClient(fake.base),
        files: { pathExists: isFile, download: downloadAudio },
        repertoire: () => current,
        folder: () => lib,
        storageAccount: () => ({ kind: 's3' }),
        applyRepertoire: (d) => (current = d),
        chooseFolder: async () => null,
        libraryChanged: () => {},
        onUnauthorized: () => {},
      });
      await sync.sync();
      expect(sync.state.result?.direction).toBe('push');
      const revision = readSyncState(userId)?.baseRevision;

      // The file is gone from the library's view: the stem lost its path.
      current = repertoire(['take.wav'], edited ? 'Edited here' : 'Song');
      if (!edited) localStorage.setItem(syncStateKey(userId), JSON.stringify({ ...readSyncState(userId), fingerprint: repertoireFingerprint(current) }));
      const h = card(current);
      h.restore.check(lib, await h.client.listAudio(), ['take.wav']);
      await vi.waitFor(() => expect(h.restore.state.missing).toHaveLength(1));
      await h.restore.restore();
      expect(h.restore.state).toMatchObject({ missing: [], revision: 1, done: 1, total: 1, error: '', notice: 'Недостающие файлы восстановлены в медиатеке.' });
      expect(readFileSync(join(lib, 'take.wav'), 'utf8')).toBe(`TAKE ${edited}`);
      // The download is bounded by the size the registry states.
      expect(double.transfers.filter((t) => t.kind === 'download').at(-1)?.sizeBytes).toBe(`TAKE ${edited}`.length);
      expect(h.current().tracks.t1.audioStems?.[0].path).toBe(join(lib, 'take.wav'));
      expect(h.changed()).toBe(1);
      const after = readSyncState(userId);
      expect(after?.baseRevision).toBe(revision);
      expect(after?.fingerprint === repertoireFingerprint(h.current())).toBe(!edited);

      current = h.current();
      fake.reset();
      await sync.sync();
      expect(sync.state.result?.direction).toBe(edited ? 'push' : 'none');
    }
  });
});
