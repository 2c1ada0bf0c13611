import { describe, expect, it } from 'vitest';
import { block } from '../../test/fixtures';
import {
  beatGrid,
  blockIndexAt,
  centreOn,
  formatViewTime,
  limitBoundary,
  minSpan,
  peakTime,
  snapTime,
  visiblePeakRange,
  wavePath,
  wheelView,
  zoomAt,
  zoomCentre,
} from './waveMath';

const box = { left: 100, width: 500 };

describe('the waveform arithmetic', () => {
  it('draws peak 450 of 900 over 180 s at about 90.1 s, and only the visible peaks', () => {
    expect(peakTime(450, 900, 180, 0)).toBeCloseTo(90.1, 1);
    expect(peakTime(450, 900, 180, 0.5)).toBeCloseTo(90.6, 1);
    expect(visiblePeakRange(900, { v: 90, w: 10 }, 180, 0)).toEqual([449, 501]);
    expect(visiblePeakRange(900, { v: 0, w: 180 }, 180, 0)).toEqual([0, 899]);
    // The outline goes along the top and back along the bottom: 2 x (k1 - k0 + 1) points.
    const d = wavePath(Array(900).fill(0.5), { v: 90, w: 10 }, 180, 0);
    expect(d.match(/[ML]/g)).toHaveLength(2 * 53);
    expect(d.endsWith('Z')).toBe(true);
    expect(wavePath([0.3], { v: 0, w: 1 }, 1, 0)).toBe('');
  });

  it.each([
    [3000, 1],
    [60, 0.15],
  ])('a %d s track zooms in no further than %d s', (duration, span) => {
    expect(minSpan(duration)).toBe(span);
    let view = { v: 0, w: duration };
    for (let i = 0; i < 200; i += 1) view = wheelView(view, { deltaX: 0, deltaY: -1, deltaMode: 0, shiftKey: false, clientX: 350 }, box, duration);
    expect(view.w).toBeCloseTo(span, 9);
    expect(view.v).toBeGreaterThanOrEqual(0);
  });

  it('zooms around the pointer and the centre, within the track', () => {
    const zoomed = zoomAt({ v: 0, w: 100 }, 50, 0.5, 100);
    expect(zoomed).toEqual({ v: 25, w: 50 });
    expect(zoomAt({ v: 0, w: 100 }, 90, 0.5, 100)).toEqual({ v: 45, w: 50 });
    expect(zoomCentre({ v: 50, w: 50 }, 1.6, 100)).toEqual({ v: 20, w: 80 });
    expect(zoomCentre({ v: 0, w: 100 }, 1.6, 100)).toEqual({ v: 0, w: 100 });
    expect(centreOn({ v: 0, w: 20 }, 0.95, 100)).toEqual({ v: 80, w: 20 });
  });

  it.each([
    ['Shift + vertical wheel scrolls', { deltaX: 0, deltaY: 50, shiftKey: true, deltaMode: 0 }, 2],
    ['a horizontal swipe scrolls without Shift', { deltaX: 50, deltaY: 5, shiftKey: false, deltaMode: 0 }, 2],
    ['lines count 16 pixels', { deltaX: 0, deltaY: 2, shiftKey: true, deltaMode: 1 }, 1.28],
    ['a page is the box width', { deltaX: -1, deltaY: 0, shiftKey: false, deltaMode: 2 }, -20],
  ])('%s', (_, input, moved) => {
    const view = wheelView({ v: 40, w: 20 }, { ...input, clientX: 0 }, box, 100);
    expect(view.w).toBe(20);
    expect(view.v - 40).toBeCloseTo(moved, 9);
  });

  it('keeps a dragged boundary 0.02 s inside its neighbours', () => {
    const blocks = [block('a', { startSec: 0 }), block('b', { startSec: 10 }), block('c', { startSec: 20 })];
    expect(limitBoundary(blocks, 1, 25, 30)).toBeCloseTo(19.98, 9);
    expect(limitBoundary(blocks, 1, 0, 30)).toBeCloseTo(0.02, 9);
    expect(limitBoundary(blocks, 2, 40, 30)).toBeCloseTo(29.98, 9);
    // Neighbours closer than the gaps: the lower limit wins.
    expect(limitBoundary([block('a', { startSec: 0 }), block('b', { startSec: 0.01 }), block('c', { startSec: 0.03 })], 1, 5, 1)).toBeCloseTo(0.02, 9);
  });

  it.each([
    // 120 bpm 4/4: beats every 0.5 s; 0.1 s after the beat at 10 s.
    ['span 30 s: 3.3 units, snaps to the beat', 30, true, 10],
    ['span 5 s: 20 units, stays where clicked', 5, true, 10.1],
    ['snapping off', 30, false, 10.1],
  ])('%s', (_, span, snap, expected) => {
    const grid = beatGrid([block('a', { startSec: 0 })], 60);
    expect(snapTime(10.1, grid, span, snap)).toBeCloseTo(expected, 9);
  });

  it('lays beats and bars per block up to the next block', () => {
    const grid = beatGrid([block('a', { startSec: 0, sig: [3, 4] }), block('b', { startSec: 2, bpm: 60, sig: [6, 8] })], 4);
    expect(grid).toEqual([
      { t: 0, bar: true },
      { t: 0.5, bar: false },
      { t: 1, bar: false },
      { t: 1.5, bar: true },
      { t: 2, bar: true },
      { t: 2.5, bar: false },
      { t: 3, bar: false },
      { t: 3.5, bar: false },
    ]);
  });

  it('finds the block under a time and formats the view range', () => {
    const blocks = [block('a', { startSec: 0 }), block('b', { startSec: 10 })];
    expect([blockIndexAt(blocks, 9.9995), blockIndexAt(blocks, 9.998), blockIndexAt(blocks, -1)]).toEqual([1, 0, 0]);
    expect([formatViewTime(-3), formatViewTime(65.25), formatViewTime(600)]).toEqual(['0:00.0', '1:05.3', '10:00.0']);
  });
});
