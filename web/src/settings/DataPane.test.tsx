/// <reference types="node" />
// The Data pane in the settings console against the fake cloud service: the
// library row, signing in, a synchronisation with its result, the restore
// card bringing a file back into the library, and the pane's cloud pieces
// together: what a sync learns reaches the storage section and the card,
// and one operation of the panel runs at a time.
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { act, cleanup, fireEvent, renderHook, screen, waitFor, within } from '@testing-library/react';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeCloud } from '../../../tests/fakes/cloud_service/fake_cloud.mjs';
import { emptyRepertoire, type RepertoireDocument } from '../model/types';
import { repertoireFingerprint } from '../sync/fingerprint';
import { syncStateKey } from '../sync/syncState';
import { type DataCloud, DataCloudHome, type DataCloudOptions, useDataCloud } from '../sync/useDataCloud';
import { isFile, mountDataPane } from '../test/cloud/dataPane';
import { downloadAudio } from '../test/cloud/filesDouble';
import { track } from '../test/fixtures';

vi.mock('../cloud/files', () => import('../test/cloud/filesDouble'));

let fake: FakeCloud;
let dir: string;
let email: string;
let users = 0;

beforeAll(async () => {
  fake = await new FakeCloud().start();
  dir = mkdtempSync(join(tmpdir(), 'tessaro-data-pane-'));
});
afterAll(async () => {
  await fake.stop();
  rmSync(dir, { recursive: true, force: true });
});
beforeEach(() => {
  localStorage.clear();
  fake.reset();
  email = `pane${++users}@example.com`;
});
afterEach(() => {
  cleanup();
  expect(fake.violations).toEqual([]);
});

function project(names: string[] = []): RepertoireDocument {
  const doc = emptyRepertoire();
  doc.tracks.t1 = track('t1', {
    audioStems: names.map((fileName, i) => ({ id: `s${i}`, name: fileName, fileName, enabled: true, volume: 1 })),
    audioName: names[0],
    audioPath: undefined,
  });
  doc.setlists = [{ id: 's1', name: 'Set', trackIds: ['t1'] }];
  return doc;
}

const mount = (doc: RepertoireDocument, folder = '', download: typeof downloadAudio = downloadAudio, home?: DataCloudHome) =>
  mountDataPane(fake, doc, folder, download, home);

const signIn = (kind = 'yandex_disk', account = 'singer') => {
  const session = fake.signInDirect(email);
  localStorage.setItem(`tessaro-session-v1:${fake.base}`, JSON.stringify(session));
  fake.completeOAuth(email, kind, account);
  return session;
};

describe('the Data pane', { timeout: 20_000 }, () => {
  it('shows the library row and, signed out, the sign-in form', async () => {
    const { data, pane } = mount(project());
    expect(screen.getByText('Медиатека и перенос')).toBeTruthy();
    expect(screen.getByText('Перенос и синхронизация')).toBeTruthy();
    expect(screen.getByText('не задана')).toBeTruthy();
    expect(screen.queryByTitle('Сбросить выбранную папку')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Выбрать' }));
    expect(data.chooseFolder).toHaveBeenCalledOnce();
    expect(pane.getByText('не подключено')).toBeTruthy();
    expect(pane.getByRole('button', { name: 'Прислать код' })).toBeTruthy();
    cleanup();
    const again = mount(project(), '/music/library');
    expect(screen.getByText('/music/library')).toBeTruthy();
    fireEvent.click(screen.getByTitle('Сбросить выбранную папку'));
    expect(again.data.clearFolder).toHaveBeenCalledOnce();
  });

  it('signed in, a first synchronisation saves the repertoire and says so', async () => {
    signIn();
    const { pane } = mount(project());
    expect(pane.getByText(`${email} · вход выполнен`)).toBeTruthy();
    expect(pane.getByText('Этот компьютер ещё не синхронизирован')).toBeTruthy();
    await waitFor(() => expect(pane.getByText('Яндекс Диск — singer')).toBeTruthy(), { timeout: 10_000 });
    fireEvent.click(pane.getByRole('button', { name: 'Синхронизировать репертуар и аудио' }));
    await waitFor(() => expect(pane.getByRole('dialog', { name: 'Синхронизация завершена' })).toBeTruthy(), { timeout: 10_000 });
    expect(pane.getByText('Репертуар и аудиофайлы доступны на подключённых устройствах.')).toBeTruthy();
    expect(fake.userByEmail(email).repertoire?.revision).toBe(1);
    expect(pane.getByText(/^Последняя синхронизация: /)).toBeTruthy();
  });

  it('the restore card lists what the cloud holds and the library lacks, and brings it back', async () => {
    signIn();
    fake.seedAudio(email, 'take.wav', Buffer.from('TAKE'));
    const lib = mkdtempSync(join(dir, 'lib-'));
    const { pane, applied, data } = mount(project(['take.wav', 'nowhere.wav']), lib);
    await waitFor(() => expect(pane.getByText('В облаке найдены недостающие файлы')).toBeTruthy(), { timeout: 10_000 });
    expect(pane.getByText('take.wav')).toBeTruthy();
    fireEvent.click(pane.getByRole('button', { name: 'Скачать в медиатеку' }));
    await waitFor(() => expect(pane.getByText('Недостающие файлы восстановлены в медиатеке.')).toBeTruthy(), { timeout: 10_000 });
    expect(readFileSync(join(lib, 'take.wav'), 'utf8')).toBe('TAKE');
    expect(applied.at(-1)?.tracks.t1.audioStems?.[0].path).toBe(join(lib, 'take.wav'));
    expect(data.libraryChanged).toHaveBeenCalled();
  });

  it('runs one operation at a time: no sync while the card downloads, no card while a sync runs', async () => {
    signIn();
    fake.seedAudio(email, 'take.wav', Buffer.from('TAKE'));
    const lib = mkdtempSync(join(dir, 'lib-'));
    const waiting: (() => void)[] = [];
    const held = async (request: Parameters<typeof downloadAudio>[0]) => {
      await new Promise<void>((go) => waiting.push(go));
      return downloadAudio(request);
    };
    const { pane } = mount(project(['take.wav']), lib, held);
    const syncButton = () => pane.getByRole('button', { name: 'Синхронизировать репертуар и аудио' }) as HTMLButtonElement;
    await waitFor(() => expect(pane.getByText('В облаке найдены недостающие файлы')).toBeTruthy(), { timeout: 10_000 });
    fireEvent.click(pane.getByRole('button', { name: 'Скачать в медиатеку' }));
    await waitFor(() => expect(waiting).toHaveLength(1));
    expect(syncButton().disabled).toBe(true);
    waiting.splice(0).forEach((go) => go());
    await waitFor(() => expect(pane.getByText('Недостающие файлы восстановлены в медиатеке.')).toBeTruthy(), { timeout: 10_000 });
    expect(syncButton().disabled).toBe(false);

    rmSync(join(lib, 'take.wav'));
    fake.userByEmail(email).repertoire = { revision: 1, updatedAt: new Date().toISOString(), document: project(['take.wav']) };
    fireEvent.click(syncButton());
    await waitFor(() => expect(waiting).toHaveLength(1), { timeout: 10_000 });
    expect(syncButton().disabled).toBe(true);
    const card = await waitFor(() => pane.getByRole('button', { name: 'Скачать в медиатеку' }) as HTMLButtonElement, { timeout: 10_000 });
    expect(card.disabled).toBe(true);
    waiting.splice(0).forEach((go) => go());
    await waitFor(() => expect(syncButton().disabled).toBe(false), { timeout: 10_000 });
  });

  it('closed and opened again during a synchronisation, shows it still running and starts nothing beside it', async () => {
    signIn('s3', 'stage-bucket');
    fake.seedAudio(email, 'old.wav', Buffer.from('OLD'));
    const lib = mkdtempSync(join(dir, 'lib-'));
    writeFileSync(join(lib, 'take.wav'), 'TAKE');
    const home = new DataCloudHome();
    const doc = project(['take.wav']);
    const first = mount(doc, lib, downloadAudio, home).pane;
    await waitFor(() => expect(first.getByText('Очистить аудиофайлы')).toBeTruthy(), { timeout: 10_000 });
    await waitFor(() => expect((first.getByRole('button', { name: 'Синхронизировать репертуар и аудио' }) as HTMLButtonElement).disabled).toBe(false));
    let release: () => void = () => {};
    fake.script('PUT /api/repertoire', { until: new Promise<void>((go) => (release = go)), passThrough: true });
    fireEvent.click(first.getByRole('button', { name: 'Синхронизировать репертуар и аудио' }));
    await waitFor(() => expect(fake.parked).toBe(1), { timeout: 10_000 });

    // The console closes and opens again while the save is held.
    cleanup();
    const again = mount(doc, lib, downloadAudio, home).pane;
    const button = (name: string) => again.getByRole('button', { name }) as HTMLButtonElement;
    expect(again.getByRole('status').textContent).toContain('Сохраняю репертуар…');
    expect(button('Синхронизировать репертуар и аудио').disabled).toBe(true);
    expect(button('Очистить аудиофайлы').disabled).toBe(true);
    fireEvent.click(button('Очистить аудиофайлы'));
    fireEvent.click(button('Синхронизировать репертуар и аудио'));
    expect(fake.calls().filter((c) => c.startsWith('DELETE') || c === 'GET /api/repertoire')).toEqual(['GET /api/repertoire']);

    release();
    await waitFor(() => expect(again.getByRole('dialog', { name: 'Синхронизация завершена' })).toBeTruthy(), { timeout: 10_000 });
    await waitFor(() => expect(button('Синхронизировать репертуар и аудио').disabled).toBe(false));
    const cloud = fake.userByEmail(email);
    expect(cloud.repertoire?.revision).toBe(1);
    expect([...cloud.audio.values()].map((a) => a.fileName).sort()).toEqual(['old.wav', 'take.wav']);
    expect(fake.requests.filter((r) => r.method === 'PUT' && r.path === '/api/repertoire')).toHaveLength(1);
  });

  // This computer's songs and the cloud's differ, and they never agreed: the musician picks which one stays, or neither.
  it.each([
    { choice: 'Отправить репертуар в облако', body: 'Репертуар и аудиофайлы доступны на подключённых устройствах.', cloud: { revision: 2, set: 'Mine' }, applied: [] },
    { choice: 'Загрузить репертуар из облака', body: 'Репертуар загружен из облака. Все его аудиофайлы уже есть на этом компьютере.', cloud: { revision: 1, set: 'Theirs' }, applied: ['Theirs'] },
    { choice: 'Отмена', body: null, cloud: { revision: 1, set: 'Theirs' }, applied: [] },
    { choice: 'Escape', body: null, cloud: { revision: 1, set: 'Theirs' }, applied: [] },
  ])('the conflict\'s choice $choice leaves the cloud at $cloud.set, revision $cloud.revision', async ({ choice, body, cloud, applied: shown }) => {
    signIn('s3', 'stage-bucket');
    const mine = project();
    mine.setlists[0].name = 'Mine';
    const theirs = project();
    theirs.setlists[0].name = 'Theirs';
    fake.userByEmail(email).repertoire = { revision: 1, updatedAt: new Date().toISOString(), document: theirs };
    const { pane, applied } = mount(mine);
    const syncButton = () => pane.getByRole('button', { name: 'Синхронизировать репертуар и аудио' }) as HTMLButtonElement;
    await waitFor(() => expect(syncButton().disabled).toBe(false), { timeout: 10_000 });
    fireEvent.click(syncButton());
    const conflict = await waitFor(() => pane.getByRole('dialog', { name: 'Выберите версию репертуара' }), { timeout: 10_000 });
    if (choice === 'Escape') {
      // Only Escape closes it: another key leaves the choice open.
      fireEvent.keyDown(within(conflict).getByRole('button', { name: 'Отмена' }), { key: 'Tab' });
      expect(pane.getByRole('dialog', { name: 'Выберите версию репертуара' })).toBe(conflict);
      fireEvent.keyDown(within(conflict).getByRole('button', { name: 'Отмена' }), { key: 'Escape' });
    } else fireEvent.click(within(conflict).getByRole('button', { name: choice }));
    if (body) {
      const result = await waitFor(() => pane.getByRole('dialog', { name: 'Синхронизация завершена' }), { timeout: 10_000 });
      expect(within(result).getByText(body)).toBeTruthy();
    } else expect(pane.queryByRole('dialog')).toBeNull();
    const stored = fake.userByEmail(email).repertoire;
    expect({ revision: stored?.revision, set: (stored?.document as RepertoireDocument | undefined)?.setlists[0].name }).toEqual(cloud);
    expect(applied.map((d) => d.setlists[0].name)).toEqual(shown);
  });

  it("offers the conflict's and the pending download's choices only while nothing runs, and Escape closes a result and its pending download", async () => {
    signIn('s3', 'stage-bucket');
    fake.userByEmail(email).repertoire = { revision: 1, updatedAt: new Date().toISOString(), document: project(['take.wav']) };
    fake.seedAudio(email, 'take.wav', Buffer.from('TAKE'));
    const home = new DataCloudHome();
    const { pane, data } = mount(project(), '', downloadAudio, home);
    const button = (name: string) => pane.getByRole('button', { name }) as HTMLButtonElement;
    await waitFor(() => expect(button('Синхронизировать репертуар и аудио').disabled).toBe(false), { timeout: 10_000 });
    fireEvent.click(button('Синхронизировать репертуар и аудио'));
    const conflict = await waitFor(() => pane.getByRole('dialog', { name: 'Выберите версию репертуара' }), { timeout: 10_000 });
    const choices = () => ['Отправить репертуар в облако', 'Загрузить репертуар из облака', 'Отмена'].map((name) => within(conflict).getByRole('button', { name }) as HTMLButtonElement);
    expect(choices().map((b) => b.disabled)).toEqual([false, false, false]);

    // The pull is chosen; while it asks the cloud, nothing else of the dialog can run.
    let release: () => void = () => {};
    fake.script('GET /api/audio', { until: new Promise<void>((go) => (release = go)), passThrough: true });
    fireEvent.click(choices()[1]);
    await waitFor(() => expect(fake.parked).toBe(1), { timeout: 10_000 });
    expect(choices().map((b) => b.disabled)).toEqual([true, true, true]);
    fireEvent.keyDown(choices()[0], { key: 'Escape' });
    expect(pane.getByRole('dialog', { name: 'Выберите версию репертуара' })).toBe(conflict);
    release();

    // Without a library folder its files wait; Escape closes the result.
    const result = await waitFor(() => pane.getByRole('dialog', { name: 'Репертуар загружен' }), { timeout: 10_000 });
    expect(within(result).getByText('Ожидают скачивания: 1')).toBeTruthy();
    const later = () => ['Выбрать папку и скачать', 'Скачать позже'].map((name) => within(result).getByRole('button', { name }) as HTMLButtonElement);
    expect(later().map((b) => b.disabled)).toEqual([false, false]);

    // While its folder dialog is open, the download is neither asked for again nor put off.
    let choose: (folder: string | null) => void = () => {};
    vi.mocked(data.chooseFolder).mockImplementationOnce(() => new Promise((go) => (choose = go)));
    fireEvent.click(later()[0]);
    await waitFor(() => expect(later().map((b) => b.disabled)).toEqual([true, true]));
    expect(data.chooseFolder).toHaveBeenCalledTimes(1);
    choose(null);
    await waitFor(() => expect(later().map((b) => b.disabled)).toEqual([false, false]));
    fireEvent.keyDown(within(result).getByRole('button', { name: 'Выбрать папку и скачать' }), { key: 'Escape' });
    expect(pane.queryByRole('dialog')).toBeNull();
    expect(home.pieces?.sync.state.pending).toBeNull();
  });
});

/** The cloud holds this repertoire at revision 1, and this computer agreed with it. */
function agreed(doc: RepertoireDocument, userId: string) {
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

function mountPieces(doc: RepertoireDocument, folder: string, download: typeof downloadAudio = downloadAudio, english = false) {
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
      english,
      files: { pathExists: isFile, download },
      base: fake.base,
    }),
  );
  return result.current;
}

describe("the Data pane's cloud pieces together", { timeout: 20_000 }, () => {
  let userId = '';
  beforeEach(() => {
    userId = signIn('s3', 'stage-bucket').userId;
  });

  it('a synchronisation refreshes the storage list and count, and its downloads empty the missing-file list', async () => {
    const lib = mkdtempSync(join(dir, 'lib-'));
    fake.seedAudio(email, 'take.wav', Buffer.from('TAKE'));
    const doc = project(['take.wav']);
    agreed(doc, userId);
    const cloud = mountPieces(doc, lib);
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

  /** The library lacks take.wav, which the cloud holds and the repertoire agreed with it uses; downloads held. */
  function missingTake(english = false) {
    const lib = mkdtempSync(join(dir, 'lib-'));
    fake.seedAudio(email, 'take.wav', Buffer.from('TAKE'));
    const doc = project(['take.wav']);
    agreed(doc, userId);
    const held = heldDownloads();
    return { lib, held, cloud: mountPieces(doc, lib, held.download, english) };
  }

  it("in the English interface, the restore card's notice and a synchronisation's download line read in English", async () => {
    const { lib, held, cloud } = missingTake(true);
    await waitFor(() => expect(cloud.restore.state.missing).toHaveLength(1));
    const restoring = cloud.restore.restore();
    await waitFor(() => expect(held.waiting).toHaveLength(1));
    held.release();
    await restoring;
    expect(cloud.restore.state.notice).toBe('Missing files restored to the media library.');
    rmSync(join(lib, 'take.wav'));
    const syncing = cloud.sync.sync();
    await waitFor(() => expect(held.waiting).toHaveLength(1));
    expect(cloud.sync.state.progress?.message).toBe('Downloading take.wav');
    held.release();
    await syncing;
  });

  it('while a synchronisation downloads, the restore card and the storage stay as they are; while the card downloads, no sync starts', async () => {
    const { lib, held, cloud } = missingTake();
    await waitFor(() => expect(cloud.restore.state.missing).toHaveLength(1));

    // Each operation runs outside `act`, so the ones tried meanwhile can be awaited.
    const syncing = cloud.sync.sync();
    await waitFor(() => expect(held.waiting).toHaveLength(1));
    // What the storage section offers is closed meanwhile.
    const storage = cloud.panel.storage;
    expect([storage.clearPart?.disabled, storage.s3Button.disabled, storage.disconnectButton?.disabled]).toEqual([true, true, true]);
    expect(storage.providerButtons.map((b) => b.disabled)).toEqual([true, true]);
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

  // Each row holds one storage operation's request at the service, and a sync is tried meanwhile.
  // A storage is disconnected only once it is empty.
  it.each([
    ['the storage is emptied', 1, 'DELETE /api/audio', (c: DataCloud) => c.panel.storage.clearStorage().then(() => c.panel.storage.clearStorage())],
    ['the storage is disconnected', 0, 'DELETE /api/storage/account', (c: DataCloud) => c.panel.storage.disconnect().then(() => c.panel.storage.disconnect())],
    [
      'new keys are saved',
      1,
      'PUT /api/storage/account',
      (c: DataCloud) => {
        c.panel.storage.openS3Form();
        for (const field of ['region', 'bucket', 'accessKey', 'secretKey'] as const) c.panel.storage.setFormField(field, 'x');
        c.panel.storage.setFormField('endpoint', 'https://s3.example.test');
        return c.panel.storage.saveS3();
      },
    ],
  ] as const)('no synchronisation starts while %s', async (_, files, key, operation) => {
    const doc = project([]);
    agreed(doc, userId);
    if (files > 0) fake.seedAudio(email, 'take.wav', Buffer.from('TAKE'));
    const cloud = mountPieces(doc, '');
    await waitFor(() => expect(cloud.panel.storage.state.objectCount).toBe(files));
    let release: () => void = () => {};
    fake.script(key, { until: new Promise<void>((go) => (release = go)), passThrough: true });
    const running = operation(cloud);
    await waitFor(() => expect(fake.parked).toBe(1));
    expect(cloud.panel.storage.running).toBe(true);
    fake.reset();
    await cloud.sync.sync();
    expect(fake.calls()).toEqual([]);
    release();
    await act(() => running);
    expect(cloud.panel.storage.running).toBe(false);
  });

  it('while the restore card downloads, the storage is neither emptied nor switched; while it is emptied, the card does not start', async () => {
    const lib = mkdtempSync(join(dir, 'lib-'));
    fake.seedAudio(email, 'take.wav', Buffer.from('TAKE'));
    const held = heldDownloads();
    const cloud = mountPieces(project(['take.wav']), lib, held.download);
    const storage = cloud.panel.storage;
    await waitFor(() => expect(cloud.restore.state.missing).toHaveLength(1));
    const restoring = cloud.restore.restore();
    await waitFor(() => expect(held.waiting).toHaveLength(1));
    expect([storage.clearPart?.disabled, storage.s3Button.disabled, ...storage.providerButtons.map((b) => b.disabled)]).toEqual([true, true, true, true]);
    fake.reset();
    await storage.clearStorage();
    await storage.clearStorage();
    await storage.connectProvider('yandex_disk');
    expect([fake.calls(), asked]).toEqual([[], 0]);
    held.release();
    await act(() => restoring);
    expect(cloud.restore.state.error).toBe('');

    // The other way round: the storage is being emptied, and the card does not start.
    rmSync(join(lib, 'take.wav'));
    await act(() => cloud.restore.libraryFilled());
    await waitFor(() => expect(cloud.restore.state.missing).toHaveLength(1));
    let release: () => void = () => {};
    fake.script('DELETE /api/audio', { until: new Promise<void>((go) => (release = go)), passThrough: true });
    const clearing = storage.clearStorage().then(() => storage.clearStorage());
    await waitFor(() => expect(fake.parked).toBe(1));
    await cloud.restore.restore();
    expect(held.waiting).toEqual([]);
    expect(cloud.restore.state.busy).toBe(false);
    release();
    await act(() => clearing);
    expect(storage.state.objectCount).toBe(0);
  });

  it("the program's pieces act through the latest opening of the pane, and its latest options", async () => {
    const doc = project([]);
    agreed(doc, userId);
    const theirs = project([]);
    theirs.setlists[0].name = 'Theirs';
    fake.userByEmail(email).repertoire = { revision: 2, updatedAt: new Date().toISOString(), document: theirs };
    const home = new DataCloudHome();
    const through: string[] = [];
    const options = (name: string): DataCloudOptions => ({
      project: doc,
      folder: '',
      confirm: async () => true,
      applyRepertoire: (d) => (through.push(name), d),
      chooseFolder: async () => null,
      libraryChanged: () => {},
      english: false,
      files: { pathExists: isFile, download: downloadAudio },
      base: fake.base,
    });
    const first = renderHook((o: DataCloudOptions) => useDataCloud(o, home), { initialProps: options('first') });
    const pieces = first.result.current;
    first.unmount();
    const second = renderHook((o: DataCloudOptions) => useDataCloud(o, home), { initialProps: options('second') });
    expect(second.result.current).toBe(pieces);
    second.rerender(options('second, rendered again'));
    await waitFor(() => expect(pieces.panel.storage.state.account?.kind).toBe('s3'));
    await waitFor(() => expect(pieces.panel.storage.running).toBe(false));
    await act(() => pieces.sync.sync());
    expect(pieces.sync.state.result?.direction).toBe('pull');
    expect(through).toEqual(['second, rendered again']);
  });

  it('emptying the storage forgets a download a pull left pending', async () => {
    const doc = project([]);
    agreed(doc, userId);
    fake.seedAudio(email, 'take.wav', Buffer.from('TAKE'));
    fake.userByEmail(email).repertoire = { revision: 2, updatedAt: new Date().toISOString(), document: project(['take.wav']) };
    const cloud = mountPieces(doc, '');
    await waitFor(() => expect(cloud.panel.storage.state.objectCount).toBe(1));
    await act(() => cloud.sync.sync());
    expect(cloud.sync.state.pending?.entries.map((e) => e.fileName)).toEqual(['take.wav']);
    await act(() => cloud.panel.storage.clearStorage().then(() => cloud.panel.storage.clearStorage()));
    expect(cloud.panel.storage.state.objectCount).toBe(0);
    expect(cloud.sync.state.pending).toBeNull();
  });

  it('a session the cloud rejects during a synchronisation signs the panel out, and the sync forgets the user it agreed with', async () => {
    const session = signIn('s3', 'stage-bucket');
    const doc = project([]);
    agreed(doc, session.userId);
    const cloud = mountPieces(doc, '');
    await waitFor(() => expect(cloud.panel.storage.state.account?.kind).toBe('s3'), { timeout: 10_000 });
    await waitFor(() => expect(cloud.panel.storage.running).toBe(false));
    fake.script('GET /api/repertoire', { status: 401, json: { error: 'Сессия истекла' } });
    await act(() => cloud.sync.sync());
    expect(cloud.sync.state.error).toBe('Сессия истекла');
    expect(cloud.panel.signIn.state.account).toBeNull();
    expect(cloud.sync.state.stored).toBeNull();
  });

  it('while a synchronisation asks the cloud, the storage section offers nothing, and afterwards all again', async () => {
    const doc = project([]);
    const cloud = mountPieces(doc, '');
    const storage = cloud.panel.storage;
    await waitFor(() => expect(storage.state.objectCount).toBe(0));
    // The count comes before the rest of the storage's first load.
    await waitFor(() => expect(storage.running).toBe(false));
    const offered = () => [storage.s3Button.disabled, storage.disconnectButton?.disabled, ...storage.providerButtons.map((b) => b.disabled)];
    expect(offered()).toEqual([false, false, false, false]);
    let release: () => void = () => {};
    fake.script('GET /api/repertoire', { until: new Promise<void>((go) => (release = go)), passThrough: true });
    const syncing = cloud.sync.sync();
    await waitFor(() => expect(fake.parked).toBe(1));
    expect(offered()).toEqual([true, true, true, true]);
    release();
    await act(() => syncing);
    expect(offered()).toEqual([false, false, false, false]);
  });

  it('a synchronisation started while a switch of storage is being confirmed stops the switch', async () => {
    const { held, cloud } = missingTake();
    await waitFor(() => expect(cloud.panel.storage.state.account?.kind).toBe('s3'));
    // The account comes before the rest of the storage's first load; a switch asked meanwhile is not offered.
    await waitFor(() => expect(cloud.panel.storage.running).toBe(false));
    let yes: (value: boolean) => void = () => {};
    answer = () => new Promise<boolean>((reply) => (yes = reply));
    const switching = cloud.panel.storage.connectProvider('yandex_disk');
    await waitFor(() => expect(asked).toBe(1));
    const syncing = cloud.sync.sync();
    await waitFor(() => expect(held.waiting).toHaveLength(1));
    // What the storage section offers is closed meanwhile.
    const storage = cloud.panel.storage;
    expect([storage.clearPart?.disabled, storage.s3Button.disabled, storage.disconnectButton?.disabled]).toEqual([true, true, true]);
    expect(storage.providerButtons.map((b) => b.disabled)).toEqual([true, true]);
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
