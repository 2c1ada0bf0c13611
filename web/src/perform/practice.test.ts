// The practice section's rules: what counts as a section, how a plan is
// cut to it, how pointer times and boundaries snap, and how the points are
// kept on this device when storage reads junk or refuses to write.
import { act, renderHook } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { PerformancePlanInput } from '../services/records/audio';
import { MIN_SECTION, type PracticeSection, cutPlanToRange, moveBoundary, normalizePracticePoints, pairPoints, percentOf, pointerTime, practiceRange, practiceTime, usePracticeSection } from './practice';

afterEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
});

describe('practice rules', () => {
  it.each([
    { a: 10, b: 10.05, range: null },
    { a: 10, b: 10.1, range: { start: 10, end: 10.1 } },
    { a: 0, b: MIN_SECTION, range: { start: 0, end: MIN_SECTION } },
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

  it('a lane with no width yet gives the start', () => {
    expect(pointerTime(150, 100, 0, 36)).toBe(0);
  });

  it.each([
    { x: 12.3, y: 20, pair: { a: 12.3, b: 20 } },
    { x: 20, y: 12.3, pair: { a: 12.3, b: 20 } },
    { x: 12.3, y: 12.35, pair: { a: 12.3, b: null } },
    { x: 0, y: MIN_SECTION, pair: { a: 0, b: MIN_SECTION } },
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
    // A block that starts where the section ends is not played.
    expect(cutPlanToRange(plan, { start: 10, end: 32 }).blocks.map((b) => b.seconds)).toEqual([0, 16]);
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

  it('a failed save keeps the points in memory, says so, and the section loops from memory', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    const hook = renderHook(() => usePracticeSection('t1', 60, false));
    act(() => hook.result.current.update({ a: 5, b: 8 }));
    expect([hook.result.current.range, hook.result.current.error]).toEqual([{ start: 5, end: 8 }, true]);
    act(() => hook.result.current.setEnabled(true));
    expect([hook.result.current.activeRange, hook.result.current.error]).toEqual([{ start: 5, end: 8 }, true]);
  });

  it.each<[string, (hook: { current: PracticeSection }) => void, (rerender: (props: { id: string; total: number }) => void) => void]>([
    ['an edit that breaks the section ends the loop, and mending it does not start it again', (h) => (h.current.update({ b: 10.05 }), h.current.update({ b: 20 })), () => {}],
    ['a track too short for the section ends the loop', () => {}, (rerender) => rerender({ id: 't1', total: 10 })],
    ['another track does not loop, nor does it show a failed save', () => {}, (rerender) => rerender({ id: 't2', total: 60 })],
  ])('%s', (_name, edit, move) => {
    localStorage.setItem('tessaro:practice:t1', JSON.stringify({ a: 10, b: 20 }));
    localStorage.setItem('tessaro:practice:t2', JSON.stringify({ a: 1, b: 2 }));
    const hook = renderHook(({ id, total }) => usePracticeSection(id, total, false), { initialProps: { id: 't1', total: 60 } });
    act(() => hook.result.current.setEnabled(true));
    act(() => edit(hook.result));
    move(hook.rerender);
    expect([hook.result.current.enabled, hook.result.current.activeRange, hook.result.current.error]).toEqual([false, null, false]);
  });

  it('switching on without a section does nothing, and marking one afterwards does not loop it', () => {
    const hook = renderHook(() => usePracticeSection('t1', 60, false));
    act(() => hook.result.current.setEnabled(true));
    act(() => hook.result.current.update({ a: 5, b: 8 }));
    expect([hook.result.current.range, hook.result.current.activeRange]).toEqual([{ start: 5, end: 8 }, null]);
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
