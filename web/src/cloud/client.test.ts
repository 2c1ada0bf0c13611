// The cloud client against the fake service over loopback HTTP. Time limits
// run scaled down (the constants themselves are pinned once).
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { FakeCloud } from '../../../tests/fakes/cloud_service/fake_cloud.mjs';
import { emptyRepertoire } from '../model/types';
import { BODY_LIMITS, CLOUD_TIMING, CloudClient, isShareToken } from './client';
import { CloudError } from './errors';
import { drive, useRealTime, useVirtualTime } from '../test/cloud/virtualTime';

let fake: FakeCloud;
// The fake service keeps its users' files and sessions from one test to the
// next: every test signs in a user of its own, so none finds what another left.
let email = '';
let users = 0;

beforeAll(async () => {
  fake = await new FakeCloud().start();
});
afterAll(() => fake.stop());
beforeEach(() => {
  localStorage.clear();
  fake.reset();
  email = `singer${++users}@example.com`;
});
afterEach(() => {
  expect(fake.violations).toEqual([]);
});

function signedInClient(shareToken?: string): { client: CloudClient; token: string } {
  const session = fake.signInDirect(email);
  localStorage.setItem(`tessaro-session-v1:${fake.base}`, JSON.stringify(session));
  return { client: new CloudClient(fake.base + '//', shareToken), token: session.token };
}

async function failure(promise: Promise<unknown>): Promise<CloudError> {
  const error = await promise.then(
    () => null,
    (e: unknown) => e,
  );
  expect(error).toBeInstanceOf(CloudError);
  return error as CloudError;
}

describe('time limits and attempts', () => {
  beforeEach(() => useVirtualTime(fake));
  afterEach(useRealTime);

  it('keeps the limits the service is known to need', () => {
    expect(CLOUD_TIMING).toEqual({ defaultMs: 20_000, longMs: 240_000, verifyMs: 60_000, repairMs: 360_000, retryPauseMs: 250 });
  });

  // `arrivals`: when each attempt reached the service; `elapsed`: when the call ended (virtual ms).
  it.each([
    {
      name: 'a GET that times out once is tried again after the pause and gives the result',
      script: ['GET /api/storage/providers', { hang: true }],
      run: (c: CloudClient) => c.listStorageProviders(),
      result: expect.arrayContaining([{ id: 'yandex_disk', name: 'Яндекс Диск', configured: true }]),
      arrivals: [0, 20_250],
    },
    {
      name: 'a POST that times out is not repeated',
      script: ['POST /api/repertoire-shares', { hang: true }],
      run: (c: CloudClient) => c.createRepertoireShare({}, []),
      error: [0, 'Сервер не ответил вовремя. Попробуйте ещё раз.'],
      arrivals: [0],
      elapsed: 20_000,
    },
    {
      name: 'a save that times out twice names the save',
      script: ['PUT /api/repertoire', { hang: true }, { hang: true }],
      run: (c: CloudClient) => c.saveRepertoire({ tracks: {} }, null),
      error: [0, 'Не удалось сохранить репертуар: облако не ответило вовремя. Повторите попытку.'],
      arrivals: [0, 20_250],
      elapsed: 40_250,
    },
    {
      name: 'a 503 to a GET is retried once, a second one is thrown with the service text',
      script: ['GET /api/audio', { status: 503, json: { error: 'Хранилище занято' } }, { status: 503, json: { error: 'Хранилище занято' } }],
      run: (c: CloudClient) => c.listAudio(),
      error: [503, 'Хранилище занято'],
      arrivals: [0, 250],
    },
    {
      name: 'a step of clearing takes three attempts: a 502, a 504, then the answer',
      script: ['DELETE /api/audio', { status: 502 }, { status: 504 }],
      run: (c: CloudClient) => c.clearAudioStep(),
      result: { removed: 0, remaining: 0 },
      arrivals: [0, 250, 500],
    },
    {
      name: 'a clearing step that never answers names the clearing, after three long limits',
      script: ['DELETE /api/audio', { hang: true }, { hang: true }, { hang: true }],
      run: (c: CloudClient) => c.clearAudioStep(),
      error: [0, 'Очистка облака не завершена. Проверьте соединение и повторите.'],
      arrivals: [0, 240_250, 480_500],
      elapsed: 720_500,
    },
    {
      name: 'deleting one file waits the long limit once',
      script: ['DELETE /api/audio/x', { hang: true }],
      run: (c: CloudClient) => c.removeAudio('x'),
      error: [0, 'Сервер не ответил вовремя. Попробуйте ещё раз.'],
      arrivals: [0],
      elapsed: 240_000,
    },
    {
      name: 'a 503 to a POST is the result at once',
      script: ['POST /api/audio/x/complete', { status: 503, json: {} }],
      run: (c: CloudClient) => c.completeAudio('x', false),
      error: [503, 'сервер ответил 503'],
      arrivals: [0],
    },
    {
      name: 'a completion that never answers names the completion',
      script: ['POST /api/audio/x/complete', { hang: true }],
      run: (c: CloudClient) => c.completeAudio('x', false),
      error: [0, 'Не удалось подтвердить загрузку аудиофайла. Повторите синхронизацию.'],
      arrivals: [0],
      elapsed: 20_000,
    },
    {
      name: 'a repair completion waits the repair limit',
      script: ['POST /api/audio/x/complete', { hang: true }],
      run: (c: CloudClient) => c.completeAudio('x', true),
      error: [0, 'Не удалось подтвердить загрузку аудиофайла. Повторите синхронизацию.'],
      arrivals: [0],
      elapsed: 360_000,
    },
    {
      name: 'a verification that never answers names the verification',
      script: ['POST /api/audio/x/verify', { hang: true }],
      run: (c: CloudClient) => c.verifyAudio('x'),
      error: [0, 'Не удалось проверить аудиофайл в облаке. Повторите синхронизацию.'],
      arrivals: [0],
      elapsed: 60_000,
    },
    {
      name: 'a slow answer within the limit is taken',
      script: ['GET /api/storage/account', { delayMs: 19_000, json: { kind: 's3', bucket: 'b', extra: 1 } }],
      run: (c: CloudClient) => c.getStorageAccount(),
      result: { kind: 's3', bucket: 'b' },
      arrivals: [0],
    },
    {
      name: 'an answer that starts in time but ends late is a time-out',
      script: ['POST /api/auth/code', { delayMs: 20_001, json: {} }],
      run: (c: CloudClient) => c.requestCode(email),
      error: [0, 'Сервер не ответил вовремя. Попробуйте ещё раз.'],
      arrivals: [0],
      elapsed: 20_000,
    },
  ])('$name', async ({ script, run, result, error, arrivals, elapsed }) => {
    const [key, ...answers] = script as [string, ...object[]];
    fake.script(key, ...answers);
    const { client } = signedInClient();
    const t0 = Date.now();
    const outcome = drive<unknown>(fake, run(client));
    if (error) {
      const e = await failure(outcome);
      expect([e.status, e.message]).toEqual(error);
    } else {
      await expect(outcome).resolves.toEqual(result);
    }
    if (elapsed !== undefined) expect(Date.now() - t0).toBe(elapsed);
    expect(fake.requests.filter((r) => `${r.method} ${r.path}` === key).map((r) => r.at - t0)).toEqual(arrivals);
  });

  it('no time limit outlives its attempt', async () => {
    // Only the client's own timers count. The HTTP stack under fetch keeps
    // timers of its own on the same clock (an idle connection's, its clock
    // tick), more or fewer by what the tests before left in its pool.
    const held = new Set<unknown>();
    const fakeSet = globalThis.setTimeout;
    const fakeClear = globalThis.clearTimeout;
    const ownCaller = () => /\/cloud\/client\.ts/.test(new Error().stack ?? '');
    globalThis.setTimeout = ((run: (...args: unknown[]) => void, ms?: number, ...args: unknown[]) => {
      const own = ownCaller();
      const handle = fakeSet(() => {
        held.delete(handle);
        run(...args);
      }, ms);
      if (own) held.add(handle);
      return handle;
    }) as typeof setTimeout;
    globalThis.clearTimeout = ((handle?: Parameters<typeof clearTimeout>[0]) => {
      held.delete(handle);
      fakeClear(handle);
    }) as typeof clearTimeout;
    try {
      fake.script('GET /api/audio', { status: 503, json: {} });
      const { client } = signedInClient();
      await expect(drive(fake, client.listAudio())).resolves.toEqual([]);
      expect(held.size).toBe(0);
    } finally {
      globalThis.setTimeout = fakeSet;
      globalThis.clearTimeout = fakeClear;
    }
  });

  it('a refused connection is reported with the failure, after the second attempt of a GET', async () => {
    const closed = new FakeCloud();
    await closed.start();
    const base = closed.base;
    await closed.stop();
    const t0 = Date.now();
    const e = await failure(drive(fake, new CloudClient(base).listAudio()));
    expect(Date.now() - t0).toBe(250);
    expect(e.status).toBe(0);
    expect(e.message.startsWith('Не удалось связаться с сервером: ')).toBe(true);
    expect(e.message.length).toBeGreaterThan('Не удалось связаться с сервером: '.length);
  });
});

describe('answers', () => {
  it.each([
    { answer: { status: 200, text: '<html>' }, error: [200, 'сервер вернул неразборчивый ответ', undefined] },
    { answer: { status: 500, text: 'Internal' }, error: [500, 'сервер ответил 500', undefined] },
    { answer: { status: 409, json: { error: 'Репертуар изменён', revision: 7 } }, error: [409, 'Репертуар изменён', 7] },
    { answer: { status: 409, json: { error: 12, revision: '7' } }, error: [409, 'сервер ответил 409', undefined] },
    { answer: { status: 400, json: {} }, error: [400, 'сервер ответил 400', undefined] },
    { answer: { status: 200, json: { revision: '3' } }, error: [200, 'сервер вернул неразборчивый ответ', undefined] },
    { answer: { status: 200, json: [1] }, error: [200, 'сервер вернул неразборчивый ответ', undefined] },
  ])('status $answer.status with $answer → CloudError', async ({ answer, error }) => {
    fake.script('PUT /api/repertoire', answer);
    const e = await failure(signedInClient().client.saveRepertoire({}, 2));
    expect([e.name, e.status, e.message, e.revision]).toEqual(['CloudError', ...error]);
  });

  // The repertoire's answer: null, or a record whose revision is a whole number.
  it.each([
    ['no revision', { document: { tracks: {} } }, null],
    ['a revision that is not whole', { revision: 2.5, document: { tracks: {} } }, null],
    ['a revision as text', { revision: '2', document: { tracks: {} } }, null],
    ['a revision and nothing else', { revision: 2 }, { revision: 2, updatedAt: '', document: undefined, storageBacked: false }],
    [
      'every field',
      { revision: 3, updated_at: '2026-01-01T00:00:00Z', document: { tracks: {} }, storage_backed: true },
      { revision: 3, updatedAt: '2026-01-01T00:00:00Z', document: { tracks: {} }, storageBacked: true },
    ],
  ])('a repertoire answer with %s', async (_, json, expected) => {
    fake.script('GET /api/repertoire', { json });
    const loading = signedInClient().client.loadRepertoire();
    if (expected === null) expect((await failure(loading)).message).toBe('сервер вернул неразборчивый ответ');
    else await expect(loading).resolves.toEqual(expected);
  });

  // Every reply field the client reads, answered wrongly. `result`: what the call gives;
  // `error`: the text it fails with (a CloudError, or the share's own Error).
  const UNREADABLE = 'сервер вернул неразборчивый ответ';
  const UNREADABLE_SHARE = 'Не удалось прочитать репертуар по ссылке.';
  const S3 = { endpoint: 'https://s3.example', region: 'r', bucket: 'b', accessKey: 'k', secretKey: 's' };
  const SUM = 'e'.repeat(64);
  const TOKEN = 'ab'.repeat(32);
  const item = { id: 'a1', file_name: 'x.wav', size_bytes: 3, checksum: SUM };
  const direct = 'https://storage.example/object/a1';
  type Row = { name: string; key: string; json?: unknown; text?: string; status?: number; run: (c: CloudClient) => Promise<unknown>; result?: unknown; error?: string };
  const rows: Row[] = [
    { name: 'a registry entry that is null', key: 'GET /api/audio', json: [null], run: (c) => c.listAudio(), error: UNREADABLE },
    { name: 'a registry entry with an empty id', key: 'GET /api/audio', json: [{ ...item, id: '' }], run: (c) => c.listAudio(), error: UNREADABLE },
    { name: 'a registry entry whose name is a number', key: 'GET /api/audio', json: [{ ...item, file_name: 5 }], run: (c) => c.listAudio(), error: UNREADABLE },
    { name: 'a registry entry whose checksum is a number', key: 'GET /api/audio', json: [{ ...item, checksum: 5 }], run: (c) => c.listAudio(), error: UNREADABLE },
    { name: 'an account that is a number', key: 'GET /api/storage/account', json: 5, run: (c) => c.getStorageAccount(), error: UNREADABLE },
    { name: 'an account without a kind', key: 'GET /api/storage/account', json: { bucket: 'b' }, run: (c) => c.getStorageAccount(), error: UNREADABLE },
    { name: 'an account with a field that is not text', key: 'GET /api/storage/account', json: { kind: 's3', bucket: 5, region: 'r' }, run: (c) => c.getStorageAccount(), result: { kind: 's3', region: 'r' } },
    { name: 'an account answered with 299', key: 'GET /api/storage/account', status: 299, json: { kind: 's3' }, run: (c) => c.getStorageAccount(), result: { kind: 's3' } },
    { name: 'a saved account that is null', key: 'PUT /api/storage/account', json: null, run: (c) => c.saveStorageAccount(S3), error: UNREADABLE },
    { name: 'providers that are not a list', key: 'GET /api/storage/providers', json: { id: 'x' }, run: (c) => c.listStorageProviders(), error: UNREADABLE },
    {
      name: 'providers with entries that are not providers',
      key: 'GET /api/storage/providers',
      json: [null, 5, { id: 1, name: 'x' }, { id: 'a', name: 2 }, { id: 'ok', name: 'OK', configured: 'yes' }, { id: 'on', name: 'On', configured: true }],
      run: (c) => c.listStorageProviders(),
      result: [
        { id: 'ok', name: 'OK', configured: false },
        { id: 'on', name: 'On', configured: true },
      ],
    },
    { name: 'an object count that fails otherwise than 404', key: 'GET /api/storage/status', status: 500, json: {}, run: (c) => c.getStorageObjectCount(), error: 'сервер ответил 500' },
    { name: 'an object count below zero', key: 'GET /api/storage/status', json: { objectCount: -1 }, run: (c) => c.getStorageObjectCount(), error: UNREADABLE },
    { name: 'an object count that is text', key: 'GET /api/storage/status', json: 'many', run: (c) => c.getStorageObjectCount(), error: UNREADABLE },
    { name: 'a sign-in address missing', key: 'POST /api/storage/oauth/yandex_disk', json: {}, run: (c) => c.beginStorageOAuth('yandex_disk'), error: UNREADABLE },
    { name: 'a sign-in address that is a number', key: 'POST /api/storage/oauth/yandex_disk', json: { authorization_url: 5 }, run: (c) => c.beginStorageOAuth('yandex_disk'), error: UNREADABLE },
    { name: 'a registration without an id', key: 'POST /api/audio', json: { upload_url: '/u' }, run: (c) => c.registerAudio({ name: 'a.wav', size: 1 }, SUM), error: UNREADABLE },
    { name: 'a registration with an empty id', key: 'POST /api/audio', json: { id: '', upload_url: '/u' }, run: (c) => c.registerAudio({ name: 'a.wav', size: 1 }, SUM), error: UNREADABLE },
    { name: 'a registration whose id is a number', key: 'POST /api/audio', json: { id: 5, upload_url: '/u' }, run: (c) => c.registerAudio({ name: 'a.wav', size: 1 }, SUM), error: UNREADABLE },
    { name: 'a registration with headers as text', key: 'POST /api/audio', json: { id: 'a', upload_url: '/u', upload_headers: 'ab' }, run: (c) => c.registerAudio({ name: 'a.wav', size: 1 }, SUM), error: UNREADABLE },
    { name: 'a registration with a header that is a number', key: 'POST /api/audio', json: { id: 'a', upload_url: '/u', upload_headers: { a: 5 } }, run: (c) => c.registerAudio({ name: 'a.wav', size: 1 }, SUM), error: UNREADABLE },
    {
      name: 'a registration with null headers',
      key: 'POST /api/audio',
      json: { id: 'a', upload_url: 'https://up.example/a', upload_headers: null },
      run: (c) => c.registerAudio({ name: 'a.wav', size: 1 }, SUM),
      result: { id: 'a', uploadUrl: 'https://up.example/a', uploadHeaders: {}, alreadyPresent: false },
    },
    { name: 'a registration to upload without an address', key: 'POST /api/audio', json: { id: 'a' }, run: (c) => c.registerAudio({ name: 'a.wav', size: 1 }, SUM), error: UNREADABLE },
    { name: 'a registration to upload to an empty address', key: 'POST /api/audio', json: { id: 'a', upload_url: '' }, run: (c) => c.registerAudio({ name: 'a.wav', size: 1 }, SUM), error: UNREADABLE },
    { name: 'a registration to upload to a number', key: 'POST /api/audio', json: { id: 'a', upload_url: 5 }, run: (c) => c.registerAudio({ name: 'a.wav', size: 1 }, SUM), error: UNREADABLE },
    {
      name: 'a registration of a file already present, without an address',
      key: 'POST /api/audio',
      json: { id: 'a', already_present: true },
      run: (c) => c.registerAudio({ name: 'a.wav', size: 1 }, SUM),
      result: { id: 'a', uploadUrl: '', uploadHeaders: {}, alreadyPresent: true },
    },
    { name: 'a verification that says false', key: 'POST /api/audio/a/verify', json: { verified: false }, run: (c) => c.verifyAudio('a'), error: 'Облако не подтвердило доступность аудиофайла.' },
    { name: 'a verification that says "true"', key: 'POST /api/audio/a/verify', json: { verified: 'true' }, run: (c) => c.verifyAudio('a'), error: 'Облако не подтвердило доступность аудиофайла.' },
    { name: 'a verification that is null', key: 'POST /api/audio/a/verify', json: null, run: (c) => c.verifyAudio('a'), error: 'Облако не подтвердило доступность аудиофайла.' },
    { name: 'a completion with a new id', key: 'POST /api/audio/a/complete', json: { id: 'b' }, run: (c) => c.completeAudio('a', false), result: 'b' },
    ...[{}, { id: '' }, { id: 5 }, null, 'done'].map((json) => ({
      name: `a completion answering ${JSON.stringify(json)} keeps the id`,
      key: 'POST /api/audio/a/complete',
      json,
      run: (c: CloudClient) => c.completeAudio('a', false),
      result: 'a',
    })),
    ...[{}, { token: '' }, { token: 5 }, null].map((json) => ({
      name: `a share answering ${JSON.stringify(json)}`,
      key: 'POST /api/repertoire-shares',
      json,
      run: (c: CloudClient) => c.createRepertoireShare({}, []),
      error: UNREADABLE,
    })),
    ...[5, { ...item, id: '' }, { ...item, file_name: 5 }, { ...item, checksum: 5 }].map((audio) => ({
      name: `a shared audio item ${JSON.stringify(audio)}`,
      key: `GET /api/repertoire-shares/${TOKEN}`,
      json: { project: emptyRepertoire(), audio: [audio] },
      run: (c: CloudClient) => c.loadRepertoireShare(TOKEN),
      error: UNREADABLE_SHARE,
    })),
    { name: 'a direct address missing', key: 'GET /api/audio/a1/url', json: {}, run: (c) => c.nativeAudioSources('a1'), result: ['service'] },
    { name: 'a direct address that is text alone', key: 'GET /api/audio/a1/url', json: direct, run: (c) => c.nativeAudioSources('a1'), result: ['service'] },
    { name: 'a direct address that is a number', key: 'GET /api/audio/a1/url', json: { url: 5 }, run: (c) => c.nativeAudioSources('a1'), result: ['service'] },
    { name: 'a direct address without headers', key: 'GET /api/audio/a1/url', json: { url: direct }, run: (c) => c.nativeAudioSources('a1'), result: [[direct, ''], 'service'] },
    { name: 'a direct address with null headers', key: 'GET /api/audio/a1/url', json: { url: direct, headers: null }, run: (c) => c.nativeAudioSources('a1'), result: [[direct, ''], 'service'] },
    { name: 'a direct address with its authorization', key: 'GET /api/audio/a1/url', json: { url: direct, headers: { Authorization: 'Bearer s' } }, run: (c) => c.nativeAudioSources('a1'), result: [[direct, 'Bearer s'], 'service'] },
    { name: 'a direct address with another header', key: 'GET /api/audio/a1/url', json: { url: direct, headers: { 'x-other': 'v' } }, run: (c) => c.nativeAudioSources('a1'), result: ['service'] },
    { name: 'an error with an empty text', key: 'GET /api/storage/account', status: 400, json: { error: '' }, run: (c) => c.getStorageAccount(), error: 'сервер ответил 400' },
    { name: 'a repertoire answered with a page instead of JSON', key: 'GET /api/repertoire', text: '<html>', run: (c) => c.loadRepertoire(), error: UNREADABLE },
  ];
  it.each(rows)('$name', async ({ key, json, text, status, run, result, error }) => {
    fake.script(key, { status, json, text }, { status, json, text });
    const { client, token } = signedInClient();
    const outcome = run(client).then(
      (value) => ({ value }),
      (e: unknown) => ({ e }),
    );
    const settled = await outcome;
    if (error !== undefined) {
      expect('e' in settled && settled.e instanceof Error ? settled.e.message : settled).toBe(error);
      return;
    }
    expect('e' in settled ? settled.e : null).toBeNull();
    // The download sources: the direct one as [address, authorization], the service's own as 'service'.
    const service = `${fake.base}/audio/a1/content`;
    const value = (settled as { value: unknown }).value;
    const shown = Array.isArray(value) && key.endsWith('/url')
      ? (value as { url: string; authorization: string }[]).map((s) => (s.url === service && s.authorization === `Bearer ${token}` ? 'service' : [s.url, s.authorization]))
      : value;
    expect(shown).toEqual(result);
  });

  it('a share token is text of 64 lower-case hexadecimal characters, and an empty one is none', () => {
    expect([isShareToken('a'.repeat(64)), isShareToken(['a'.repeat(64)]), isShareToken('A'.repeat(64)), isShareToken(undefined)]).toEqual([true, false, false, false]);
    const client = new CloudClient('https://cloud.example/api', '');
    expect(client.shareToken).toBeUndefined();
    expect(client.audioContentUrl('a1')).toBe('https://cloud.example/api/audio/a1/content');
  });

  it('an empty successful answer is null', async () => {
    fake.script('GET /api/repertoire', { status: 200, text: '' });
    await expect(signedInClient().client.loadRepertoire()).resolves.toBeNull();
  });

  it.each([
    ['a list that is not a list', { ok: true }],
    ['an entry without an id', [{ file_name: 'a.wav', size_bytes: 1, checksum: 'x' }]],
    ['a size that is not a whole number', [{ id: 'a', file_name: 'a.wav', size_bytes: 1.5, checksum: 'x' }]],
  ])('a registry answer with %s is unreadable', async (_, body) => {
    fake.script('GET /api/audio', { json: body });
    const e = await failure(signedInClient().client.listAudio());
    expect(e.message).toBe('сервер вернул неразборчивый ответ');
  });

  it('an object count missing from the service is the length of the registry', async () => {
    const { client } = signedInClient();
    fake.seedAudio(email, 'one.wav', new Uint8Array([1]));
    fake.seedAudio(email, 'two.wav', new Uint8Array([2]));
    fake.options.storageStatus = false;
    try {
      await expect(client.getStorageObjectCount()).resolves.toBe(fake.userByEmail(email).audio.size);
      expect(fake.calls().slice(-2)).toEqual(['GET /api/storage/status', 'GET /api/audio']);
    } finally {
      fake.options.storageStatus = true;
      fake.userByEmail(email).audio.clear();
    }
  });
});

describe('bounded answers', () => {
  const MIB = 1024 * 1024;
  const entries = (bytes: number) => {
    const one = { id: 'a0000000', file_name: 'x'.repeat(64) + '.wav', size_bytes: 1, checksum: '0'.repeat(64) };
    return Array.from({ length: Math.floor(bytes / JSON.stringify(one).length) }, (_, i) => ({ ...one, id: `a${String(i).padStart(7, '0')}` }));
  };

  it('keeps the limits per kind of call', () => {
    expect(BODY_LIMITS).toEqual({ record: MIB, list: 4 * MIB, document: 8 * MIB });
  });

  // Each row: the call, its answer, and its error text (null: it is read).
  it.each([
    ['an account record over 1 MiB', 'GET /api/storage/account', { text: JSON.stringify({ kind: 's3', bucket: 'b'.repeat(MIB) }) }, (c: CloudClient) => c.getStorageAccount(), 'сервер вернул слишком большой ответ'],
    ['an error answer over 1 MiB', 'PUT /api/repertoire', { status: 500, text: JSON.stringify({ error: 'e'.repeat(MIB) }) }, (c: CloudClient) => c.saveRepertoire({}, 1), 'сервер вернул слишком большой ответ'],
    ['an audio list of 3 MiB', 'GET /api/audio', { json: entries(3 * MIB) }, (c: CloudClient) => c.listAudio(), null],
    ['an audio list over 4 MiB', 'GET /api/audio', { json: entries(4 * MIB + 4096) }, (c: CloudClient) => c.listAudio(), 'сервер вернул слишком большой ответ'],
    ['a document of 7 MiB', 'GET /api/repertoire', { json: { revision: 1, document: { pad: 'p'.repeat(7 * MIB) } } }, (c: CloudClient) => c.loadRepertoire(), null],
    ['a document over 8 MiB', 'GET /api/repertoire', { json: { revision: 1, document: { pad: 'p'.repeat(8 * MIB) } } }, (c: CloudClient) => c.loadRepertoire(), 'сервер вернул слишком большой ответ'],
  ] as const)('%s', async (_, key, answer, run, error) => {
    fake.script(key, answer);
    const { client } = signedInClient();
    if (error === null) {
      await expect(run(client)).resolves.toBeTruthy();
      return;
    }
    const e = await failure(run(client));
    expect(e.message).toBe(error);
    // Too much is an answer: it is not asked for again.
    expect(fake.calls().filter((c) => c.startsWith(key))).toHaveLength(1);
  });

  it('an answer cut off on its way is asked for again, not called too large', { repeats: 20 }, async () => {
    fake.reset();
    fake.script('GET /api/storage/account', { cut: true, json: { kind: 's3', bucket: 'cut'.repeat(100) } });
    signedInClient();
    const client = new CloudClient(fake.base, undefined, { timing: { retryPauseMs: 1 } });
    await expect(client.getStorageAccount()).resolves.toBeNull();
    expect(fake.calls()).toEqual(['GET /api/storage/account', 'GET /api/storage/account']);
  });

  it('a body that never ends is cut off past its limit and the connection let go', async () => {
    fake.script('GET /api/storage/providers', { endless: true });
    const before = fake.streamed;
    const parked = fake.parked;
    const e = await failure(signedInClient().client.listStorageProviders());
    expect(e.message).toBe('сервер вернул слишком большой ответ');
    await expect.poll(() => fake.parked).toBe(parked);
    expect(fake.streamed - before).toBeLessThan(BODY_LIMITS.record + 8 * MIB);
  });
});

describe('the session', () => {
  it('signs in by the code sent, keeps the session under the service address, and sends the token only where asked', async () => {
    const client = new CloudClient(fake.base);
    expect(client.signedIn).toBe(false);
    await client.requestCode(email);
    const session = await client.signIn(email, fake.lastCode(email) as string, 'desktop');
    expect(client.signedIn).toBe(true);
    expect(JSON.parse(localStorage.getItem(`tessaro-session-v1:${fake.base}`) as string)).toEqual(session);
    expect(fake.requests.map((r) => [r.method, r.path, r.headers.authorization, r.headers['content-type'], r.text])).toEqual([
      ['POST', '/api/auth/code', undefined, 'application/json', JSON.stringify({ email: email })],
      ['POST', '/api/auth/session', undefined, 'application/json', expect.stringContaining('"device":"desktop"')],
    ]);
    await client.listAudio();
    expect(fake.requests.at(-1)?.headers.authorization).toBe(`Bearer ${session.token}`);
    expect(fake.requests.at(-1)?.headers['content-type']).toBeUndefined();
    await client.signOut();
    expect(client.signedIn).toBe(false);
    expect(localStorage.getItem(`tessaro-session-v1:${fake.base}`)).toBeNull();
    expect(fake.calls().at(-1)).toBe('DELETE /api/auth/session');
  });

  it.each([
    ['not JSON', '{token'],
    ['no token', JSON.stringify({ userId: 'u1', email: 'a' })],
    ['an empty user', JSON.stringify({ token: 't', userId: '', email: 'a' })],
    ['a token that is a number', JSON.stringify({ token: 5, userId: 'u1' })],
    ['null', 'null'],
  ])('a stored session that is %s counts as none', (_, stored) => {
    localStorage.setItem(`tessaro-session-v1:${fake.base}`, stored);
    const client = new CloudClient(fake.base);
    expect([client.signedIn, client.account]).toEqual([false, null]);
  });

  it('a session stored for another service address is not this one', () => {
    localStorage.setItem('tessaro-session-v1:https://elsewhere.example/api', JSON.stringify({ token: 't', userId: 'u', email: 'e' }));
    expect(new CloudClient(fake.base).signedIn).toBe(false);
  });

  it('sees a sign-in made by another client at its next refresh', async () => {
    const later = new CloudClient(fake.base);
    const { client } = signedInClient();
    expect(later.signedIn).toBe(false);
    expect(later.refreshSession()).toEqual(client.account);
  });

  it.each([
    { name: 'a 401 ends the session of a normal client', share: false, answer: { status: 401, json: { error: 'Сессия истекла' } }, kept: false },
    { name: 'a 401 without a readable body ends it too', share: false, answer: { status: 401, text: 'Unauthorized' }, kept: false },
    { name: 'a 401 leaves a shared client its session', share: true, answer: { status: 401, json: { error: 'Сессия истекла' } }, kept: true },
    { name: 'a 403 leaves the session', share: false, answer: { status: 403, json: { error: 'Нет доступа' } }, kept: true },
  ])('$name', async ({ share, answer, kept }) => {
    const { client } = signedInClient(share ? 'share-1' : undefined);
    fake.script('GET /api/audio', answer);
    const e = await failure(client.listAudio());
    expect(e.status).toBe(answer.status);
    expect(client.signedIn).toBe(kept);
    expect(localStorage.getItem(`tessaro-session-v1:${fake.base}`) !== null).toBe(kept);
  });

  it('a call with the session token refuses a redirect, so the token goes nowhere else; a call without one follows it', async () => {
    const { client } = signedInClient();
    const away = { status: 302, headers: { location: `${fake.origin}/elsewhere/collect` } };
    fake.script('GET /api/storage/account', away, away);
    const e = await failure(client.getStorageAccount());
    expect(e.status).toBe(0);
    expect(e.message.startsWith('Не удалось связаться с сервером: ')).toBe(true);
    expect(fake.calls()).toEqual(['GET /api/storage/account', 'GET /api/storage/account']);

    fake.reset();
    fake.script('POST /api/auth/code', { status: 307, headers: { location: `${fake.base}/auth/code` } });
    await new CloudClient(fake.base).requestCode(email);
    expect(fake.calls()).toEqual(['POST /api/auth/code', 'POST /api/auth/code']);
    expect(fake.lastCode(email)).not.toBeNull();
  });

  it('a sign-in answer without a token stores nothing', async () => {
    const client = new CloudClient(fake.base);
    fake.script('POST /api/auth/session', { json: { token: '', user_id: 'u1', email: email } });
    const e = await failure(client.signIn(email, '123456', 'desktop'));
    expect(e.message).toBe('сервер вернул неразборчивый ответ');
    expect(localStorage.length).toBe(0);
  });
});

describe('calls on the wire', () => {
  it('sends each call with its method, encoded path, snake_case body and the token only where it belongs', async () => {
    const { client, token } = signedInClient();
    const bearer = `Bearer ${token}`;
    const sum = 'a'.repeat(64);
    const cases: [() => Promise<unknown>, string, string | undefined, unknown][] = [
      [() => client.loadRepertoire(), 'GET /api/repertoire', bearer, undefined],
      [() => client.saveRepertoire({ tracks: {} }, null), 'PUT /api/repertoire', bearer, { document: { tracks: {} }, base_revision: null }],
      [() => client.getStorageAccount(), 'GET /api/storage/account', bearer, undefined],
      [
        () => client.saveStorageAccount({ endpoint: 'https://s3.example', region: 'r', bucket: 'b', accessKey: 'AK12345', secretKey: 'SK' }),
        'PUT /api/storage/account',
        bearer,
        { endpoint: 'https://s3.example', region: 'r', bucket: 'b', access_key: 'AK12345', secret_key: 'SK' },
      ],
      [() => client.listStorageProviders(), 'GET /api/storage/providers', bearer, undefined],
      [() => client.getStorageObjectCount(), 'GET /api/storage/status', bearer, undefined],
      [() => client.beginStorageOAuth('yandex_disk'), 'POST /api/storage/oauth/yandex_disk', bearer, undefined],
      [() => client.registerAudio({ name: 'Дорожка 1.wav', size: 3 }, sum), 'POST /api/audio', bearer, { file_name: 'Дорожка 1.wav', size_bytes: 3, checksum: sum }],
      [() => client.removeAudio('a/b c').catch(() => null), 'DELETE /api/audio/a%2Fb%20c', bearer, undefined],
      [() => client.verifyAudio('a?1').catch(() => null), 'POST /api/audio/a%3F1/verify', bearer, undefined],
      [() => client.clearAudioStep(), 'DELETE /api/audio?batch_size=1', bearer, undefined],
      [() => client.createRepertoireShare({ tracks: {} }, ['a1']), 'POST /api/repertoire-shares', bearer, { project: { tracks: {} }, audioIds: ['a1'] }],
      [() => client.loadRepertoireShare('ab'.repeat(32)).catch(() => null), `GET /api/repertoire-shares/${'ab'.repeat(32)}`, undefined, undefined],
      [() => client.removeStorageAccount(), 'DELETE /api/storage/account', bearer, undefined],
    ];
    for (const [run, call, auth, body] of cases) {
      fake.requests.length = 0;
      await run();
      const sent = fake.requests.at(-1);
      expect([`${sent?.method} ${sent?.url}`, sent?.headers.authorization, sent?.text === '' ? undefined : JSON.parse(sent?.text ?? '')]).toEqual([
        call,
        auth,
        body,
      ]);
    }
  });

  it('registers a repair with its id and resolves a path-only upload address against the base', async () => {
    const { client } = signedInClient();
    const bytes = new TextEncoder().encode('abc');
    const id = fake.seedAudio(email, 'r.wav', bytes, { confirmed: false });
    const sum = 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad';
    fake.options.pathOnlyUploads = true;
    try {
      const reg = await client.registerAudio({ name: 'r.wav', size: 3 }, sum, id);
      expect(JSON.parse(fake.requests.at(-1)?.text ?? '')).toEqual({ file_name: 'r.wav', size_bytes: 3, checksum: sum, repair_id: id });
      expect(reg).toMatchObject({ id, alreadyPresent: false, uploadHeaders: { 'x-upload-token': expect.any(String) } });
      expect(reg.uploadUrl.startsWith(fake.base + '/bucket/upload/')).toBe(true);
    } finally {
      fake.options.pathOnlyUploads = false;
    }
  });

  it.each([
    ['/files/1', 'BASE/files/1'],
    ['https://s3.example/x', 'https://s3.example/x'],
    ['HTTPS://S3.example/x', 'HTTPS://S3.example/x'],
    ['ftp://host/x', 'ftp://host/x'],
    ['s3://bucket/x', 'BASEs3://bucket/x'],
    ['files/1', 'BASEfiles/1'],
  ])('resolveStorageUrl(%s) is %s', (text, expected) => {
    const client = new CloudClient('https://cloud.example/api/');
    expect(client.resolveStorageUrl(text)).toBe(expected.replace('BASE', 'https://cloud.example/api'));
  });

  it('builds the content address with or without a share', () => {
    expect(new CloudClient('https://cloud.example/api').audioContentUrl('a 1')).toBe('https://cloud.example/api/audio/a%201/content');
    expect(new CloudClient('https://cloud.example/api', 'tok').audioContentUrl('a1')).toBe('https://cloud.example/api/repertoire-shares/tok/audio/a1');
  });
});
