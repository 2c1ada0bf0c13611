/// <reference types="node" />
// Audio pushed to and fetched from the fake service, with the native file
// commands replaced by a Node double that really hashes, streams and saves.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeCloud } from '../../../tests/fakes/cloud_service/fake_cloud.mjs';
import { emptyRepertoire, type RepertoireDocument } from '../model/types';
import { validateRepertoire } from '../model/validate';
import { documentFixture, track } from '../test/fixtures';
import { CloudClient } from './client';
import { CloudError, CloudPushIncompleteError } from './errors';
import { double } from '../test/cloud/filesDouble';
import { drive, useRealTime, useVirtualTime } from '../test/cloud/virtualTime';
import { type PushProgress, audioNamesOf, fetchCloudAudio, pushCloudAudio, pushRepertoire, repairCloudAudio, trySources } from './transfers';

vi.mock('./files', () => import('../test/cloud/filesDouble'));

let fake: FakeCloud;
let dir: string;
let email: string;
let token: string;
let userCount = 0;

beforeAll(async () => {
  fake = await new FakeCloud().start();
  dir = mkdtempSync(join(tmpdir(), 'tessaro-cloud-'));
});
afterAll(async () => {
  await fake.stop();
  rmSync(dir, { recursive: true, force: true });
});
beforeEach(() => {
  localStorage.clear();
  fake.reset();
  double.desktop = true;
  double.transfers.length = 0;
  email = `user${++userCount}@example.com`;
  const session = fake.signInDirect(email);
  token = session.token;
  localStorage.setItem(`tessaro-session-v1:${fake.base}`, JSON.stringify(session));
});
afterEach(() => {
  expect(fake.violations).toEqual([]);
  // The token travels in the authorization header alone.
  expect(fake.requests.filter((r) => r.url.includes(token) || r.text.includes(token))).toEqual([]);
});

const client = (share?: string) => new CloudClient(fake.base, share);

function file(name: string, content: string | Buffer) {
  const path = join(dir, `${userCount}-${name}`);
  writeFileSync(path, content);
  return { fileName: name, path, bytes: Buffer.from(content) };
}

function repertoireOf(...names: string[]): RepertoireDocument {
  const doc = emptyRepertoire();
  names.forEach((name, i) => {
    doc.tracks[`t${i}`] = track(`t${i}`, { audioStems: [{ id: 's', name: 'Main', fileName: name, enabled: true, volume: 1 }], audioName: name });
  });
  return doc;
}

async function rejection(promise: Promise<unknown>): Promise<Error> {
  const e = await promise.then(
    () => null,
    (error: unknown) => error,
  );
  expect(e).toBeInstanceOf(Error);
  return e as Error;
}

const storedBytes = (name: string) => [...fake.userByEmail(email).audio.values()].find((a) => a.fileName === name)?.bytes?.toString();

describe('audio names of a repertoire', () => {
  it('takes stem names, or the track audio when it has no stems, trimmed, once, in code-unit order', () => {
    const doc = emptyRepertoire();
    doc.tracks.a = track('a', { audioStems: [], audioName: ' Zed.mp3 ' });
    doc.tracks.b = track('b', {
      audioName: 'ignored.mp3',
      audioStems: [
        { id: '1', name: 'x', fileName: 'ärger.wav', enabled: true, volume: 1 },
        { id: '2', name: 'y', fileName: 'Zed.mp3', enabled: true, volume: 1 },
        { id: '3', name: 'z', fileName: '  ', enabled: true, volume: 1 },
        { id: '4', name: 'w', fileName: 'bass.wav', enabled: true, volume: 1 },
      ],
    });
    expect(audioNamesOf(doc)).toEqual(['Zed.mp3', 'bass.wav', 'ärger.wav']);
  });
});

describe('pushing audio', () => {
  it('registers, streams, completes and verifies each new file, with byte-weighted progress', async () => {
    const small = file('small.wav', 'x'.repeat(1000));
    const big = file('big.wav', 'y'.repeat(30_000));
    const progress: PushProgress[] = [];
    const result = await pushCloudAudio(client(), repertoireOf('small.wav', 'big.wav'), [small, big], (p) => progress.push(p));
    expect(result).toEqual({ uploaded: 2, skipped: 0, failed: [] });
    expect([storedBytes('small.wav'), storedBytes('big.wav')]).toEqual([small.bytes.toString(), big.bytes.toString()]);
    const messages = progress.map((p) => p.message);
    expect(messages.slice(0, 6)).toEqual([
      'Проверяю файлы',
      'Проверяю small.wav',
      'Проверено файлов: 1 из 2',
      'Проверяю big.wav',
      'Проверено файлов: 2 из 2',
      'Загружаю small.wav',
    ]);
    expect(messages.at(-1)).toBe('Обработано файлов: 2 из 2');
    // The small file is 1000 of 31000 queued bytes: about 3 % when done.
    const afterSmall = progress.find((p) => p.message === 'Обработано файлов: 1 из 2');
    expect(afterSmall?.percent).toBe(3);
    const during = progress.filter((p) => p.message === 'Загружаю big.wav').map((p) => p.percent);
    expect(during.length).toBeGreaterThan(3);
    expect(during).toEqual([...during].sort((a, b) => a - b));
    expect(progress.every((p) => p.stage === 'audio' && p.percent >= 0 && p.percent <= 100)).toBe(true);
    expect(progress.at(-1)?.percent).toBe(100);
    expect(double.transfers.every((t) => t.kind === 'upload' && t.headers['x-upload-token'] && !('authorization' in t.headers))).toBe(true);
  });

  it('skips a file registered with the same checksum and confirmed, and sends one whose checksum differs as new', async () => {
    const same = file('same.wav', 'same');
    const changed = file('changed.wav', 'new version');
    fake.seedAudio(email, 'same.wav', same.bytes);
    const oldId = fake.seedAudio(email, 'changed.wav', Buffer.from('old version'));
    const result = await pushCloudAudio(client(), repertoireOf('same.wav', 'changed.wav'), [same, changed]);
    expect(result).toEqual({ uploaded: 1, skipped: 1, failed: [] });
    expect(double.transfers.length).toBe(1);
    const registration = fake.requests.find((r) => r.method === 'POST' && r.path === '/api/audio');
    expect(JSON.parse(registration?.text ?? '')).not.toHaveProperty('repair_id');
    expect(storedBytes('changed.wav')).toBe('new version');
    expect(fake.userByEmail(email).audio.has(oldId)).toBe(false);
  });

  it('in repair mode re-sends a registered file the storage lost, completing it under the long repair limit', async () => {
    const lost = file('lost.wav', 'lost bytes');
    const id = fake.seedAudio(email, 'lost.wav', lost.bytes);
    fake.unverifiable.add(id);
    // Longer than the usual limit, shorter than the repair limit.
    fake.script(`POST /api/audio/${id}/complete`, { delayMs: 300_000, passThrough: true });
    const progress: string[] = [];
    useVirtualTime(fake);
    const result = await drive(fake, repairCloudAudio(client(), repertoireOf('lost.wav'), [lost], (p) => progress.push(p.message))).finally(useRealTime);
    expect(result).toEqual({ uploaded: 1, skipped: 0, failed: [] });
    const registration = fake.requests.find((r) => r.method === 'POST' && r.path === '/api/audio');
    expect(JSON.parse(registration?.text ?? '').repair_id).toBe(id);
    expect(progress).toContain('Восстанавливаю lost.wav');
  });

  it('registers again as a repair when the service says a file is present but cannot confirm it', async () => {
    const f = file('ghost.wav', 'ghost');
    const id = fake.seedAudio(email, 'ghost.wav', f.bytes);
    fake.unverifiable.add(id);
    fake.script('GET /api/audio', { json: [] });
    const result = await pushCloudAudio(client(), repertoireOf('ghost.wav'), [f]);
    expect(result).toEqual({ uploaded: 1, skipped: 0, failed: [] });
    const registrations = fake.requests.filter((r) => r.method === 'POST' && r.path === '/api/audio').map((r) => JSON.parse(r.text).repair_id);
    expect(registrations).toEqual([undefined, id]);
    expect(double.transfers.length).toBe(1);
  });

  it('collects every failure before it throws, and leaves the repertoire unsaved', async () => {
    const good = file('good.wav', 'good');
    const full = file('full.wav', 'too much');
    const absent = { fileName: 'absent.wav', path: join(dir, 'no-such-file.wav') };
    fake.script('POST /api/audio', { passThrough: true }, { status: 507, json: { error: 'Хранилище переполнено' } });
    const e = await rejection(pushRepertoire(client(), repertoireOf('good.wav', 'full.wav', 'absent.wav'), [good, absent, full], null));
    expect(e).toBeInstanceOf(CloudPushIncompleteError);
    expect(e.name).toBe('CloudPushIncompleteError');
    const failed = (e as CloudPushIncompleteError).failed;
    expect(failed.map((f) => f.fileName)).toEqual(['absent.wav', 'full.wav']);
    expect(failed[1].reason).toBe('Хранилище переполнено');
    expect(e.message).toBe(`синхронизация не завершена: absent.wav: ${failed[0].reason}; full.wav: Хранилище переполнено`);
    expect(storedBytes('good.wav')).toBe('good');
    expect(fake.calls()).not.toContain('PUT /api/repertoire');
  });

  it('in repair mode refuses a local copy that differs from the registered file', async () => {
    const other = file('other.wav', 'a different file');
    const id = fake.seedAudio(email, 'other.wav', Buffer.from('the registered one'));
    fake.unverifiable.add(id);
    const e = (await rejection(repairCloudAudio(client(), repertoireOf('other.wav'), [other]))) as CloudPushIncompleteError;
    expect(e.failed).toEqual([
      { fileName: 'other.wav', reason: 'Для восстановления нужна локальная копия той же версии файла. Выберите оригинал и повторите синхронизацию.' },
    ]);
    expect(double.transfers).toEqual([]);
  });

  it.each([
    {
      name: 'a name neither local nor registered',
      seed: () => {},
      message: 'синхронизация не завершена: missing.wav: нет ни доступного локального файла, ни готовой копии в облаке',
    },
    {
      name: 'a registered file without a local copy the storage cannot serve',
      seed: () => fake.unverifiable.add(fake.seedAudio(email, 'missing.wav', Buffer.from('m'))),
      message: 'синхронизация не завершена: missing.wav: Хранилище недоступно Нет доступного локального оригинала для восстановления.',
    },
  ])('ends with the file named for $name', async ({ seed, message }) => {
    seed();
    const e = await rejection(pushCloudAudio(client(), repertoireOf('missing.wav'), []));
    expect(e.message).toBe(message);
  });

  it('saves the repertoire once every file is confirmed and reports each stage', async () => {
    const f = file('song.wav', 'song');
    const stages: string[] = [];
    const doc = repertoireOf('song.wav');
    const result = await pushRepertoire(client(), doc, [f], null, (p) => stages.push(`${p.stage}:${p.message}`));
    expect(result).toEqual({ uploaded: 1, skipped: 0, failed: [], revision: 1 });
    expect(stages.slice(-2)).toEqual(['repertoire:Сохраняю репертуар…', 'done:Готово']);
    expect(fake.userByEmail(email).repertoire?.document).toEqual(JSON.parse(JSON.stringify(doc)));
  });

  it('stops at a rejected session and signs out, instead of listing it as a file failure', async () => {
    const f = file('a.wav', 'a');
    const c = client();
    fake.script('POST /api/audio', { status: 401, json: { error: 'Сессия истекла. Войдите снова.' } });
    const e = await rejection(pushCloudAudio(c, repertoireOf('a.wav'), [f]));
    expect(e).toBeInstanceOf(CloudError);
    expect((e as CloudError).status).toBe(401);
    expect(c.signedIn).toBe(false);
  });

  it('refuses outside the desktop application before any call', async () => {
    double.desktop = false;
    const e = await rejection(pushCloudAudio(client(), repertoireOf(), []));
    expect(e.message).toBe('отправка в облако работает только в десктопном приложении');
    expect(fake.requests).toEqual([]);
  });
});

describe('download sources', () => {
  it.each([
    { name: 'no headers: the storage first, then the service', headers: {}, url: 'storage', direct: '' },
    { name: 'only an authorization header: the storage with its value', headers: { Authorization: 'OAuth drive' }, url: 'storage', direct: 'OAuth drive' },
    { name: 'another header as well: only the service', headers: { Authorization: 'x', 'x-amz-date': '1' }, url: 'storage', direct: null },
    { name: 'a header that is not text: only the service', headers: { authorization: 5 }, url: 'storage', direct: null },
    { name: 'an address that is not http: only the service', headers: {}, url: 'file:///etc/passwd', direct: null },
  ])('$name', async ({ headers, url, direct }) => {
    const id = fake.seedAudio(email, 'a.wav', Buffer.from('a'));
    if (url !== 'storage') fake.script(`GET /api/audio/${id}/url`, { json: { url, headers } });
    else fake.options.storageHeaders = headers as Record<string, string>;
    try {
      const sources = await client().nativeAudioSources(id);
      const fallback = { url: `${fake.base}/audio/${id}/content`, authorization: `Bearer ${token}` };
      expect(sources).toEqual(direct === null ? [fallback] : [{ url: expect.stringContaining(`${fake.origin}/bucket/object/${id}?sig=`), authorization: direct }, fallback]);
    } finally {
      fake.options.storageHeaders = null;
    }
  });

  it.each([
    { name: 'a 401 is passed on without a share', share: false, status: 401, thrown: true },
    { name: 'a 401 leaves a shared client the service source', share: true, status: 401, thrown: false },
    { name: 'a 500 leaves the service source', share: false, status: 500, thrown: false },
  ])('$name', async ({ share, status, thrown }) => {
    const c = client(share ? 'tok' : undefined);
    fake.script(share ? 'GET /api/repertoire-shares/tok/audio/a1/url' : 'GET /api/audio/a1/url', { status, json: { error: 'нет' } });
    const result = c.nativeAudioSources('a1');
    if (thrown) expect((await rejection(result)) as CloudError).toMatchObject({ status: 401 });
    else await expect(result).resolves.toEqual([{ url: c.audioContentUrl('a1'), authorization: share ? '' : `Bearer ${token}` }]);
  });

  it('asks to sign in first without a session or a share', () => {
    localStorage.clear();
    expect(() => client().nativeAudioDownload('a1')).toThrow(new CloudError(401, 'Сначала войдите в облако'));
    expect(client('tok').nativeAudioDownload('a1')).toEqual({ url: `${fake.base}/repertoire-shares/tok/audio/a1`, authorization: '' });
  });

  it.each([
    { name: 'no source', failures: [], text: 'Нет источника для скачивания.' },
    { name: 'one failure', failures: [new Error('Хранилище ответило 404.')], text: 'Хранилище ответило 404.' },
    {
      name: 'two failures, trimmed of trailing dots and blanks',
      failures: [new Error(' Хранилище ответило 404. . '), 'Облако не ответило...'],
      text: 'Напрямую из облака: Хранилище ответило 404. Через сервер: Облако не ответило.',
    },
    { name: 'a failure that is neither', failures: [42, null], text: 'Напрямую из облака: неизвестная ошибка. Через сервер: неизвестная ошибка.' },
  ])('trySources with $name', async ({ failures, text }) => {
    const sources = failures.map((_, i) => ({ url: `https://s/${i}`, authorization: '' }));
    const e = await trySources(sources, async (s) => {
      throw failures[Number(s.url.slice(-1))];
    }).then(
      () => null,
      (error: unknown) => error,
    );
    expect(e instanceof Error ? e.message : e).toBe(text);
  });

  it('fetches from the storage, and through the service when the storage fails', async () => {
    const bytes = Buffer.from('fetched audio');
    const id = fake.seedAudio(email, 'f.wav', bytes);
    const checksum = fake.userByEmail(email).audio.get(id)?.checksum as string;
    const into = mkdtempSync(join(dir, 'fetch-'));
    const sizeBytes = bytes.length;
    const path = await fetchCloudAudio(client(), id, { folder: into, fileName: 'f.wav', checksum, sizeBytes });
    expect(readFileSync(path, 'utf8')).toBe('fetched audio');
    expect(double.transfers.map((t) => [t.url.split('?')[0], t.headers.authorization, t.sizeBytes])).toEqual([
      [`${fake.origin}/bucket/object/${id}`, undefined, sizeBytes],
    ]);

    // A storage that refuses, or that ends its body short of the registry's size.
    for (const [name, answer] of [['g.wav', { status: 404, json: {} }], ['h.wav', { text: 'fetched' }]] as const) {
      double.transfers.length = 0;
      fake.script(`GET /bucket/object/${id}`, answer);
      const got = await fetchCloudAudio(client(), id, { folder: into, fileName: name, checksum, sizeBytes });
      expect(readFileSync(got, 'utf8')).toBe('fetched audio');
      expect(double.transfers.map((t) => [t.url.split('?')[0], t.headers.authorization, t.sizeBytes])).toEqual([
        [`${fake.origin}/bucket/object/${id}`, undefined, sizeBytes],
        [`${fake.base}/audio/${id}/content`, `Bearer ${token}`, sizeBytes],
      ]);
    }
  });
});

describe('a shared repertoire', () => {
  it('reaches the shared audio without any session, through the share paths alone', async () => {
    const bytes = Buffer.from('shared take');
    const id = fake.seedAudio(email, 'take.wav', bytes);
    const checksum = fake.userByEmail(email).audio.get(id)?.checksum as string;
    const shareToken = await client().createRepertoireShare(documentFixture(), [id]);
    localStorage.clear();

    const receiver = client(shareToken);
    expect(receiver.signedIn).toBe(false);
    await expect(receiver.loadRepertoireShare(shareToken)).resolves.toEqual({
      project: validateRepertoire(documentFixture()),
      audio: [{ id, fileName: 'take.wav', sizeBytes: bytes.length, checksum }],
    });
    const into = mkdtempSync(join(dir, 'share-'));
    fake.script(`GET /bucket/object/${id}`, { status: 404, json: {} });
    const path = await fetchCloudAudio(receiver, id, { folder: into, fileName: 'take.wav', checksum, sizeBytes: bytes.length });
    expect(readFileSync(path, 'utf8')).toBe('shared take');
    expect(fake.calls().slice(-3).map((c) => c.split('?')[0])).toEqual([
      `GET /api/repertoire-shares/${shareToken}/audio/${id}/url`,
      `GET /bucket/object/${id}`,
      `GET /api/repertoire-shares/${shareToken}/audio/${id}`,
    ]);
    expect(double.transfers.every((t) => t.headers.authorization === undefined)).toBe(true);
  });
});
