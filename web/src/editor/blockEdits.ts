// Edits of a track's blocks and settings. Each takes the track and gives the
// new one; the editor passes them to the workspace's track patch, which
// refuses them on a locked track.
import { renumberBlockNames } from '../model/blockNames';
import { blockDurationSeconds } from '../model/timeline';
import type { Block, Sig, Track } from '../model/types';

const isNum = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
/** What a number field holds: a finite number, or nothing for an empty or invalid entry. */
export const fieldNumber = (value: unknown): number | undefined => {
  if (typeof value === 'string' && value.trim() === '') return undefined;
  const n = typeof value === 'number' ? value : Number(value);
  return Number.isFinite(n) ? n : undefined;
};

export const DEFAULT_BPM = 120;
export const BPM_RANGE = [30, 300] as const;
export const RATE_RANGE = [0.5, 1.25] as const;
export const BREAK_MAX = 600;
export const LEAD_MAX = 10;
/** The native setlist refuses a song whose backing offset lies beyond this. */
export const BACKING_OFFSET_LIMIT_MS = 5000;
/** A block boundary keeps this far from the end of the audio and from the block before. */
const EDGE = 0.05;

export function trackTempo(track: Pick<Track, 'defaultBpm'>): number {
  return track.defaultBpm ?? DEFAULT_BPM;
}

export function trackMeter(track: Pick<Track, 'defaultSig'>): Sig {
  return track.defaultSig ?? [4, 4];
}

export function hasCustomTempo(block: Pick<Block, 'bpm' | 'sig'>, track: Pick<Track, 'defaultBpm' | 'defaultSig'>): boolean {
  const [n, d] = trackMeter(track);
  return block.bpm !== trackTempo(track) || block.sig[0] !== n || block.sig[1] !== d;
}

/** Blocks placed on the audio: a known audio length and every block with its start. */
export function hasTimeLayout(track: Pick<Track, 'audioDurSec' | 'blocks'>): boolean {
  return isNum(track.audioDurSec) && track.blocks.length > 0 && track.blocks.every((b) => isNum(b.startSec));
}

/** The block playing at a time: the last whose start is at or before it (the first when none is). */
export function blockIndexAtTime(starts: readonly number[], t: number): number {
  let index = 0;
  starts.forEach((s, i) => {
    if (t + 0.001 >= s) index = i;
  });
  return index;
}

// ---- field values ---------------------------------------------------------------

export const barsValue = (value: unknown) => Math.max(1, Math.round(fieldNumber(value) ?? 1));
export const breakValue = (value: unknown) => Math.min(BREAK_MAX, Math.max(0, Math.round(fieldNumber(value) ?? 0)));
export const leadValue = (value: unknown) => Math.min(LEAD_MAX, Math.max(0, fieldNumber(value) ?? 0));
export const rateValue = (value: number) => Math.min(RATE_RANGE[1], Math.max(RATE_RANGE[0], Math.round(value * 100) / 100));
export const bpmStep = (bpm: number, step: number) => Math.min(BPM_RANGE[1], Math.max(BPM_RANGE[0], bpm + step));
/** A stored backing offset as it is shown and sent: within what the native setlist accepts. */
export const sentBackingOffset = (ms: number | undefined) =>
  Math.min(BACKING_OFFSET_LIMIT_MS, Math.max(-BACKING_OFFSET_LIMIT_MS, isNum(ms) ? ms : 0));

// ---- blocks -----------------------------------------------------------------------

const withBlocks = (track: Track, blocks: Block[]): Track => ({ ...track, blocks });
const patchBlock = (track: Track, id: string, patch: (b: Block) => Block): Track =>
  withBlocks(track, track.blocks.map((b) => (b.id === id ? patch(b) : b)));

export function patchBlockFields(track: Track, blockId: string, fields: Partial<Block>): Track {
  return patchBlock(track, blockId, (b) => ({ ...b, ...fields }));
}

/**
 * A block's length in bars. On the audio, the last block keeps ending at the
 * end; any other block pushes or pulls the later boundaries, but never
 * further than the last block can move before the end of the audio.
 */
export function setBlockBars(track: Track, blockId: string, value: unknown): Track {
  const i = track.blocks.findIndex((b) => b.id === blockId);
  if (i < 0) return track;
  let bars = barsValue(value);
  const block = track.blocks[i];
  if (!hasTimeLayout(track) || track.blocks.length === 1) return patchBlockFields(track, blockId, { bars });
  const A = track.audioDurSec as number;
  const starts = track.blocks.map((b) => b.startSec as number);
  if (i === track.blocks.length - 1) {
    const duration = blockDurationSeconds({ ...block, bars });
    return patchBlockFields(track, blockId, { bars, startSec: Math.max(starts[i - 1] + EDGE, A - duration) });
  }
  const s = starts[i];
  const c = starts[i + 1];
  const l = starts[starts.length - 1];
  const u = Math.max(0, A - EDGE);
  const oneBar = blockDurationSeconds({ ...block, bars: 1 });
  bars = Math.min(bars, Math.max(1, Math.floor((c + (u - l) - s + 0.000001) / oneBar)));
  const m = s + blockDurationSeconds({ ...block, bars });
  const h = Math.min(m - c, u - l);
  return withBlocks(
    track,
    track.blocks.map((b, k) => (k === i ? { ...b, bars } : k > i ? { ...b, startSec: (b.startSec as number) + h } : b)),
  );
}

/** The tempo the blocks that follow the track have: the stored one, else the commonest, else the first. */
function oldTrackTempo(track: Track): number {
  if (track.defaultBpm !== undefined) return track.defaultBpm;
  const counts = new Map<number, number>();
  let best: number | undefined;
  let bestCount = 0;
  for (const b of track.blocks) {
    const n = (counts.get(b.bpm) ?? 0) + 1;
    counts.set(b.bpm, n);
    if (n > bestCount) {
      best = b.bpm;
      bestCount = n;
    }
  }
  return best ?? track.blocks[0]?.bpm ?? DEFAULT_BPM;
}

/** The track tempo; blocks that followed it follow it still, the others keep theirs. */
export function setTrackTempo(track: Track, bpm: number): Track {
  const old = oldTrackTempo(track);
  return { ...track, defaultBpm: bpm, blocks: track.blocks.map((b) => (b.bpm === old ? { ...b, bpm } : b)) };
}

export function setTrackMeter(track: Track, sig: Sig): Track {
  const old = track.defaultSig ?? track.blocks[0]?.sig ?? [4, 4];
  return {
    ...track,
    defaultSig: [sig[0], sig[1]],
    blocks: track.blocks.map((b) => (b.sig[0] === old[0] && b.sig[1] === old[1] ? { ...b, sig: [sig[0], sig[1]] } : b)),
  };
}

export function resetBlockTempo(track: Track, blockId: string): Track {
  const [n, d] = trackMeter(track);
  return patchBlockFields(track, blockId, { bpm: trackTempo(track), sig: [n, d] });
}

export function moveBoundary(track: Track, blockId: string, t: number): Track {
  return patchBlockFields(track, blockId, { startSec: t });
}

/** Moves the dragged block to the target's place; starts stay, names follow positions. */
export function reorderBlocks(track: Track, draggedId: string, targetId: string, blockWord: string): Track {
  const from = track.blocks.findIndex((b) => b.id === draggedId);
  const to = track.blocks.findIndex((b) => b.id === targetId);
  if (from < 0 || to < 0 || from === to) return track;
  const blocks = [...track.blocks];
  const [moved] = blocks.splice(from, 1);
  blocks.splice(to, 0, moved);
  return withBlocks(track, renumberBlockNames(blocks, blockWord));
}

/** The track without the block and the block to select after it; the only block stays. */
export function removeBlock(track: Track, blockId: string, blockWord: string): { track: Track; selectId: string | null } | null {
  const i = track.blocks.findIndex((b) => b.id === blockId);
  if (i < 0 || track.blocks.length <= 1) return null;
  const blocks = renumberBlockNames(track.blocks.filter((b) => b.id !== blockId), blockWord);
  return { track: withBlocks(track, blocks), selectId: blocks[Math.max(0, i - 1)].id };
}

export function setBlockOverride(track: Track, blockId: string, modificationId: string, on: boolean): Track {
  return patchBlock(track, blockId, (b) => ({ ...b, overrides: { ...b.overrides, [modificationId]: on } }));
}

export function removeBlockOverride(track: Track, blockId: string, modificationId: string): Track {
  return patchBlock(track, blockId, (b) => {
    const { [modificationId]: _removed, ...overrides } = b.overrides;
    return { ...b, overrides };
  });
}

export function toggleBlockStemMute(track: Track, blockId: string, stemId: string): Track {
  return patchBlock(track, blockId, (b) => {
    const muted = b.mutedStemIds ?? [];
    return { ...b, mutedStemIds: muted.includes(stemId) ? muted.filter((id) => id !== stemId) : [...muted, stemId] };
  });
}

// ---- tap tempo -----------------------------------------------------------------------

export interface TapState {
  taps: number[];
}

export const TAP_RESET_MS = 2500;
const TAP_MIN_MS = 200;
const TAP_KEEP = 9;

/** One tap: the kept taps after it and, from the second tap on, the tempo they give. */
export function tapTempo(state: TapState, nowMs: number): { state: TapState; bpm?: number } {
  const last = state.taps[state.taps.length - 1];
  if (last === undefined || nowMs <= last || nowMs - last > TAP_RESET_MS) return { state: { taps: [nowMs] } };
  if (nowMs - last < TAP_MIN_MS) return { state };
  const taps = [...state.taps, nowMs].slice(-TAP_KEEP);
  const mean = (taps[taps.length - 1] - taps[0]) / (taps.length - 1);
  return { state: { taps }, bpm: Math.min(BPM_RANGE[1], Math.max(BPM_RANGE[0], Math.round(60000 / mean))) };
}

// ---- shown values --------------------------------------------------------------------

/** A length in ms as TempoTiming shows it: two decimals below 100, one below 1000, none above. */
export function timingText(ms: number): string {
  return ms < 100 ? ms.toFixed(2) : ms < 1000 ? ms.toFixed(1) : ms.toFixed(0);
}

export function beatMs(bpm: number, denominator: number): number {
  return (60000 / bpm) * (4 / denominator);
}

/** m:ss.ss, the seconds padded to five characters. */
export function preciseTimeText(t: number): string {
  const hundredths = Math.round(Math.max(0, t) * 100);
  const minutes = Math.floor(hundredths / 6000);
  const seconds = (hundredths - minutes * 6000) / 100;
  return `${minutes}:${seconds.toFixed(2).padStart(5, '0')}`;
}

/** The bars a span of audio holds at a block's tempo, with one decimal from 10 up and two below. */
export function measuredBarsText(seconds: number, block: Pick<Block, 'bpm' | 'sig'>): string {
  const bar = (60 / Math.max(1, block.bpm)) * block.sig[0] * (4 / block.sig[1]);
  const bars = seconds / bar;
  return bars >= 10 ? bars.toFixed(1) : bars.toFixed(2);
}

export interface PreciseBounds {
  start: number;
  end: number;
  startRange: [number, number];
  endRange: [number, number] | null;
  nextId: string | null;
}

/** What the precise block editor may move for the block at index i of a track laid on its audio. */
export function preciseBounds(track: Track, i: number): PreciseBounds {
  const blocks = track.blocks;
  const s = blocks[i].startSec ?? 0;
  const next = blocks[i + 1];
  const audio = isNum(track.audioDurSec) ? track.audioDurSec : undefined;
  const e = next?.startSec ?? audio ?? s;
  const startRange: [number, number] = [i === 0 ? 0 : (blocks[i - 1].startSec ?? 0) + EDGE, e - EDGE];
  const afterNext = blocks[i + 2]?.startSec ?? audio ?? e;
  return { start: s, end: e, startRange, endRange: next ? [s + EDGE, afterNext] : null, nextId: next?.id ?? null };
}

/** A precise field's new time: rounded to the millisecond and kept in its range. */
export function preciseValue(t: number, [low, high]: readonly [number, number]): number {
  return Math.max(low, Math.min(high, Math.round(t * 1000) / 1000));
}
