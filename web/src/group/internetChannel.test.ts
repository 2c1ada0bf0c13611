// @vitest-environment node
import { createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { type GroupAction, MAX_PARTICIPANTS, MAX_PARTICIPANT_NAME } from './channel';
import { GROUP_MESSAGES } from './groupMessages';
import { InternetChannel } from './internetChannel';
import type { GroupQueuePlan, TransportState } from './queuePlan';
import { type GroupServer, browserSocket, startFake, until } from './testing/groupFixtures';
import { VirtualTimers } from './testing/virtualTimers';

const plan: GroupQueuePlan = {
  version: 1,
  id: 'plan-1',
  entries: [
    { entryId: 'plan-1:0', trackId: 't1', durationSeconds: 100, startSeconds: 0, rate: 1, breakAfterSec: 0 },
    { entryId: 'plan-1:1', trackId: 't2', durationSeconds: 80, startSeconds: 0, rate: 1, breakAfterSec: 0 },
  ],
};

function state(entryIndex: number, playing: boolean, executeAt: number): TransportState {
  return { type: 'transport', trackId: plan.entries[entryIndex].trackId, position: 0, playing, rate: 1, executeAt, queue: plan, entryIndex };
}

let timers: VirtualTimers;
let server: GroupServer;
const channels: InternetChannel[] = [];

function channel(received?: { action: GroupAction; id: string }[]): InternetChannel {
  const c = new InternetChannel({ baseUrl: server.origin + '/', openSocket: browserSocket, native: false, timers });
  if (received) c.onCommand = (action, id) => received.push({ action, id });
  channels.push(c);
  return c;
}

const clockReady = (c: InternetChannel) => until(c, (x) => x.clock.ready);

/** A master in a fresh room and a joiner in it, both with a known clock. */
async function room(skew = 0) {
  server.skew = skew;
  const master = channel();
  const created = await master.create('Клавиши');
  const joined: { action: GroupAction; id: string }[] = [];
  const joiner = channel(joined);
  expect(await joiner.join(created!.code, 'Бас')).toBe(true);
  await Promise.all([clockReady(master), clockReady(joiner)]);
  return { master, joiner, code: created!.code, joined };
}

beforeEach(async () => {
  timers = new VirtualTimers();
  server = await startFake(timers);
});

afterEach(async () => {
  for (const c of channels.splice(0)) c.leave();
  await server.close();
});

describe('room creation', () => {
  it('asks the server, caches a 48-hex master token and connects as master with every query pair', async () => {
    const log = vi.spyOn(console, 'log');
    const master = channel();
    const created = await master.create('Клавиши');
    expect(created?.code).toMatch(/^\d{6}$/);
    expect(master.state).toMatchObject({ status: 'connected', master: true, ready: true, code: created!.code });
    const [request] = server.frames.filter((f) => f.dir === 'http' && f.message.path);
    expect(request.message).toEqual({ path: '/live-sessions', contentType: 'application/json', body: {} });
    const upgrade = server.frames.find((f) => f.message?.query)!.message.query;
    expect(Object.keys(upgrade)).toEqual(['code', 'name', 'start_protocol', 'master_token']);
    expect(upgrade).toMatchObject({ code: created!.code, name: 'Клавиши', start_protocol: '2' });
    expect(upgrade.master_token).toMatch(/^[0-9a-f]{48}$/);

    // Re-creating the same room reuses the cached token: the device is master again.
    master.leave();
    expect(await master.create('Клавиши', created!.code)).toEqual({ code: created!.code });
    const second = server.frames.filter((f) => f.dir === 'http' && f.message.path)[1];
    expect(second.message.body).toEqual({ code: created!.code, master_token: upgrade.master_token });
    expect(master.state.master).toBe(true);
    expect(log).not.toHaveBeenCalled();
  });

  it.each([
    ['without a code, a silent first try is followed by one of 18 s', undefined, ['silence', 'ok'], [10_000], 2, null],
    ['without a code, two silent tries give up', undefined, ['silence', 'silence'], [10_000, 18_000], 2, GROUP_MESSAGES.requestTimeout],
    ['with a code, one try of 18 s only', '123456', ['silence', 'ok'], [18_000], 1, GROUP_MESSAGES.requestTimeout],
    ['a refusal with its own text', '123456', [{ status: 409, body: { error: 'Код комнаты уже занят' } }], [], 1, 'Код комнаты уже занят'],
    ['a refusal without a text', '123456', [{ status: 503, body: {} }], [], 1, GROUP_MESSAGES.serverUnavailable],
    ['a reply without the master token', '123456', ['incomplete'], [], 1, GROUP_MESSAGES.incompleteReply],
  ] as const)('%s', async (_name, code, answers, steps, requests, problem) => {
    server.creationAnswers.push(...answers);
    const master = channel();
    const result = master.create('Клавиши', code);
    const creations = () => server.frames.filter((f) => f.dir === 'http' && f.message.path);
    for (const [i, step] of steps.entries()) {
      await server.waitFor(() => creations().length === i + 1);
      // The request's own time limit is the only timer running.
      expect(timers.pending()).toEqual([step]);
      timers.advance(step);
    }
    const outcome = await result;
    expect(server.frames.filter((f) => f.dir === 'http' && f.message.path)).toHaveLength(requests);
    if (problem === null) expect(outcome?.code).toMatch(/^\d{6}$/);
    else expect({ outcome, status: master.state.status, problem: master.state.problem }).toEqual({ outcome: null, status: 'disconnected', problem });
  });
});

describe('the clock against the server', () => {
  it('sends three clock requests 100 ms apart after the welcome, then one every 10 s', async () => {
    const master = channel();
    await master.create('Клавиши');
    const t0 = timers.now();
    timers.advance(200);
    timers.advance(10_000);
    await server.waitFor(() => server.received('clock').length === 4);
    expect(server.received('clock').map((m) => m.sent_at - t0)).toEqual([0, 100, 200, 10_200]);
  });

  it('turns times both ways with the offset of the set skew', async () => {
    const { master, joiner, joined } = await room(5_000);
    expect(joiner.clock).toEqual({ offset: 5_000, ready: true });
    const now = timers.now();
    master.send(state(0, false, now), 'm:1');
    await until(joiner, () => joined.length === 1);
    expect(server.received('command')[0]).toMatchObject({ command_id: 'm:1', action: { executeAt: now + 5_000 } });
    expect(joined[0]).toEqual({ id: 'm:1', action: state(0, false, now) });
  });

  it('ignores clock replies for another participant, for a time it never sent, and frames that are not JSON', async () => {
    server.answerClocks = false;
    const master = channel();
    const { code } = (await master.create('Клавиши'))!;
    const sentAt = (await server.waitFor((f) => f.dir === 'in' && f.message?.type === 'clock')).message.sent_at;
    const own = server.members(code)[0].id;
    server.inject(code, 'not json {');
    server.inject(code, { type: 'clock', participant_id: 'p-other', sent_at: sentAt, server_ms: 1 });
    server.inject(code, { type: 'clock', participant_id: own, sent_at: sentAt + 1, server_ms: 1 });
    server.inject(code, { type: 'clock', participant_id: own, sent_at: sentAt, server_ms: timers.now() + 42 });
    await clockReady(master);
    expect(master.clock).toEqual({ offset: 42, ready: true });
  });

  it('holds object commands that arrive before the clock, at most 8, and handles them after the first sample', async () => {
    const { master, code } = await room(0);
    server.answerClocks = false;
    const received: { action: GroupAction; id: string }[] = [];
    const late = channel(received);
    await late.join(code, 'Гитара');
    const lateId = server.members(code).at(-1)!.id;
    await server.waitFor((f) => f.dir === 'in' && f.message?.type === 'clock' && f.participant === lateId);
    for (let i = 1; i <= 9; i += 1) server.inject(code, { type: 'command', command_id: `m:${i}`, action: state(0, false, 10_000 + i) });
    await server.waitFor(() => server.sent('command').length >= 9 * 3);
    server.skew = 700;
    server.answerClocks = true;
    timers.advance(100);
    await until(late, () => received.length === 8);
    expect(received.map((r) => [r.id, (r.action as TransportState).executeAt])).toEqual(
      [1, 2, 3, 4, 5, 6, 7, 8].map((i) => [`m:${i}`, 10_000 + i - 700]),
    );
    expect(master.state.status).toBe('connected');
  });
});

describe('commands from the master', () => {
  it('queues object commands until the clock is known: a play keeps the cue for its own entry before it', async () => {
    server.answerClocks = false;
    server.skew = 300;
    const master = channel();
    await master.create('Клавиши');
    const now = timers.now();
    expect(master.send(state(1, false, now), 'm:1')).toBe(true);
    expect(master.send(state(0, false, now), 'm:2')).toBe(true);
    expect(master.send(state(0, true, now + 650), 'm:3')).toBe(true);
    expect(server.received('command')).toEqual([]);
    await server.waitFor((f) => f.dir === 'in' && f.message?.type === 'clock');
    server.answerClocks = true;
    timers.advance(100);
    await server.waitFor(() => server.received('command').length === 2);
    expect(server.received('command').map((m) => [m.command_id, m.action.executeAt - now])).toEqual([
      ['m:2', 300],
      ['m:3', 950],
    ]);
  });

  it('gives a command without an id one made of the time in base 36 and 8 random characters', async () => {
    const { master } = await room();
    master.send('stop');
    await server.waitFor(() => server.received('command').length === 1);
    expect(server.received('command')[0].command_id).toMatch(new RegExp(`^${Math.floor(timers.now()).toString(36)}-[0-9a-z]{8}$`));
  });

  it('a joiner cannot send; readiness goes out with its target, not ready without one', async () => {
    const { joiner } = await room();
    expect(joiner.send('stop', 'j:1')).toBe(false);
    joiner.setReady(true, { planId: 'plan-1', entryId: 'plan-1:0' });
    joiner.setReady(false, { planId: 'plan-1', entryId: 'plan-1:0' });
    await server.waitFor(() => server.received('ready').length === 2);
    expect(server.received('ready')).toEqual([
      { type: 'ready', ready: true, readyFor: { planId: 'plan-1', entryId: 'plan-1:0' } },
      { type: 'ready', ready: false, readyFor: null },
    ]);
  });

  it.each([
    ['a repeated id', (c: string) => [cmd(c, 'm:1'), cmd(c, 'm:1')], ['m:1']],
    ['an older id of the same issuer', (c: string) => [cmd(c, 'm:5'), cmd(c, 'm:4')], ['m:5']],
    ['a command after its run was aborted', (c: string) => [{ type: 'queue_aborted', runId: 'm:7', message: 'Сбой' }, cmd(c, 'm:7')], []],
    ['a command carrying its own abort record', (c: string) => [{ ...cmd(c, 'm:8'), queue_abort: { runId: 'm:8', message: 'Сбой' } }, cmd(c, 'm:8')], []],
    ['a command without an id', (c: string) => [{ type: 'command', action: 'stop' }, cmd(c, 'm:9')], ['m:9']],
  ])('drops %s', async (_name, messages, applied) => {
    const { code, joiner, joined } = await room();
    for (const m of messages(code)) server.inject(code, m);
    server.inject(code, cmd(code, 'z:1'));
    await until(joiner, () => joined.some((j) => j.id === 'z:1'));
    expect(joined.map((j) => j.id)).toEqual([...applied, 'z:1']);
  });

  it('an abort of the current run shows its message and withdraws readiness', async () => {
    const { code, joiner, joined } = await room();
    server.inject(code, cmd(code, 'm:1'));
    await until(joiner, () => joined.length === 1);
    joiner.setReady(true, null);
    server.abort(code, { runId: 'm:1', planId: 'plan-1', entryId: 'plan-1:0', message: 'Переход отменён' });
    await until(joiner, (c) => c.state.problem !== null);
    expect(joiner.state).toMatchObject({ problem: 'Переход отменён', ready: false });
  });
});

function cmd(_code: string, id: string) {
  return { type: 'command', command_id: id, action: 'stop' };
}

describe('start agreement', () => {
  it('prepares and commits on the server clock; the server relays the start to the room', async () => {
    const { master, joiner, joined } = await room(2_000);
    const start = master.startChannel!;
    expect(start.native).toBeNull();
    const now = timers.now();
    await start.prepare(state(0, true, now + 650), 'm:1');
    await start.commit('m:1', now + 650);
    await until(joiner, () => joined.length === 1);
    expect(server.received('prepare_start')[0]).toMatchObject({ command_id: 'm:1', action: { executeAt: now + 2_650 } });
    expect(server.received('commit_start')[0]).toEqual({ type: 'commit_start', command_id: 'm:1', execute_at: now + 2_650 });
    expect((joined[0].action as TransportState).executeAt).toBe(now + 650);
    expect(joiner.startChannel).toBeNull();
  });

  it('allows four requests at once; the fifth and a repeated key are refused; silence fails after 1000 and 250 ms', async () => {
    server.startAnswers.prepare_start = 'silence';
    server.startAnswers.commit_start = 'silence';
    const { master } = await room();
    const start = master.startChannel!;
    const outcomes = ['m:1', 'm:2', 'm:3'].map((id) => start.prepare(state(0, false, 0), id).then(() => 'ok', (e: Error) => e.message));
    const commit = start.commit('m:4', 0).then(() => 'ok', (e: Error) => e.message);
    const fifth = await start.prepare(state(0, false, 0), 'm:5').then(() => 'ok', (e: Error) => e.message);
    expect(fifth).toBe(GROUP_MESSAGES.startBusy);
    timers.advance(250);
    expect(await commit).toBe(GROUP_MESSAGES.startTimeout);
    const again = await start.prepare(state(0, false, 0), 'm:1').then(() => 'ok', (e: Error) => e.message);
    expect(again).toBe(GROUP_MESSAGES.startBusy);
    timers.advance(749);
    timers.advance(1);
    expect(await Promise.all(outcomes)).toEqual([GROUP_MESSAGES.startTimeout, GROUP_MESSAGES.startTimeout, GROUP_MESSAGES.startTimeout]);
  });

  it('a refusal fails with the server text; a dropped connection fails what waits', async () => {
    server.startAnswers.prepare_start = 'refuse';
    const { master, code } = await room();
    await expect(master.startChannel!.prepare(state(0, false, 0), 'm:1')).rejects.toThrow('Сервер отклонил запуск.');
    server.startAnswers.prepare_start = 'silence';
    const waiting = master.startChannel!.prepare(state(0, false, 0), 'm:2');
    await server.waitFor((f) => f.message?.command_id === 'm:2');
    server.drop(code);
    await expect(waiting).rejects.toThrow(GROUP_MESSAGES.connectionChanged);
  });
});

describe('losing and regaining the server', () => {
  it('a browser socket dropped after the welcome reconnects after 500 ms, refuses all but a stop until the group moves on', async () => {
    const { master, joiner, joined, code } = await room();
    master.send(state(0, false, timers.now()), 'm:1');
    await until(joiner, () => joined.length === 1);
    server.drop(code);
    await until(joiner, (c) => c.state.problem === GROUP_MESSAGES.reconnecting);
    expect(joiner.state.status).toBe('connecting');
    expect(timers.pending()).toContain(500);
    const before = server.frames.length;
    timers.advance(500);
    await until(joiner, (c) => c.state.status === 'connected');
    expect(joiner.state).toMatchObject({ problem: GROUP_MESSAGES.reprepare, ready: false });
    await server.waitFor((f) => f.dir === 'in' && f.message?.type === 'resume', { since: before });
    const joinerId = server.members(code).find((m) => m.name === 'Бас')!.id;
    const after = server.frames.slice(before).filter((f) => f.dir === 'in' && f.participant === joinerId && f.message?.type !== 'clock');
    expect(after.map((f) => f.message)).toEqual([{ type: 'ready', ready: false }, { type: 'resume' }]);
    // Ready is not reported while recovering; a playing state is refused, a stop is taken.
    joiner.setReady(true, null);
    timers.advance(500);
    await until(master, (c) => c.state.status === 'connected');
    await clockReady(joiner);
    master.send(state(0, true, timers.now() + 650), 'm:2');
    master.send(state(0, false, timers.now()), 'm:3');
    await until(joiner, () => joined.length === 2);
    expect(joined.map((j) => j.id)).toEqual(['m:1', 'm:3']);
    expect(joiner.state.problem).toBeNull();
    expect(server.received('ready').filter((m) => m.ready === true)).toEqual([]);
  });

  it('a restarted server welcomes with room_recovered: the share token goes and the restart text shows', async () => {
    const { master, joiner, code } = await room();
    const token = 'ab'.repeat(32);
    expect(master.publishShare('AB'.repeat(32))).toBe(false);
    expect(master.publishShare(token)).toBe(true);
    await until(joiner, (c) => c.shareToken === token);
    server.restart();
    await until(joiner, (c) => c.state.status === 'connecting');
    timers.advance(500);
    await until(joiner, (c) => c.state.status === 'connected');
    expect(joiner.state.problem).toBe(GROUP_MESSAGES.serverRestarted);
    expect(joiner.shareToken).toBeNull();
    expect(server.received('repertoire_share')).toEqual([{ type: 'repertoire_share', token }]);
    expect(code).toMatch(/^\d{6}$/);
  });

  it('retries after 500, 1000, 2000, 4000, 8000 ms and then every 10 s, 12 times at most', async () => {
    const opened: number[] = [];
    let closed: Promise<void> = Promise.resolve();
    const master = new InternetChannel({
      baseUrl: server.origin,
      native: false,
      timers,
      openSocket: (url) => {
        opened.push(timers.now());
        const socket = browserSocket(url);
        // Settles once the channel has handled the close too.
        closed = new Promise((done) => socket.addEventListener('close', () => setImmediate(done)));
        return socket;
      },
    });
    channels.push(master);
    await master.create('Клавиши');
    await server.close();
    const delays: number[] = [];
    for (;;) {
      await closed;
      const pending = timers.pending();
      if (pending.length === 0) break;
      expect(pending).toHaveLength(1);
      delays.push(pending[0]);
      timers.advance(pending[0]);
    }
    expect(delays).toEqual([500, 1000, 2000, 4000, 8000, 10_000, 10_000, 10_000, 10_000, 10_000, 10_000, 10_000]);
    expect(opened).toHaveLength(13);
    expect(master.state).toMatchObject({ status: 'disconnected', problem: GROUP_MESSAGES.internetFailed });
    server = await startFake(timers);
  });

  it('a connection welcomed for 30 s or more starts its retries from 500 ms again', async () => {
    const { joiner, code } = await room();
    server.drop(code);
    await until(joiner, (c) => c.state.status === 'connecting');
    timers.advance(500);
    await until(joiner, (c) => c.state.status === 'connected');
    server.drop(code);
    await until(joiner, (c) => c.state.status === 'connecting');
    expect(timers.pending().filter((d) => d >= 500)).toContain(1000);
    timers.advance(1000);
    await until(joiner, (c) => c.state.status === 'connected');
    timers.advance(30_000);
    server.drop(code);
    await until(joiner, (c) => c.state.status === 'connecting' && c.state.problem === GROUP_MESSAGES.reconnecting);
    expect(timers.pending()).toContain(500);
  });

  it('an error message from the server ends the connection without a retry', async () => {
    const { joiner, code } = await room();
    server.error(code, 'Комната закрыта');
    await until(joiner, (c) => c.state.status === 'disconnected');
    const upgrades = () => server.frames.filter((f) => f.message?.upgrade).length;
    const before = upgrades();
    timers.advance(20_000);
    expect(joiner.state).toMatchObject({ status: 'disconnected', problem: 'Комната закрыта' });
    expect(upgrades()).toBe(before);
  });

  it('a socket that cannot be made shows the fixed text, never its address with the master token', async () => {
    const log = vi.spyOn(console, 'error');
    const warn = vi.spyOn(console, 'warn');
    const urls: string[] = [];
    const c = new InternetChannel({
      baseUrl: server.origin,
      native: false,
      timers,
      openSocket: (url) => {
        urls.push(url);
        throw new SyntaxError(`Failed to construct 'WebSocket': The URL '${url}' is invalid.`);
      },
    });
    channels.push(c);
    expect(await c.create('Клавиши')).toBeNull();
    const token = new URL(urls[0]).searchParams.get('master_token');
    expect(token).toMatch(/^[0-9a-f]{48}$/);
    expect(c.state).toMatchObject({ status: 'disconnected', problem: GROUP_MESSAGES.serverFailure });
    expect(JSON.stringify(c.state)).not.toContain(token);
    for (const spy of [log, warn]) expect(JSON.stringify(spy.mock.calls)).not.toContain(token);
  });

  it('no welcome within 10 s disconnects with its text; a refused socket gives the connection failure', async () => {
    const master = channel();
    const { code } = (await master.create('Клавиши'))!;
    server.welcome = false;
    const silent = channel();
    const waiting = silent.join(code, 'Бас');
    await server.waitFor((f) => f.message?.query?.name === 'Бас');
    timers.advance(9_999);
    expect(silent.state.status).toBe('connecting');
    timers.advance(1);
    expect(await waiting).toBe(false);
    expect(silent.state).toMatchObject({ status: 'disconnected', problem: GROUP_MESSAGES.noWelcome });
    const unknown = channel();
    expect(await unknown.join('12a3', 'Бас')).toBe(false);
    expect(unknown.state).toMatchObject({ status: 'disconnected', problem: GROUP_MESSAGES.internetFailed });
    expect(server.frames.at(-1)!.message).toMatchObject({ refused: 'Bad Code' });
  });
});

describe('what the server sends that does not fit', () => {
  it.each([
    ['a share token in capitals', { type: 'repertoire_shared', token: 'AB'.repeat(32) }, (c: InternetChannel) => c.shareToken, null],
    ['a share token too short', { type: 'repertoire_shared', token: 'ab'.repeat(31) }, (c: InternetChannel) => c.shareToken, null],
    ['a good share token', { type: 'repertoire_shared', token: 'ab'.repeat(32) }, (c: InternetChannel) => c.shareToken, 'ab'.repeat(32)],
    ['participants that are not a list', { type: 'participants', participants: 'p1' }, (c: InternetChannel) => c.state.participants, []],
    ['an operation error', { type: 'operation_error', message: 'Команда отклонена' }, (c: InternetChannel) => c.state.problem, 'Команда отклонена'],
    ['a recovery snapshot', { type: 'recovery_snapshot', message: 'Подготовьте заново' }, (c: InternetChannel) => [c.state.problem, c.state.ready], ['Подготовьте заново', false]],
    ['a welcome whose master is the text "true"', { type: 'welcome', master: 'true', participant_id: 'x' }, (c: InternetChannel) => [c.state.master, c.state.code.length], [false, 6]],
    ['a message of no known type', { type: 'surprise', command_id: 'x:1' }, (c: InternetChannel) => c.state.status, 'connected'],
  ])('%s', async (_name, message, read, expected) => {
    const { code, joiner } = await room();
    server.inject(code, message);
    server.inject(code, { type: 'operation_error', message: 'marker' });
    await until(joiner, (c) => c.state.problem === 'marker');
    if (message.type === 'operation_error' || message.type === 'recovery_snapshot') {
      joiner.state = { ...joiner.state, problem: null };
      server.inject(code, message);
      await until(joiner, (c) => c.state.problem !== null);
    }
    expect(read(joiner)).toEqual(expected);
  });

  it('a participant list is taken bounded: at most 64, names cut to 32 characters, an id of no participant left out', async () => {
    const { code, joiner } = await room();
    const crowd = [
      { id: 'x'.repeat(200), name: 'Long id', master: false, ready: true },
      ...Array.from({ length: 100 }, (_, i) => ({ id: `p${i}`, name: 'Гитара'.repeat(20), master: i === 0, ready: true })),
    ];
    server.inject(code, { type: 'participants', participants: crowd });
    await until(joiner, (c) => c.state.participants.some((p) => p.id === 'p0'));
    const list = joiner.state.participants;
    expect([MAX_PARTICIPANTS, MAX_PARTICIPANT_NAME]).toEqual([64, 32]);
    expect(list).toHaveLength(64);
    expect(list[0]).toMatchObject({ id: 'p0', master: true, connection: 'server' });
    expect(list.every((p) => p.name === 'Гитара'.repeat(20).slice(0, 32))).toBe(true);
  });

  it('a room creation answer that never ends is cut off with the server failure text', async () => {
    let sent = 0;
    let closed!: () => void;
    const gone = new Promise<void>((done) => (closed = done));
    const endless = createServer((_req, res) => {
      res.writeHead(200, { 'content-type': 'application/json' });
      const chunk = Buffer.alloc(16 * 1024, 0x20);
      const pour = () => {
        while (!res.destroyed && res.write(chunk)) sent += chunk.length;
        if (!res.destroyed) res.once('drain', pour);
      };
      res.on('close', () => closed());
      pour();
    });
    await new Promise<void>((done) => endless.listen(0, '127.0.0.1', () => done()));
    try {
      const c = new InternetChannel({ baseUrl: `http://127.0.0.1:${(endless.address() as AddressInfo).port}`, openSocket: browserSocket, native: false, timers });
      channels.push(c);
      expect(await c.create('Клавиши', '123456')).toBeNull();
      expect(c.state).toMatchObject({ status: 'disconnected', problem: GROUP_MESSAGES.serverFailure });
      await gone;
      // The reply is let go soon after its limit, not read on.
      expect(sent).toBeLessThan(8 * 1024 * 1024);
    } finally {
      endless.closeAllConnections();
      await new Promise<void>((done) => endless.close(() => done()));
    }
  });

  it('commands held before the clock while recovering count as a snapshot: a stop among them is not obeyed', async () => {
    const { master, code, joiner, joined } = await room();
    server.drop(code);
    await until(joiner, (c) => c.state.status === 'connecting');
    server.answerClocks = false;
    timers.advance(500);
    await until(joiner, (c) => c.state.status === 'connected');
    server.inject(code, { type: 'command', command_id: 'm:1', action: state(0, false, timers.now()) });
    server.answerClocks = true;
    timers.advance(100);
    await until(joiner, (c) => c.clock.ready);
    expect(joined).toEqual([]);
    expect(joiner.state.problem).toBe(GROUP_MESSAGES.reprepare);
    timers.advance(400);
    await until(master, (c) => c.state.status === 'connected');
    await until(master, (c) => c.clock.ready);
    master.send(state(0, false, timers.now()), 'm:2');
    await until(joiner, () => joined.length === 1);
    expect(joined[0].id).toBe('m:2');
  });
});
