// The sharing dialog over a sharing object whose operations the test holds:
// what the sender and the receiver see, the link and its QR code, and that
// nothing closes it while it works.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { SharedRepertoire } from '../cloud/client';
import { documentFixture } from '../test/fixtures';
import { ShareDialog, type Sharing } from './ShareDialog';

afterEach(cleanup);

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

function sharing(over: Partial<Sharing> = {}): Sharing {
  const project = documentFixture();
  project.setlists.push({ id: 's2', name: 'Fest', trackIds: ['t2'] });
  return { project, load: vi.fn(), publish: vi.fn(), receive: vi.fn(), ...over };
}

describe('the sender', () => {
  it('offers every setlist checked, shares the chosen ones, and shows the link as a QR code and a copy button', async () => {
    const published = deferred<string>();
    const s = sharing({ publish: vi.fn(() => published.promise) });
    const onClose = vi.fn();
    const copied: string[] = [];
    render(<ShareDialog sharing={s} token={null} groupCode="ROOM1" onClose={onClose} publicAddress="https://app.example/" clipboard={async (t) => void copied.push(t)} />);
    expect(screen.getByRole('heading').textContent).toBe('Поделиться репертуаром');
    expect(screen.getByLabelText('Club · 2 песни')).toHaveProperty('checked', true);
    fireEvent.click(screen.getByLabelText('Fest · 1 песня'));
    fireEvent.click(screen.getByRole('button', { name: 'Поделиться сет-листами и аудио' }));
    expect(s.publish).toHaveBeenCalledWith(['s1'], expect.any(Function));
    expect(screen.getByRole('button', { name: 'Готовим репертуар…' })).toHaveProperty('disabled', true);
    act(() => (vi.mocked(s.publish).mock.calls[0][1] as (m: string) => void)('Загружаю drums.wav'));
    expect(screen.getByRole('status').textContent).toBe('Загружаю drums.wav');
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    fireEvent.click(screen.getByRole('button', { name: 'Закрыть' }));
    expect(onClose).not.toHaveBeenCalled();

    const token = 'ab'.repeat(32);
    await act(async () => published.resolve(token));
    const link = `https://app.example/?share=${token}&group=ROOM1`;
    expect(screen.getByText('Ссылка на репертуар готова')).toBeTruthy();
    const qr = screen.getByRole('img');
    expect([qr.getAttribute('data-text'), qr.getAttribute('width'), qr.querySelector('title')?.textContent]).toEqual([link, '164', 'Получить репертуар']);
    expect(qr.querySelector('rect')?.getAttribute('fill')).toBe('#eee9df');
    expect(qr.querySelector('path')?.getAttribute('fill')).toBe('#121416');
    // The link replaces the list, and nothing of receiving shows.
    expect(screen.queryByRole('button', { name: 'Поделиться сет-листами и аудио' })).toBeNull();
    expect(screen.queryByText('Репертуар получен')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Скопировать ссылку' }));
    expect(await screen.findByText('Ссылка скопирована')).toBeTruthy();
    expect(copied).toEqual([link]);
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    expect(onClose).toHaveBeenCalledOnce();
  });

  it('with nothing checked cannot share, and a failure shows its message', async () => {
    const s = sharing({ publish: vi.fn(async () => Promise.reject(new Error('Сначала подключите облако'))) });
    render(<ShareDialog sharing={s} token={null} onClose={vi.fn()} clipboard={async () => Promise.reject(new Error('no'))} />);
    fireEvent.click(screen.getByLabelText('Fest · 1 песня'));
    fireEvent.click(screen.getByLabelText('Club · 2 песни'));
    expect(screen.getByRole('button', { name: 'Поделиться сет-листами и аудио' })).toHaveProperty('disabled', true);
    fireEvent.click(screen.getByLabelText('Club · 2 песни'));
    fireEvent.click(screen.getByRole('button', { name: 'Поделиться сет-листами и аудио' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Сначала подключите облако');
  });
});

describe("the system's clipboard", () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ['takes the link', async () => {}, 'Ссылка скопирована'],
    ['refuses it', async () => Promise.reject(new Error('denied')), 'Не удалось скопировать ссылку. Используйте QR-код.'],
  ])('%s', async (_, write, shown) => {
    const written: string[] = [];
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText: (t: string) => (written.push(t), write()) } });
    const s = sharing({ publish: vi.fn(async () => 'ab'.repeat(32)) });
    render(<ShareDialog sharing={s} token={null} onClose={vi.fn()} publicAddress="https://app.example/" />);
    fireEvent.click(screen.getByRole('button', { name: 'Поделиться сет-листами и аудио' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Скопировать ссылку' }));
    expect(await screen.findByText(shown)).toBeTruthy();
    expect(written).toEqual([`https://app.example/?share=${'ab'.repeat(32)}`]);
  });
});

describe('the receiver', () => {
  const token = 'cd'.repeat(32);
  const shared: SharedRepertoire = {
    project: documentFixture(),
    audio: [
      { id: 'a', fileName: 'drums.wav', sizeBytes: 2000, checksum: 'e'.repeat(64) },
      { id: 'b', fileName: 'bass.wav', sizeBytes: 1000, checksum: 'f'.repeat(64) },
    ],
  };

  it('loads the link, lists its setlists and audio, downloads it and says so', async () => {
    const received = deferred<void>();
    const s = sharing({ load: vi.fn(async () => shared), receive: vi.fn(() => received.promise) });
    const onReceived = vi.fn();
    render(<ShareDialog sharing={s} token={token} onClose={vi.fn()} onReceived={onReceived} />);
    expect(screen.getByRole('heading').textContent).toBe('Получить репертуар');
    expect(await screen.findByText('Аудио: 2 файла · 3 КБ')).toBeTruthy();
    expect(screen.getByText('Club · 2 песни')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Скачать сет-листы и аудио' }));
    expect(screen.getByRole('button', { name: 'Скачиваем…' })).toBeTruthy();
    expect(screen.getByRole('status').textContent).toBe('Загружаем…');
    await act(async () => received.resolve());
    expect(screen.getByText('Репертуар получен')).toBeTruthy();
    expect(onReceived).toHaveBeenCalledWith(token);
    expect(screen.getByRole('button', { name: 'К песням' })).toBeTruthy();
  });

  it('opens loading, cannot be closed meanwhile, and takes no answer for a link it no longer shows', async () => {
    const loads = new Map([token, 'ef'.repeat(32)].map((t) => [t, deferred<SharedRepertoire>()]));
    const s = sharing({ load: vi.fn((t: string) => loads.get(t)!.promise) });
    const onClose = vi.fn();
    const view = render(<ShareDialog sharing={s} token={token} onClose={onClose} />);
    expect(screen.getByRole('status').textContent).toBe('Загружаем…');
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    expect(onClose).not.toHaveBeenCalled();

    // Another link replaces the first while both load; the first answers last.
    view.rerender(<ShareDialog sharing={s} token={'ef'.repeat(32)} onClose={onClose} />);
    const other = { ...shared, audio: shared.audio.slice(0, 1) };
    await act(async () => loads.get('ef'.repeat(32))!.resolve(other));
    await act(async () => loads.get(token)!.resolve(shared));
    expect(screen.getByText('Аудио: 1 файл · 2 КБ')).toBeTruthy();

    // Opened again to send, it offers nothing of the link it had loaded.
    view.rerender(<ShareDialog sharing={s} token={null} onClose={onClose} />);
    expect(screen.queryByText('Аудио: 1 файл · 2 КБ')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Скачать сет-листы и аудио' })).toBeNull();
  });

  it('a receive without anyone to tell of it ends as well, and shows nothing of sending', async () => {
    const s = sharing({ load: vi.fn(async () => shared), receive: vi.fn(async () => {}) });
    render(<ShareDialog sharing={s} token={token} onClose={vi.fn()} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Скачать сет-листы и аудио' }));
    expect(await screen.findByText('Репертуар получен')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Поделиться сет-листами и аудио' })).toBeNull();
  });

  it('a link that cannot be opened shows why', async () => {
    const s = sharing({ load: vi.fn(async () => Promise.reject(new Error(''))) });
    render(<ShareDialog sharing={s} token={token} onClose={vi.fn()} />);
    expect((await screen.findByRole('alert')).textContent).toBe('Не удалось открыть репертуар.');
  });
});
