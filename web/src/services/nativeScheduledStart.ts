// Turns a moment on the interface clock into a start on the engine clock.
// Loaded on first use: only group and scheduled starts need it.
import { isFiniteNumber, roundClamp } from '../model/guards';
import { interfaceNow } from './interfaceClock';
import type { EngineClock } from './records/audio';
import { STORAGE_KEYS, readText } from './storage';

export const CLOCK_UNAVAILABLE = 'Native audio clock unavailable';
const MAX_LATENCY_MS = 2000;

export type ReadClock = () => Promise<EngineClock | null>;

/**
 * The musician's correction of this device's output latency for group
 * starts, in milliseconds: rounded, −500..2000, 0 when unset or not a number.
 */
export function groupOutputLatencyCorrection(): number {
  const stored = readText(STORAGE_KEYS.groupOutputLatency);
  const value = stored === null || stored.trim() === '' ? NaN : Number(stored);
  return Number.isFinite(value) ? roundClamp(value, -500, 2000) : 0;
}

/** The engine's latency (negative or unknown counts as 0) plus the correction, within 0..2000. */
function startLatency(reply: EngineClock): number {
  const latency = isFiniteNumber(reply.outputLatencyMs) && reply.outputLatencyMs >= 0 ? reply.outputLatencyMs : 0;
  return Math.min(MAX_LATENCY_MS, Math.max(0, latency + groupOutputLatencyCorrection()));
}

/** Reads the engine clock between two readings of ours, so its midpoint is when the engine answered. */
async function sample(readClock: ReadClock) {
  const before = interfaceNow();
  const reply = await readClock();
  const after = interfaceNow();
  return { reply, midpoint: (before + after) / 2 };
}

function usable(reply: EngineClock | null): reply is EngineClock {
  return reply !== null && typeof reply === 'object' && isFiniteNumber(reply.nowMs);
}

export interface QueueClock {
  /** Engine-clock milliseconds minus interface-clock milliseconds. */
  offsetMs: number;
  outputLatencyMs: number;
}

/** The engine clock relative to ours; null when the caller stopped caring meanwhile. */
export async function nativeQueueClock(readClock: ReadClock, stillCurrent: () => boolean = () => true): Promise<QueueClock | null> {
  const { reply, midpoint } = await sample(readClock);
  if (!stillCurrent()) return null;
  if (!usable(reply)) throw new Error(CLOCK_UNAVAILABLE);
  return { offsetMs: reply.nowMs - midpoint, outputLatencyMs: startLatency(reply) };
}

/**
 * Starts playback when the interface clock reaches `target`, early by the
 * output latency so that the sound is heard then. Answers whether the caller
 * still wanted it; a start it no longer wants is cancelled again.
 */
export async function scheduleNativeStart(
  target: number,
  readClock: ReadClock,
  playAt: (deadlineMs: number, generation: number, outputLatencyMs: number) => Promise<unknown>,
  stillCurrent: () => boolean = () => true,
  cancel: (generation: number) => Promise<unknown>,
): Promise<boolean> {
  const { reply, midpoint } = await sample(readClock);
  if (!stillCurrent()) return false;
  if (!usable(reply) || !Number.isFinite(target)) throw new Error(CLOCK_UNAVAILABLE);
  const latency = startLatency(reply);
  await playAt(reply.nowMs + target - midpoint - latency, reply.generation, latency);
  if (stillCurrent()) return true;
  // The start claimed the generation it was given, so it runs under the next one.
  await cancel(reply.generation + 1);
  return false;
}
