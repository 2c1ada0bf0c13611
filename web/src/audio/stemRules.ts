// How a stem sounds: the rules the editor, its transport and the Perform view
// must share, so that what the mixer shows is what the engine plays.
import type { AudioStem, Block } from '../model/types';

/** The engine plays a stem at most this far early or late. */
export const MAX_PLAYED_OFFSET_MS = 5000;

export function isStemAudible(stem: AudioStem, stems: readonly AudioStem[]): boolean {
  return stem.enabled && (!stems.some((s) => s.solo) || stem.solo === true);
}

export function isStemPlayingInBlock(stem: AudioStem, block: Pick<Block, 'mutedStemIds'> | null | undefined, stems: readonly AudioStem[]): boolean {
  return isStemAudible(stem, stems) && !(block?.mutedStemIds ?? []).includes(stem.id);
}

export interface NamedOutput {
  id: string;
  name: string;
}

/** A removed output falls back to the first one, so the stem is still heard. */
export function resolveStemOutput(stem: Pick<AudioStem, 'outputId'>, outputs: readonly NamedOutput[]): string {
  if (stem.outputId === '*') return '*';
  if (outputs.some((o) => o.id === stem.outputId)) return stem.outputId as string;
  return outputs[0]?.id ?? '*';
}

export function stemRouteName(outputId: string, outputs: readonly NamedOutput[], allOutputs: string): string {
  if (outputId === '*') return allOutputs;
  return outputs.find((o) => o.id === outputId)?.name ?? outputs[0]?.name ?? allOutputs;
}

/**
 * The offset the engine plays. The document may hold more (older files and
 * other editors allowed ±300 s); it keeps it, but the engine never gets more
 * than it can play.
 */
export function playedOffsetMs(stem: Pick<AudioStem, 'offsetMs'>): number {
  const ms = typeof stem.offsetMs === 'number' && Number.isFinite(stem.offsetMs) ? Math.round(stem.offsetMs) : 0;
  return Math.min(MAX_PLAYED_OFFSET_MS, Math.max(-MAX_PLAYED_OFFSET_MS, ms));
}

/** The value stored from an offset input: whole milliseconds the engine can play; junk is 0. */
export function storedOffsetMs(value: unknown): number {
  const n = typeof value === 'string' ? (value.trim() === '' ? NaN : Number(value)) : typeof value === 'number' ? value : NaN;
  return Number.isFinite(n) ? playedOffsetMs({ offsetMs: n }) : 0;
}

export interface EngineStem {
  id: string;
  enabled: boolean;
  volume: number;
  offsetMs: number;
  outputId: string;
}

/** The engine's state of every stem, for the block under the playhead (or the stem's own audibility without one). */
export function engineStemStates(stems: readonly AudioStem[], outputs: readonly NamedOutput[], block?: Pick<Block, 'mutedStemIds'> | null): EngineStem[] {
  return stems.map((stem) => engineStemState(stem, stems, outputs, block));
}

export function engineStemState(
  stem: AudioStem,
  stems: readonly AudioStem[],
  outputs: readonly NamedOutput[],
  block?: Pick<Block, 'mutedStemIds'> | null,
): EngineStem {
  return {
    id: stem.id,
    enabled: block === undefined ? isStemAudible(stem, stems) : isStemPlayingInBlock(stem, block, stems),
    volume: stem.volume,
    offsetMs: playedOffsetMs(stem),
    outputId: resolveStemOutput(stem, outputs),
  };
}

/** The backing volume the engine gets: 0..1.5, 1 when absent or invalid. */
export function backingVolumeOf(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? Math.min(1.5, Math.max(0, value)) : 1;
}

// --- Offsets in milliseconds, beats or bars ---

export type OffsetUnit = 'ms' | 'beats' | 'bars';

export interface Meter {
  bpm: number;
  sig: readonly [number, number] | readonly number[];
}

export function beatLengthMs({ bpm, sig }: Meter): number {
  return (60000 / Math.max(1, bpm)) * (4 / Math.max(1, sig[1]));
}

export function barLengthMs(meter: Meter): number {
  return beatLengthMs(meter) * Math.max(1, meter.sig[0]);
}

function unitMs(unit: Exclude<OffsetUnit, 'ms'>, meter: Meter): number {
  return unit === 'beats' ? beatLengthMs(meter) : barLengthMs(meter);
}

export function msToUnits(ms: number, unit: Exclude<OffsetUnit, 'ms'>, meter: Meter): number {
  return ms / unitMs(unit, meter);
}

export function unitsToMs(value: number, unit: Exclude<OffsetUnit, 'ms'>, meter: Meter): number {
  return Math.round(value * unitMs(unit, meter));
}

/** A quotient near a quarter shows as that quarter, so 1/3 of a rounding step never reads as 0.249. */
export function shownUnits(ms: number, unit: Exclude<OffsetUnit, 'ms'>, meter: Meter): number {
  const x = msToUnits(ms, unit, meter);
  const quarter = Math.round(4 * x) / 4;
  return Math.abs(x - quarter) <= 0.0015 ? quarter : x;
}

export function signedText(value: number): string {
  const sign = value > 0 ? '+' : value < 0 ? '\u2212' : '';
  const shown = Math.abs(value).toFixed(3);
  return shown === '0.000' ? shown : sign + shown;
}

export function stepOffset(ms: number, by: number, unit: Exclude<OffsetUnit, 'ms'>, meter: Meter): number {
  const length = unitMs(unit, meter);
  return Math.round((ms / length + by) * length);
}
