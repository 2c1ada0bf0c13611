// The strict gate for documents that arrive from outside (backup, cloud,
// share). It answers the cleaned document or null and never throws: a
// malformed value of any shape is simply not a repertoire.
import {
  type Obj,
  isFiniteNumber,
  isIntIn,
  isInteger,
  isPlainObject,
  isString,
  isStringArray,
  optBoolean,
  optFinite,
  optString,
} from './guards';
import { DEVICE_PROFILES, type RepertoireDocument } from './types';

const TRIGGERS = ['load', 'play', 'timeline', 'block', 'manual'];
const MANUAL_BEHAVIORS = ['press', 'hold', 'toggle'];
const CONTROL_MODES = ['automatic', 'midi-script', 'pedalboard'];
const LIBRARY_KEYS = ['presetDestinations', 'presetGroups', 'presets', 'effectGroups', 'effects', 'setlists'] as const;

const listOf = (value: unknown, rule: (item: unknown) => boolean): value is unknown[] =>
  Array.isArray(value) && value.every(rule);
const optListOf = (value: unknown, rule: (item: unknown) => boolean) =>
  value === undefined || listOf(value, rule);
const optStringArray = (value: unknown) => value === undefined || isStringArray(value);
const optOneOf = (value: unknown, options: readonly unknown[]) => value === undefined || options.includes(value);
const valuesAll = (value: unknown, rule: (item: unknown) => boolean) =>
  isPlainObject(value) && Object.values(value).every(rule);

function isBlock(b: unknown): boolean {
  return (
    isPlainObject(b) &&
    isString(b.id) &&
    isString(b.name) &&
    isFiniteNumber(b.bars) &&
    b.bars > 0 &&
    isFiniteNumber(b.bpm) &&
    b.bpm > 0 &&
    Array.isArray(b.sig) &&
    b.sig.length === 2 &&
    b.sig.every((n) => isInteger(n) && n > 0) &&
    (b.presetId === null || isString(b.presetId)) &&
    valuesAll(b.overrides, (v) => typeof v === 'boolean') &&
    optString(b.lyrics) &&
    (b.startSec === undefined || (isFiniteNumber(b.startSec) && b.startSec >= 0)) &&
    (b.presetLeadSec === undefined || (isFiniteNumber(b.presetLeadSec) && b.presetLeadSec >= 0 && b.presetLeadSec <= 10)) &&
    optStringArray(b.mutedStemIds)
  );
}

function isStem(s: unknown): boolean {
  return (
    isPlainObject(s) &&
    isString(s.id) &&
    isString(s.name) &&
    isString(s.fileName) &&
    typeof s.enabled === 'boolean' &&
    isFiniteNumber(s.volume) &&
    optString(s.path) &&
    optString(s.outputId) &&
    optFinite(s.offsetMs) &&
    optBoolean(s.solo)
  );
}

function isCueMessage(m: unknown): boolean {
  if (!isPlainObject(m)) return false;
  if (m.channel !== undefined && !isIntIn(m.channel, 1, 16)) return false;
  if (m.kind === 'pc') return isIntIn(m.program, 0, 159);
  if (m.kind === 'cc') return isIntIn(m.controller, 0, 127) && isIntIn(m.value, 0, 127);
  return false;
}

function isCue(c: unknown): boolean {
  return (
    isPlainObject(c) &&
    isString(c.id) &&
    isString(c.name) &&
    isString(c.destinationId) &&
    TRIGGERS.includes(c.trigger as string) &&
    (c.atSec === undefined || (isFiniteNumber(c.atSec) && c.atSec >= 0)) &&
    optString(c.pedalId) &&
    optOneOf(c.manualBehavior, MANUAL_BEHAVIORS) &&
    optString(c.blockId) &&
    (c.trigger !== 'block' || isString(c.blockId)) &&
    optOneOf(c.behavior, ['state', 'pulse']) &&
    listOf(c.messages, isCueMessage) &&
    optListOf(c.releaseMessages, isCueMessage)
  );
}

function isTrack(t: unknown): boolean {
  return (
    isPlainObject(t) &&
    isString(t.id) &&
    isString(t.title) &&
    typeof t.hasBacking === 'boolean' &&
    listOf(t.blocks, isBlock) &&
    optListOf(t.audioStems, isStem) &&
    optListOf(t.midiCues, isCue) &&
    optString(t.artist) &&
    optString(t.audioName) &&
    optString(t.audioPath) &&
    ['audioDurSec', 'defaultBpm', 'backingVolume', 'playbackRate', 'offsetMs', 'breakAfterSec'].every((k) => optFinite(t[k])) &&
    (t.defaultSig === undefined ||
      (Array.isArray(t.defaultSig) && t.defaultSig.length === 2 && t.defaultSig.every((n) => isFiniteNumber(n) && n > 0)))
  );
}

function isTrackOverride(o: unknown): boolean {
  return (
    isPlainObject(o) &&
    optStringArray(o.disabledStemIds) &&
    optStringArray(o.enabledStemIds) &&
    optOneOf(o.presetControlMode, CONTROL_MODES) &&
    optString(o.pedalboardStartBankId) &&
    (o.blockPresetIds === undefined || valuesAll(o.blockPresetIds, (v) => v === null || isString(v)))
  );
}

function isMode(m: unknown): boolean {
  return isPlainObject(m) && isString(m.id) && isString(m.name) && valuesAll(m.trackOverrides, isTrackOverride);
}

function isSetlist(s: unknown): boolean {
  return (
    isPlainObject(s) &&
    isString(s.id) &&
    isString(s.name) &&
    isStringArray(s.trackIds) &&
    optString(s.venue) &&
    optString(s.date) &&
    optString(s.defaultModeId) &&
    optListOf(s.modes, isMode)
  );
}

function isDestination(d: unknown): boolean {
  if (!isPlainObject(d) || !isString(d.id) || !isString(d.name) || typeof d.enabled !== 'boolean') return false;
  if (d.kind === 'quorrel') return isString(d.qlinkTargetId);
  if (d.kind !== 'midi') return false;
  return (
    isString(d.portName) &&
    isIntIn(d.channel, 1, 16) &&
    (d.pcDisplayBase === undefined || d.pcDisplayBase === 0 || d.pcDisplayBase === 1) &&
    (d.muteProgram === undefined || isIntIn(d.muteProgram, 1, 160)) &&
    optOneOf(d.deviceProfile, DEVICE_PROFILES) &&
    (d.sceneController === undefined || isIntIn(d.sceneController, 0, 127)) &&
    optString(d.qlinkBridgeTargetId)
  );
}

const isGroup = (g: unknown) =>
  isPlainObject(g) && isString(g.id) && isString(g.name) && isString(g.targetId) && optString(g.parentId);
const isPreset = (p: unknown) =>
  isPlainObject(p) && isString(p.id) && isString(p.name) && isIntIn(p.program, 1, 160) && isString(p.group) && optString(p.note);
const isModification = (m: unknown) =>
  isPlainObject(m) && isString(m.id) && isString(m.name) && isIntIn(m.cc, 0, 127) && isString(m.group);
const isBank = (b: unknown) =>
  isPlainObject(b) && isString(b.id) && isString(b.name) && listOf(b.presetIds, (v) => v === null || isString(v));

const RULES: Record<(typeof LIBRARY_KEYS)[number], (item: unknown) => boolean> = {
  presetDestinations: isDestination,
  presetGroups: isGroup,
  presets: isPreset,
  effectGroups: isGroup,
  effects: isModification,
  setlists: isSetlist,
};

function uniqueIds(items: Obj[]): boolean {
  return new Set(items.map((i) => i.id)).size === items.length;
}

function groupTreeHolds(groups: Obj[], destinationIds: Set<unknown>): boolean {
  if (!uniqueIds(groups)) return false;
  const byId = new Map(groups.map((g) => [g.id, g]));
  for (const g of groups) {
    if (!destinationIds.has(g.targetId)) return false;
    if (g.parentId === g.id) return false;
    if (g.parentId !== undefined && !byId.has(g.parentId)) return false;
  }
  for (const start of groups) {
    const seen = new Set<unknown>();
    let current: Obj | undefined = start;
    while (current) {
      if (seen.has(current.id)) return false;
      seen.add(current.id);
      current = current.parentId === undefined ? undefined : byId.get(current.parentId);
    }
  }
  return true;
}

/** The root group's destination; the walk is safe because the tree was checked first. */
function rootTarget(groupId: unknown, byId: Map<unknown, Obj>): unknown {
  let group = byId.get(groupId);
  while (group && group.parentId !== undefined) group = byId.get(group.parentId);
  return group?.targetId;
}

export function validateRepertoire(value: unknown): RepertoireDocument | null {
  try {
    return validate(value);
  } catch {
    // Exotic inputs (getters that throw, proxies) are still just "not a document".
    return null;
  }
}

function validate(value: unknown): RepertoireDocument | null {
  // 1-2
  if (!isPlainObject(value) || !isPlainObject(value.tracks)) return null;
  const version = value.schemaVersion ?? 0;
  if (!isIntIn(version, 0, 3)) return null;
  // 3-4
  const tracks = value.tracks;
  for (const [key, track] of Object.entries(tracks)) {
    if (!isTrack(track) || (track as Obj).id !== key) return null;
  }
  if (Object.keys(tracks).length === 0) return null;
  // 5
  const lists = {} as Record<(typeof LIBRARY_KEYS)[number], Obj[]>;
  for (const key of LIBRARY_KEYS) {
    const list = value[key] ?? [];
    if (!listOf(list, RULES[key])) return null;
    lists[key] = list as Obj[];
  }
  // 6
  const { presetDestinations, presetGroups, presets, effectGroups, effects, setlists } = lists;
  if (![presetDestinations, presets, effects, setlists].every(uniqueIds)) return null;
  const destinationIds = new Set(presetDestinations.map((d) => d.id));
  if (!groupTreeHolds(presetGroups, destinationIds) || !groupTreeHolds(effectGroups, destinationIds)) return null;
  const mk300 = new Set(
    presetDestinations.filter((d) => d.kind === 'midi' && d.deviceProfile === 'mvave-mk300').map((d) => d.id),
  );
  const presetGroupById = new Map(presetGroups.map((g) => [g.id, g]));
  for (const p of presets) {
    if (!presetGroupById.has(p.group)) return null;
    const limit = mk300.has(rootTarget(p.group, presetGroupById)) ? 160 : 128;
    if ((p.program as number) > limit) return null;
  }
  const effectGroupIds = new Set(effectGroups.map((g) => g.id));
  if (!effects.every((m) => effectGroupIds.has(m.group))) return null;
  for (const d of presetDestinations) {
    if (d.kind === 'midi' && d.muteProgram !== undefined && (d.muteProgram as number) > (mk300.has(d.id) ? 160 : 128)) return null;
  }
  // 7
  for (const track of Object.values(tracks) as Obj[]) {
    const blocks = track.blocks as Obj[];
    const stems = (track.audioStems ?? []) as Obj[];
    const cues = (track.midiCues ?? []) as Obj[];
    if (!uniqueIds(blocks) || !uniqueIds(stems) || !uniqueIds(cues)) return null;
    const blockIds = new Set(blocks.map((b) => b.id));
    for (const cue of cues) {
      if (!destinationIds.has(cue.destinationId)) return null;
      if (cue.trigger === 'block' && !blockIds.has(cue.blockId)) return null;
    }
  }
  // 8
  const presetIds = new Set(presets.map((p) => p.id));
  for (const setlist of setlists) {
    const modes = (setlist.modes ?? []) as Obj[];
    if (!uniqueIds(modes)) return null;
    if (setlist.defaultModeId !== undefined && !modes.some((m) => m.id === setlist.defaultModeId)) return null;
    const listed = new Set(setlist.trackIds as string[]);
    for (const mode of modes) {
      for (const [trackId, override] of Object.entries(mode.trackOverrides as Record<string, Obj>)) {
        if (!Object.hasOwn(tracks, trackId) || !listed.has(trackId)) return null;
        const track = tracks[trackId] as Obj;
        const stemIds = new Set(((track.audioStems ?? []) as Obj[]).map((s) => s.id));
        const blockIds = new Set((track.blocks as Obj[]).map((b) => b.id));
        const stemRefs = [...((override.disabledStemIds ?? []) as string[]), ...((override.enabledStemIds ?? []) as string[])];
        if (!stemRefs.every((id) => stemIds.has(id))) return null;
        for (const [blockId, presetId] of Object.entries((override.blockPresetIds ?? {}) as Obj)) {
          if (!blockIds.has(blockId)) return null;
          if (presetId !== null && !presetIds.has(presetId)) return null;
        }
      }
    }
  }
  // 9: null is present here and fails
  if (value.pedalboardBanks !== undefined && !listOf(value.pedalboardBanks, isBank)) return null;
  if (value.pad !== undefined && !isStringArray(value.pad)) return null;
  if (value.padMods !== undefined && !isStringArray(value.padMods)) return null;
  if (value.pedalboardMode !== undefined && value.pedalboardMode !== 'classic' && value.pedalboardMode !== 'banks') return null;
  // 10
  const result: RepertoireDocument = {
    schemaVersion: 3,
    tracks: { ...(tracks as RepertoireDocument['tracks']) },
    setlists: setlists as never,
    presets: presets as never,
    presetGroups: presetGroups as never,
    presetDestinations: presetDestinations as never,
    effectGroups: effectGroups as never,
    effects: effects as never,
  };
  for (const key of ['pedalboardBanks', 'pedalboardMode', 'pad', 'padMods'] as const) {
    if (value[key] !== undefined) (result as Obj)[key] = value[key];
  }
  return result;
}
