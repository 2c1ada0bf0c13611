// The practice section: two points of a track that the engine repeats, kept
// per track on this device. The rules here are plain functions so the strip,
// the keys and the plan sent to the engine agree on every boundary.
import { useCallback, useState } from 'react';
import { isFiniteNumber } from '../model/guards';
import type { PerformancePlanInput } from '../services/records/audio';
import { STORAGE_KEY_PREFIXES, readText, writeText } from '../services/storage';

export interface PracticePoints {
  marker: number | null;
  a: number | null;
  b: number | null;
}

export interface PracticeRange {
  start: number;
  end: number;
}

/** Shortest section; a hair under 0.1 s so 10.0 to 10.1 still counts whatever the rounding. */
export const MIN_SECTION = 0.099999999;
/** A boundary keeps this far from the other. */
export const BOUNDARY_GAP = 0.1;

export const NO_POINTS: PracticePoints = { marker: null, a: null, b: null };

const clampPoint = (value: unknown, total: number) => (isFiniteNumber(value) ? Math.min(Math.max(0, total), Math.max(0, value)) : null);

export function normalizePracticePoints(points: Partial<PracticePoints> | null | undefined, total: number): PracticePoints {
  return { marker: clampPoint(points?.marker, total), a: clampPoint(points?.a, total), b: clampPoint(points?.b, total) };
}

export function practiceRange(points: Partial<PracticePoints> | null | undefined, total: number): PracticeRange | null {
  const { a, b } = normalizePracticePoints(points, total);
  if (a === null || b === null || b - a < MIN_SECTION) return null;
  return { start: a, end: b };
}

/** The plan the engine loops for a section: it ends at the section's end and wraps to its start. */
export function cutPlanToRange<P extends Pick<PerformancePlanInput, 'durationSeconds' | 'loopStartSeconds' | 'blocks'> & { events?: { seconds: number }[] }>(plan: P, range: PracticeRange | null): P {
  if (!range) return plan;
  const cut: P = { ...plan, durationSeconds: range.end, loopStartSeconds: range.start, blocks: plan.blocks.filter((b) => b.seconds < range.end) };
  if (Array.isArray(plan.events)) cut.events = plan.events.filter((e) => e.seconds < range.end);
  return cut;
}

/** m:ss.s, rounded to tenths. */
export function practiceTime(seconds: number): string {
  const t = Math.round(Math.max(0, seconds) * 10);
  const minutes = Math.floor(t / 600);
  const rest = ((t % 600) / 10).toFixed(1).padStart(4, '0');
  return `${minutes}:${rest}`;
}

/** The time under the pointer, in tenths of a second. */
export function pointerTime(x: number, left: number, width: number, duration: number): number {
  const ratio = width > 0 ? Math.min(1, Math.max(0, (x - left) / width)) : 0;
  return Math.min(duration, Math.round(ratio * duration * 10) / 10);
}

/** Two times as a section, or a start alone when they are too close. */
export function pairPoints(x: number, y: number): Pick<PracticePoints, 'a' | 'b'> {
  if (Math.abs(x - y) >= MIN_SECTION) return { a: Math.min(x, y), b: Math.max(x, y) };
  return { a: x, b: null };
}

/** One boundary moved to t, never closer than 0.1 s to the other. */
export function moveBoundary(which: 'a' | 'b', t: number, points: Pick<PracticePoints, 'a' | 'b'>, duration: number): Pick<PracticePoints, 'a' | 'b'> {
  if (which === 'a') {
    const max = points.b !== null ? points.b - BOUNDARY_GAP : duration;
    return { a: Math.min(Math.max(t, 0), max), b: points.b };
  }
  return { a: points.a, b: Math.min(duration, Math.max((points.a ?? 0) + BOUNDARY_GAP, t)) };
}

export function percentOf(value: number, duration: number): number {
  if (!(duration > 0)) return 0;
  return Math.min(100, Math.max(0, (value / duration) * 100));
}

function readStored(trackId: string): PracticePoints {
  const text = readText(STORAGE_KEY_PREFIXES.practice(trackId));
  if (text === null) return NO_POINTS;
  try {
    const value: unknown = JSON.parse(text);
    if (typeof value !== 'object' || value === null || Array.isArray(value)) return NO_POINTS;
    const raw = value as Record<string, unknown>;
    const pick = (v: unknown) => (isFiniteNumber(v) ? v : null);
    return { marker: pick(raw.marker), a: pick(raw.a), b: pick(raw.b) };
  } catch {
    return NO_POINTS;
  }
}

export interface PracticeSection {
  points: PracticePoints;
  range: PracticeRange | null;
  /** The section the engine loops now: none while a group is connected. */
  activeRange: PracticeRange | null;
  enabled: boolean;
  /** The last save failed; the points still hold while the screen is open. */
  error: boolean;
  update(patch: Partial<PracticePoints>): void;
  setEnabled(on: boolean): void;
}

interface SectionState {
  trackId: string;
  points: PracticePoints;
  enabled: boolean;
  error: boolean;
}

/** The practice points of a track, read from this device and saved on every change. */
export function usePracticeSection(trackId: string, total: number, groupConnected: boolean): PracticeSection {
  const [state, setState] = useState<SectionState>(() => ({ trackId, points: readStored(trackId), enabled: false, error: false }));
  // A new track starts from its stored points, not looping.
  const current = state.trackId === trackId ? state : { trackId, points: readStored(trackId), enabled: false, error: false };
  if (current !== state) setState(current);

  // A group that connects ends the loop for good, not only while connected.
  if (groupConnected && current.enabled) setState({ ...current, enabled: false });

  const points = normalizePracticePoints(current.points, total);
  const range = practiceRange(points, total);
  const enabled = current.enabled && range !== null && !groupConnected;

  const update = useCallback(
    (patch: Partial<PracticePoints>) => {
      setState((s) => {
        const base = s.trackId === trackId ? s : { trackId, points: readStored(trackId), enabled: false, error: false };
        const next = normalizePracticePoints({ ...base.points, ...patch }, total);
        const saved = writeText(STORAGE_KEY_PREFIXES.practice(trackId), JSON.stringify(next));
        return { trackId, points: next, enabled: base.enabled && practiceRange(next, total) !== null, error: !saved };
      });
    },
    [trackId, total],
  );
  const setEnabled = useCallback(
    (on: boolean) => {
      setState((s) => {
        const base = s.trackId === trackId ? s : { trackId, points: readStored(trackId), enabled: false, error: false };
        return { ...base, enabled: on && practiceRange(base.points, total) !== null && !groupConnected };
      });
    },
    [trackId, total, groupConnected],
  );
  return { points, range, activeRange: enabled ? range : null, enabled, error: current.error, update, setEnabled };
}
