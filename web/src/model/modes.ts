// Setlist modes: how a track differs while its setlist is played in one
// mode, and which mode is current on this device.
import { isPlainObject } from './guards';
import { idsOf, newIds } from './ids';
import { compactTrackOverride } from './setlists';
import type { AudioStem, RepertoireDocument, Setlist, SetlistMode, Track, TrackOverride } from './types';

/** The stored choice that stands for no mode: the tracks' own settings. */
export const SONG_SETTINGS = '__song_settings__';

/** Setlist id -> chosen mode id ("" when the setlist has no mode left). */
export type ModeChoices = Readonly<Record<string, string>>;

export function createSetlistMode(name: string, id: string): SetlistMode {
  return { id, name: name.trim(), trackOverrides: {} };
}

export function resolveSetlistMode(setlist: Setlist, chosen: string | null | undefined): SetlistMode | null {
  if (chosen === SONG_SETTINGS) return null;
  const modes = setlist.modes ?? [];
  if (modes.length === 0) return null;
  return modes.find((m) => m.id === chosen) ?? modes.find((m) => m.id === setlist.defaultModeId) ?? modes[0];
}

export function applyModeToTrack(track: Track, mode: SetlistMode | null | undefined): Track {
  const override = mode?.trackOverrides[track.id];
  if (!override) return track;
  const next: Track = { ...track };
  if (override.presetControlMode) next.presetControlMode = override.presetControlMode;
  if (Object.hasOwn(override, 'pedalboardStartBankId')) next.pedalboardStartBankId = override.pedalboardStartBankId;
  if (track.audioStems) {
    const on = new Set(override.enabledStemIds ?? []);
    const off = new Set(override.disabledStemIds ?? []);
    next.audioStems = track.audioStems.map((stem) => {
      const enabled = on.has(stem.id) ? true : off.has(stem.id) ? false : stem.enabled;
      return enabled === stem.enabled ? stem : { ...stem, enabled };
    });
  }
  const presets = override.blockPresetIds;
  if (presets) {
    next.blocks = track.blocks.map((block) =>
      Object.hasOwn(presets, block.id) ? { ...block, presetId: presets[block.id] } : block,
    );
  }
  return next;
}

export function resolveSetlistTracks(doc: RepertoireDocument, setlist: Setlist, chosen: string | null | undefined): Track[] {
  const mode = resolveSetlistMode(setlist, chosen);
  return setlist.trackIds.filter((id) => Object.hasOwn(doc.tracks, id)).map((id) => applyModeToTrack(doc.tracks[id], mode));
}

/**
 * Records the stem's state in the mode explicitly, even when it equals the
 * stem's own: a later change of the track's own state must not reach this mode.
 */
export function setModeStemEnabled(mode: SetlistMode, trackId: string, stemId: string, enabled: boolean): SetlistMode {
  const current: TrackOverride = mode.trackOverrides[trackId] ?? {};
  const without = (ids: string[] | undefined) => (ids ?? []).filter((id) => id !== stemId);
  const changed: TrackOverride = {
    ...current,
    enabledStemIds: enabled ? [...without(current.enabledStemIds), stemId] : without(current.enabledStemIds),
    disabledStemIds: enabled ? without(current.disabledStemIds) : [...without(current.disabledStemIds), stemId],
  };
  const compacted = compactTrackOverride(changed);
  const { [trackId]: _old, ...others } = mode.trackOverrides;
  return { ...mode, trackOverrides: compacted ? { ...others, [trackId]: compacted } : others };
}

export type StemChange = Partial<Pick<AudioStem, 'enabled' | 'solo' | 'volume' | 'offsetMs' | 'outputId' | 'name'>>;

export interface StemContext {
  /** The track may not be edited. */
  locked: boolean;
  /** The current setlist, or null. */
  setlist: Setlist | null;
  /** Its current mode, or null. */
  mode: SetlistMode | null;
}

/**
 * A change from a stem mixer. With a mode current for a track of the current
 * setlist the on/off state goes into the mode and everything else into the
 * track, so volume, offset and output are the same in every mode.
 */
export function patchStemState(
  doc: RepertoireDocument,
  context: StemContext,
  trackId: string,
  stemId: string,
  change: StemChange,
): RepertoireDocument {
  const track = doc.tracks[trackId];
  if (context.locked || !track?.audioStems?.some((s) => s.id === stemId)) return doc;
  const { setlist, mode } = context;
  const inMode = setlist !== null && mode !== null && setlist.trackIds.includes(trackId) && (setlist.modes ?? []).some((m) => m.id === mode.id);
  let trackChange: StemChange = change;
  let setlists = doc.setlists;
  if (inMode && change.enabled !== undefined) {
    const { enabled, ...rest } = change;
    trackChange = rest;
    setlists = doc.setlists.map((s) =>
      s.id !== setlist.id
        ? s
        : { ...s, modes: (s.modes ?? []).map((m) => (m.id === mode.id ? setModeStemEnabled(m, trackId, stemId, enabled) : m)) },
    );
  }
  const tracks =
    Object.keys(trackChange).length === 0
      ? doc.tracks
      : {
          ...doc.tracks,
          [trackId]: { ...track, audioStems: track.audioStems.map((s) => (s.id === stemId ? { ...s, ...trackChange } : s)) },
        };
  return tracks === doc.tracks && setlists === doc.setlists ? doc : { ...doc, tracks, setlists };
}

/**
 * Adds a mode with a trimmed, non-blank name to a setlist; it becomes the
 * default when the setlist had none. Answers the document and the new mode's
 * id, or null when nothing was added.
 */
export function createMode(
  doc: RepertoireDocument,
  setlistId: string,
  name: string,
  now: number,
): { doc: RepertoireDocument; modeId: string } | null {
  const setlist = doc.setlists.find((s) => s.id === setlistId);
  if (!setlist || name.trim() === '') return null;
  const mode = createSetlistMode(name, newIds.mode(now, idsOf(setlist.modes)));
  const next: Setlist = { ...setlist, modes: [...(setlist.modes ?? []), mode] };
  if (!setlist.defaultModeId) next.defaultModeId = mode.id;
  return { doc: { ...doc, setlists: doc.setlists.map((s) => (s === setlist ? next : s)) }, modeId: mode.id };
}

/** Anything stored that is not a plain object of texts reads as no choice. */
export function readModeChoices(text: string | null): Record<string, string> {
  if (text === null) return {};
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return {};
  }
  if (!isPlainObject(value)) return {};
  return Object.fromEntries(Object.entries(value).filter((entry): entry is [string, string] => typeof entry[1] === 'string'));
}
