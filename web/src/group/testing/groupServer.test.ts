// @vitest-environment node
// The fake group server's permit for the next entry of a running automatic
// set: whole-program tests of a group set rely on it answering the master's
// renewal the way a LAN master does, on the server's own (here virtual) clock.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { WebSocket } from 'ws';
import { type GroupServer, startFake } from './groupFixtures';
import { VirtualTimers } from './virtualTimers';

const CODE = '482913';
const TOKEN = 'ab'.repeat(24);
const SONG_MS = 3000;
const BREAK_MS = 1000;
const plan = {
  version: 1,
  id: 'plan-1',
  autoAdvance: true,
  entries: ['a', 'b', 'c'].map((t, i) => ({ entryId: `e${i}`, trackId: t, durationSeconds: SONG_MS / 1000, startSeconds: 0, rate: 1, breakAfterSec: BREAK_MS / 1000 })),
};

describe('the fake group server permits a transition', () => {
  let timers: VirtualTimers;
  let server: GroupServer;
  let sockets: WebSocket[];

  beforeEach(async () => {
    timers = new VirtualTimers();
    server = await startFake(timers);
    server.createRoom(CODE, TOKEN);
    sockets = [];
  });
  afterEach(async () => {
    for (const s of sockets) s.terminate();
    await server.close();
  });

  const join = async (name: string, master: boolean) => {
    const query = `code=${CODE}&start_protocol=4&queue_failure_protocol=1&name=${name}${master ? `&master_token=${TOKEN}` : ''}`;
    const socket = new WebSocket(`${server.origin.replace(/^http/, 'ws')}/live-sessions/ws?${query}`);
    sockets.push(socket);
    await new Promise((open, fail) => {
      socket.once('open', open);
      socket.once('error', fail);
    });
    await server.waitFor((f) => f.dir === 'out' && f.message?.type === 'welcome' && f.participant === server.members(CODE).at(-1)?.id);
    return socket;
  };
  // Sends a message and waits until the server has taken it.
  const say = async (socket: WebSocket, message: Record<string, unknown>) => {
    const since = server.frames.length;
    socket.send(JSON.stringify(message));
    await server.waitFor((f) => f.dir === 'in' && f.message?.type === message.type, { since });
  };
  // A deferred native start released at once: entry 0 plays from `at`.
  const run = async (master: WebSocket, id: string, at: number) => {
    const action = { type: 'transport', trackId: 'a', position: 0, playing: true, rate: 1, executeAt: at, queue: plan, entryIndex: 0, confirmationRequired: true };
    await say(master, { type: 'prepare_start', command_id: id, action });
    await say(master, { type: 'commit_start', command_id: id, execute_at: at, deferred: true });
    await say(master, { type: 'release_start', command_id: id });
  };
  const report = (socket: WebSocket, runId: string, entryIndex: number) =>
    say(socket, { type: 'transition_ready', runId, planId: plan.id, entryId: `e${entryIndex}`, entryIndex });
  // The transition the master's renewal brings back.
  const confirm = async (master: WebSocket, id: string) => {
    const since = server.frames.length;
    master.send(JSON.stringify({ type: 'confirm_start', command_id: id }));
    const frame = await server.waitFor((f) => f.dir === 'out' && f.message?.type === 'start_confirmed', { since });
    expect(frame.message.validUntil).toBe(timers.now() + 1500);
    return frame.message.transition;
  };

  // Times are relative to the planned start t of entry 1 (4 s after the set began).
  it.each([
    { name: 'every member fresh and ready for entry 1', reports: [[0, 1, -1000], [1, 1, -1000]], now: -1000, permit: 1 },
    { name: 'a member without a report', reports: [[0, 1, -1000]], now: -1000, permit: null },
    { name: 'a report 700 ms old', reports: [[0, 1, -1700], [1, 1, -1000]], now: -1000, permit: 1 },
    { name: 'a report 701 ms old', reports: [[0, 1, -1701], [1, 1, -1000]], now: -1000, permit: null },
    { name: 'the earliest moment, 3500 ms ahead', reports: [[0, 1, -3500], [1, 1, -3500]], now: -3500, permit: 1 },
    { name: 'too early, 3501 ms ahead', reports: [[0, 1, -3501], [1, 1, -3501]], now: -3501, permit: null },
    { name: 'the latest moment, 100 ms after', reports: [[0, 1, 100], [1, 1, 100]], now: 100, permit: 1 },
    { name: 'too late, 101 ms after', reports: [[0, 1, 101], [1, 1, 101]], now: 101, permit: null },
    { name: 'reports for entries 1 and 2 permit entry 1', reports: [[0, 2, -1000], [1, 1, -1000]], now: -1000, permit: 1 },
    { name: 'a report for the playing entry permits nothing', reports: [[0, 0, -1000], [1, 0, -1000]], now: -1000, permit: null },
  ])('$name', async ({ reports, now, permit }) => {
    const members = [await join('Stage', true), await join('Bass', false)];
    const start = timers.now() + 1000;
    const t = start + SONG_MS + BREAK_MS;
    await run(members[0], 'ui:1', start);
    for (const [who, entry, at] of [...reports].sort((a, b) => a[2] - b[2])) {
      timers.advance(t + at - timers.now());
      await report(members[who], 'ui:1', entry);
    }
    timers.advance(t + now - timers.now());
    const transition = await confirm(members[0], 'ui:1');
    expect(transition).toEqual(permit === null ? null : { entryId: `e${permit}`, entryIndex: permit, executeAt: t });
  });

  it('takes only reports of the running set, never moves a member back, and can be turned off', async () => {
    const [master, bass] = [await join('Stage', true), await join('Bass', false)];
    const start = timers.now() + 1000;
    const t2 = start + 2 * (SONG_MS + BREAK_MS);
    await run(master, 'ui:1', start);
    timers.advance(t2 - 2000 - timers.now());
    // Another run's report and one naming the wrong entry are not kept.
    await report(master, 'ui:0', 2);
    await say(bass, { type: 'transition_ready', runId: 'ui:1', planId: plan.id, entryId: 'e1', entryIndex: 2 });
    expect(await confirm(master, 'ui:1')).toBeNull();
    await report(master, 'ui:1', 2);
    await report(bass, 'ui:1', 2);
    // A later report for an earlier entry leaves entry 2 standing.
    await report(bass, 'ui:1', 1);
    expect(await confirm(master, 'ui:1')).toEqual({ entryId: 'e2', entryIndex: 2, executeAt: t2 });
    server.transitions = false;
    expect(await confirm(master, 'ui:1')).toBeNull();
    server.transitions = true;
    // A new run starts without readiness.
    await run(master, 'ui:2', timers.now() + 1000);
    expect(await confirm(master, 'ui:2')).toBeNull();
  });
});
