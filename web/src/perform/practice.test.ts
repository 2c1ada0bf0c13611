// The practice section's rules: what counts as a section, how a plan is
// cut to it, how pointer times and boundaries snap, and how the points are
// kept on this device when storage reads junk or refuses to write.
import { act, renderHook } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { PerformancePlanInput } from '../services/records/audio';
import { cutPlanToRange, moveBoundary, normalizePracticePoints, pairPoints, percentOf, pointerTime, practiceRange, practiceTime, usePracticeSection } from './practice';

afterEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
});

describe('practice rules', () => {
  it.each([
    { a: 10, b: 10.05, range: null },
    { a: 10, b: 10.1, range: { start: 10, end: 10.1 } },
    { a: 10, b: null, range: null },
    { a: 5, b: 3, range: null },
    { a: -2, b: 500, range: { start: 0, end: 120 } },
    { a: Number.NaN, b: 20, range: null },
  ])('a = $a, b = $b over 120 s gives $range', ({ a, b, range }) => {
    expect(practiceRange({ a, b, marker: null }, 120)).toEqual(range);
  });

  it('normalising clamps numbers and turns anything else into none, the marker too', () => {
    expect(normalizePracticePoints({ marker: 'x' as never, a: 130, b: Infinity }, 120)).toEqual({ marker: null, a: 120, b: null });
  });

  it.each([
    { x: 0.3434, t: 12.4 },
    { x: 0.34283, t: 12.3 },
    { x: -1, t: 0 },
    { x: 2, t: 36 },
  ])('pointer at $x of a 36 s lane: $t s in tenths', ({ x, t }) => {
    expect(pointerTime(100 + x * 200, 100, 200, 36)).toBe(t);
  });

  it.each([
    { x: 12.3, y: 20, pair: { a: 12.3, b: 20 } },
    { x: 20, y: 12.3, pair: { a: 12.3, b: 20 } },
    { x: 12.3, y: 12.35, pair: { a: 12.3, b: null } },
  ])('pair($x, $y) = $pair', ({ x, y, pair }) => {
    expect(pairPoints(x, y)).toEqual(pair);
  });

  it.each([
    { which: 'a' as const, t: 25, points: { a: 10, b: 20 }, moved: { a: 19.9, b: 20 } },
    { which: 'b' as const, t: 5, points: { a: 10, b: 20 }, moved: { a: 10, b: 10.1 } },
    { which: 'a' as const, t: -3, points: { a: 10, b: 20 }, moved: { a: 0, b: 20 } },
    { which: 'b' as const, t: 99, points: { a: null, b: 20 }, moved: { a: null, b: 60 } },
    { which: 'a' as const, t: 70, points: { a: 10, b: null }, moved: { a: 60, b: null } },
  ])('moving $which to $t: $moved', ({ which, t, points, moved }) => {
    const result = moveBoundary(which, t, points, 60);
    const tenths = (v: number | null) => (v === null ? null : Math.round(v * 1e6) / 1e6);
    expect({ a: tenths(result.a), b: tenths(result.b) }).toEqual(moved);
  });

  it.each([
    [0, '0:00.0'],
    [9.96, '0:10.0'],
    [59.95, '1:00.0'],
    [125.44, '2:05.4'],
  ])('%s s shows as %s', (seconds, text) => {
    expect(practiceTime(seconds)).toBe(text);
  });

  it('percentages clamp, and a zero duration gives 0', () => {
    expect([percentOf(30, 60), percentOf(90, 60), percentOf(5, 0)]).toEqual([50, 100, 0]);
  });

  it('a plan cut to a section ends at its end, loops from its start and keeps the blocks that start before the end', () => {
    const plan: PerformancePlanInput & { events: { seconds: number }[] } = {
      trackId: 't',
      durationSeconds: 60,
      blocks: [0, 16, 32, 48].map((seconds) => ({ seconds, grid: { bpm: 120, beats: 4, phaseSeconds: seconds }, stems: [] })),
      events: [{ seconds: 10 }, { seconds: 40 }],
    };
    expect(cutPlanToRange(plan, null)).toBe(plan);
    const cut = cutPlanToRange(plan, { start: 20, end: 40 });
    expect([cut.durationSeconds, cut.loopStartSeconds, cut.blocks.map((b) => b.seconds), cut.events.map((e) => e.seconds)]).toEqual([40, 20, [0, 16, 32], [10]]);
  });
});

describe('the practice section of a track', () => {
  it('starts from the stored points, saves each change, and a new track starts from its own', () => {
    localStorage.setItem('tessaro:practice:t1', JSON.stringify({ marker: 3, a: 10, b: 20 }));
    const hook = renderHook(({ id }) => usePracticeSection(id, 60, false), { initialProps: { id: 't1' } });
    expect(hook.result.current.range).toEqual({ start: 10, end: 20 });
    act(() => hook.result.current.setEnabled(true));
    expect(hook.result.current.activeRange).toEqual({ start: 10, end: 20 });
    act(() => hook.result.current.update({ b: 30 }));
    expect(JSON.parse(localStorage.getItem('tessaro:practice:t1')!)).toEqual({ marker: 3, a: 10, b: 30 });
    expect(hook.result.current.enabled).toBe(true);
    // Points that stop forming a section end the loop.
    act(() => hook.result.current.update({ b: 10.05 }));
    expect(hook.result.current.enabled).toBe(false);
    hook.rerender({ id: 't2' });
    expect([hook.result.current.points, hook.result.current.enabled]).toEqual([{ marker: null, a: null, b: null }, false]);
  });

  it.each(['{not json', '[1,2]', '"text"', JSON.stringify({ a: 'x', b: null })])('unreadable stored data %s reads as no points', (stored) => {
    localStorage.setItem('tessaro:practice:t1', stored);
    const hook = renderHook(() => usePracticeSection('t1', 60, false));
    expect(hook.result.current.points).toEqual({ marker: null, a: null, b: null });
  });

  it('a failed save keeps the points in memory and says so', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    const hook = renderHook(() => usePracticeSection('t1', 60, false));
    act(() => hook.result.current.update({ a: 5, b: 8 }));
    expect([hook.result.current.range, hook.result.current.error]).toEqual([{ start: 5, end: 8 }, true]);
  });

  it('no section loops while a group is connected, and connecting ends the loop', () => {
    localStorage.setItem('tessaro:practice:t1', JSON.stringify({ a: 10, b: 20 }));
    const hook = renderHook(({ connected }) => usePracticeSection('t1', 60, connected), { initialProps: { connected: true } });
    act(() => hook.result.current.setEnabled(true));
    expect(hook.result.current.activeRange).toBeNull();
    hook.rerender({ connected: false });
    act(() => hook.result.current.setEnabled(true));
    expect(hook.result.current.activeRange).toEqual({ start: 10, end: 20 });
    hook.rerender({ connected: true });
    hook.rerender({ connected: false });
    expect(hook.result.current.activeRange).toBeNull();
  });
});
