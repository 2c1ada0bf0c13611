// The songs a group plan becomes on this device: each plan entry mapped to
// the same occurrence of its song here, checked against the local layout and
// rate, given its start deadline on the engine clock, and the catalog of
// every local song the native group layer may be asked to play.
import { RU_ONLY } from '../i18n/russianTexts';
import { type GroupQueuePlan, type TransportState, findLocalSongIndex, isConsistentTransportQueue, isValidGroupQueuePlan } from '../group/queuePlan';
import { blockTimeline } from '../model/timeline';
import type { RepertoireDocument, Track } from '../model/types';
import type { SetlistSongInput } from '../services/records/audio';
import { type SetlistSongContext, buildSetlistSongs } from './payloads';

export const MAX_GROUP_SONGS = 256;
export const MAX_CATALOG_BYTES = 4 * 1024 * 1024;
const TOLERANCE = 0.001;
export const MIN_GROUP_RATE = 0.5;
export const MAX_GROUP_RATE = 1.25;
export const STATUS_ROUNDS = 1500;

/** The native clock sample: engine clock minus group clock, and this device's output latency. */
export interface ClockSample {
  offsetMs: number;
  outputLatencyMs: number;
}

/** One local song the native group layer may be asked to play. */
export interface Resource {
  trackId: string;
  occurrence: number;
  startSeconds: number;
  song: SetlistSongInput;
}

/** The refusal of a rate a group start cannot play, or null. */
export function groupRateRefusal(rate: number, title: string): string | null {
  return Number.isFinite(rate) && rate >= MIN_GROUP_RATE && rate <= MAX_GROUP_RATE ? null : `${RU_ONLY.groupRatePrefix}${title}.`;
}

/** The local tracks of the chosen plan entries (all, or the one at `index`), each taking the entry's rate, break and loop. */
export function resolveGroupTracks(tracks: readonly Track[], plan: unknown, index?: number): { tracks: Track[]; indexes: number[] } {
  if (!isValidGroupQueuePlan(plan)) throw new Error(RU_ONLY.groupPlanUnreadable);
  if (plan.entries.length > MAX_GROUP_SONGS) throw new Error(RU_ONLY.groupTooManySongs);
  if (index !== undefined && !(Number.isInteger(index) && index >= 0 && index < plan.entries.length)) throw new Error(RU_ONLY.groupEntryMissing);
  const chosen = index === undefined ? plan.entries.map((_, i) => i) : [index];
  const out: Track[] = [];
  const indexes: number[] = [];
  for (const i of chosen) {
    const entry = plan.entries[i];
    const local = findLocalSongIndex(tracks, { trackId: entry.trackId, queue: plan, entryIndex: i });
    if (local < 0) throw new Error(RU_ONLY.groupSongMissingUpdate);
    const track = tracks[local];
    const timeline = blockTimeline(track);
    const first = timeline.starts[0] ?? 0;
    const layoutDiffers =
      Math.abs(timeline.total - entry.durationSeconds) > TOLERANCE ||
      Math.abs(first - entry.startSeconds) > TOLERANCE ||
      (entry.loopStartSeconds !== undefined && Math.abs(first - entry.loopStartSeconds) > TOLERANCE);
    if (layoutDiffers) throw new Error(`${RU_ONLY.groupLayoutPrefix}${track.title}${RU_ONLY.groupLayoutTail}`);
    const refused = groupRateRefusal(entry.rate, track.title);
    if (refused) throw new Error(refused);
    out.push({ ...track, playbackRate: entry.rate, breakAfterSec: entry.breakAfterSec, loop: entry.loopStartSeconds !== undefined });
    indexes.push(local);
  }
  return { tracks: out, indexes };
}

/** Each plan entry's start on the engine clock, or null where it has none. */
export function groupEntryStartTimes(transport: TransportState, offsetMs: number): (number | null)[] {
  const plan = transport.queue;
  if (!plan || !isValidGroupQueuePlan(plan) || !isConsistentTransportQueue(transport) || !Number.isFinite(offsetMs) || !Number.isFinite(transport.executeAt)) {
    throw new Error(RU_ONLY.groupSetlistStartTime);
  }
  const current = transport.entryIndex ?? 0;
  const manual = plan.autoAdvance !== true;
  let t = transport.executeAt + offsetMs;
  return plan.entries.map((entry, r) => {
    if (!transport.playing || r < current || (manual && r !== current)) return null;
    const start = Number.isFinite(t) ? t : null;
    const from = r === current ? transport.position : entry.startSeconds;
    t += ((entry.durationSeconds - from) / entry.rate) * 1000 + entry.breakAfterSec * 1000;
    if (entry.loopStartSeconds !== undefined) t = Infinity;
    return start;
  });
}

/** The songs a group transport hands to the native setlist player. */
export function buildGroupSetlistSongs(transport: TransportState, clock: ClockSample, doc: RepertoireDocument, tracks: readonly Track[], context: SetlistSongContext): SetlistSongInput[] {
  const plan = transport.queue;
  if (!plan) throw new Error(RU_ONLY.groupNoPlan);
  const manual = plan.autoAdvance !== true;
  const group = resolveGroupTracks(tracks, plan, manual ? transport.entryIndex : undefined);
  const times = groupEntryStartTimes(transport, clock.offsetMs);
  const first = manual ? 0 : (transport.entryIndex ?? 0);
  const songs = buildSetlistSongs(doc, group.tracks, first, context);
  return songs.map((song) => {
    const entryIndex = manual ? (transport.entryIndex ?? 0) : song.entryIndex;
    const at = times[entryIndex];
    const out: SetlistSongInput = { ...song, entryIndex, groupPlanId: plan.id, outputLatencyMs: clock.outputLatencyMs };
    if (at !== null && at !== undefined) out.executeAtMs = at;
    else delete out.executeAtMs;
    return out;
  });
}

const utf8Length = (text: string) => new TextEncoder().encode(text).length;

/** The catalog: the first 256 local songs that can play, within 4 MiB of JSON. */
export function buildCatalogResources(tracks: readonly Track[], build: (track: Track, index: number) => SetlistSongInput): Resource[] {
  const occurrences = new Map<string, number>();
  const out: Resource[] = [];
  let bytes = 0;
  tracks.slice(0, MAX_GROUP_SONGS).forEach((track, i) => {
    const occurrence = (occurrences.get(track.id) ?? 0) + 1;
    occurrences.set(track.id, occurrence);
    if (track.id.length === 0 || track.id.length > 128) return;
    const timeline = blockTimeline(track);
    const first = timeline.starts[0] ?? 0;
    if (!Number.isFinite(timeline.total) || timeline.total <= 0 || timeline.total > 86400) return;
    if (!Number.isFinite(first) || first < 0 || first >= timeline.total) return;
    let resource: Resource;
    try {
      resource = { trackId: track.id, occurrence, startSeconds: first, song: build(track, i) };
    } catch {
      return;
    }
    const size = utf8Length(JSON.stringify(resource));
    if (bytes + size > MAX_CATALOG_BYTES) return;
    bytes += size;
    out.push(resource);
  });
  return out;
}

/** The catalog handed to the native group layer: each local song alone, the manual board only for the current one. */
export function buildGroupCatalog(clock: ClockSample, doc: RepertoireDocument, tracks: readonly Track[], currentIndex: number, context: SetlistSongContext): Resource[] {
  return buildCatalogResources(tracks, (track, i) => {
    const options = { ...context.options };
    if (i !== currentIndex) delete options.currentPedalboard;
    const [song] = buildSetlistSongs(doc, [track], 0, { ...context, options });
    return { ...song, outputLatencyMs: clock.outputLatencyMs };
  });
}

export interface SetlistStatusLike {
  error?: string | null;
  setlist_error?: string | null;
  setlist_plan_id?: string | null;
  setlist_generation?: number | null;
  pedalboard_preparing?: boolean | null;
}

/**
 * Reads the engine status until the predicate holds: up to 1,500 reads, a
 * pause between them, stopping quietly (null) once no longer current.
 */
export async function waitForSetlistStatus<S>(read: () => Promise<S | null | undefined>, predicate: (status: S) => boolean, current: () => boolean, pause: (ms: number) => Promise<void>, pauseMs = 20): Promise<S | null> {
  for (let round = 0; round < STATUS_ROUNDS && current(); round += 1) {
    const status = await read();
    if (!current()) return null;
    if (!status) throw new Error(RU_ONLY.setlistReadinessUnknown);
    if (predicate(status)) return status;
    await pause(pauseMs);
  }
  if (!current()) return null;
  throw new Error(RU_ONLY.setlistNotPrepared);
}

/** The group start's readiness test: the engine still holds this plan and generation, and the companion has finished. */
export function groupSetlistReady(planId: string, generation: number) {
  return (status: SetlistStatusLike): boolean => {
    if (status.error || status.setlist_error || status.setlist_plan_id !== planId || status.setlist_generation !== generation) {
      throw new Error(status.error || status.setlist_error || RU_ONLY.groupSetlistChanged);
    }
    return status.pedalboard_preparing !== true;
  };
}

export type { GroupQueuePlan };
