// The waveform's arithmetic: drawing units, the view, the grid, snapping and
// the limits of a boundary drag. The drawing is 1000 x 140 units stretched
// over its box.
import type { Block } from '../../model/types';

export const WAVE_WIDTH = 1000;
export const WAVE_HEIGHT = 140;
export const WAVE_MID = 70;
export const PEAK_SCALE = 62;
/** How close to a grid point (in drawing units) a time must be to snap to it. */
export const SNAP_UNITS = 9;
/** A boundary stays this far from the boundaries beside it. */
export const BOUNDARY_GAP = 0.02;
export const WHEEL_ZOOM = 1.18;
export const BUTTON_ZOOM = 1.6;
export const PAN_SHARE = 0.72;

export interface View {
  /** Start of the view, seconds. */
  v: number;
  /** Span of the view, seconds. */
  w: number;
}

export interface GridPoint {
  t: number;
  bar: boolean;
}

const startOf = (block: Pick<Block, 'startSec'> | undefined) => (block && typeof block.startSec === 'number' ? block.startSec : 0);

export function wholeView(durationSec: number): View {
  return { v: 0, w: durationSec || 1 };
}

export function minSpan(durationSec: number): number {
  return Math.max(0.15, durationSec / 3000);
}

export function timeToX(t: number, view: View): number {
  return ((t - view.v) / view.w) * WAVE_WIDTH;
}

/** The time under a pointer, within the track. */
export function pointerTime(clientX: number, box: { left: number; width: number }, view: View, durationSec: number): number {
  const t = view.v + ((clientX - box.left) / box.width) * view.w;
  return Math.min(durationSec, Math.max(0, t));
}

/** Beats and bars of every block, from its start to the next block's start (the end for the last). */
export function beatGrid(blocks: readonly Pick<Block, 'startSec' | 'bpm' | 'sig'>[], durationSec: number): GridPoint[] {
  const points: GridPoint[] = [];
  blocks.forEach((block, i) => {
    const a = startOf(block);
    const end = i + 1 < blocks.length ? startOf(blocks[i + 1]) : durationSec;
    const beat = (60 / block.bpm) * (4 / block.sig[1]);
    if (!(beat > 0)) return;
    for (let k = 0; a + k * beat < end - 0.0001; k += 1) points.push({ t: a + k * beat, bar: k % block.sig[0] === 0 });
  });
  return points;
}

/** The time a peak stands for. */
export function peakTime(k: number, n: number, durationSec: number, offsetSec: number): number {
  return (k / (n - 1)) * durationSec + offsetSec;
}

/** The peaks worth drawing for a view: the visible ones and one more on each side. */
export function visiblePeakRange(n: number, view: View, durationSec: number, offsetSec: number): [number, number] {
  const k0 = Math.max(0, Math.floor(((view.v - offsetSec) / durationSec) * n) - 1);
  const k1 = Math.min(n - 1, Math.ceil(((view.v + view.w - offsetSec) / durationSec) * n) + 1);
  return [k0, k1];
}

/** The closed outline of the visible peaks: along the top, then back along the bottom. */
export function wavePath(peaks: readonly number[], view: View, durationSec: number, offsetSec: number): string {
  const n = peaks.length;
  if (n < 2 || !(durationSec > 0)) return '';
  const [k0, k1] = visiblePeakRange(n, view, durationSec, offsetSec);
  if (k1 < k0) return '';
  const x = (k: number) => timeToX(peakTime(k, n, durationSec, offsetSec), view).toFixed(2);
  const y = (k: number, sign: number) => (WAVE_MID + sign * (peaks[k] ?? 0) * PEAK_SCALE).toFixed(2);
  const parts: string[] = [];
  for (let k = k0; k <= k1; k += 1) parts.push(`${k === k0 ? 'M' : 'L'}${x(k)} ${y(k, -1)}`);
  for (let k = k1; k >= k0; k -= 1) parts.push(`L${x(k)} ${y(k, 1)}`);
  return `${parts.join(' ')} Z`;
}

/** The nearest grid point closer than 9 units at this span; the first one wins a tie. */
export function snapTime(t: number, grid: readonly GridPoint[], span: number, snap: boolean): number {
  if (!snap) return t;
  let best: number | undefined;
  let bestDistance = SNAP_UNITS;
  for (const point of grid) {
    const distance = (Math.abs(point.t - t) / span) * WAVE_WIDTH;
    if (distance < bestDistance) {
      best = point.t;
      bestDistance = distance;
    }
  }
  return best ?? t;
}

/** Where block i's start may go: past the block before it and short of the one after, the lower limit winning. */
export function limitBoundary(blocks: readonly Pick<Block, 'startSec'>[], i: number, t: number, durationSec: number): number {
  const low = startOf(blocks[i - 1]) + BOUNDARY_GAP;
  const high = (i + 1 < blocks.length ? startOf(blocks[i + 1]) : durationSec) - BOUNDARY_GAP;
  return Math.max(low, Math.min(high, t));
}

/** The block a time falls in: the last one starting at or before it (the first when none does). */
export function blockIndexAt(blocks: readonly Pick<Block, 'startSec'>[], t: number): number {
  let index = 0;
  blocks.forEach((block, i) => {
    if (t + 0.001 >= startOf(block)) index = i;
  });
  return index;
}

const limitStart = (v: number, w: number, durationSec: number) => Math.max(0, Math.min(durationSec - w, v));
const limitSpan = (w: number, durationSec: number) => Math.max(minSpan(durationSec), Math.min(durationSec, w));

/** Zoom keeping the time under the pointer where it is. */
export function zoomAt(view: View, t: number, factor: number, durationSec: number): View {
  const w = limitSpan(view.w * factor, durationSec);
  return { v: limitStart(t - ((t - view.v) / view.w) * w, w, durationSec), w };
}

/** Zoom keeping the centre of the view. */
export function zoomCentre(view: View, factor: number, durationSec: number): View {
  const c = view.v + view.w / 2;
  const w = limitSpan(view.w * factor, durationSec);
  return { v: limitStart(c - w / 2, w, durationSec), w };
}

export function scrollView(view: View, seconds: number, durationSec: number): View {
  return { v: limitStart(view.v + seconds, view.w, durationSec), w: view.w };
}

/** The view centred on a fraction of the scroll bar. */
export function centreOn(view: View, fraction: number, durationSec: number): View {
  const f = Math.min(1, Math.max(0, fraction));
  return { v: limitStart(f * durationSec - view.w / 2, view.w, durationSec), w: view.w };
}

export interface WheelInput {
  deltaX: number;
  deltaY: number;
  /** 0 pixels, 1 lines, 2 pages. */
  deltaMode: number;
  shiftKey: boolean;
  clientX: number;
}

/** A wheel turn: Shift or a mostly sideways swipe scrolls, anything else zooms around the pointer. */
export function wheelView(view: View, input: WheelInput, box: { left: number; width: number }, durationSec: number): View {
  const { deltaX, deltaY, shiftKey } = input;
  if (shiftKey || Math.abs(deltaX) > Math.abs(deltaY)) {
    const raw = shiftKey && Math.abs(deltaY) >= Math.abs(deltaX) ? deltaY : deltaX;
    const scale = input.deltaMode === 1 ? 16 : input.deltaMode === 2 ? box.width : 1;
    return scrollView(view, ((raw * scale) / box.width) * view.w, durationSec);
  }
  const factor = deltaY > 0 ? WHEEL_ZOOM : 1 / WHEEL_ZOOM;
  const t = view.v + ((input.clientX - box.left) / box.width) * view.w;
  return zoomAt(view, t, factor, durationSec);
}

/** A view time as m:ss.s; below zero reads as zero. */
export function formatViewTime(t: number): string {
  const tenths = Math.round(Math.max(0, t) * 10);
  const minutes = Math.floor(tenths / 600);
  const seconds = (tenths - minutes * 600) / 10;
  return `${minutes}:${seconds.toFixed(1).padStart(4, '0')}`;
}
