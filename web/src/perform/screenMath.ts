// What the stage screen shows, computed from the position alone so that the
// lamps, the timer and the captions never disagree with one another.
import { blockDurationSeconds, type BlockTimeline } from '../model/timeline';
import type { Block, Track } from '../model/types';
import { STORAGE_KEYS, readText, writeText } from '../services/storage';

// A block that starts within this of the position already counts as current.
const START_TOLERANCE = 0.001;
const WARN_SECONDS = 5;

export interface BlockTimes {
  index: number;
  elapsed: number;
  length: number;
  /** Real seconds left in the block, the rate applied. */
  remaining: number;
}

export function blockTimesAt(blocks: readonly Block[], timeline: Pick<BlockTimeline, 'starts' | 'durs'>, position: number, rate = 1): BlockTimes {
  let index = 0;
  timeline.starts.forEach((start, i) => {
    if (start <= position + START_TOLERANCE) index = i;
  });
  const start = timeline.starts[index] ?? 0;
  const elapsed = Math.max(0, position - start);
  const block = blocks[index];
  const length = timeline.durs[index] ?? (block ? blockDurationSeconds(block) : 0);
  return { index, elapsed, length, remaining: (length - elapsed) / (rate > 0 ? rate : 1) };
}

export function remainingWarns(remaining: number, playing: boolean, countingIn: boolean): boolean {
  return playing && !countingIn && remaining <= WARN_SECONDS;
}

export interface BeatLamps {
  count: number;
  /** The lit lamp, or null while nothing plays. */
  lit: number | null;
}

export function beatLamps(block: Pick<Block, 'bpm' | 'sig'> | undefined, elapsed: number, active: boolean): BeatLamps {
  const count = Math.max(1, block?.sig[0] ?? 4);
  const beat = 60 / Math.max(1, block?.bpm ?? 120);
  return { count, lit: active ? Math.floor(elapsed / beat) % count : null };
}

/** The tempo the musician hears, in whole beats per minute. */
export function heardTempo(block: Pick<Block, 'bpm'> | undefined, rate = 1): number {
  return Math.round((block?.bpm ?? 0) * rate);
}

/** m:ss of the seconds rounded up; nothing negative. */
export function clockText(seconds: number): string {
  const whole = Number.isFinite(seconds) ? Math.max(0, Math.ceil(seconds)) : 0;
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

export type TimerCaption = 'startsIn' | 'status' | 'remainingTrack' | 'remaining';

export function timerCaption(inBreak: boolean, status: string | null, lastBlock: boolean): TimerCaption {
  if (inBreak) return 'startsIn';
  if (status) return 'status';
  return lastBlock ? 'remainingTrack' : 'remaining';
}

/** The break after a track, in whole seconds. */
export function breakSeconds(track: Pick<Track, 'breakAfterSec'> | undefined): number {
  const raw = track?.breakAfterSec;
  return typeof raw === 'number' && Number.isFinite(raw) ? Math.min(600, Math.max(0, Math.round(raw))) : 0;
}

export interface NextTrackBox {
  /** A title, or null for the end of the set. */
  title: string | null;
  /** The break that follows the current track, when auto-advance will take it. */
  breakSeconds: number | null;
}

export function nextTrackBox(tracks: readonly Track[], index: number, inBreak: boolean, autoAdvance: boolean): NextTrackBox {
  if (inBreak) return { title: tracks[index]?.title ?? null, breakSeconds: null };
  const next = tracks[index + 1];
  const pause = breakSeconds(tracks[index]);
  return { title: next?.title ?? null, breakSeconds: autoAdvance && next && pause > 0 ? pause : null };
}

// ---- stored settings ----

export interface PerformSettings {
  metronome: boolean;
  lampSize: number;
  trackNotes: boolean;
  lyricsSize: number;
  practice: boolean;
}

function storedSize(key: string, min: number, max: number, fallback: number, zeroIsUnset: boolean): number {
  const text = readText(key);
  const value = text === null || text.trim() === '' ? NaN : Number(text);
  if (!Number.isFinite(value) || (zeroIsUnset && value === 0)) return fallback;
  return Math.min(max, Math.max(min, Math.round(value)));
}

export function readPerformSettings(): PerformSettings {
  return {
    metronome: readText(STORAGE_KEYS.performanceMetro) !== 'off',
    lampSize: storedSize(STORAGE_KEYS.performanceMetroLampSize, 14, 70, 22, false),
    trackNotes: readText(STORAGE_KEYS.performanceTrackNotes) !== 'off',
    lyricsSize: storedSize(STORAGE_KEYS.performanceLyricsSize, 18, 42, 28, true),
    practice: readText(STORAGE_KEYS.performancePractice) === 'on',
  };
}

export function writePerformSettings(settings: PerformSettings): void {
  const onOff = (on: boolean) => (on ? 'on' : 'off');
  writeText(STORAGE_KEYS.performanceMetro, onOff(settings.metronome));
  writeText(STORAGE_KEYS.performanceMetroLampSize, String(settings.lampSize));
  writeText(STORAGE_KEYS.performanceTrackNotes, onOff(settings.trackNotes));
  writeText(STORAGE_KEYS.performanceLyricsSize, String(settings.lyricsSize));
  writeText(STORAGE_KEYS.performancePractice, onOff(settings.practice));
}
