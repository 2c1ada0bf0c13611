/// <reference types="node" />
// The Data pane's cloud pieces outlive the settings console: a sync still
// running when the console closes works on the repertoire as the window
// holds it then, not as the closed pane last saw it. In a file of its own:
// the window's binding, once made, stays for the rest of the file.
import { renderHook, waitFor } from '@testing-library/react';
import { afterAll, afterEach, beforeAll, expect, it, vi } from 'vitest';
import { FakeCloud } from '../../../tests/fakes/cloud_service/fake_cloud.mjs';
import { emptyRepertoire, type RepertoireDocument } from '../model/types';
import { mountDataPane } from '../test/cloud/dataPane';
import { downloadAudio } from '../test/cloud/filesDouble';
import { track } from '../test/fixtures';
import { type ShareBinding, useShareDialog } from './shareSlot';
import { DataCloudHome } from './useDataCloud';

vi.mock('../cloud/files', () => import('../test/cloud/filesDouble'));

let fake: FakeCloud;

beforeAll(async () => {
  fake = await new FakeCloud().start();
});
afterAll(() => fake.stop());
afterEach(() => expect(fake.violations).toEqual([]));

function song(setlist: string): RepertoireDocument {
  const doc = emptyRepertoire();
  doc.tracks.t1 = track('t1', { audioStems: [], audioName: undefined, audioPath: undefined, hasBacking: false });
  doc.setlists = [{ id: 's1', name: setlist, trackIds: ['t1'] }];
  return doc;
}

it('a sync the console outlived pushes the repertoire as the window holds it when the sync reads it', async () => {
  const email = 'outlived@example.com';
  localStorage.setItem(`tessaro-session-v1:${fake.base}`, JSON.stringify(fake.signInDirect(email)));
  fake.completeOAuth(email, 's3', 'stage-bucket');
  const opened = song('As the pane opened');
  const binding: ShareBinding = { project: opened, folder: '', desktop: true, storeFolder: () => {}, applyRepertoire: () => {} };
  const window = renderHook((b: ShareBinding) => useShareDialog(b), { initialProps: binding });
  const home = new DataCloudHome();
  const { view } = mountDataPane(fake, opened, '', downloadAudio, home);
  const sync = () => home.pieces?.sync;
  await waitFor(() => expect(home.pieces?.panel.storage.state.account?.kind).toBe('s3'), { timeout: 10_000 });
  await waitFor(() => expect(home.pieces?.panel.storage.running).toBe(false));

  let release: () => void = () => {};
  fake.script('GET /api/repertoire', { until: new Promise<void>((go) => (release = go)), passThrough: true });
  const syncing = sync()?.sync();
  await waitFor(() => expect(fake.parked).toBe(1), { timeout: 10_000 });

  // The console closes; the musician renames the setlist in the window meanwhile.
  view.unmount();
  window.rerender({ ...binding, project: song('Renamed while closed') });
  release();
  await syncing;
  expect(sync()?.state.error).toBe('');
  expect(sync()?.state.result?.direction).toBe('push');
  const pushed = fake.userByEmail(email).repertoire?.document as RepertoireDocument;
  expect(pushed.setlists[0].name).toBe('Renamed while closed');
  window.unmount();
});
