// The storage section as the Data pane shows it, against the fake cloud
// service: connecting a drive through the browser with its poll in virtual
// time, switching storages with the confirmation and the emptying first,
// disconnecting, emptying the storage, and the S3 form.
import { cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeCloud, type ScriptedAnswer } from '../../../tests/fakes/cloud_service/fake_cloud.mjs';
import { emptyRepertoire } from '../model/types';
import { mountDataPane } from '../test/cloud/dataPane';
import { drive, useRealTime, useVirtualTime as virtualTime } from '../test/cloud/virtualTime';

vi.mock('../cloud/files', () => import('../test/cloud/filesDouble'));

let fake: FakeCloud;
let email: string;
let users = 0;
let opened: unknown[][];

beforeAll(async () => {
  fake = await new FakeCloud().start();
});
afterAll(() => fake.stop());
beforeEach(() => {
  localStorage.clear();
  fake.reset();
  email = `storage${++users}@example.com`;
  opened = [];
  vi.spyOn(window, 'open').mockImplementation((...args: unknown[]) => (opened.push(args), null));
});
afterEach(() => {
  useRealTime();
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  cleanup();
  vi.restoreAllMocks();
  expect(fake.violations).toEqual([]);
});

/** Signs in, with the storage given (a drive's kind and account name, or "s3" and a bucket) and files in it. */
function signedIn(storage: [string, string] | null = null, files = 0) {
  localStorage.setItem(`tessaro-session-v1:${fake.base}`, JSON.stringify(fake.signInDirect(email)));
  if (storage) fake.completeOAuth(email, ...storage);
  for (let i = 0; i < files; i++) fake.seedAudio(email, `f${i}.wav`, new Uint8Array([i]));
}

/** An S3 storage as the service keeps it once its keys were checked. */
function s3(files: number) {
  signedIn(null, files);
  fake.userByEmail(email).account = { kind: 's3', endpoint: 'https://s3.example.test', region: 'auto', bucket: 'stage-bucket', accessKeyHint: '…7788', verifiedAt: new Date().toISOString() };
}

/** The Data pane open, once the storage section has loaded. */
async function open(summary: string) {
  const mounted = mountDataPane(fake, emptyRepertoire());
  const section = within(screen.getByRole('region', { name: 'Облако проекта и аудиофайлов' }));
  await waitFor(() => expect(section.getByText(summary)).toBeTruthy());
  return { ...mounted, section };
}

const button = (scope: ReturnType<typeof within>, name: string) => scope.getByRole('button', { name }) as HTMLButtonElement;
const describedBy = (element: HTMLElement) => document.getElementById(element.getAttribute('aria-describedby') ?? '')?.textContent ?? '';
const accountPolls = () => fake.requests.filter((r) => r.path === '/api/storage/account');

/**
 * Virtual time from here on. The section renders what its store learns as
 * it learns it, outside `act`, as in the window: `act` would hold every
 * render until time stops moving.
 */
function virtualRender() {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;
  virtualTime(fake);
}

/** Waits in real time, without moving virtual time, until the condition holds. */
async function settle(condition: () => boolean) {
  for (let i = 0; i < 2_000 && !condition(); i++) await new Promise<void>((done) => setImmediate(done));
  expect(condition()).toBe(true);
}

/** Moves virtual time whenever the wire is quiet, until the condition holds. */
const until = (condition: () => boolean) =>
  drive(
    fake,
    new Promise<void>((done) => {
      const check = () => (condition() ? done() : setImmediate(check));
      check();
    }),
  );

describe('what the section shows', () => {
  it('checks access while it loads, then opens without a storage with the prompt and one button per drive', async () => {
    fake.providers[2].configured = false;
    signedIn();
    mountDataPane(fake, emptyRepertoire());
    const section = within(screen.getByRole('region', { name: 'Облако проекта и аудиофайлов' }));
    expect(section.getByText('Проверяем доступ…')).toBeTruthy();
    expect(button(section, 'Настроить S3').disabled).toBe(true);
    await waitFor(() => expect(section.getByText('Облако не подключено')).toBeTruthy());
    fake.providers[2].configured = true;
    expect(section.getByText('Подключите Яндекс Диск, Google Drive или S3.')).toBeTruthy();
    expect(section.getAllByRole('button').map((b) => [b.textContent, (b as HTMLButtonElement).disabled])).toEqual([
      ['Подключить Яндекс Диск', false],
      ['Подключить Google Drive', true],
      ['Настроить S3', false],
    ]);
    expect(describedBy(button(section, 'Подключить Google Drive'))).toBe('OAuth этого сервиса не настроен на сервере');
    expect(section.queryByText(/Отключить облако/)).toBeNull();
  });

  it('names the bucket and key of S3, and the drive and account of a drive', async () => {
    signedIn(['google_drive', 'me@gmail.com']);
    const { section } = await open('Google Drive — me@gmail.com');
    expect(section.queryByText('Подключите Яндекс Диск, Google Drive или S3.')).toBeNull();
    expect(button(section, 'Переподключить Google Drive').disabled).toBe(false);
    expect(describedBy(button(section, 'Подключить Яндекс Диск'))).toBe('Облако будет очищено после подтверждения');
  });

  it('offers a reconnection of the drive an error names', async () => {
    signedIn();
    fake.script('GET /api/storage/account', { status: 502, json: { error: 'Google Drive отозвал доступ' } }, { status: 502, json: { error: 'Google Drive отозвал доступ' } });
    mountDataPane(fake, emptyRepertoire());
    const alert = await waitFor(() => screen.getByText('Google Drive отозвал доступ').closest('[role="alert"]') as HTMLElement);
    const reconnect = await waitFor(() => {
      const found = within(alert).getByRole('button', { name: 'Переподключить Google Drive' }) as HTMLButtonElement;
      expect(found.disabled).toBe(false);
      return found;
    });
    fireEvent.click(reconnect);
    await waitFor(() => expect(opened).toEqual([['https://oauth.example.test/authorize?provider=google_drive', '_blank', 'noopener,noreferrer']]));
    expect(fake.calls()).toContain('POST /api/storage/oauth/google_drive');
  });
});

describe('connecting a drive', () => {
  it('opens the sign-in page and polls every two seconds until the account shows the drive', async () => {
    signedIn();
    const { section } = await open('Облако не подключено');
    virtualRender();
    fake.reset();
    const t0 = Date.now();
    fireEvent.click(button(section, 'Подключить Яндекс Диск'));
    await settle(() => opened.length === 1 && section.queryByText('Завершите подключение в браузере.') !== null);
    expect(opened).toEqual([['https://oauth.example.test/authorize?provider=yandex_disk', '_blank', 'noopener,noreferrer']]);
    expect(section.getByText('Завершите подключение в браузере.')).toBeTruthy();
    expect(button(section, 'Повторить Яндекс Диск').disabled).toBe(false);
    await until(() => accountPolls().length >= 2);
    fake.completeOAuth(email, 'yandex_disk', 'singer@yandex.ru');
    await until(() => section.queryByText('singer@yandex.ru — подключён') !== null);
    expect(section.getByText('Яндекс Диск — singer@yandex.ru')).toBeTruthy();
    expect(button(section, 'Переподключить Яндекс Диск')).toBeTruthy();
    expect(accountPolls().map((r) => r.at - t0)).toEqual([2000, 4000, 6000]);
  });

  it('a second press starts a new wait that ignores the older poll, and gives up after the 60th poll', async () => {
    signedIn();
    const { section } = await open('Облако не подключено');
    virtualRender();
    fake.reset();
    fireEvent.click(button(section, 'Подключить Яндекс Диск'));
    await settle(() => opened.length === 1 && section.queryByText('Завершите подключение в браузере.') !== null);
    // The second poll's account request is held at the service while the button is pressed again.
    let release: () => void = () => {};
    fake.script('GET /api/storage/account', { passThrough: true }, { until: new Promise<void>((go) => (release = go)), passThrough: true });
    await until(() => fake.parked === 1);
    const again = Date.now();
    fireEvent.click(button(section, 'Повторить Яндекс Диск'));
    await settle(() => opened.length === 2);
    fake.completeOAuth(email, 'google_drive', 'not this one');
    release();
    await until(() => section.queryByText('Подключение не завершено. Можно попробовать ещё раз.') !== null);
    const polls = accountPolls().map((r) => r.at - again);
    expect(polls.slice(0, 2)).toEqual([-2000, 0]);
    expect(polls.slice(2)).toEqual(Array.from({ length: 60 }, (_, i) => (i + 1) * 2000));
    expect(button(section, 'Подключить Яндекс Диск').disabled).toBe(false);
  });

  it('stops polling when the console closes', async () => {
    signedIn();
    const { section, view } = await open('Облако не подключено');
    virtualRender();
    fireEvent.click(button(section, 'Подключить Яндекс Диск'));
    await settle(() => opened.length === 1 && section.queryByText('Завершите подключение в браузере.') !== null);
    view.unmount();
    fake.reset();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(fake.requests).toEqual([]);
  });

  it('switching from S3 asks first; confirmed, it empties the storage, removes the account, then opens the sign-in page', async () => {
    s3(12);
    const { section } = await open('stage-bucket — …7788');
    fake.reset();
    fireEvent.click(button(section, 'Подключить Яндекс Диск'));
    const asked = await screen.findByRole('dialog', { name: 'Подключить другое облако?' });
    expect(asked.textContent).toContain('При подключении другого облака все аудиофайлы будут удалены из текущего хранилища. Локальная медиатека и проект не изменятся.');
    fireEvent.click(within(asked).getByRole('button', { name: 'Отмена' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Подключить другое облако?' })).toBeNull());
    expect([fake.calls(), opened]).toEqual([[], []]);

    fireEvent.click(button(section, 'Подключить Яндекс Диск'));
    fireEvent.click(within(await screen.findByRole('dialog', { name: 'Подключить другое облако?' })).getByRole('button', { name: 'Продолжить' }));
    await waitFor(() => expect(section.getByText('Завершите подключение в браузере.')).toBeTruthy());
    expect(fake.calls()).toEqual([...Array(12).fill('DELETE /api/audio?batch_size=1'), 'DELETE /api/storage/account', 'POST /api/storage/oauth/yandex_disk']);
    expect(opened).toHaveLength(1);
    expect([section.getByText('Облако не подключено'), section.queryByText(/Аудиофайлов в текущем хранилище/)]).toEqual([expect.anything(), null]);
  });
});

describe('disconnecting', () => {
  it('waits until the storage is empty, then disconnects on the second press', async () => {
    signedIn(['yandex_disk', 'singer'], 1);
    const { section } = await open('Яндекс Диск — singer');
    const disconnect = button(section, 'Отключить облако');
    expect([disconnect.disabled, describedBy(disconnect)]).toEqual([true, 'Перед отключением очистите аудиофайлы']);
    cleanup();

    fake.userByEmail(email).audio.clear();
    const again = await open('Яндекс Диск — singer');
    fake.reset();
    fireEvent.click(button(again.section, 'Отключить облако'));
    expect(button(again.section, 'Подтвердить отключение').disabled).toBe(false);
    expect(fake.calls()).toEqual([]);
    fireEvent.click(button(again.section, 'Подтвердить отключение'));
    await waitFor(() => expect(again.section.getByText('Облако отключено')).toBeTruthy());
    expect([fake.calls(), fake.userByEmail(email).account]).toEqual([['DELETE /api/storage/account'], null]);
    expect(again.section.getByText('Облако не подключено')).toBeTruthy();
    expect(again.section.queryByRole('button', { name: /Отключить облако|Подтвердить отключение/ })).toBeNull();
  });
});

describe('emptying the storage', () => {
  it('arms on the first press, disarms when the pointer leaves, and empties step by step on the second', async () => {
    signedIn(['yandex_disk', 'singer'], 3);
    const { section } = await open('Яндекс Диск — singer');
    const part = section.getByText('Аудиофайлов в текущем хранилище:').closest('.storage-clear') as HTMLElement;
    expect(part.textContent).toContain('Аудиофайлов в текущем хранилище: 3');
    expect(describedBy(button(section, 'Очистить аудиофайлы'))).toBe('Для того, чтобы поменять облако на другое, очистите текущее.');
    expect(button(section, 'Настроить S3').disabled).toBe(true);
    fireEvent.click(button(section, 'Очистить аудиофайлы'));
    expect(button(section, 'Удалить все из облака').className).toContain('danger');
    fireEvent.mouseLeave(button(section, 'Удалить все из облака'));
    expect(button(section, 'Очистить аудиофайлы').className).not.toContain('danger');
    expect(fake.calls()).not.toContain('DELETE /api/audio?batch_size=1');

    // The second step is held at the service, to see what the first one left.
    let release: () => void = () => {};
    fake.script('DELETE /api/audio', { passThrough: true }, { until: new Promise<void>((go) => (release = go)), passThrough: true });
    fireEvent.click(button(section, 'Очистить аудиофайлы'));
    fireEvent.click(button(section, 'Удалить все из облака'));
    await waitFor(() => expect(section.getByText('Удалено файлов: 1. Осталось: 2.')).toBeTruthy());
    expect(part.textContent).toContain('Аудиофайлов в текущем хранилище: 2');
    expect(section.getAllByRole('button').every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    release();
    await waitFor(() => expect(section.getByText('Аудиофайлы удалены из хранилища — 3')).toBeTruthy());
    expect(section.queryByText('Аудиофайлов в текущем хранилище:')).toBeNull();
    expect(button(section, 'Отключить облако').disabled).toBe(false);
    expect(fake.userByEmail(email).audio.size).toBe(0);
  });

  it.each<{ name: string; answers: ScriptedAnswer[]; text: string; left: number; slow?: boolean }>([
    { name: 'no file removed while some remain', answers: [{ json: { removed: 0, remaining: 3 } }], text: 'В облаке ещё остались файлы. Повторите очистку.', left: 3 },
    { name: 'a count the service cannot have meant', answers: [{ json: { removed: -1, remaining: 0 } }], text: 'Сервер вернул неверный результат очистки облака.', left: 3 },
    { name: 'a failure of the service', answers: [{ passThrough: true }, { status: 500, json: { error: 'Хранилище недоступно' } }], text: 'Хранилище недоступно', left: 2 },
    { name: 'no answer in time', answers: [{ hang: true }, { hang: true }, { hang: true }], text: 'Очистка облака не завершена. Проверьте соединение и повторите.', left: 3, slow: true },
  ])('$name is shown, and the count is read again', async ({ answers, text, left, slow }) => {
    signedIn(['yandex_disk', 'singer'], 3);
    const { section } = await open('Яндекс Диск — singer');
    fake.script('DELETE /api/audio', ...answers);
    if (slow) virtualRender();
    fireEvent.click(button(section, 'Очистить аудиофайлы'));
    fireEvent.click(button(section, 'Удалить все из облака'));
    const shown = () => section.queryByText(text) !== null && !section.getByRole('button', { name: 'Очистить аудиофайлы' }).hasAttribute('disabled');
    if (slow) await until(shown);
    else await waitFor(() => expect(shown()).toBe(true));
    expect(section.getByText(text).closest('[role="alert"]')).toBeTruthy();
    expect((section.getByText('Аудиофайлов в текущем хранилище:').closest('.storage-clear') as HTMLElement).textContent).toContain(`хранилище: ${left}`);
    expect(fake.calls().at(-1)).toBe('GET /api/storage/status');
  });
});

describe('the S3 form', () => {
  const field = (form: ReturnType<typeof within>, label: string) => form.getByLabelText(label) as HTMLInputElement;
  const type = (form: ReturnType<typeof within>, label: string, value: string) => fireEvent.change(field(form, label), { target: { value } });

  it('starts from the first preset, follows the presets, refuses plain http, and forgets the keys once saved', async () => {
    signedIn();
    const { section } = await open('Облако не подключено');
    fireEvent.click(button(section, 'Настроить S3'));
    const form = within(section.getByRole('form', { name: 'Настроить S3' }));
    const place = () => [field(form, 'S3 endpoint — только HTTPS').value, field(form, 'Регион').value];
    expect(place()).toEqual(['https://storage.yandexcloud.net', 'ru-central1']);
    expect([field(form, 'Bucket').value, field(form, 'Access key').value, field(form, 'Secret key').value]).toEqual(['', '', '']);
    fireEvent.click(button(form, 'Amazon S3'));
    expect(place()).toEqual(['https://s3.amazonaws.com', 'us-east-1']);
    fireEvent.click(button(form, 'R2 / Selectel / MinIO'));
    expect(place()).toEqual(['', 'auto']);
    fireEvent.click(button(form, 'Yandex Object Storage'));
    expect(place()).toEqual(['https://storage.yandexcloud.net', 'ru-central1']);
    expect([field(form, 'S3 endpoint — только HTTPS').type, field(form, 'Secret key').type, field(form, 'Access key').autocomplete]).toEqual(['url', 'password', 'off']);
    expect(['S3 endpoint — только HTTPS', 'Регион', 'Bucket', 'Access key', 'Secret key'].every((label) => field(form, label).required)).toBe(true);

    type(form, 'S3 endpoint — только HTTPS', 'http://minio.example.test');
    type(form, 'Регион', 'auto');
    type(form, 'Bucket', 'stems');
    type(form, 'Access key', 'AK-7788');
    type(form, 'Secret key', 'top-secret');
    fake.reset();
    fireEvent.click(button(form, 'Проверить и подключить'));
    expect(section.getByRole('alert').textContent).toBe('Адрес S3 endpoint должен начинаться с https://');
    expect([fake.calls(), field(form, 'Secret key').value]).toEqual([[], 'top-secret']);

    type(form, 'S3 endpoint — только HTTPS', 'https://minio.example.test');
    let release: () => void = () => {};
    fake.script('PUT /api/storage/account', { until: new Promise<void>((go) => (release = go)), passThrough: true });
    fireEvent.click(button(form, 'Проверить и подключить'));
    expect(button(form, 'Проверяем доступ…').disabled).toBe(true);
    release();
    await waitFor(() => expect(section.getByText('Облако подключено.')).toBeTruthy());
    expect(JSON.parse(fake.requests.at(-1)?.text ?? '')).toEqual({ endpoint: 'https://minio.example.test', region: 'auto', bucket: 'stems', access_key: 'AK-7788', secret_key: 'top-secret' });
    expect(section.queryByRole('form')).toBeNull();
    expect(section.getByText('stems — …7788')).toBeTruthy();
    expect(document.body.innerHTML).not.toContain('top-secret');
    expect(JSON.stringify(localStorage)).not.toContain('top-secret');

    fireEvent.click(button(section, 'Обновить ключи'));
    const update = within(section.getByRole('form', { name: 'Обновить ключи' }));
    expect(['S3 endpoint — только HTTPS', 'Регион', 'Bucket', 'Access key', 'Secret key'].map((label) => field(update, label).value)).toEqual([
      'https://minio.example.test',
      'auto',
      'stems',
      '',
      '',
    ]);
    type(update, 'Secret key', 'typed-then-cancelled');
    fireEvent.click(button(update, 'Отмена'));
    expect(section.queryByRole('form')).toBeNull();
    fireEvent.click(button(section, 'Обновить ключи'));
    expect(field(within(section.getByRole('form')), 'Secret key').value).toBe('');
  });

  it('keeps what was typed when the service refuses the keys', async () => {
    signedIn();
    const { section } = await open('Облако не подключено');
    fireEvent.click(button(section, 'Настроить S3'));
    const form = within(section.getByRole('form'));
    type(form, 'Bucket', 'stems');
    type(form, 'Access key', 'AK-7788');
    type(form, 'Secret key', 'wrong');
    fake.script('PUT /api/storage/account', { status: 400, json: { error: 'Нет доступа к бакету stems' } });
    fireEvent.click(button(form, 'Проверить и подключить'));
    await waitFor(() => expect(section.getByRole('alert').textContent).toBe('Нет доступа к бакету stems'));
    expect([field(form, 'Bucket').value, field(form, 'Secret key').value, button(form, 'Проверить и подключить').disabled]).toEqual(['stems', 'wrong', false]);
    expect(section.getByText('Облако не подключено')).toBeTruthy();
  });
});
