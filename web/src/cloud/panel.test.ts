// The cloud panel's sign-in form and storage section, as state, against the
// fake service. Polls run in virtual time.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { FakeCloud } from '../../../tests/fakes/cloud_service/fake_cloud.mjs';
import type { ConfirmationRequest } from '../confirm';
import { drive, useRealTime, useVirtualTime } from '../test/cloud/virtualTime';
import { CloudClient } from './client';
import { CloudError } from './errors';
import { CloudPanel } from './panel';
import { CloudSignIn } from './signIn';
import { MAX_POLLS, POLL_MS, S3_PRESETS, StorageSection, clearAudio, reconnectFor } from './storage';

let fake: FakeCloud;
let email: string;
let users = 0;

beforeAll(async () => {
  fake = await new FakeCloud().start();
});
afterAll(() => fake.stop());
beforeEach(() => {
  localStorage.clear();
  fake.reset();
  fake.oauthUrl = undefined;
  email = `panel${++users}@example.com`;
});
afterEach(() => {
  useRealTime();
  expect(fake.violations).toEqual([]);
});

function signedIn(): CloudClient {
  localStorage.setItem(`tessaro-session-v1:${fake.base}`, JSON.stringify(fake.signInDirect(email)));
  return new CloudClient(fake.base);
}

function section(client: CloudClient, answer = true) {
  const asked: ConfirmationRequest[] = [];
  const opened: string[] = [];
  const unauthorized: CloudError[] = [];
  let pendingDownloadCleared = 0;
  const s = new StorageSection(client, {
    confirm: async (request) => {
      asked.push(request);
      return answer;
    },
    openAddress: async (url) => {
      opened.push(url);
    },
    onUnauthorized: (e) => unauthorized.push(e),
    clearPendingDownload: () => pendingDownloadCleared++,
  });
  return { s, asked, opened, unauthorized, cleared: () => pendingDownloadCleared };
}

const seed = (n: number) => {
  for (let i = 0; i < n; i++) fake.seedAudio(email, `f${i}.wav`, new Uint8Array([i]));
};

describe('signing in', () => {
  it('asks for a code for the trimmed lower-cased address, keeps it across a reopen, and signs in with the trimmed code', async () => {
    const form = new CloudSignIn(new CloudClient(fake.base));
    expect([form.state.step, form.buttonLabel]).toEqual(['email', 'Прислать код']);
    form.setEmail('  Singer.Two@Example.COM ');
    const asking = form.requestCode();
    expect([form.state.busy, form.buttonLabel]).toEqual(['code', 'Отправляем код…']);
    await form.requestCode(); // a second press while the first runs does nothing
    await asking;
    expect(fake.requests.map((r) => r.text)).toEqual([JSON.stringify({ email: 'singer.two@example.com' })]);
    expect(form.state).toMatchObject({ step: 'code', email: 'singer.two@example.com', notice: 'Код отправлен на почту', busy: null });
    expect(JSON.parse(localStorage.getItem('tessaro-cloud-pending') as string)).toEqual({ email: 'singer.two@example.com' });

    const reopened = new CloudSignIn(new CloudClient(fake.base));
    expect([reopened.state.step, reopened.state.email, reopened.buttonLabel]).toEqual(['code', 'singer.two@example.com', 'Войти']);
    const code = fake.lastCode('singer.two@example.com') as string;
    reopened.setCode(` ${code} `);
    const signing = reopened.signIn();
    expect(reopened.buttonLabel).toBe('Входим…');
    await signing;
    expect(JSON.parse(fake.requests.at(-1)?.text ?? '')).toEqual({
      email: 'singer.two@example.com',
      code,
      device: 'desktop',
    });
    expect(reopened.state).toMatchObject({ code: '', account: { email: 'singer.two@example.com' } });
    expect(localStorage.getItem('tessaro-cloud-pending')).toBeNull();
    expect(reopened.client.signedIn).toBe(true);

    await reopened.signOut();
    expect([reopened.state.account, reopened.client.signedIn]).toEqual([null, false]);
  });

  it('keeps the pending address after a wrong code and forgets it for another address', async () => {
    const form = new CloudSignIn(new CloudClient(fake.base));
    form.setEmail(email);
    await form.requestCode();
    form.setCode('000000');
    await form.signIn();
    expect(form.state).toMatchObject({ error: 'Неверный код', step: 'code', account: null });
    form.otherAddress();
    expect(form.state).toMatchObject({ step: 'email', code: '', notice: '', error: '' });
    expect(localStorage.getItem('tessaro-cloud-pending')).toBeNull();
  });

  it.each([
    ['not JSON', '{'],
    ['an empty address', JSON.stringify({ email: '' })],
    ['an address that is not text', JSON.stringify({ email: 7 })],
  ])('a pending sign-in that is %s shows the address step', (_, stored) => {
    localStorage.setItem('tessaro-cloud-pending', stored);
    expect(new CloudSignIn(new CloudClient(fake.base)).state.step).toBe('email');
  });

  it('signs the panel out on a rejected session wherever it was caught', () => {
    const client = signedIn();
    const form = new CloudSignIn(client);
    expect(form.report(new CloudError(500, 'x'))).toBe(false);
    expect(form.report(new CloudError(401, 'Сессия истекла'))).toBe(true);
    expect([form.state.account, form.state.error, client.signedIn]).toEqual([null, 'Сессия истекла', false]);
  });
});

describe('the storage section', () => {
  it('loads the four parts at once when the user changes, busy meanwhile', async () => {
    fake.providers[2].configured = false;
    const { s } = section(signedIn());
    seed(2);
    const loading = s.userChanged();
    expect([s.state.busy, s.summary, s.providerButtons]).toEqual([true, 'Проверяем доступ…', []]);
    await loading;
    fake.providers[2].configured = true;
    expect(fake.calls().sort()).toEqual(['GET /api/audio', 'GET /api/storage/account', 'GET /api/storage/providers', 'GET /api/storage/status']);
    expect(s.summary).toBe('Облако не подключено');
    expect(s.providerButtons).toEqual([
      { id: 'yandex_disk', label: 'Подключить Яндекс Диск', disabled: false, hint: '' },
      { id: 'google_drive', label: 'Подключить Google Drive', disabled: true, hint: 'OAuth этого сервиса не настроен на сервере' },
    ]);
    expect(s.clearPart).toMatchObject({ line: 'Ранее загруженных аудиофайлов:', count: 2, hint: 'Удалите старые копии перед подключением облака.' });
    expect(s.s3Button).toEqual({ label: 'Настроить S3', disabled: true, hint: 'Сначала очистите аудиофайлы в текущем хранилище' });
  });

  it('shows the account failure before any other', async () => {
    const { s } = section(signedIn());
    fake.script('GET /api/storage/providers', { status: 500, json: { error: 'providers down' } });
    fake.script('GET /api/storage/account', { status: 500, json: { error: 'Google Drive не отвечает' } });
    await s.userChanged();
    expect(s.state.error).toBe('Google Drive не отвечает');
    expect(s.errorReconnect).toEqual({ provider: 'google_drive', name: 'Google Drive' });
  });

  it('connects a new drive as soon as the account shows it, polling every two seconds', async () => {
    const client = signedIn();
    const { s, opened } = section(client);
    await s.userChanged();
    useVirtualTime(fake);
    const t0 = Date.now();
    fake.requests.length = 0;
    await s.connectProvider('yandex_disk');
    expect(opened).toEqual(['https://oauth.example.test/authorize?provider=yandex_disk']);
    expect([s.state.notice, s.state.waitingFor, s.providerButtons[0].label]).toEqual(['Завершите подключение в браузере.', 'yandex_disk', 'Повторить Яндекс Диск']);
    const pollsDone = (n: number) => fake.requests.filter((r) => r.path === '/api/storage/account').length >= n;
    await drive(fake, new Promise<void>((done) => s.subscribe(() => pollsDone(3) && done())));
    fake.completeOAuth(email, 'yandex_disk', 'singer@yandex.ru');
    await drive(fake, new Promise<void>((done) => s.subscribe(() => s.state.waitingFor === null && done())));
    expect(s.state.notice).toBe('singer@yandex.ru — подключён');
    expect(s.summary).toBe('Яндекс Диск — singer@yandex.ru');
    expect(fake.requests.filter((r) => r.path === '/api/storage/account').map((r) => r.at - t0)).toEqual([2000, 4000, 6000, 8000]);
  });

  it('counts a reconnection of the same drive as done only once its verification time changes', async () => {
    const client = signedIn();
    fake.completeOAuth(email, 'google_drive', 'me@gmail.com');
    const { s, asked } = section(client);
    await s.userChanged();
    expect(s.providerButtons.find((b) => b.id === 'google_drive')?.label).toBe('Переподключить Google Drive');
    expect(s.providerButtons.find((b) => b.id === 'yandex_disk')?.hint).toBe('Облако будет очищено после подтверждения');
    useVirtualTime(fake);
    await s.connectProvider('google_drive');
    expect(asked).toEqual([]);
    await drive(fake, new Promise<void>((done) => s.subscribe(() => fake.requests.filter((r) => r.path === '/api/storage/account').length >= 3 && done())));
    expect(s.state.waitingFor).toBe('google_drive');
    fake.completeOAuth(email, 'google_drive', 'me@gmail.com');
    await drive(fake, new Promise<void>((done) => s.subscribe(() => s.state.waitingFor === null && done())));
    expect(s.state.notice).toBe('me@gmail.com — подключён');
  });

  it(`gives up after ${MAX_POLLS} polls`, async () => {
    const { s } = section(signedIn());
    await s.userChanged();
    useVirtualTime(fake);
    const t0 = Date.now();
    fake.requests.length = 0;
    await s.connectProvider('yandex_disk');
    await drive(fake, new Promise<void>((done) => s.subscribe(() => s.state.waitingFor === null && done())));
    expect(s.state.notice).toBe('Подключение не завершено. Можно попробовать ещё раз.');
    expect(fake.requests.filter((r) => r.path === '/api/storage/account').length).toBe(MAX_POLLS);
    expect(Date.now() - t0).toBe(MAX_POLLS * POLL_MS);
  });

  it('stops polling when the panel closes', async () => {
    const { s } = section(signedIn());
    await s.userChanged();
    useVirtualTime(fake);
    await s.connectProvider('yandex_disk');
    s.close();
    fake.requests.length = 0;
    const { vi } = await import('vitest');
    await vi.advanceTimersByTimeAsync(10 * POLL_MS);
    expect(fake.requests).toEqual([]);
  });

  it('a poll still loading when the panel closes schedules no other', async () => {
    const { s } = section(signedIn());
    await s.userChanged();
    useVirtualTime(fake);
    await s.connectProvider('yandex_disk');
    let release: () => void = () => {};
    fake.script('GET /api/storage/account', { until: new Promise<void>((go) => (release = go)), passThrough: true });
    const turns = async (ok: () => boolean) => {
      while (!ok()) await new Promise((next) => setImmediate(next));
    };
    await drive(fake, turns(() => fake.parked === 1));
    s.close();
    release();
    await drive(fake, turns(() => fake.parked === 0));
    for (let i = 0; i < 20; i++) await new Promise((next) => setImmediate(next));
    fake.requests.length = 0;
    const { vi } = await import('vitest');
    await vi.advanceTimersByTimeAsync(10 * POLL_MS);
    expect(fake.requests).toEqual([]);
    expect(s.state.waitingFor).toBeNull();
  });

  it('still finishes a connection started after the panel was closed and opened again', async () => {
    // The console's effects may run twice when it mounts: closed, then opened at once.
    signedIn();
    const panel = new CloudPanel({ base: fake.base, confirm: async () => true, openAddress: async () => {} });
    panel.open();
    panel.close();
    panel.open();
    const s = panel.storage;
    const loaded = () => s.state.providers.length > 0 && !s.state.busy;
    await new Promise<void>((done) => (loaded() ? done() : s.subscribe(() => loaded() && done())));
    expect(s.providerButtons[0]).toMatchObject({ label: 'Подключить Яндекс Диск', disabled: false });
    useVirtualTime(fake);
    await s.connectProvider('yandex_disk');
    fake.completeOAuth(email, 'yandex_disk', 'singer@yandex.ru');
    await drive(fake, new Promise<void>((done) => s.subscribe(() => s.state.waitingFor === null && done())));
    expect(s.state.notice).toBe('singer@yandex.ru — подключён');
    panel.close();
  });

  it('a connection whose sign-in page opens after the panel closed frees the section and starts no wait', async () => {
    signedIn();
    let opened: () => void = () => {};
    const panel = new CloudPanel({ base: fake.base, confirm: async () => true, openAddress: () => new Promise<void>((done) => (opened = done)) });
    panel.open();
    const s = panel.storage;
    await new Promise<void>((done) => (s.state.providers.length > 0 && !s.state.busy ? done() : s.subscribe(() => s.state.providers.length > 0 && !s.state.busy && done())));
    const connecting = s.connectProvider('yandex_disk');
    await expect.poll(() => s.state.busy && fake.calls().includes('POST /api/storage/oauth/yandex_disk')).toBe(true);
    panel.close();
    useVirtualTime(fake);
    opened();
    await connecting;
    expect([s.state.busy, s.state.waitingFor, s.running]).toEqual([false, null, false]);
    fake.requests.length = 0;
    const { vi } = await import('vitest');
    await vi.advanceTimersByTimeAsync(10 * POLL_MS);
    expect(fake.requests).toEqual([]);
  });

  it('opened again while an operation of the panel runs, the section is left as that operation needs it; opened idle, it is read afresh', async () => {
    signedIn();
    let blocked = false;
    const panel = new CloudPanel({ base: fake.base, confirm: async () => true, openAddress: async () => {}, storageBlocked: () => blocked });
    const s = panel.storage;
    const loaded = () => new Promise<void>((done) => (s.state.account && !s.state.busy ? done() : s.subscribe(() => s.state.account !== null && !s.state.busy && done())));
    fake.completeOAuth(email, 'yandex_disk', 'singer');
    panel.open();
    await loaded();
    panel.close();

    blocked = true;
    fake.requests.length = 0;
    const before = s.state;
    panel.open();
    expect(s.state).toBe(before);
    expect(fake.requests).toEqual([]);
    panel.close();

    blocked = false;
    fake.completeOAuth(email, 'google_drive', 'other');
    panel.open();
    expect(s.state.busy).toBe(true);
    await loaded();
    expect(s.state.account?.kind).toBe('google_drive');
    panel.close();
  });

  it('switching from S3 with files asks first, empties the storage, removes the account, then opens the sign-in page', async () => {
    const client = signedIn();
    const { s: setup } = section(client);
    await setup.userChanged();
    setup.openS3Form();
    setup.setFormField('bucket', 'band');
    setup.setFormField('accessKey', 'AKIA0001');
    setup.setFormField('secretKey', 'secret');
    await setup.saveS3();
    seed(12);

    const declined = section(client, false);
    await declined.s.userChanged();
    fake.requests.length = 0;
    await declined.s.connectProvider('yandex_disk');
    expect(declined.asked.map((a) => [a.title, a.description, a.confirmLabel])).toEqual([
      [
        'Подключить другое облако?',
        'При подключении другого облака все аудиофайлы будут удалены из текущего хранилища. Локальная медиатека и проект не изменятся.',
        'Продолжить',
      ],
    ]);
    expect(fake.requests).toEqual([]);

    const { s, opened } = section(client);
    await s.userChanged();
    fake.requests.length = 0;
    await s.connectProvider('yandex_disk');
    s.close();
    const calls = fake.calls();
    expect(calls.slice(0, 12)).toEqual(Array(12).fill('DELETE /api/audio?batch_size=1'));
    expect(calls.slice(12)).toEqual(['DELETE /api/storage/account', 'POST /api/storage/oauth/yandex_disk']);
    expect(opened.length).toBe(1);
    expect([s.state.account, s.state.objectCount]).toEqual([null, 0]);
  });

  it.each([
    ['a local file', 'file:///etc/passwd'],
    ['plain http to another machine', 'http://oauth.example.test/authorize'],
    ['a script', 'javascript:alert(1)'],
    ['credentials in the address', 'https://user:pw@oauth.example.test/'],
    ['not an address', 'oauth'],
  ])('does not open %s as a sign-in page', async (_, address) => {
    fake.oauthUrl = address;
    const { s, opened } = section(signedIn());
    await s.userChanged();
    await s.connectProvider('yandex_disk');
    expect([opened, s.state.error, s.state.busy, s.state.waitingFor]).toEqual([[], 'Облако вернуло небезопасный адрес входа.', false, null]);
  });

  it('saves S3 keys from a preset and clears them from the form, and updating keys starts from the account', async () => {
    const { s } = section(signedIn());
    await s.userChanged();
    s.openS3Form();
    expect(s.state.form).toEqual({ endpoint: S3_PRESETS[0].endpoint, region: 'ru-central1', bucket: '', accessKey: '', secretKey: '' });
    s.applyPreset(S3_PRESETS[2]);
    s.setFormField('endpoint', 'https://minio.example.test');
    s.setFormField('bucket', 'stems');
    s.setFormField('accessKey', 'AK-7788');
    s.setFormField('secretKey', 'top-secret');
    await s.saveS3();
    expect(JSON.parse(fake.requests.at(-1)?.text ?? '')).toEqual({
      endpoint: 'https://minio.example.test',
      region: 'auto',
      bucket: 'stems',
      access_key: 'AK-7788',
      secret_key: 'top-secret',
    });
    expect([s.state.form, s.state.notice, s.summary, s.s3Button.label]).toEqual([null, 'Облако подключено.', 'stems — …7788', 'Обновить ключи']);
    expect(JSON.stringify(s.state)).not.toContain('top-secret');
    expect(JSON.stringify(localStorage)).not.toContain('top-secret');
    s.openS3Form();
    expect(s.state.form).toEqual({ endpoint: 'https://minio.example.test', region: 'auto', bucket: 'stems', accessKey: '', secretKey: '' });
  });

  it('disconnects on the second press only, and not while files remain', async () => {
    const client = signedIn();
    fake.completeOAuth(email, 'yandex_disk', 'me');
    seed(1);
    const { s } = section(client);
    await s.userChanged();
    expect(s.disconnectButton).toEqual({ label: 'Отключить облако', disabled: true, hint: 'Перед отключением очистите аудиофайлы' });
    fake.userByEmail(email).audio.clear();
    await s.load();
    await s.disconnect();
    expect(s.disconnectButton?.label).toBe('Подтвердить отключение');
    expect(fake.calls()).not.toContain('DELETE /api/storage/account');
    await s.disconnect();
    expect([s.state.account, s.state.notice, fake.userByEmail(email).account]).toEqual([null, 'Облако отключено', null]);
  });

  it('clears the storage on the second press, step by step, and forgets the pending download', async () => {
    const client = signedIn();
    fake.completeOAuth(email, 'yandex_disk', 'me');
    seed(3);
    const { s, cleared } = section(client);
    await s.userChanged();
    expect(s.clearPart).toMatchObject({ line: 'Аудиофайлов в текущем хранилище:', count: 3, hint: 'Для того, чтобы поменять облако на другое, очистите текущее.', label: 'Очистить аудиофайлы' });
    await s.clearStorage();
    expect(s.clearPart).toMatchObject({ label: 'Удалить все из облака', dangerous: true });
    s.disarmClear();
    expect(s.clearPart?.dangerous).toBe(false);
    await s.clearStorage();
    const notices: string[] = [];
    s.subscribe(() => notices.push(s.state.notice));
    await s.clearStorage();
    expect([...new Set(notices.filter((n) => n.startsWith('Удалено')))]).toEqual([
      'Удалено файлов: 1. Осталось: 2.',
      'Удалено файлов: 2. Осталось: 1.',
      'Удалено файлов: 3. Осталось: 0.',
    ]);
    expect([s.state.notice, s.state.objectCount, s.clearPart, cleared()]).toEqual(['Аудиофайлы удалены из хранилища — 3', 0, null, 1]);
  });

  it('shows a failed clearing and reads the count again', async () => {
    const client = signedIn();
    seed(2);
    const { s, cleared } = section(client);
    await s.userChanged();
    fake.script('DELETE /api/audio', { passThrough: true }, { status: 500, json: { error: 'Хранилище недоступно' } });
    await s.clearStorage();
    await s.clearStorage();
    expect([s.state.error, s.state.objectCount, cleared()]).toEqual(['Хранилище недоступно', 1, 0]);
  });

  it('signs the panel out on a rejected session', async () => {
    const { s, unauthorized } = section(signedIn());
    await s.userChanged();
    fake.script('POST /api/storage/oauth/yandex_disk', { status: 401, json: { error: 'Сессия истекла' } });
    await s.connectProvider('yandex_disk');
    expect(unauthorized.map((e) => e.message)).toEqual(['Сессия истекла']);
    expect(s.state.providers).toEqual([]);
  });
});

describe('one operation of the section at a time', () => {
  const tryEverything = async (s: StorageSection) => {
    await s.connectProvider('google_drive');
    await s.clearStorage();
    await s.clearStorage();
    await s.disconnect();
    await s.disconnect();
    s.openS3Form();
    for (const field of ['bucket', 'accessKey', 'secretKey'] as const) s.setFormField(field, 'other');
    await s.saveS3();
  };
  const offered = (s: StorageSection) => [
    ...s.providerButtons.map((b) => b.disabled),
    s.s3Button.disabled,
    s.disconnectButton?.disabled ?? true,
    s.clearPart?.disabled ?? true,
  ];

  // Each row holds one operation's request at the service while every other one is tried.
  it.each([
    { name: 'the storage is emptied', kind: 'yandex_disk', files: 2, held: 'DELETE /api/audio', run: (s: StorageSection) => s.clearStorage().then(() => s.clearStorage()) },
    { name: 'the storage is disconnected', kind: 'yandex_disk', files: 0, held: 'DELETE /api/storage/account', run: (s: StorageSection) => s.disconnect().then(() => s.disconnect()) },
    {
      name: 'S3 keys are checked',
      kind: null,
      files: 0,
      held: 'PUT /api/storage/account',
      run: (s: StorageSection) => {
        s.openS3Form();
        for (const field of ['bucket', 'accessKey', 'secretKey'] as const) s.setFormField(field, 'first');
        return s.saveS3();
      },
    },
    { name: 'a drive is being connected', kind: null, files: 0, held: 'POST /api/storage/oauth/yandex_disk', run: (s: StorageSection) => s.connectProvider('yandex_disk') },
  ])('while $name, nothing else starts and nothing is offered', async ({ kind, files, held, run }) => {
    const client = signedIn();
    if (kind) fake.completeOAuth(email, kind, 'me');
    seed(files);
    const { s, asked } = section(client);
    await s.userChanged();
    let release: () => void = () => {};
    fake.script(held, { until: new Promise<void>((go) => (release = go)), passThrough: true });
    const running = run(s);
    await new Promise<void>((done) => {
      const check = () => (fake.parked === 1 ? done() : setTimeout(check, 5));
      check();
    });
    expect(offered(s)).toEqual([true, true, true, true, true]);
    fake.reset();
    await tryEverything(s);
    expect([fake.calls(), asked]).toEqual([[], []]);
    release();
    await running;
    s.close();
    expect(s.running).toBe(false);
  });

  it('does not disconnect while files remain, whatever presses it', async () => {
    const client = signedIn();
    fake.completeOAuth(email, 'yandex_disk', 'me');
    seed(1);
    const { s } = section(client);
    await s.userChanged();
    fake.reset();
    await s.disconnect();
    await s.disconnect();
    expect([fake.calls(), s.state.account?.kind, s.disconnectButton?.label]).toEqual([[], 'yandex_disk', 'Отключить облако']);
  });

  it('opens no S3 form while the storage of a drive holds files', async () => {
    const client = signedIn();
    fake.completeOAuth(email, 'google_drive', 'me');
    seed(1);
    const { s } = section(client);
    await s.userChanged();
    s.openS3Form();
    expect(s.state.form).toBeNull();
  });
});

describe('an S3 form that cannot be sent', () => {
  const filled = { endpoint: 'https://minio.example.test', region: 'auto', bucket: 'stems', accessKey: 'AK-7788', secretKey: 'top-secret' };
  it.each([
    ['a plain http endpoint', { endpoint: 'http://minio.example.test' }, 'Адрес S3 endpoint должен начинаться с https://'],
    ['an endpoint that is no address', { endpoint: 'minio' }, 'Адрес S3 endpoint должен начинаться с https://'],
    ['an endpoint with credentials in it', { endpoint: 'https://AK:secret@minio.example.test' }, 'Адрес S3 endpoint должен начинаться с https://'],
    ['no region', { region: ' ' }, 'Заполните все поля'],
    ['no bucket', { bucket: '' }, 'Заполните все поля'],
    ['no access key', { accessKey: '' }, 'Заполните все поля'],
    ['no secret key', { secretKey: '' }, 'Заполните все поля'],
  ])('%s is refused before anything is sent, and the form keeps what was typed', async (_, change, text) => {
    const { s } = section(signedIn());
    await s.userChanged();
    s.openS3Form();
    const typed = { ...filled, ...change };
    for (const [field, value] of Object.entries(typed)) s.setFormField(field as keyof typeof filled, value);
    fake.reset();
    await s.saveS3();
    expect([fake.calls(), s.state.error, s.state.form]).toEqual([[], text, typed]);
  });

  it('sends the fields without the blanks around them', async () => {
    const { s } = section(signedIn());
    await s.userChanged();
    s.openS3Form();
    for (const [field, value] of Object.entries(filled)) s.setFormField(field as keyof typeof filled, ` ${value}\t`);
    await s.saveS3();
    expect(JSON.parse(fake.requests.at(-1)?.text ?? '')).toEqual({
      endpoint: 'https://minio.example.test',
      region: 'auto',
      bucket: 'stems',
      access_key: 'AK-7788',
      secret_key: 'top-secret',
    });
    expect([s.state.error, s.state.form]).toEqual(['', null]);
  });
});

describe('emptying the storage', () => {
  it.each([
    { name: 'no file removed while some remain', answers: [{ json: { removed: 0, remaining: 3 } }], text: 'В облаке ещё остались файлы. Повторите очистку.' },
    { name: 'a negative count', answers: [{ json: { removed: -1, remaining: 0 } }], text: 'Сервер вернул неверный результат очистки облака.' },
    { name: 'a count that is text', answers: [{ json: { removed: '1' } }], text: 'Сервер вернул неверный результат очистки облака.' },
    { name: 'a fractional remainder', answers: [{ json: { removed: 1, remaining: 0.5 } }], text: 'Сервер вернул неверный результат очистки облака.' },
    { name: 'an empty answer', answers: [{ status: 200, text: '' }], text: 'Сервер вернул неверный результат очистки облака.' },
    { name: 'a batch then no remainder named', answers: [{ json: { removed: 2, remaining: 1 } }, { json: { removed: 1 } }], total: 3 },
  ])('$name', async ({ answers, text, total }) => {
    const client = signedIn();
    fake.script('DELETE /api/audio', ...answers);
    const outcome = clearAudio(client);
    if (text) await expect(outcome).rejects.toThrow(text);
    else await expect(outcome).resolves.toBe(total);
  });

  it.each([404, 405])('without batch deletion (%i) removes the files one by one', async (status) => {
    const client = signedIn();
    seed(3);
    fake.script('DELETE /api/audio', { status, json: { error: 'no' } });
    const progress: [number, number][] = [];
    await expect(clearAudio(client, (r, left) => progress.push([r, left]))).resolves.toBe(3);
    expect(fake.calls().filter((c) => /^DELETE \/api\/audio\/a\d+$/.test(c)).length).toBe(3);
    expect(progress.at(-1)).toEqual([3, 0]);
    expect(fake.userByEmail(email).audio.size).toBe(0);
  });
});

describe('reconnecting from an error', () => {
  it.each([
    ['Нет доступа к Google Drive', { provider: 'google_drive', name: 'Google Drive' }],
    ['ЯНДЕКС ДИСК отозвал доступ', { provider: 'yandex_disk', name: 'Яндекс Диск' }],
    ['Yandex Disk token expired', { provider: 'yandex_disk', name: 'Яндекс Диск' }],
    ['S3 отказал', null],
  ])('%s', (text, expected) => {
    expect(reconnectFor(text)).toEqual(expected);
  });
});

describe('the panel as a whole', () => {
  it('loads the storage after a sign-in, and a rejected session in the storage signs the form out', async () => {
    const panel = new CloudPanel({ base: fake.base, confirm: async () => true, openAddress: async () => {} });
    panel.open();
    expect(panel.storage.summary).toBe('Облако не подключено');
    expect(fake.requests).toEqual([]);
    panel.signIn.setEmail(email);
    await panel.signIn.requestCode();
    panel.signIn.setCode(fake.lastCode(email) as string);
    // The four reads go out side by side; the load has ended once the section is no longer busy.
    const loaded = new Promise<void>((done) =>
      panel.storage.subscribe(() => panel.storage.state.providers.length > 0 && !panel.storage.state.busy && done()),
    );
    await panel.signIn.signIn();
    await loaded;
    expect(fake.calls().slice(2).sort()).toEqual(['GET /api/audio', 'GET /api/storage/account', 'GET /api/storage/providers', 'GET /api/storage/status']);

    fake.script('DELETE /api/storage/account', { status: 401, json: { error: 'Сессия истекла. Войдите снова.' } });
    fake.completeOAuth(email, 'yandex_disk', 'me');
    await panel.storage.load();
    await panel.storage.disconnect();
    await panel.storage.disconnect();
    expect([panel.signIn.state.account, panel.signIn.state.error, panel.client.signedIn]).toEqual([null, 'Сессия истекла. Войдите снова.', false]);
    expect(panel.storage.state.account).toBeNull();
    panel.close();
  });
});
