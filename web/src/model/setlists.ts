// Keeping setlists and their modes consistent with the tracks, stems,
// blocks and presets that actually exist.
import { type Obj, isPlainObject, isString } from './guards';
import type { PresetControlMode, RepertoireDocument, Setlist, SetlistMode, TrackOverride } from './types';

const unique = (ids: string[]) => [...new Set(ids)];
const CONTROL_MODES: PresetControlMode[] = ['automatic', 'midi-script', 'pedalboard'];

export function compactTrackOverride(override: TrackOverride): TrackOverride | null {
  const disabled = unique(override.disabledStemIds ?? []);
  const enabled = unique(override.enabledStemIds ?? []).filter((id) => !disabled.includes(id));
  const result: TrackOverride = {};
  if (disabled.length) result.disabledStemIds = disabled;
  if (enabled.length) result.enabledStemIds = enabled;
  if (override.presetControlMode) result.presetControlMode = override.presetControlMode;
  if (override.pedalboardStartBankId) result.pedalboardStartBankId = override.pedalboardStartBankId;
  const blockPresets = override.blockPresetIds ?? {};
  if (Object.keys(blockPresets).length) result.blockPresetIds = { ...blockPresets };
  return Object.keys(result).length ? result : null;
}

function pruneOverride(raw: unknown, stemIds: Set<string>, blockIds: Set<string>, presetIds: Set<string>) {
  const o: Obj = isPlainObject(raw) ? raw : {};
  const ids = (list: unknown) => (Array.isArray(list) ? list.filter((id): id is string => isString(id) && stemIds.has(id)) : []);
  const blockPresetIds: Record<string, string | null> = Object.fromEntries(
    Object.entries(isPlainObject(o.blockPresetIds) ? o.blockPresetIds : {}).filter(
      ([blockId, presetId]) => blockIds.has(blockId) && (presetId === null || (isString(presetId) && presetIds.has(presetId))),
    ),
  ) as Record<string, string | null>;
  return compactTrackOverride({
    disabledStemIds: ids(o.disabledStemIds),
    enabledStemIds: ids(o.enabledStemIds),
    presetControlMode: CONTROL_MODES.includes(o.presetControlMode as PresetControlMode)
      ? (o.presetControlMode as PresetControlMode)
      : undefined,
    pedalboardStartBankId: isString(o.pedalboardStartBankId) ? o.pedalboardStartBankId : undefined,
    blockPresetIds,
  });
}

export function pruneSetlists<D extends RepertoireDocument>(doc: D): D {
  const tracks = doc.tracks;
  const presetIds = new Set((Array.isArray(doc.presets) ? doc.presets : []).map((p) => p?.id));
  const setlists = (Array.isArray(doc.setlists) ? doc.setlists : []).map((setlist): Setlist => {
    const trackIds = (Array.isArray(setlist.trackIds) ? setlist.trackIds : []).filter((id) => Object.hasOwn(tracks, id));
    const listed = new Set(trackIds);
    const modes = (Array.isArray(setlist.modes) ? setlist.modes : []).map((mode): SetlistMode => {
      const kept: [string, TrackOverride][] = [];
      const stored = isPlainObject(mode.trackOverrides) ? mode.trackOverrides : {};
      for (const [trackId, raw] of Object.entries(stored)) {
        if (!listed.has(trackId)) continue;
        const track = tracks[trackId];
        const stemIds = new Set((track.audioStems ?? []).map((s) => s.id));
        const blockIds = new Set(track.blocks.map((b) => b.id));
        const pruned = pruneOverride(raw, stemIds, blockIds, presetIds as Set<string>);
        if (pruned) kept.push([trackId, pruned]);
      }
      return { ...mode, trackOverrides: Object.fromEntries(kept) };
    });
    const next: Setlist = { ...setlist, trackIds, modes };
    if (!modes.some((m) => m.id === setlist.defaultModeId)) {
      if (modes.length) next.defaultModeId = modes[0].id;
      else delete next.defaultModeId;
    }
    return next;
  });
  return { ...doc, setlists };
}

/** After a preset or a preset group is deleted: no block, pad slot or mode keeps pointing at it. */
export function clearMissingPresetRefs<D extends RepertoireDocument>(doc: D): D {
  const presetIds = new Set(doc.presets.map((p) => p.id));
  const keep = (id: string | null) => (id !== null && presetIds.has(id) ? id : null);
  const tracks = Object.fromEntries(
    Object.entries(doc.tracks).map(([id, track]) => [
      id,
      { ...track, blocks: track.blocks.map((b) => (b.presetId === keep(b.presetId) ? b : { ...b, presetId: null })) },
    ]),
  );
  const next: D = { ...doc, tracks };
  if (doc.pad) next.pad = doc.pad.filter((id) => presetIds.has(id));
  if (doc.pedalboardBanks) {
    next.pedalboardBanks = doc.pedalboardBanks.map((bank) => ({ ...bank, presetIds: bank.presetIds.map(keep) }));
  }
  return pruneSetlists(next);
}
