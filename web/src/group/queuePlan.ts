// The group queue plan on the interface's side: its records, the validator
// that mirrors the native bounds, and the rules that derive local songs,
// readiness targets and positions from a transport state.
import { RU_ONLY } from '../i18n/russianTexts';

export interface GroupQueueEntry {
  entryId: string;
  trackId: string;
  durationSeconds: number;
  startSeconds: number;
  rate: number;
  breakAfterSec: number;
  loopStartSeconds?: number;
}

export interface GroupQueuePlan {
  version: 1;
  id: string;
  autoAdvance?: boolean;
  entries: GroupQueueEntry[];
}

export interface TransportState {
  type: 'transport';
  trackId: string;
  position: number;
  playing: boolean;
  rate: number;
  executeAt: number;
  queue?: GroupQueuePlan;
  entryIndex?: number;
  cancelledStart?: string;
  confirmationRequired?: boolean;
}

export interface QueueReadyFor {
  planId: string;
  entryId: string;
  queuePrepared?: boolean;
}

export const MAX_PLAN_ENTRIES = 512;
const MAX_ID_LENGTH = 128;
export const TIMING_TOLERANCE_SECONDS = 0.001;


type Loose = Record<string, unknown>;

function isPlainObject(value: unknown): value is Loose {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function isFiniteNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

function isId(value: unknown): value is string {
  return typeof value === 'string' && value.length >= 1 && value.length <= MAX_ID_LENGTH;
}

function inRange(value: unknown, min: number, max: number): value is number {
  return isFiniteNumber(value) && value >= min && value <= max;
}

function isValidEntry(value: unknown): value is GroupQueueEntry {
  if (!isPlainObject(value)) return false;
  const { entryId, trackId, durationSeconds: d, startSeconds: s, rate, breakAfterSec, loopStartSeconds } = value;
  if (!isId(entryId) || !isId(trackId)) return false;
  if (!isFiniteNumber(d) || d <= 0 || d > 86400) return false;
  if (!isFiniteNumber(s) || s < 0 || s >= d) return false;
  if (!inRange(rate, 0.25, 4) || !inRange(breakAfterSec, 0, 600)) return false;
  if (loopStartSeconds !== undefined && (!isFiniteNumber(loopStartSeconds) || loopStartSeconds < 0 || loopStartSeconds >= d)) {
    return false;
  }
  return true;
}

/** The native bounds, with lengths counted in UTF-16 code units. */
export function isValidGroupQueuePlan(plan: unknown): plan is GroupQueuePlan {
  if (!isPlainObject(plan)) return false;
  if (plan.version !== 1 || !isId(plan.id)) return false;
  if (plan.autoAdvance !== undefined && typeof plan.autoAdvance !== 'boolean') return false;
  const entries = plan.entries;
  if (!Array.isArray(entries) || entries.length < 1 || entries.length > MAX_PLAN_ENTRIES) return false;
  const ids = new Set<string>();
  for (const entry of entries) {
    if (!isValidEntry(entry) || ids.has(entry.entryId)) return false;
    ids.add(entry.entryId);
  }
  return true;
}

export function isAutomaticPlan(plan: GroupQueuePlan): boolean {
  return plan.autoAdvance === true;
}

/** 1-based count of the entries up to and including `index` that play its song. */
export function entryOccurrence(plan: GroupQueuePlan, index: number): number {
  const track = plan.entries[index]?.trackId;
  if (track === undefined) return 0;
  let count = 0;
  for (let i = 0; i <= index; i += 1) if (plan.entries[i].trackId === track) count += 1;
  return count;
}

type QueueRef = Pick<TransportState, 'trackId'> & { queue?: unknown; entryIndex?: unknown };

function isAbsent(value: unknown): boolean {
  return value === undefined || value === null;
}

function isIndex(value: unknown): value is number {
  return Number.isInteger(value) && (value as number) >= 0;
}

export function isConsistentTransportQueue(state: QueueRef): boolean {
  if (isAbsent(state.queue) && isAbsent(state.entryIndex)) return true;
  if (!isValidGroupQueuePlan(state.queue) || !isIndex(state.entryIndex)) return false;
  const entry = state.queue.entries[state.entryIndex];
  return entry !== undefined && entry.trackId === state.trackId;
}

/** The local song that plays the state's entry, by (trackId, occurrence); -1 when none. */
export function findLocalSongIndex(songs: readonly { id: string }[], state: QueueRef): number {
  if (!isConsistentTransportQueue(state)) return -1;
  if (isAbsent(state.queue)) return songs.findIndex((song) => song.id === state.trackId);
  const plan = state.queue as GroupQueuePlan;
  const index = state.entryIndex as number;
  let wanted = entryOccurrence(plan, index);
  const track = plan.entries[index].trackId;
  for (let i = 0; i < songs.length; i += 1) {
    if (songs[i].id === track) {
      wanted -= 1;
      if (wanted === 0) return i;
    }
  }
  return -1;
}

export interface NativeSetlistStatus {
  setlist_active?: unknown;
  setlist_plan_id?: unknown;
  setlist_index?: unknown;
  track_id?: unknown;
  setlist_generation?: unknown;
}

/** The local song the native setlist plays for this plan; -1 when it plays something else. */
export function localIndexForNativeStatus(
  songs: readonly { id: string }[],
  plan: GroupQueuePlan,
  status: NativeSetlistStatus,
  generation?: number,
): number {
  if (status.setlist_active !== true || status.setlist_plan_id !== plan.id) return -1;
  if (typeof status.setlist_index !== 'number' || typeof status.track_id !== 'string') return -1;
  if (generation !== undefined && status.setlist_generation !== generation) return -1;
  return findLocalSongIndex(songs, { trackId: status.track_id, queue: plan, entryIndex: status.setlist_index });
}

export function matchesEntryTiming(state: QueueRef, localTotal: number, localStart: number): boolean {
  if (isAbsent(state.queue)) return isConsistentTransportQueue(state);
  if (!isConsistentTransportQueue(state)) return false;
  const entry = (state.queue as GroupQueuePlan).entries[state.entryIndex as number];
  return (
    Math.abs(entry.durationSeconds - localTotal) <= TIMING_TOLERANCE_SECONDS &&
    Math.abs(entry.startSeconds - localStart) <= TIMING_TOLERANCE_SECONDS
  );
}

/** What a participant reports readiness for; null without a (consistent) plan. */
export function readyTargetOf(state: QueueRef): QueueReadyFor | null {
  if (isAbsent(state.queue) || !isConsistentTransportQueue(state)) return null;
  const plan = state.queue as GroupQueuePlan;
  const target: QueueReadyFor = { planId: plan.id, entryId: plan.entries[state.entryIndex as number].entryId };
  if (isAutomaticPlan(plan)) target.queuePrepared = true;
  return target;
}

export function sameReadyTarget(a: QueueReadyFor | null | undefined, b: QueueReadyFor | null | undefined): boolean {
  return !!a && !!b && a.planId === b.planId && a.entryId === b.entryId && a.queuePrepared === b.queuePrepared;
}

export interface ReadinessOf {
  master: boolean;
  ready: boolean;
  readyFor?: QueueReadyFor | null;
}

export function allJoinersReady(participants: readonly ReadinessOf[], target: QueueReadyFor | null): boolean {
  return participants.every((p) => p.master || (p.ready && sameReadyTarget(p.readyFor, target)));
}

export interface GroupPosition {
  entryIndex: number;
  entryId: string;
  position: number;
  playing: boolean;
  /** When the current entry started (or starts), on the clock of `executeAt`. */
  startedAt: number;
  ended: boolean;
}

/** Where a playing automatic run is at nowMs (same clock as executeAt). */
export function groupPositionAt(state: TransportState, nowMs: number): GroupPosition {
  const plan = state.queue;
  if (!isValidGroupQueuePlan(plan) || !isIndex(state.entryIndex) || state.entryIndex >= plan.entries.length) {
    throw new Error(RU_ONLY.groupStartTime);
  }
  let index = state.entryIndex;
  const first = plan.entries[index];
  if (!inRange(state.position, 0, first.durationSeconds) || !isFiniteNumber(state.executeAt) || !isFiniteNumber(nowMs)) {
    throw new Error(RU_ONLY.groupStartTime);
  }
  let startedAt = state.executeAt;
  let from = state.position;
  const at = (position: number, playing: boolean, ended = false): GroupPosition => ({
    entryIndex: index,
    entryId: plan.entries[index].entryId,
    position,
    playing,
    startedAt,
    ended,
  });
  if (!state.playing || nowMs < startedAt) return at(from, state.playing);
  for (;;) {
    const entry = plan.entries[index];
    const d = entry.durationSeconds;
    const now = from + ((nowMs - startedAt) / 1000) * entry.rate;
    if (now < d) return at(now, true);
    if (entry.loopStartSeconds !== undefined) {
      const loop = entry.loopStartSeconds;
      return at(loop + ((now - d) % (d - loop)), true);
    }
    const endsAt = startedAt + ((d - from) / entry.rate) * 1000;
    if (index === plan.entries.length - 1) return at(d, false, true);
    const breakEnds = endsAt + entry.breakAfterSec * 1000;
    if (nowMs < breakEnds) return at(d, false);
    startedAt = breakEnds;
    index += 1;
    from = plan.entries[index].startSeconds;
  }
}

/** A playing automatic state moved on to the entry that plays (or is next) at nowMs. */
export function advanceAutomaticTransport(state: TransportState, nowMs: number): TransportState {
  if (!state.playing || !state.queue || !isAutomaticPlan(state.queue)) return state;
  const plan = state.queue;
  const at = groupPositionAt(state, nowMs);
  let { entryIndex, position, playing, startedAt } = at;
  if (!at.playing && !at.ended) {
    const entry = plan.entries[entryIndex];
    const from = entryIndex === state.entryIndex ? state.position : entry.startSeconds;
    startedAt += ((entry.durationSeconds - from) / entry.rate) * 1000 + entry.breakAfterSec * 1000;
    entryIndex += 1;
    position = plan.entries[entryIndex].startSeconds;
    playing = true;
  }
  const entry = plan.entries[entryIndex];
  return {
    ...state,
    entryIndex,
    trackId: entry.trackId,
    rate: entry.rate,
    position,
    playing,
    executeAt: startedAt < nowMs ? nowMs : startedAt,
  };
}

const BLUETOOTH_MAX_ENTRIES = 256;

/** A transport message the Bluetooth channel may carry, rebuilt with only its own keys; else null. */
export function bluetoothTransport(message: unknown): TransportState | null {
  if (!isPlainObject(message) || message.type !== 'transport') return null;
  const { playing, position, executeAt, queue, entryIndex, rate, trackId } = message;
  if (typeof playing !== 'boolean' || !isFiniteNumber(position) || !isFiniteNumber(executeAt)) return null;
  if (typeof trackId !== 'string' || !isValidGroupQueuePlan(queue)) return null;
  if (!isConsistentTransportQueue({ trackId, queue, entryIndex })) return null;
  if (queue.entries.length > BLUETOOTH_MAX_ENTRIES || queue.autoAdvance === true) return null;
  if (!queue.entries.every((e) => e.rate >= 0.5 && e.rate <= 1.25)) return null;
  const entry = queue.entries[entryIndex as number];
  if (rate !== entry.rate || position < 0 || position > entry.durationSeconds) return null;
  return {
    type: 'transport',
    trackId,
    position,
    playing,
    rate: entry.rate,
    executeAt,
    entryIndex: entryIndex as number,
    queue: {
      version: 1,
      id: queue.id,
      autoAdvance: false,
      entries: queue.entries.map((e) => ({
        entryId: e.entryId,
        trackId: e.trackId,
        durationSeconds: e.durationSeconds,
        startSeconds: e.startSeconds,
        rate: e.rate,
        breakAfterSec: e.breakAfterSec,
        ...(e.loopStartSeconds !== undefined ? { loopStartSeconds: e.loopStartSeconds } : {}),
      })),
    },
  };
}
