import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CLOCK_UNAVAILABLE, groupOutputLatencyCorrection, nativeQueueClock, scheduleNativeStart } from './nativeScheduledStart';
import type { EngineClock } from './records/audio';

// The interface clock reads 1000 before the engine answers and 1010 after.
const ORIGIN = performance.timeOrigin;
let monotonic: number[];

beforeEach(() => {
  monotonic = [1000, 1010];
  vi.spyOn(performance, 'now').mockImplementation(() => monotonic.shift() ?? 9999);
});

afterEach(() => {
  vi.restoreAllMocks();
  localStorage.clear();
});

const reply = (extra: Partial<EngineClock> = {}): (() => Promise<EngineClock | null>) => async () => ({
  nowMs: 50_000,
  generation: 7,
  outputLatencyMs: 20,
  ...extra,
});

describe('the group output-latency correction', () => {
  it.each([
    [null, 0],
    ['300', 300],
    ['12.5', 13],
    ['-900', -500],
    ['2500', 2000],
    ['abc', 0],
    ['', 0],
  ])('stored %j counts %d ms', (stored, ms) => {
    if (stored !== null) localStorage.setItem('tessaro:group-output-latency-ms', stored);
    expect(groupOutputLatencyCorrection()).toBe(ms);
  });
});

describe('nativeQueueClock', () => {
  it('answers the engine clock against the midpoint of our two readings', async () => {
    expect(await nativeQueueClock(reply())).toEqual({ offsetMs: 50_000 - (ORIGIN + 1005), outputLatencyMs: 20 });
  });

  it.each([
    ['latency plus the correction', { outputLatencyMs: 20 }, '300', 320],
    ['a negative sum is 0', { outputLatencyMs: 20 }, '-400', 0],
    ['a latency over the limit is 2000', { outputLatencyMs: 1900 }, '300', 2000],
    ['a negative latency counts as 0', { outputLatencyMs: -5 }, '100', 100],
    ['an unknown latency counts as 0', { outputLatencyMs: null as unknown as number }, null, 0],
  ])('%s', async (_, extra, correction, latency) => {
    if (correction !== null) localStorage.setItem('tessaro:group-output-latency-ms', correction);
    expect((await nativeQueueClock(reply(extra)))!.outputLatencyMs).toBe(latency);
  });

  it.each([
    ['no reply', async () => null],
    ['a reply without nowMs', async () => ({ generation: 1, outputLatencyMs: 0 }) as unknown as EngineClock],
    ['a nowMs that is not finite', reply({ nowMs: null as unknown as number })],
  ])('fails on %s', async (_, read) => {
    await expect(nativeQueueClock(read)).rejects.toThrow(CLOCK_UNAVAILABLE);
  });

  it('answers null when its caller stopped caring while the engine answered', async () => {
    expect(await nativeQueueClock(async () => null, () => false)).toBeNull();
  });
});

describe('scheduleNativeStart', () => {
  it('starts early by the latency so the sound is heard at the target', async () => {
    localStorage.setItem('tessaro:group-output-latency-ms', '30');
    const playAt = vi.fn(async () => null);
    const cancel = vi.fn(async () => null);
    const target = ORIGIN + 3005;
    expect(await scheduleNativeStart(target, reply(), playAt, undefined, cancel)).toBe(true);
    // 2000 ms ahead of the midpoint, less 20 + 30 ms of latency.
    expect(playAt).toHaveBeenCalledWith(50_000 + 2000 - 50, 7, 50);
    expect(cancel).not.toHaveBeenCalled();
  });

  it('a caller that became stale while the start was armed cancels generation + 1 and answers false', async () => {
    let current = true;
    const playAt = vi.fn(async () => {
      current = false;
    });
    const cancel = vi.fn(async () => null);
    expect(await scheduleNativeStart(ORIGIN + 3005, reply(), playAt, () => current, cancel)).toBe(false);
    expect(cancel).toHaveBeenCalledWith(8);
  });

  it('a caller already stale when the clock answered arms nothing', async () => {
    const playAt = vi.fn(async () => null);
    const cancel = vi.fn(async () => null);
    expect(await scheduleNativeStart(ORIGIN + 3005, reply(), playAt, () => false, cancel)).toBe(false);
    expect(playAt).not.toHaveBeenCalled();
    expect(cancel).not.toHaveBeenCalled();
  });

  it.each([
    ['no reply', async () => null, ORIGIN + 3005],
    ['a target that is not finite', reply(), Number.NaN],
  ])('fails on %s without arming', async (_, read, target) => {
    const playAt = vi.fn(async () => null);
    await expect(scheduleNativeStart(target, read, playAt, undefined, vi.fn())).rejects.toThrow(CLOCK_UNAVAILABLE);
    expect(playAt).not.toHaveBeenCalled();
  });

  it('hands on a refused start', async () => {
    const playAt = vi.fn(async () => Promise.reject('native start superseded'));
    await expect(scheduleNativeStart(ORIGIN + 3005, reply(), playAt, undefined, vi.fn())).rejects.toBe('native start superseded');
  });
});
