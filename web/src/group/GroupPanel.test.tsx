import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import jsQR from 'jsqr';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { STORAGE_KEYS } from '../services/storage';
import { GroupPanel, type GroupPanelProps } from './GroupPanel';
import { clampLatency, saveGroupLatency, readGroupLatency, deviceKind } from './groupSettings';
import { GROUP_MESSAGES } from './groupMessages';
import { InternetChannel } from './internetChannel';
import { qrMatrix } from './QrCode';
import { GroupSession } from './sessionClient';
import { type GroupServer, browserSocket, startFake, until } from './testing/groupFixtures';
import { VirtualTimers } from './testing/virtualTimers';

let timers: VirtualTimers;
let server: GroupServer;
const sessions: GroupSession[] = [];

function newSession(): GroupSession {
  const internet = new InternetChannel({ baseUrl: server.origin, native: false, timers, openSocket: browserSocket });
  const session = new GroupSession({ internet, timers, locale: 'ru' });
  sessions.push(session);
  return session;
}

function panel(session: GroupSession, props: Partial<GroupPanelProps> = {}) {
  return render(<GroupPanel session={session} lang="ru" joinLinkBase="https://join.example/app/" {...props} />);
}

const dialog = () => screen.getByRole('dialog');

beforeEach(async () => {
  localStorage.clear();
  timers = new VirtualTimers();
  server = await startFake(timers);
});

afterEach(async () => {
  cleanup();
  for (const s of sessions.splice(0)) s.leave();
  await server.close();
});

describe('the group panel', () => {
  it('opens from its trigger, closes on Escape and with "Закрыть", and explains itself', () => {
    panel(newSession());
    fireEvent.click(screen.getByRole('button', { name: 'Группа' }));
    expect(within(dialog()).getByText('Создайте группу на ведущем устройстве.')).toBeTruthy();
    expect(within(dialog()).getByText('На остальных устройствах введите код группы.')).toBeTruthy();
    fireEvent.keyDown(dialog(), { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Группа' }));
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Закрыть' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('refuses a name of spaces: the field opens with the focus, nothing is created', () => {
    const session = newSession();
    const create = vi.spyOn(session, 'create');
    panel(session);
    fireEvent.click(screen.getByRole('button', { name: 'Группа' }));
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Изменить имя' }));
    fireEvent.change(within(dialog()).getByLabelText('Название устройства'), { target: { value: '    ' } });
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Создать группу' }));
    expect(within(dialog()).getByRole('alert').textContent).toBe('Введите название устройства.');
    expect(document.activeElement).toBe(within(dialog()).getByLabelText('Название устройства'));
    expect(create).not.toHaveBeenCalled();
    expect(localStorage.getItem(STORAGE_KEYS.groupDeviceName)).toBeNull();
  });

  it('keeps the code field to digits as "123 456" and enables connecting only at six', () => {
    panel(newSession());
    fireEvent.click(screen.getByRole('button', { name: 'Группа' }));
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Присоединиться' }));
    const field = within(dialog()).getByLabelText('Код группы') as HTMLInputElement;
    const connect = within(dialog()).getByRole('button', { name: 'Подключиться' }) as HTMLButtonElement;
    fireEvent.change(field, { target: { value: '12a345' } });
    expect([field.value, connect.disabled]).toEqual(['123 45', true]);
    fireEvent.change(field, { target: { value: '12a3456' } });
    expect([field.value, connect.disabled]).toEqual(['123 456', false]);
  });

  it('creates a room under the trimmed stored name and shows the master view with a QR code of the join link', async () => {
    const session = newSession();
    panel(session);
    fireEvent.click(screen.getByRole('button', { name: 'Группа' }));
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Изменить имя' }));
    fireEvent.change(within(dialog()).getByLabelText('Название устройства'), { target: { value: '  Клавиши  ' } });
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Создать группу' }));
    await act(() => until(session, (s) => s.status === 'connected' && s.participants.length === 1));
    expect(localStorage.getItem(STORAGE_KEYS.groupDeviceName)).toBe('Клавиши');
    const view = within(dialog());
    expect(view.getByText('Группа создана')).toBeTruthy();
    expect(view.getByText('Ведущее устройство')).toBeTruthy();
    const code = session.code;
    expect(view.getAllByText(`${code.slice(0, 3)} ${code.slice(3)}`).length).toBeGreaterThan(0);
    const qr = view.getByRole('img', { name: 'Присоединиться к группе' });
    expect(qr.getAttribute('width')).toBe('116');
    expect(qr.getAttribute('data-text')).toBe(`https://join.example/app/?group=${code}`);
    expect(view.getByText('Клавиши').closest('li')!.textContent).toBe('Клавиши ведущее — интернет');
    expect(screen.getByRole('img', { name: 'Подключено' })).toBeTruthy();
  });

  it('joins by invitation once over the internet, and a second panel does not join again', async () => {
    const master = newSession();
    await master.create('Клавиши', 'internet');
    const joiner = newSession();
    const join = vi.spyOn(joiner, 'join');
    localStorage.setItem(STORAGE_KEYS.groupDeviceName, 'Бас');
    panel(joiner, { invitationCode: master.code });
    expect(within(dialog()).getByText('Подключаемся к группе…')).toBeTruthy();
    await act(() => until(joiner, (s) => s.status === 'connected'));
    panel(joiner, { invitationCode: master.code });
    expect(join).toHaveBeenCalledTimes(1);
    expect(join).toHaveBeenCalledWith(master.code, 'Бас', null, 'internet');
  });

  it('a failed invitation shows its text and offers to retry; a short code is only prefilled', async () => {
    const session = newSession();
    panel(session, { invitationCode: '654321' });
    await act(() => until(session, (s) => s.status === 'disconnected' && s.problem !== null));
    await waitFor(() => expect(within(dialog()).getByText('Подключение не установлено')).toBeTruthy());
    expect(within(dialog()).getByRole('alert').textContent).toBe('Не удалось подключиться. Попробуйте ещё раз.');
    expect(within(dialog()).getByRole('button', { name: 'Повторить подключение' })).toBeTruthy();
    cleanup();
    const other = newSession();
    const join = vi.spyOn(other, 'join');
    panel(other, { invitationCode: '12' });
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Группа' }));
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Присоединиться' }));
    expect((within(dialog()).getByLabelText('Код группы') as HTMLInputElement).value).toBe('12');
    expect(join).not.toHaveBeenCalled();
  });

  it('a joiner gets ready for the transport target, but leaves auto-advance queues to the Perform view', async () => {
    const master = newSession();
    await master.create('Клавиши', 'internet');
    const joiner = newSession();
    await joiner.join(master.code, 'Бас', null, 'internet');
    await until(joiner.internet, (c) => c.clock.ready);
    await until(master.internet, (c) => c.clock.ready);
    const onReady = vi.fn();
    const setReady = vi.spyOn(joiner, 'setReady');
    panel(joiner, { onReady });
    const queue = (autoAdvance: boolean) => ({
      version: 1 as const,
      id: autoAdvance ? 'auto' : 'manual',
      autoAdvance,
      entries: [{ entryId: 'e0', trackId: 't1', durationSeconds: 10, startSeconds: 0, rate: 1, breakAfterSec: 0 }],
    });
    for (const autoAdvance of [false, true]) {
      act(() => {
        master.send({ type: 'transport', trackId: 't1', position: 0, playing: false, rate: 1, executeAt: timers.now(), queue: queue(autoAdvance), entryIndex: 0 });
      });
      await act(() => until(joiner, (s) => s.transport?.queue?.id === queue(autoAdvance).id));
      fireEvent.click(screen.getByRole('button', { name: /^Группа/ }));
      expect(within(dialog()).getByText('Ведущее устройство: Клавиши')).toBeTruthy();
      fireEvent.click(within(dialog()).getByRole('button', { name: 'Готов к запуску' }));
      expect(screen.queryByRole('dialog')).toBeNull();
    }
    expect(onReady).toHaveBeenCalledTimes(2);
    expect(setReady.mock.calls).toEqual([[true, { planId: 'manual', entryId: 'e0' }]]);
  });

  it('shows readiness texts as a status and failures as an alert', async () => {
    const session = newSession();
    panel(session);
    fireEvent.click(screen.getByRole('button', { name: 'Группа' }));
    const internet = session.internet as unknown as { update(c: object): void };
    for (const [text, role] of [
      [GROUP_MESSAGES.preparing, 'status'],
      [GROUP_MESSAGES.reconnecting, 'status'],
      [GROUP_MESSAGES.roomNotFound, 'alert'],
    ] as const) {
      act(() => internet.update({ problem: text }));
      expect(within(dialog()).getByRole(role).textContent).toBe(text);
    }
  });

  it('opens the receiving dialog for the address share, remembers the token and drops the parameter on close', () => {
    const done = vi.fn();
    const token = 'c'.repeat(64);
    panel(newSession(), { shareParam: token, onShareParamDone: done });
    expect(within(dialog()).getByText('Получить репертуар')).toBeTruthy();
    expect(localStorage.getItem(STORAGE_KEYS.receivedShare)).toBe(token);
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Закрыть' }));
    expect(done).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('remembers only a share token of the share form from the address', () => {
    for (const [token, kept] of [
      ['0123456789abcdef'.repeat(4), true],
      ['c'.repeat(63), false],
      ['C'.repeat(64), false],
      ['../../etc/passwd', false],
      ['c'.repeat(64) + '"><script>', false],
    ] as const) {
      localStorage.clear();
      panel(newSession(), { shareParam: token });
      expect(within(dialog()).getByText('Получить репертуар')).toBeTruthy();
      expect(localStorage.getItem(STORAGE_KEYS.receivedShare)).toBe(kept ? token : null);
      cleanup();
    }
  });

  it('says it is connecting while a room is created or joined, as leader or as member', async () => {
    const session = newSession();
    panel(session);
    fireEvent.click(screen.getByRole('button', { name: 'Группа' }));
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Создать группу' }));
    const creating = within(dialog()).getByRole('button', { name: 'Подключаю…' }) as HTMLButtonElement;
    expect(creating.disabled).toBe(true);
    expect(within(dialog()).getByText('Ведущий')).toBeTruthy();
    await act(() => until(session, (s) => s.status === 'connected'));
    expect(within(dialog()).queryByRole('button', { name: 'Подключаю…' })).toBeNull();
    cleanup();

    const joiner = newSession();
    panel(joiner);
    fireEvent.click(screen.getByRole('button', { name: 'Группа' }));
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Присоединиться' }));
    fireEvent.change(within(dialog()).getByLabelText('Код группы'), { target: { value: session.code } });
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Подключиться' }));
    const joining = within(dialog()).getByRole('button', { name: 'Подключаюсь…' }) as HTMLButtonElement;
    expect(joining.disabled).toBe(true);
    expect(within(dialog()).getByText('Участник')).toBeTruthy();
    await act(() => until(joiner, (s) => s.status === 'connected'));
    expect(within(dialog()).queryByRole('button', { name: 'Подключаюсь…' })).toBeNull();
  });

  it('keeps the latency correction within -500..2000 ms, rounded, on every change', () => {
    panel(newSession(), { latency: { read: readGroupLatency, save: saveGroupLatency } });
    fireEvent.click(screen.getByRole('button', { name: 'Группа' }));
    const field = within(dialog()).getByLabelText('Коррекция задержки, мс') as HTMLInputElement;
    const stored: (string | null)[] = [];
    const shown: string[] = [];
    for (const value of ['2500', '-600', '12.6', '-7', '']) {
      fireEvent.change(field, { target: { value } });
      stored.push(localStorage.getItem(STORAGE_KEYS.groupOutputLatency));
      shown.push(field.value);
    }
    expect(stored).toEqual(['2000', '-500', '13', '-7', '0']);
    // What is kept is what the field shows at once, not only after it loses the focus.
    expect(shown).toEqual(['2000', '-500', '13', '-7', '']);
    expect([clampLatency('x'), clampLatency(Number.NaN), clampLatency(7.4)]).toEqual([0, 0, 7]);
  });
});

describe('device names and the join link code', () => {
  it.each([
    [{ userAgent: 'Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)' }, 'tablet'],
    [{ userAgent: 'Mozilla/5.0 (Linux; Android 14; SM-X710) Safari' }, 'tablet'],
    [{ userAgent: 'Mozilla/5.0 (Linux; Android 14; Pixel 8) Mobile Safari' }, 'phone'],
    [{ userAgent: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)' }, 'phone'],
    [{ userAgent: 'Mozilla/5.0 (X11; Linux x86_64)' }, 'computer'],
    [undefined, 'device'],
  ])('%o is a %s', (nav, kind) => {
    expect(deviceKind(nav)).toBe(kind);
  });

  it('the QR matrix reads back, through an independent reader, as the join link', () => {
    const text = 'https://join.example/app/?group=123456';
    const matrix = qrMatrix(text);
    const scale = 4;
    const side = (matrix.length + 8) * scale;
    const pixels = new Uint8ClampedArray(side * side * 4).fill(255);
    matrix.forEach((row, r) =>
      row.forEach((dark, c) => {
        if (!dark) return;
        for (let y = 0; y < scale; y += 1)
          for (let x = 0; x < scale; x += 1) {
            const at = (((r + 4) * scale + y) * side + (c + 4) * scale + x) * 4;
            pixels.fill(0, at, at + 3);
          }
      }),
    );
    expect(jsQR(pixels, side, side)?.data).toBe(text);
  });
});
