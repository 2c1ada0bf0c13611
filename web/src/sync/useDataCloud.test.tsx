/// <reference types="node" />
// The Data pane's cloud pieces outlive the settings console: a sync still
// running when the console closes works on the repertoire and the library
// folder as the window holds them then, not as the closed pane last saw
// them. In a file of its own: the window's binding, once made, stays for
// the rest of the file.
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { renderHook, waitFor } from '@testing-library/react';
import { afterAll, afterEach, beforeAll, expect, it, vi } from 'vitest';
import { FakeCloud } from '../../../tests/fakes/cloud_service/fake_cloud.mjs';
import { emptyRepertoire, type RepertoireDocument } from '../model/types';
import { repertoireFingerprint } from './fingerprint';
import { syncStateKey } from './syncState';
import { mountDataPane } from '../test/cloud/dataPane';
import { downloadAudio } from '../test/cloud/filesDouble';
import { track } from '../test/fixtures';
import { type ShareBinding, useShareDialog } from './shareSlot';
import { DataCloudHome } from './useDataCloud';

vi.mock('../cloud/files', () => import('../test/cloud/filesDouble'));

let fake: FakeCloud;
let dir: string;

beforeAll(async () => {
  fake = await new FakeCloud().start();
  dir = mkdtempSync(join(tmpdir(), 'tessaro-outlived-'));
});
afterAll(async () => {
  await fake.stop();
  rmSync(dir, { recursive: true, force: true });
});
afterEach(() => expect(fake.violations).toEqual([]));

function song(setlist: string): RepertoireDocument {
  const doc = emptyRepertoire();
  doc.tracks.t1 = track('t1', { audioStems: [], audioName: undefined, audioPath: undefined, hasBacking: false });
  doc.setlists = [{ id: 's1', name: setlist, trackIds: ['t1'] }];
  return doc;
}

/**
 * The window bound to `opened` and the Data pane mounted on it, signed in
 * with a storage; the sync started with its first reading of the cloud's
 * repertoire held, the console closed, the window changed by `meanwhile`,
 * and the reading let go. The sync once it has ended, and the pane's binding.
 */
async function syncOutlivingTheConsole(email: string, opened: RepertoireDocument, meanwhile: (b: ShareBinding) => ShareBinding) {
  localStorage.setItem(`tessaro-session-v1:${fake.base}`, JSON.stringify(fake.signInDirect(email)));
  fake.completeOAuth(email, 's3', 'stage-bucket');
  const binding: ShareBinding = { project: opened, folder: '', desktop: true, storeFolder: () => {}, applyRepertoire: () => {} };
  const window = renderHook((b: ShareBinding) => useShareDialog(b), { initialProps: binding });
  const home = new DataCloudHome();
  const { view, data } = mountDataPane(fake, opened, '', downloadAudio, home);
  await waitFor(() => expect(home.pieces?.panel.storage.state.account?.kind).toBe('s3'), { timeout: 10_000 });
  await waitFor(() => expect(home.pieces?.panel.storage.running).toBe(false));

  let release: () => void = () => {};
  fake.script('GET /api/repertoire', { until: new Promise<void>((go) => (release = go)), passThrough: true });
  const syncing = home.pieces?.sync.sync();
  await waitFor(() => expect(fake.parked).toBe(1), { timeout: 10_000 });
  view.unmount();
  window.rerender(meanwhile(binding));
  release();
  await syncing;
  window.unmount();
  const sync = home.pieces?.sync;
  expect(sync?.state.error).toBe('');
  return { sync, data };
}

it('a sync the console outlived pushes the repertoire as the window holds it when the sync reads it', async () => {
  const email = 'outlived@example.com';
  // The musician renames the setlist in the window while the console is closed.
  const { sync } = await syncOutlivingTheConsole(email, song('As the pane opened'), (b) => ({ ...b, project: song('Renamed while closed') }));
  expect(sync?.state.result?.direction).toBe('push');
  const pushed = fake.userByEmail(email).repertoire?.document as RepertoireDocument;
  expect(pushed.setlists[0].name).toBe('Renamed while closed');
});

it('a pull the console outlived downloads into the library folder the window holds when the files come', async () => {
  const email = 'outlived-folder@example.com';
  const base = song('Base');
  const theirs = song('Theirs');
  theirs.tracks.t1 = track('t1', { audioStems: [{ id: 's0', name: 'take', fileName: 'take.wav', enabled: true, volume: 1 }], audioName: undefined, audioPath: undefined });
  const userId = fake.signInDirect(email).userId;
  localStorage.setItem(syncStateKey(userId), JSON.stringify({ baseRevision: 1, fingerprint: repertoireFingerprint(base), syncedAt: '2026-01-01T00:00:00.000Z' }));
  fake.seedAudio(email, 'take.wav', Buffer.from('TAKE'));
  fake.userByEmail(email).repertoire = { revision: 2, updatedAt: new Date().toISOString(), document: theirs };
  // A library folder is chosen in the window while the console is closed.
  const library = mkdtempSync(join(dir, 'library-'));
  const { sync, data } = await syncOutlivingTheConsole(email, base, (b) => ({ ...b, folder: library }));
  expect(sync?.state.result).toMatchObject({ direction: 'pull', downloaded: 1, pending: 0 });
  expect(sync?.state.pending).toBeNull();
  expect(existsSync(join(library, 'take.wav'))).toBe(true);
  // The workspace hears of the new file though its console has closed.
  expect(data.libraryChanged).toHaveBeenCalled();
});
