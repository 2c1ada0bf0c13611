// Track locks are a setting of this device, not part of the document.
import type { RepertoireDocument, Track } from '../model/types';
import { STORAGE_KEYS, readText, writeText } from '../services/storage';

export function loadLockedTracks(): Set<string> {
  try {
    const value: unknown = JSON.parse(readText(STORAGE_KEYS.lockedTracks) ?? '[]');
    return new Set(Array.isArray(value) ? value.filter((id): id is string => typeof id === 'string') : []);
  } catch {
    return new Set();
  }
}

/** A failing write is ignored: the lock then holds until the program restarts. */
export function storeLockedTracks(locks: ReadonlySet<string>): void {
  writeText(STORAGE_KEYS.lockedTracks, JSON.stringify([...locks]));
}

export function toggledLocks(locks: ReadonlySet<string>, trackId: string): Set<string> {
  const next = new Set(locks);
  if (!next.delete(trackId)) next.add(trackId);
  return next;
}

export type TrackChange = Partial<Track> | ((track: Track) => Track);

/**
 * The one path by which track edits reach the document. A locked track is
 * left as it is unless the change is forced (the measured audio length, a
 * group's playback rate).
 */
export function patchTrack(
  doc: RepertoireDocument,
  locks: ReadonlySet<string>,
  trackId: string,
  change: TrackChange,
  force = false,
): RepertoireDocument {
  const track = doc.tracks[trackId];
  if (!track || (locks.has(trackId) && !force)) return doc;
  const next = typeof change === 'function' ? change(track) : { ...track, ...change };
  return { ...doc, tracks: { ...doc.tracks, [trackId]: next } };
}
