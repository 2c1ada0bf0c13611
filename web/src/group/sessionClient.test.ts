// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { GroupAction } from './channel';
import { GROUP_MESSAGES } from './groupMessages';
import { InternetChannel } from './internetChannel';
import { LanChannel } from './lanChannel';
import { NativeLiveSocket } from './nativeSocket';
import type { GroupQueuePlan, TransportState } from './queuePlan';
import { GroupSession, masterTransport, positionAt } from './sessionClient';
import { FakeLan } from './testing/fakeLan';
import { FakeNative } from './testing/fakeNative';
import { type GroupServer, browserSocket, startFake, until } from './testing/groupFixtures';
import { VirtualTimers } from './testing/virtualTimers';

const plan = (autoAdvance: boolean): GroupQueuePlan => ({
  version: 1,
  id: autoAdvance ? 'auto-1' : 'plan-1',
  autoAdvance,
  entries: [
    { entryId: 'e0', trackId: 't1', durationSeconds: 100, startSeconds: 0, rate: 1, breakAfterSec: 0 },
    { entryId: 'e1', trackId: 't2', durationSeconds: 80, startSeconds: 0, rate: 1, breakAfterSec: 2 },
  ],
});

let timers: VirtualTimers;
let server: GroupServer;
const sessions: GroupSession[] = [];

interface Device {
  session: GroupSession;
  applied: { action: GroupAction; id: string }[];
  lan: FakeLan | null;
}

function device(options: { lan?: boolean; native?: FakeNative; locale?: () => string } = {}): Device {
  const native = options.native;
  const internet = new InternetChannel({
    baseUrl: server.origin,
    native: native !== undefined,
    timers,
    openSocket: native ? (url) => new NativeLiveSocket(url, native) : browserSocket,
  });
  const fakeLan = options.lan ? new FakeLan(timers) : null;
  const lan = fakeLan ? new LanChannel({ bridge: fakeLan, timers }) : null;
  const applied: { action: GroupAction; id: string }[] = [];
  const nativeStarts: unknown[] = [];
  const session = new GroupSession({
    internet,
    lan,
    timers,
    locale: options.locale ?? 'ru',
    onCommand: (action, id) => applied.push({ action, id }),
    nativeStart: {
      start: async (args) => {
        nativeStarts.push(args);
        return null;
      },
      cancel: async () => null,
    },
  });
  (session as unknown as { nativeStarts: unknown[] }).nativeStarts = nativeStarts;
  sessions.push(session);
  return { session, applied, lan: fakeLan };
}

const clockReady = (s: GroupSession) => until(s.internet, (c) => c.clock.ready);

beforeEach(async () => {
  timers = new VirtualTimers();
  server = await startFake(timers);
});

afterEach(async () => {
  for (const s of sessions.splice(0)) s.leave();
  await server.close();
});

async function internetGroup(skew = 0) {
  server.skew = skew;
  const master = device();
  expect(await master.session.create('Клавиши', 'internet')).toBe(true);
  const joiner = device();
  expect(await joiner.session.join(master.session.code, 'Бас', null, 'internet')).toBe(true);
  await Promise.all([clockReady(master.session), clockReady(joiner.session)]);
  await until(master.session, (s) => s.participants.length === 2);
  return { master, joiner };
}

describe('master transport states', () => {
  it('start 650 ms ahead when playing, now when stopped; a queue entry that does not fit is refused', () => {
    const queue = plan(false);
    expect(masterTransport({ trackId: 't1', position: -3, playing: true }, 1000)).toEqual({ type: 'transport', trackId: 't1', position: 0, playing: true, rate: 1, executeAt: 1650 });
    expect(masterTransport({ trackId: 't2', position: 1, playing: false, queue, entryIndex: 1 }, 1000)).toMatchObject({ executeAt: 1000, entryIndex: 1 });
    for (const bad of [{ trackId: 't1', entryIndex: 1 }, { trackId: 't1', entryIndex: 0, rate: 1.1 }, { trackId: 't1', entryIndex: 5 }]) {
      expect(() => masterTransport({ position: 0, playing: true, queue, ...bad }, 1000)).toThrow(GROUP_MESSAGES.songMismatch);
    }
    const playing = masterTransport({ trackId: 't1', position: 10, playing: true, rate: 2 }, 0);
    expect([positionAt(playing, 650, 100), positionAt(playing, 5650, 100), positionAt(playing, 100_000, 100)]).toEqual([10, 20, 100]);
  });
});

describe('one group over the internet', () => {
  it('a play on an entry nobody prepared goes out as a cue; once all are ready it plays 650 ms ahead', async () => {
    const { master, joiner } = await internetGroup(3_000);
    const play = masterTransport({ trackId: 't1', position: 0, playing: true, queue: plan(false), entryIndex: 0 }, timers.now());
    expect(master.session.send(play)).toBe(true);
    expect(master.session.problem).toBe(GROUP_MESSAGES.preparing);
    await until(joiner.session, () => joiner.applied.length === 1);
    const cue = joiner.applied[0].action as TransportState;
    expect(cue).toMatchObject({ playing: false, entryIndex: 0, executeAt: timers.now() });
    expect(joiner.session.ready).toBe(false);
    const target = { planId: 'plan-1', entryId: 'e0' };
    master.session.setReady(true, target);
    joiner.session.setReady(true, target);
    expect(joiner.session.ready).toBe(true);
    await server.waitFor(() => server.received('command').length === 2);
    const sentAt = timers.now();
    const [first, second] = server.received('command');
    expect(first.action).toMatchObject({ playing: false, executeAt: sentAt + 3_000 });
    expect(second.action).toMatchObject({ playing: true, executeAt: sentAt + 650 + 3_000 });
    expect(second.command_id).toMatch(new RegExp(`^${first.command_id.split(':')[0]}:\\d+$`));
    await until(joiner.session, () => joiner.applied.length === 2);
    expect(master.session.problem).toBeNull();
    expect(master.applied.map((a) => (a.action as TransportState).playing)).toEqual([false, true]);
  });

  it('a joiner preparing its entry again is not ready meanwhile: the master\'s play waits for it', async () => {
    const { master, joiner } = await internetGroup();
    const target = { planId: 'plan-1', entryId: 'e0' };
    const play = masterTransport({ trackId: 't1', position: 0, playing: true, queue: plan(false), entryIndex: 0 }, timers.now());
    master.session.send({ ...play, playing: false });
    await until(joiner.session, () => joiner.applied.length === 1);
    master.session.setReady(true, target);
    joiner.session.setReady(true, target);
    await until(master.session, (s) => s.participants.some((p) => !p.master && p.ready));
    joiner.session.unprepare();
    expect(joiner.session.ready).toBe(false);
    await until(master.session, (s) => s.participants.some((p) => !p.master && !p.ready));
    master.session.send(play);
    expect(master.session.problem).toBe(GROUP_MESSAGES.preparing);
    joiner.session.setReady(true, target);
    await server.waitFor(() => server.received('command').some((c) => c.action?.playing === true));
    expect(master.session.problem).toBeNull();
  });

  it('ignores an own command with an older counter that comes back late, and any id its fence refused', async () => {
    const { master } = await internetGroup();
    master.session.send(masterTransport({ trackId: 't1', position: 0, playing: false }, timers.now()));
    master.session.send(masterTransport({ trackId: 't1', position: 5, playing: false }, timers.now()));
    await server.waitFor(() => server.received('command').length === 2);
    const [older, newer] = server.received('command');
    await until(master.session, () => master.applied.length === 2);
    server.inject(master.session.code, { type: 'command', command_id: older.command_id.replace(/:\d+$/, ':1'), action: 'stop' });
    server.inject(master.session.code, { type: 'command', command_id: 'other:1', action: 'stop' });
    await until(master.session, () => master.applied.length === 3);
    expect(master.applied.map((a) => a.id)).toEqual([older.command_id, newer.command_id, 'other:1']);
  });

  it('a command of the room left behind, replayed by the server in a new room, is not applied', async () => {
    const { master, joiner } = await internetGroup();
    const stopAt = (position: number) => masterTransport({ trackId: 't1', position, playing: false }, timers.now());
    master.session.send(stopAt(5));
    await until(joiner.session, () => joiner.applied.length === 1);
    const [old] = server.received('command');
    // Another master opens a new room; the joiner moves there, and its fence starts anew.
    const other = device();
    expect(await other.session.create('Гитара', 'internet')).toBe(true);
    expect(await joiner.session.join(other.session.code, 'Бас', null, 'internet')).toBe(true);
    await clockReady(joiner.session);
    server.inject(other.session.code, { type: 'command', command_id: old.command_id, action: old.action });
    server.inject(other.session.code, { type: 'command', command_id: 'fresh:1', action: 'stop' });
    await until(joiner.session, () => joiner.applied.length === 2);
    expect(joiner.applied.map((a) => a.id)).toEqual([old.command_id, 'fresh:1']);
  });

  it('merges participants: master first, then names in the locale order', async () => {
    const { master } = await internetGroup();
    const third = device();
    await third.session.join(master.session.code, 'Аккордеон', null, 'internet');
    await until(master.session, (s) => s.participants.length === 3);
    expect(master.session.participants.map((p) => [p.name, p.connection, p.id.startsWith('server:')])).toEqual([
      ['Клавиши', 'server', true],
      ['Аккордеон', 'server', true],
      ['Бас', 'server', true],
    ]);
  });

  it('orders names by the language the interface shows, also after it changed', async () => {
    let language = 'en-US';
    const master = device({ locale: () => language });
    expect(await master.session.create('Клавиши', 'internet')).toBe(true);
    for (const name of ['Phone', 'Бас', 'bass']) {
      expect(await device().session.join(master.session.code, name, null, 'internet')).toBe(true);
    }
    await until(master.session, (s) => s.participants.length === 4);
    // Code-point order would put "Phone" before "bass".
    const cases: [string, string[]][] = [
      ['en-US', ['Клавиши', 'bass', 'Phone', 'Бас']],
      ['ru-RU', ['Клавиши', 'Бас', 'bass', 'Phone']],
    ];
    for (const [locale, names] of cases) {
      language = locale;
      expect(master.session.participants.map((p) => p.name), locale).toEqual(names);
    }
  });
});

describe('one group over both channels', () => {
  async function both(options: { native?: boolean } = {}) {
    const native = options.native ? new FakeNative() : undefined;
    if (native) native.connect = true;
    const master = device({ lan: true, native });
    expect(await master.session.create('Клавиши', 'auto')).toBe(true);
    await clockReady(master.session);
    expect(master.session.channels).toEqual({ local: true, server: true });
    return master;
  }

  it('folds the LAN master into the internet master as one entry on both connections', async () => {
    const master = await both();
    await until(master.session, (s) => s.participants.length >= 1);
    expect(master.session.participants).toEqual([expect.objectContaining({ name: 'Клавиши', connection: 'both', master: true })]);
    expect(master.lan!.named('local_session_host')).toEqual([{ code: master.session.code, name: 'Клавиши' }]);
  });

  it('a manual queue starts by prepare and commit on both channels with one moment', async () => {
    const master = await both();
    const play = masterTransport({ trackId: 't1', position: 0, playing: true, queue: plan(false), entryIndex: 0 }, timers.now());
    master.session.send({ ...play, playing: false });
    master.session.setReady(true, { planId: 'plan-1', entryId: 'e0' });
    const now = timers.now();
    expect(master.session.send(play)).toBe(true);
    expect(master.session.problem).toBe(GROUP_MESSAGES.startingBoth);
    await until(master.session, () => master.applied.some((a) => (a.action as TransportState).playing));
    const [commit] = server.received('commit_start');
    const [lanCommit] = master.lan!.named('local_session_commit_start') as { executeAt: number; commandId: string }[];
    expect(commit.execute_at).toBe(now + 650);
    expect(lanCommit.executeAt).toBe(now + 650 + 250);
    expect(lanCommit.commandId).toBe(commit.command_id);
    expect(server.received('prepare_start')[0].command_id).toBe(commit.command_id);
    expect(master.session.problem).toBeNull();
  });

  it('an auto-advance queue starts through the native start with the socket and the LAN operation', async () => {
    const master = await both({ native: true });
    const play = masterTransport({ trackId: 't1', position: 0, playing: true, queue: plan(true), entryIndex: 0 }, timers.now());
    master.session.send({ ...play, playing: false });
    master.session.setReady(true, { planId: 'auto-1', entryId: 'e0', queuePrepared: true });
    master.session.send(play);
    const starts = (master.session as unknown as { nativeStarts: { socketId: string; lanOperation: number; commandId: string }[] }).nativeStarts;
    expect(starts).toHaveLength(1);
    expect(starts[0]).toMatchObject({ socketId: expect.any(String), lanOperation: 41 });
    expect(server.received('prepare_start')).toEqual([]);
  });

  it('a browser socket cannot carry an auto-advance start on both channels', async () => {
    const master = await both();
    const play = masterTransport({ trackId: 't1', position: 0, playing: true, queue: plan(true), entryIndex: 0 }, timers.now());
    master.session.send({ ...play, playing: false });
    master.session.setReady(true, { planId: 'auto-1', entryId: 'e0', queuePrepared: true });
    master.session.send(play);
    expect(master.session.problem).toBe(GROUP_MESSAGES.nativeBothUnavailable);
  });

  // Each row holds one channel's prepare, changes the group meanwhile, then lets the prepare answer.
  it.each([
    ['someone joins while the internet prepares', 'internet', 'join'],
    ['the master leaves while the LAN prepares', 'lan', 'leave'],
  ] as const)('no commit goes out on either channel when %s', async (_, held, change) => {
    let release: () => void = () => {};
    if (held === 'internet') server.startAnswers.prepare_start = 'silence';
    const master = await both();
    if (held === 'lan') master.lan!.holdPrepare = new Promise<void>((done) => (release = done));
    const play = masterTransport({ trackId: 't1', position: 0, playing: true, queue: plan(false), entryIndex: 0 }, timers.now());
    master.session.send({ ...play, playing: false });
    master.session.setReady(true, { planId: 'plan-1', entryId: 'e0' });
    const code = master.session.code;
    master.session.send(play);
    await server.waitFor((f) => f.message?.type === 'prepare_start');
    const startId = server.received('prepare_start')[0].command_id as string;
    if (change === 'join') {
      const late = device();
      await late.session.join(code, 'Бас', null, 'internet');
      await until(master.session, (s) => s.problem === GROUP_MESSAGES.rosterChanged);
      server.inject(code, { type: 'start_prepared', command_id: startId, accepted: true });
      // Once the marker after the answer is in, the answer has been handled;
      // a frame sent after that reaches the server after any commit would.
      server.inject(code, { type: 'operation_error', message: 'marker' });
      await until(master.session.internet, (c) => c.state.problem === 'marker');
      master.session.send('stop');
      await server.waitFor(() => server.received('command').some((c) => c.action === 'stop'));
    } else {
      // The internet has agreed: only the LAN's answer is outstanding when the master leaves.
      await server.waitFor((f) => f.dir === 'out' && f.message?.type === 'start_prepared');
      server.inject(code, { type: 'operation_error', message: 'marker' });
      await until(master.session.internet, (c) => c.state.problem === 'marker');
      master.session.leave();
      release();
      // The held answer and all that follows it run before the next turn of the loop.
      await new Promise((done) => setImmediate(done));
    }
    expect(server.received('commit_start')).toEqual([]);
    expect(master.lan!.named('local_session_commit_start')).toEqual([]);
    expect(master.applied.some((a) => (a.action as TransportState).playing)).toBe(false);
  });

  // The interface writes "planId" first and the native group answer
  // "entryId" first: the same readiness reported again by the other writer
  // changes nothing, and a native start waiting for its moment goes on.
  it('a joiner reporting the same readiness with its members in another order keeps a native start', async () => {
    const master = await both({ native: true });
    const joiner = device();
    await joiner.session.join(master.session.code, 'Бас', null, 'internet');
    const play = masterTransport({ trackId: 't1', position: 0, playing: true, queue: plan(true), entryIndex: 0 }, timers.now());
    master.session.send({ ...play, playing: false });
    master.session.setReady(true, { planId: 'auto-1', entryId: 'e0', queuePrepared: true });
    await until(joiner.session, () => joiner.applied.length === 1);
    joiner.session.internet.setReady(true, { planId: 'auto-1', entryId: 'e0', queuePrepared: true });
    await until(master.session, (s) => s.participants.some((p) => !p.master && p.ready));
    const nativeStart = (master.session as unknown as { nativeStart: { start: () => Promise<null> } }).nativeStart;
    nativeStart.start = () => new Promise(() => {});
    master.session.send(play);
    expect(master.session.problem).toBe(GROUP_MESSAGES.startingBoth);
    const reports = server.received('ready').length;
    joiner.session.internet.setReady(true, { entryId: 'e0', planId: 'auto-1', queuePrepared: true });
    await server.waitFor(() => server.received('ready').length > reports);
    server.inject(master.session.code, { type: 'operation_error', message: 'marker' });
    await until(master.session.internet, (c) => c.state.problem === 'marker');
    expect(master.session.problem).toBe(GROUP_MESSAGES.startingBoth);
    expect(server.received('command').filter((c) => c.action?.cancelledStart)).toEqual([]);
  });

  // The master's engine lets go of the bound set while it prepares the same
  // entry again (after a pause or a seek): a press then must wait, not go
  // out to a native start that refuses it.
  it('a master preparing its entry again: a play pressed meanwhile waits and goes out once it is ready; a start on its way stays', async () => {
    const master = await both({ native: true });
    const target = { planId: 'auto-1', entryId: 'e0', queuePrepared: true };
    const play = masterTransport({ trackId: 't1', position: 0, playing: true, queue: plan(true), entryIndex: 0 }, timers.now());
    const nativeStart = (master.session as unknown as { nativeStart: { start: (args: unknown) => Promise<null>; cancel: (id: string) => Promise<null> } }).nativeStart;
    const started: unknown[] = [];
    const cancelled: string[] = [];
    nativeStart.start = (args) => (started.push(args), new Promise(() => {}));
    nativeStart.cancel = async (id) => (cancelled.push(id), null);
    master.session.send({ ...play, playing: false });
    master.session.setReady(true, target);
    master.session.unprepare();
    expect(master.session.ready).toBe(false);
    expect(master.session.send(play)).toBe(true);
    expect([started.length, master.session.problem]).toEqual([0, GROUP_MESSAGES.preparing]);
    master.session.setReady(true, target);
    expect([started.length, master.session.problem]).toEqual([1, GROUP_MESSAGES.startingBoth]);
    master.session.unprepare();
    expect([cancelled, master.session.problem]).toEqual([[], GROUP_MESSAGES.startingBoth]);
    const sent = master.lan!.named('local_session_send') as { action: TransportState }[];
    expect(sent.filter((s) => s.action.cancelledStart)).toEqual([]);
  });

  it('someone joining while a start is agreed cancels it with a stop-like state under a new id', async () => {
    server.startAnswers.prepare_start = 'silence';
    const master = await both();
    const play = masterTransport({ trackId: 't1', position: 0, playing: true, queue: plan(false), entryIndex: 0 }, timers.now());
    master.session.send({ ...play, playing: false });
    master.session.setReady(true, { planId: 'plan-1', entryId: 'e0' });
    master.session.send(play);
    await server.waitFor((f) => f.message?.type === 'prepare_start');
    const startId = server.received('prepare_start')[0].command_id as string;
    const late = device();
    await late.session.join(master.session.code, 'Бас', null, 'internet');
    await until(master.session, (s) => s.problem === GROUP_MESSAGES.rosterChanged);
    await server.waitFor(() => server.received('command').length === 2);
    const stop = server.received('command')[1];
    expect(stop.action).toMatchObject({ playing: false, cancelledStart: startId });
    expect(stop.command_id).not.toBe(startId);
    expect(server.received('cancel_start')).toEqual([{ type: 'cancel_start', command_id: startId }]);
    expect(master.lan!.named('local_session_cancel_start')).toEqual([{ operation: 41, commandId: startId }]);
    expect((master.lan!.named('local_session_send').at(-1) as { commandId: string }).commandId).toBe(stop.command_id);
  });
});

describe('joining by channel', () => {
  it('"auto" tries the internet first and only then the LAN; a typed address goes straight to the LAN', async () => {
    const joiner = device({ lan: true });
    expect(await joiner.session.join('999999', 'Бас', null, 'auto')).toBe(true);
    expect(joiner.lan!.named('local_session_join')).toEqual([{ code: '999999', name: 'Бас', address: null }]);
    expect(joiner.session.channels).toEqual({ local: true, server: false });
    const typed = device({ lan: true });
    await typed.session.join('123456', 'Гитара', '192.0.2.10:41000', 'auto');
    expect(server.frames.filter((f) => f.message?.query?.name === 'Гитара')).toEqual([]);
    expect(typed.lan!.named('local_session_join')).toEqual([{ code: '123456', name: 'Гитара', address: '192.0.2.10:41000' }]);
  });
});
