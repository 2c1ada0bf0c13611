/// <reference types="node" />
// The Data pane's cloud pieces as one: what a synchronisation learns reaches
// the storage section and the restore card, and only one operation of the
// panel runs at a time. Against the fake cloud service over real HTTP, with
// the Node double of the native file commands.
import { existsSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { act, cleanup, renderHook, waitFor } from '@testing-library/react';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeCloud } from '../../../tests/fakes/cloud_service/fake_cloud.mjs';
import { emptyRepertoire, type RepertoireDocument } from '../model/types';
import { double, downloadAudio } from '../test/cloud/filesDouble';
import { track } from '../test/fixtures';
import { repertoireFingerprint } from './fingerprint';
import { syncStateKey } from './syncState';
import { useDataCloud } from './useDataCloud';

vi.mock('../cloud/files', () => import('../test/cloud/filesDouble'));

let fake: FakeCloud;
let dir: string;
let email: string;
let userId: string;
let users = 0;

beforeAll(async () => {
  fake = await new FakeCloud().start();
  dir = mkdtempSync(join(tmpdir(), 'tessaro-data-cloud-'));
});
afterAll(async () => {
  await fake.stop();
  rmSync(dir, { recursive: true, force: true });
});
beforeEach(() => {
  localStorage.clear();
  fake.reset();
  double.desktop = true;
  email = `panel${++users}@example.com`;
  const session = fake.signInDirect(email);
  userId = session.userId;
  localStorage.setItem(`tessaro-session-v1:${fake.base}`, JSON.stringify(session));
  fake.completeOAuth(email, 's3', 'stage-bucket');
});
afterEach(() => {
  cleanup();
  expect(fake.violations).toEqual([]);
});

const isFile = async (path: string) => {
  try {
    return statSync(path).isFile();
  } catch {
    return false;
  }
};

function project(names: string[]): RepertoireDocument {
  const doc = emptyRepertoire();
  doc.tracks.t1 = track('t1', {
    audioStems: names.map((fileName, i) => ({ id: `s${i}`, name: fileName, fileName, enabled: true, volume: 1 })),
    audioName: names[0],
    audioPath: undefined,
  });
  doc.setlists = [{ id: 's1', name: 'Set', trackIds: ['t1'] }];
  return doc;
}

/** The cloud holds this repertoire at revision 1, and this computer agreed with it. */
function agreed(doc: RepertoireDocument) {
  fake.userByEmail(email).repertoire = { revision: 1, updatedAt: new Date().toISOString(), document: doc };
  localStorage.setItem(syncStateKey(userId), JSON.stringify({ baseRevision: 1, fingerprint: repertoireFingerprint(doc), syncedAt: '2026-01-01T00:00:00.000Z' }));
}

/** Downloads that wait, one at a time, until the test lets them go. */
function heldDownloads() {
  const waiting: (() => void)[] = [];
  return {
    waiting,
    download: async (request: Parameters<typeof downloadAudio>[0]) => {
      await new Promise<void>((go) => waiting.push(go));
      return downloadAudio(request);
    },
    release: () => waiting.splice(0).forEach((go) => go()),
  };
}

let asked = 0;
let answer: () => Promise<boolean> = async () => true;

function mount(doc: RepertoireDocument, folder: string, download: typeof downloadAudio = downloadAudio) {
  let current = doc;
  asked = 0;
  answer = async () => true;
  const { result } = renderHook(() =>
    useDataCloud({
      project: current,
      folder,
      confirm: () => (asked++, answer()),
      applyRepertoire: (d) => (current = d),
      chooseFolder: async () => null,
      libraryChanged: () => {},
      english: false,
      files: { pathExists: isFile, download },
      base: fake.base,
    }),
  );
  return result.current;
}

describe("the Data pane's cloud pieces together", { timeout: 20_000 }, () => {
  it('a synchronisation refreshes the storage list and count, and its downloads empty the missing-file list', async () => {
    const lib = mkdtempSync(join(dir, 'lib-'));
    fake.seedAudio(email, 'take.wav', Buffer.from('TAKE'));
    const doc = project(['take.wav']);
    agreed(doc);
    const cloud = mount(doc, lib);
    await waitFor(() => expect(cloud.restore.state.missing.map((e) => e.fileName)).toEqual(['take.wav']));
    expect(cloud.panel.storage.state.objectCount).toBe(1);
    // Another device adds a file: the panel learns of it from the sync's own listing.
    fake.seedAudio(email, 'other.wav', Buffer.from('OTHER'));
    await act(() => cloud.sync.sync());
    expect(cloud.sync.state.error).toBe('');
    expect(cloud.sync.state.result).toMatchObject({ direction: 'none', downloaded: 1 });
    expect(existsSync(join(lib, 'take.wav'))).toBe(true);
    expect(cloud.panel.storage.state.audio.map((e) => e.fileName).sort()).toEqual(['other.wav', 'take.wav']);
    expect(cloud.panel.storage.state.objectCount).toBe(2);
    // The file just fetched is no longer offered by the restore card.
    await waitFor(() => expect(cloud.restore.state.missing).toEqual([]));
    expect(cloud.restore.state.revision).toBeGreaterThan(0);
  });

  it('while a synchronisation downloads, the restore card and the storage stay as they are; while the card downloads, no sync starts', async () => {
    const lib = mkdtempSync(join(dir, 'lib-'));
    fake.seedAudio(email, 'take.wav', Buffer.from('TAKE'));
    const doc = project(['take.wav']);
    agreed(doc);
    const held = heldDownloads();
    const cloud = mount(doc, lib, held.download);
    await waitFor(() => expect(cloud.restore.state.missing).toHaveLength(1));

    // Each operation runs outside `act`, so the ones tried meanwhile can be awaited.
    const syncing = cloud.sync.sync();
    await waitFor(() => expect(held.waiting).toHaveLength(1));
    fake.reset();
    await cloud.restore.restore();
    await cloud.panel.storage.clearStorage();
    await cloud.panel.storage.clearStorage();
    await cloud.panel.storage.connectProvider('yandex_disk');
    await cloud.panel.storage.disconnect();
    await cloud.panel.storage.disconnect();
    cloud.panel.storage.openS3Form();
    for (const field of ['bucket', 'accessKey', 'secretKey'] as const) cloud.panel.storage.setFormField(field, 'x');
    await cloud.panel.storage.saveS3();
    expect(held.waiting).toHaveLength(1);
    expect(cloud.restore.state.busy).toBe(false);
    expect(fake.calls()).toEqual([]);
    expect(asked).toBe(0);
    held.release();
    await act(() => syncing);
    expect(cloud.sync.state.result).toMatchObject({ direction: 'none', downloaded: 1 });
    expect(cloud.panel.storage.state.objectCount).toBe(1);

    // The other way round: the card's download holds, and a sync does not start.
    rmSync(join(lib, 'take.wav'));
    await act(() => cloud.restore.libraryFilled());
    await waitFor(() => expect(cloud.restore.state.missing).toHaveLength(1));
    const restoring = cloud.restore.restore();
    await waitFor(() => expect(held.waiting).toHaveLength(1));
    fake.reset();
    await cloud.sync.sync();
    expect(fake.calls()).toEqual([]);
    expect(cloud.sync.state.busy).toBe(false);
    held.release();
    await act(() => restoring);
    expect(cloud.restore.state.error).toBe('');
    expect(existsSync(join(lib, 'take.wav'))).toBe(true);
  });

  it('a synchronisation started while a switch of storage is being confirmed stops the switch', async () => {
    const lib = mkdtempSync(join(dir, 'lib-'));
    fake.seedAudio(email, 'take.wav', Buffer.from('TAKE'));
    const doc = project(['take.wav']);
    agreed(doc);
    const held = heldDownloads();
    const cloud = mount(doc, lib, held.download);
    await waitFor(() => expect(cloud.panel.storage.state.account?.kind).toBe('s3'));
    let yes: (value: boolean) => void = () => {};
    answer = () => new Promise<boolean>((reply) => (yes = reply));
    const switching = cloud.panel.storage.connectProvider('yandex_disk');
    await waitFor(() => expect(asked).toBe(1));
    const syncing = cloud.sync.sync();
    await waitFor(() => expect(held.waiting).toHaveLength(1));
    fake.reset();
    yes(true);
    await switching;
    expect(fake.calls()).toEqual([]);
    held.release();
    await act(() => syncing);
    expect(cloud.sync.state.error).toBe('');
    expect(cloud.panel.storage.state.account?.kind).toBe('s3');
  });
});
