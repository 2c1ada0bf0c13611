import { describe, expect, it } from 'vitest';
import type { GroupAction } from './channel';
import { GROUP_MESSAGES } from './groupMessages';
import { LanChannel, lanFailureText } from './lanChannel';
import { FakeLan } from './testing/fakeLan';
import { VirtualTimers } from './testing/virtualTimers';

function setup() {
  const timers = new VirtualTimers();
  const fake = new FakeLan(timers);
  const wall = { offset: 30_000 };
  const lan = new LanChannel({ bridge: fake, timers, wallNow: () => timers.now() + wall.offset });
  const received: { action: GroupAction; id: string }[] = [];
  lan.onCommand = (action, id) => received.push({ action, id });
  return { timers, fake, lan, received, wall };
}

const transport = (executeAt: number, entry = 0) => ({
  type: 'transport',
  trackId: 't1',
  position: 0,
  playing: false,
  rate: 1,
  executeAt,
  queue: { version: 1, id: 'p', entries: [{ entryId: `p:${entry}`, trackId: 't1', durationSeconds: 10, startSeconds: 0, rate: 1, breakAfterSec: 0 }] },
  entryIndex: 0,
});

describe('the LAN channel', () => {
  it('opens a room after calibrating the session clock: the master alone, ready, with its addresses', async () => {
    const { fake, lan } = setup();
    expect(await lan.create('12-34-56', 'Клавиши')).toBe(true);
    expect(fake.calls.map((c) => c.name)).toEqual(['local_session_clock', 'local_session_host']);
    expect(fake.named('local_session_host')).toEqual([{ code: '123456', name: 'Клавиши' }]);
    expect(lan.state).toMatchObject({ status: 'connected', code: '123456', master: true, ready: true, problem: null });
    expect(lan.state.participants).toEqual([{ id: 'lan-master', name: 'Клавиши', master: true, ready: true, connection: 'local' }]);
    expect(lan.addresses).toEqual(['192.0.2.10:41000']);
    expect(lan.startChannel?.native).toBe(41);
  });

  it('moves times by the calibrated offset: out plus, in minus; wall-clock rooms through their clock offset', async () => {
    const { fake, lan, timers, received, wall } = setup();
    await lan.create('123456', 'Клавиши');
    const now = timers.now();
    lan.send(transport(now) as GroupAction, 'm:1');
    await lan.startChannel!.commit('m:2', now + 650);
    expect(fake.named('local_session_send')).toEqual([{ action: transport(now + 250), commandId: 'm:1' }]);
    expect(fake.named('local_session_commit_start')).toEqual([{ operation: 41, commandId: 'm:2', executeAt: now + 900 }]);
    fake.emit({ type: 'command', command_id: 'm:3', native_clock: true, native_applied: 5, action: transport(now + 1250) });
    fake.emit({ type: 'command', command_id: 'm:4', clockOffset: 100, action: transport(now + 30_100) });
    expect(received).toEqual([
      { id: 'm:3', action: { ...transport(now + 1000), nativeApplied: 5 } },
      { id: 'm:4', action: transport(now) },
    ]);
    expect(wall.offset).toBe(30_000);
  });

  it('holds events that come before the reply, keeps those of the new operation in order, and drops others', async () => {
    const { fake, lan, received } = setup();
    fake.during = () => {
      fake.emit({ type: 'participants', participants: [{ id: 'lan-master', name: 'Клавиши', master: true, ready: true }] });
      fake.emit({ type: 'command', command_id: 'old:1', native_clock: true, action: 'stop', operation: 40 });
      fake.emit({ type: 'command', command_id: 'm:1', native_clock: true, action: 'stop' });
    };
    await lan.join('123456', 'Бас', '  ');
    expect(fake.named('local_session_join')).toEqual([{ code: '123456', name: 'Бас', address: null }]);
    expect(received.map((r) => r.id)).toEqual(['m:1']);
    expect(lan.state.participants.map((p) => p.id)).toEqual(['lan-master']);
    lan.leave();
    fake.emit({ type: 'command', command_id: 'm:2', native_clock: true, action: 'stop' });
    expect(received.map((r) => r.id)).toEqual(['m:1']);
    expect(fake.named('local_session_leave')).toHaveLength(1);
  });

  it.each([
    ['reconnecting', { type: 'reconnecting' }, { status: 'connecting', ready: false, problem: GROUP_MESSAGES.lanReconnecting }],
    ['reconnected', { type: 'reconnected', code: '123456', master: false }, { status: 'connected', ready: false, problem: GROUP_MESSAGES.reprepare }],
    ['recovery snapshot', { type: 'recovery_snapshot', transport: {} }, { ready: false, problem: GROUP_MESSAGES.lanReprepare }],
    ['queue aborted', { type: 'queue_aborted', runId: 'r', message: 'Сбой песни' }, { ready: false, problem: 'Сбой песни' }],
    ['an abort record', { type: 'command', queue_abort: { runId: 'r', message: 'Сбой записи' } }, { ready: false, problem: 'Сбой записи' }],
    ['an abort without text', { type: 'queue_aborted', runId: 'r' }, { ready: false, problem: GROUP_MESSAGES.lanAborted }],
    ['the master gone', { type: 'disconnected' }, { status: 'disconnected', code: '', problem: GROUP_MESSAGES.lanMasterLost }],
    ['the master gone for good', { type: 'disconnected', message: 'Не удалось восстановить LAN-связь. Повторите вход по коду.' }, { status: 'disconnected', problem: 'Не удалось восстановить LAN-связь. Повторите вход по коду.' }],
  ])('on a joiner: %s', async (_name, event, expected) => {
    const { fake, lan } = setup();
    await lan.join('123456', 'Бас', null);
    lan.setReady(true, null);
    await Promise.resolve();
    fake.emit(event);
    expect(lan.state).toMatchObject(expected);
  });

  it('reports readiness only as a connected joiner, and its failure text as the problem', async () => {
    const { fake, lan } = setup();
    lan.setReady(true, null);
    await lan.create('123456', 'Клавиши');
    lan.setReady(true, null);
    expect(fake.named('local_session_ready')).toEqual([]);
    await lan.join('123456', 'Бас', '192.0.2.10:41000');
    lan.setReady(true, { planId: 'p', entryId: 'p:0' });
    lan.setReady(false, { planId: 'p', entryId: 'p:0' });
    expect(fake.named('local_session_ready')).toEqual([
      { ready: true, readyFor: { planId: 'p', entryId: 'p:0' } },
      { ready: false, readyFor: null },
    ]);
  });

  it.each([
    ['an unusable clock sample', { nowMs: null }, null, GROUP_MESSAGES.lanClock],
    ['a port held by another copy', null, 'локальное подключение уже использует другая копия Tessaro', GROUP_MESSAGES.lanPortBusy],
    ['a start being agreed', null, 'другой запуск уже согласуется', 'другой запуск уже согласуется'],
    ['any other failure to open', null, 'bind failed', GROUP_MESSAGES.lanOpenFailed],
    ['an address in the wrong form', null, 'Введите адрес в формате 192.168.1.10:12345', 'Введите адрес в формате 192.168.1.10:12345'],
  ])('opening fails on %s', async (_name, clockReply, failure, problem) => {
    const { fake, lan } = setup();
    fake.clockReply = clockReply;
    fake.failNext = failure;
    expect(await lan.create('123456', 'Клавиши')).toBe(false);
    expect(lan.state).toMatchObject({ status: 'disconnected', problem });
  });

  it('a failed join gets the network text', () => {
    expect(lanFailureText('connection refused', false)).toBe(GROUP_MESSAGES.lanJoinFailed);
  });
});
