import { describe, expect, it } from 'vitest';
import { fixtures, webExpectation } from './goldenVectors';
import {
  advanceAutomaticTransport,
  allJoinersReady,
  bluetoothTransport,
  findLocalSongIndex,
  groupPositionAt,
  isConsistentTransportQueue,
  isValidGroupQueuePlan,
  localIndexForNativeStatus,
  matchesEntryTiming,
  readyTargetOf,
  type GroupQueueEntry,
  type GroupQueuePlan,
  type TransportState,
} from './queuePlan';

const GROUP_START_TIME_ERROR = 'Не удалось определить время запуска группы. Повторите подготовку.';

interface ValidityCase {
  name: string;
  plan?: unknown;
  count?: number;
  valid: boolean | { native: boolean; web: boolean };
}

function generated(count: number): unknown {
  const entries = Array.from({ length: count }, (_, i) => ({
    entryId: `e${i}`,
    trackId: 'song',
    durationSeconds: 60,
    startSeconds: 0,
    rate: 1,
    breakAfterSec: 0,
  }));
  return { version: 1, id: 'generated', entries };
}

describe('isValidGroupQueuePlan (golden vectors)', () => {
  const cases = (fixtures.planValidity as { cases: ValidityCase[] }).cases;
  it.each(cases.map((c) => [c.name, c] as const))('%s', (_name, c) => {
    const plan = c.count !== undefined ? generated(c.count) : c.plan;
    expect(isValidGroupQueuePlan(plan)).toBe(webExpectation(c.valid));
  });
});

function entry(i: number, over: Partial<GroupQueueEntry> = {}): GroupQueueEntry {
  return {
    entryId: `p:${i}`,
    trackId: `song-${i}`,
    durationSeconds: 8,
    startSeconds: 0,
    rate: 1,
    breakAfterSec: 5,
    ...over,
  };
}

function plan(entries: GroupQueueEntry[], autoAdvance = true): GroupQueuePlan {
  return { version: 1, id: 'p', autoAdvance, entries };
}

function state(queue: GroupQueuePlan, entryIndex: number, over: Partial<TransportState> = {}): TransportState {
  const e = queue.entries[entryIndex];
  return {
    type: 'transport',
    trackId: e.trackId,
    position: 0,
    playing: true,
    rate: e.rate,
    executeAt: 0,
    queue,
    entryIndex,
    ...over,
  };
}

describe('local song lookup', () => {
  // song-a plays entries 0 and 2.
  const twice = plan([entry(0, { trackId: 'a' }), entry(1, { trackId: 'b' }), entry(2, { trackId: 'a' })], false);
  const local = [{ id: 'a' }, { id: 'b' }, { id: 'x' }, { id: 'a' }];

  it('finds the n-th appearance of a song', () => {
    expect(findLocalSongIndex(local, state(twice, 0))).toBe(0);
    expect(findLocalSongIndex(local, state(twice, 2))).toBe(3);
    expect(findLocalSongIndex([{ id: 'a' }, { id: 'b' }], state(twice, 2))).toBe(-1);
    expect(findLocalSongIndex(local, { trackId: 'b' })).toBe(1);
    expect(findLocalSongIndex(local, state(twice, 2, { trackId: 'b' }))).toBe(-1);
    expect(findLocalSongIndex(local, { trackId: 'a', entryIndex: 0 })).toBe(-1);
  });

  it('consistency of a state with its queue', () => {
    const cases: [string, Parameters<typeof isConsistentTransportQueue>[0], boolean][] = [
      ['no queue, no index', { trackId: 'a' }, true],
      ['null queue and index', { trackId: 'a', queue: null, entryIndex: null }, true],
      ['index without queue', { trackId: 'a', entryIndex: 0 }, false],
      ['queue without index', { trackId: 'a', queue: twice }, false],
      ['index 1.5', { trackId: 'a', queue: twice, entryIndex: 1.5 }, false],
      ['index past the end', { trackId: 'a', queue: twice, entryIndex: 3 }, false],
      ['another track', { trackId: 'b', queue: twice, entryIndex: 2 }, false],
      ['matching entry', { trackId: 'a', queue: twice, entryIndex: 2 }, true],
    ];
    for (const [what, s, expected] of cases) expect(isConsistentTransportQueue(s), what).toBe(expected);
  });

  it('native status to local song', () => {
    const status = { setlist_active: true, setlist_plan_id: 'p', setlist_index: 2, track_id: 'a', setlist_generation: 4 };
    expect(localIndexForNativeStatus(local, twice, status)).toBe(3);
    expect(localIndexForNativeStatus(local, twice, status, 4)).toBe(3);
    expect(localIndexForNativeStatus(local, twice, status, 5)).toBe(-1);
    expect(localIndexForNativeStatus(local, twice, { ...status, setlist_active: false })).toBe(-1);
    expect(localIndexForNativeStatus(local, twice, { ...status, setlist_plan_id: 'q' })).toBe(-1);
    expect(localIndexForNativeStatus(local, twice, { ...status, setlist_index: undefined })).toBe(-1);
    expect(localIndexForNativeStatus(local, twice, { ...status, track_id: 'b' })).toBe(-1);
  });

  it('timing match within 0.001 s', () => {
    const s = state(twice, 0);
    expect(matchesEntryTiming(s, 8.0005, 0)).toBe(true);
    expect(matchesEntryTiming(s, 8.0015, 0)).toBe(false);
    expect(matchesEntryTiming(s, 8, 0.0015)).toBe(false);
    expect(matchesEntryTiming({ trackId: 'a' }, 100, 50)).toBe(true);
    expect(matchesEntryTiming(state(twice, 0, { trackId: 'b' }), 8, 0)).toBe(false);
  });

  it('readiness targets', () => {
    const automatic = plan([entry(0), entry(1)]);
    expect(readyTargetOf(state(automatic, 1))).toEqual({ planId: 'p', entryId: 'p:1', queuePrepared: true });
    const manualTarget = readyTargetOf(state(twice, 1));
    expect(manualTarget).toEqual({ planId: 'p', entryId: 'p:1' });
    expect(manualTarget && 'queuePrepared' in manualTarget).toBe(false);
    expect(readyTargetOf({ trackId: 'a' })).toBeNull();
    const target = readyTargetOf(state(automatic, 1));
    const master = { master: true, ready: false };
    const ready = { master: false, ready: true, readyFor: { planId: 'p', entryId: 'p:1', queuePrepared: true } };
    expect(allJoinersReady([master, ready], target)).toBe(true);
    expect(allJoinersReady([ready, { ...ready, ready: false }], target)).toBe(false);
    expect(allJoinersReady([{ ...ready, readyFor: { planId: 'p', entryId: 'p:1' } }], target)).toBe(false);
    expect(allJoinersReady([ready], null)).toBe(false);
  });
});

describe('groupPositionAt', () => {
  // 8 s entries at rate 1 from 0 with 5 s breaks, started at 0 from position 0.
  const run = plan([entry(0), entry(1, { startSeconds: 2 }), entry(2)]);
  const cases: [string, TransportState, number, Partial<ReturnType<typeof groupPositionAt>>][] = [
    ['before the start', state(run, 0, { executeAt: 1000, position: 3 }), 500, { position: 3, playing: true, startedAt: 1000 }],
    ['stopped', state(run, 0, { playing: false, position: 3 }), 9000, { position: 3, playing: false }],
    ['under way', state(run, 0), 4000, { entryIndex: 0, position: 4, playing: true }],
    ['in the break', state(run, 0), 10_000, { entryIndex: 0, position: 8, playing: false, ended: false }],
    ['next entry', state(run, 0), 14_000, { entryIndex: 1, entryId: 'p:1', position: 3, playing: true, startedAt: 13_000 }],
    ['last entry ended', state(run, 0), 60_000, { entryIndex: 2, position: 8, playing: false, ended: true }],
    ['at rate 2', state(plan([entry(0, { rate: 2 })]), 0, { rate: 2 }), 1000, { position: 2 }],
  ];
  it.each(cases)('%s', (_what, s, now, expected) => {
    expect(groupPositionAt(s, now)).toMatchObject(expected);
  });

  it('a looping entry stays inside its loop and never moves on', () => {
    const looping = plan([entry(0, { startSeconds: 2, loopStartSeconds: 2 }), entry(1)]);
    for (let now = 0; now < 200_000; now += 777) {
      const at = groupPositionAt(state(looping, 0, { position: 2 }), now);
      expect(at.entryIndex).toBe(0);
      expect(at.position).toBeGreaterThanOrEqual(2);
      expect(at.position).toBeLessThan(8);
    }
  });

  it('refuses what it cannot place in time', () => {
    const bad: TransportState[] = [
      state(run, 0, { position: 8.5 }),
      state(run, 0, { position: -1 }),
      state(run, 0, { executeAt: Number.NaN }),
      state(run, 0, { entryIndex: 3 }),
      { ...state(run, 0), queue: { ...run, version: 2 as 1 } },
    ];
    for (const s of bad) expect(() => groupPositionAt(s, 0)).toThrow(GROUP_START_TIME_ERROR);
    expect(() => groupPositionAt(state(run, 0), Number.POSITIVE_INFINITY)).toThrow(GROUP_START_TIME_ERROR);
  });

  it('advances an automatic transport past a break', () => {
    const inBreak = advanceAutomaticTransport(state(run, 0, { position: 1 }), 9000);
    // Entry 0 from 1 s ends at 7 s; the break ends at 12 s.
    expect(inBreak).toMatchObject({ entryIndex: 1, trackId: 'song-1', position: 2, playing: true, executeAt: 12_000 });
    const playing = advanceAutomaticTransport(state(run, 0), 14_000);
    expect(playing).toMatchObject({ entryIndex: 1, position: 3, playing: true, executeAt: 14_000 });
    const manual = state(plan(run.entries, false), 0);
    expect(advanceAutomaticTransport(manual, 14_000)).toBe(manual);
  });
});

describe('bluetoothTransport', () => {
  const manual = plan([entry(0), entry(1, { loopStartSeconds: 1 })], false);
  const good = { ...state(manual, 1, { position: 2 }), extra: 1, cancelledStart: 'x:1' };

  it('rebuilds an accepted message with its own keys only', () => {
    const rebuilt = bluetoothTransport(good);
    expect(rebuilt && Object.keys(rebuilt)).toEqual([
      'type', 'trackId', 'position', 'playing', 'rate', 'executeAt', 'entryIndex', 'queue',
    ]);
    expect(rebuilt?.queue?.autoAdvance).toBe(false);
    expect(rebuilt?.queue?.entries[1].loopStartSeconds).toBe(1);
    expect(rebuilt && 'loopStartSeconds' in rebuilt.queue!.entries[0]).toBe(false);
  });

  it('refuses what the channel cannot carry', () => {
    const many = plan(Array.from({ length: 257 }, (_, i) => entry(i)), false);
    const refused: [string, unknown][] = [
      ['automatic plan', { ...good, queue: { ...manual, autoAdvance: true } }],
      ['257 entries', state(many, 0)],
      ['entry rate 1.3', state(plan([entry(0, { rate: 1.3 })], false), 0)],
      ['state rate differs', { ...good, rate: 0.9 }],
      ['position past the entry', { ...good, position: 8.5 }],
      ['playing not boolean', { ...good, playing: 'yes' }],
      ['inconsistent track', { ...good, trackId: 'song-0' }],
      ['not transport', { ...good, type: 'command' }],
      ['no plan', { ...good, queue: undefined, entryIndex: undefined }],
    ];
    for (const [what, message] of refused) expect(bluetoothTransport(message), what).toBeNull();
  });
});
