// The lenient gate: every document becomes the working document through
// here. It never refuses; it converts older shapes, fills defaults, clamps
// settings and repairs references, and running it twice changes nothing.
import { RU_ONLY } from '../i18n/russianTexts';
import { renumberBlockNames } from './blockNames';
import { type Obj, isFiniteNumber, isInteger, isPlainObject, isString, roundClamp, clamp } from './guards';
import { normalizeMidiCues } from './midiCues';
import { pruneSetlists } from './setlists';
import { blockDurationSeconds } from './timeline';
import {
  DEVICE_PROFILES,
  type AudioStem,
  type Block,
  type DeviceProfile,
  type Group,
  type Modification,
  type PedalboardBank,
  type PresetDestination,
  type RepertoireDocument,
  type Setlist,
  type Sig,
  type Track,
} from './types';

export const DEFAULT_MIDI_DESTINATION_ID = 'midi-target-default';
export const DEFAULT_EFFECT_GROUP_ID = 'effect-group-default';

const isSig = (value: unknown): value is Sig =>
  Array.isArray(value) && value.length === 2 && value.every((n) => isFiniteNumber(n) && n > 0);
const positive = (value: unknown): value is number => isFiniteNumber(value) && value > 0;

function mostFrequentBpm(blocks: Obj[]): number {
  const counts = new Map<unknown, number>();
  let best: unknown = undefined;
  let bestCount = 0;
  for (const block of blocks) {
    const count = (counts.get(block.bpm) ?? 0) + 1;
    counts.set(block.bpm, count);
    // Strictly greater: among equals the first to reach the count wins.
    if (count > bestCount) {
      best = block.bpm;
      bestCount = count;
    }
  }
  return positive(best) ? best : 120;
}

/** A stored block that lost a field still has to be playable; what is there is kept. */
function repairBlock(raw: Obj, index: number, trackBpm: number): Block {
  const block: Obj = { ...raw };
  if (!isString(block.id)) block.id = `b-${index + 1}`;
  if (!isString(block.name)) block.name = '';
  if (!positive(block.bars)) block.bars = 8;
  if (!positive(block.bpm)) block.bpm = trackBpm;
  if (!(isSig(block.sig) && block.sig.every(isInteger))) block.sig = [4, 4];
  if (block.presetId !== null && !isString(block.presetId)) block.presetId = null;
  if (!isPlainObject(block.overrides)) block.overrides = {};
  return block as Block;
}

function normalizeStems(track: Obj): AudioStem[] {
  let stems: Obj[] = Array.isArray(track.audioStems) ? track.audioStems.filter(isPlainObject) : [];
  if (stems.length === 0 && isString(track.audioName) && track.audioName !== '') {
    const legacy: Obj = {
      id: `${track.id}-main`,
      name: RU_ONLY.legacyMainStem,
      fileName: track.audioName,
      enabled: true,
      volume: 1,
      offsetMs: 0,
    };
    if (isString(track.audioPath)) legacy.path = track.audioPath;
    stems = [legacy];
  }
  return stems.map((raw, i) => {
    const { outputBus, ...stem } = raw;
    if (!isString(stem.id)) stem.id = `stem-${i + 1}`;
    if (!isString(stem.name)) stem.name = '';
    if (!isString(stem.fileName)) stem.fileName = '';
    if (typeof stem.enabled !== 'boolean') stem.enabled = true;
    if (!isFiniteNumber(stem.volume)) stem.volume = 1;
    if (stem.solo === undefined) stem.solo = false;
    if (stem.offsetMs === undefined) stem.offsetMs = 0;
    if (stem.outputId === undefined) stem.outputId = outputBus === 'both' ? '*' : outputBus === 'iem' ? 'output-2' : 'output-1';
    return stem as AudioStem;
  });
}

export function normalizeTrack(input: Track): Track {
  const track: Obj = { ...(input as Obj) };
  const rawBlocks: Obj[] = Array.isArray(track.blocks) ? track.blocks.filter(isPlainObject) : [];
  // 1-2
  if (track.defaultBpm === undefined) track.defaultBpm = rawBlocks.length ? mostFrequentBpm(rawBlocks) : 120;
  const trackBpm = positive(track.defaultBpm) ? track.defaultBpm : 120;
  let blocks = rawBlocks.map((b, i) => repairBlock(b, i, trackBpm));
  if (track.defaultSig === undefined) track.defaultSig = blocks[0] ? [...blocks[0].sig] : [4, 4];
  // 3
  const stems = normalizeStems(track);
  if (stems.length) track.audioStems = stems;
  else if (Array.isArray(track.audioStems)) track.audioStems = [];
  // 4
  const stemIds = new Set(stems.map((s) => s.id));
  blocks = blocks.map((b) => {
    const { presetVolume: _dropped, ...block } = b;
    block.mutedStemIds = Array.isArray(b.mutedStemIds) ? b.mutedStemIds.filter((id) => stemIds.has(id)) : [];
    return block as Block;
  });
  blocks = renumberBlockNames(blocks);
  // 5
  const audio = track.audioDurSec;
  if (isFiniteNumber(audio) && audio !== 0 && blocks.some((b) => !isFiniteNumber(b.startSec))) {
    let position = 0;
    blocks = blocks.map((b) => {
      const startSec = isFiniteNumber(b.startSec) ? b.startSec : Math.min(position, audio);
      position = startSec + blockDurationSeconds(b);
      return { ...b, startSec };
    });
  }
  track.blocks = blocks;
  // 6-10
  track.midiCues = normalizeMidiCues(track);
  // A stored value of any kind is kept; only a track that has none gets false.
  if (stems.length > 0) track.hasBacking = true;
  else if (track.hasBacking === undefined) track.hasBacking = false;
  track.playbackRate = clamp(isFiniteNumber(track.playbackRate) ? track.playbackRate : 1, 0.5, 1.25);
  track.breakAfterSec = roundClamp(isFiniteNumber(track.breakAfterSec) ? track.breakAfterSec : 0, 0, 600);
  track.presetControlMode =
    track.presetControlMode === 'pedalboard' || track.presetControlMode === 'midi-script' ? track.presetControlMode : 'automatic';
  return track as Track;
}

function mk300(d: Obj): boolean {
  return d.deviceProfile === 'mvave-mk300';
}

export function normalizePresetRouting(doc: Obj, legacyPort = ''): Pick<RepertoireDocument, 'presetDestinations' | 'presetGroups'> {
  const source = Array.isArray(doc.presetDestinations) ? doc.presetDestinations : Array.isArray(doc.midiTargets) ? doc.midiTargets : [];
  let companions = 0;
  const destinations: PresetDestination[] = [];
  for (const raw of source) {
    if (!isPlainObject(raw) || !isString(raw.id)) continue;
    if (raw.kind === 'quorrel') {
      companions += 1;
      destinations.push({
        id: raw.id,
        kind: 'quorrel',
        name: companions === 1 ? 'Quorrel' : `Quorrel ${companions}`,
        description: '',
        enabled: typeof raw.enabled === 'boolean' ? raw.enabled : true,
        qlinkTargetId: isString(raw.qlinkTargetId) && raw.qlinkTargetId !== '' ? raw.qlinkTargetId : 'default',
      });
      continue;
    }
    const portName = isString(raw.portName) ? raw.portName : '';
    const destination: PresetDestination = {
      id: raw.id,
      kind: 'midi',
      name: isString(raw.name) && raw.name.trim() !== '' ? raw.name : portName || 'MIDI',
      description: isString(raw.description) ? raw.description : '',
      enabled: typeof raw.enabled === 'boolean' ? raw.enabled : portName !== '',
      portName,
      channel: isFiniteNumber(raw.channel) ? roundClamp(raw.channel, 1, 16) : 1,
      pcDisplayBase: raw.pcDisplayBase === 0 ? 0 : 1,
    };
    if (isFiniteNumber(raw.muteProgram)) destination.muteProgram = roundClamp(raw.muteProgram, 1, mk300(raw) ? 160 : 128);
    destination.deviceProfile = DEVICE_PROFILES.includes(raw.deviceProfile as DeviceProfile) ? (raw.deviceProfile as DeviceProfile) : 'generic';
    if (isFiniteNumber(raw.sceneController)) destination.sceneController = roundClamp(raw.sceneController, 0, 127);
    if (isString(raw.qlinkBridgeTargetId)) destination.qlinkBridgeTargetId = raw.qlinkBridgeTargetId;
    destinations.push(destination);
  }
  const storedGroups = Array.isArray(doc.presetGroups) ? doc.presetGroups : [];
  const hasPresets = Array.isArray(doc.presets) && doc.presets.length > 0;
  if (destinations.length === 0 && (legacyPort !== '' || storedGroups.length > 0 || hasPresets)) {
    destinations.push({
      id: DEFAULT_MIDI_DESTINATION_ID,
      kind: 'midi',
      name: legacyPort || 'MIDI',
      description: '',
      enabled: legacyPort !== '',
      portName: legacyPort,
      channel: 1,
      pcDisplayBase: 1,
      // Written out although "generic" is also what its absence means: the
      // next normalisation would add it anyway, and a second pass must
      // change nothing.
      deviceProfile: 'generic',
    });
  }
  const destinationIds = new Set(destinations.map((d) => d.id));
  const firstDestination = destinations[0]?.id ?? '';
  const groupIds = new Set(storedGroups.map((g) => (isPlainObject(g) ? g.id : undefined)));
  const presetGroups = storedGroups.map((raw): Group => {
    const g: Obj = isPlainObject(raw) ? raw : {};
    const group = {
      id: g.id,
      name: g.name,
      targetId: isString(g.targetId) && destinationIds.has(g.targetId) ? g.targetId : firstDestination,
    } as Group;
    if (isString(g.parentId) && g.parentId !== g.id && groupIds.has(g.parentId)) group.parentId = g.parentId;
    return group;
  });
  return { presetDestinations: destinations, presetGroups };
}

export function normalizeModifications(doc: Obj): Pick<RepertoireDocument, 'effectGroups' | 'effects'> {
  const destinations = Array.isArray(doc.presetDestinations) ? (doc.presetDestinations as PresetDestination[]) : [];
  const destinationIds = new Set(destinations.map((d) => d.id));
  const firstDestination = destinations[0]?.id ?? '';
  const storedGroups = Array.isArray(doc.effectGroups) ? doc.effectGroups : [];
  const groups: Group[] = [];
  for (const raw of storedGroups) {
    if (!isPlainObject(raw) || !isString(raw.id)) continue;
    const group: Group = {
      id: raw.id,
      name: isString(raw.name) ? raw.name : '',
      targetId: isString(raw.targetId) && destinationIds.has(raw.targetId) ? raw.targetId : firstDestination,
    };
    if (isString(raw.parentId) && raw.parentId !== raw.id) group.parentId = raw.parentId;
    groups.push(group);
  }
  const stored = Array.isArray(doc.effects) ? doc.effects : [];
  if (groups.length === 0 && stored.length > 0) {
    groups.push({ id: DEFAULT_EFFECT_GROUP_ID, name: RU_ONLY.defaultModificationGroup, targetId: firstDestination });
  }
  const groupIds = new Set(groups.map((g) => g.id));
  const effects = stored.map((raw) => {
    const m: Obj = isPlainObject(raw) ? { ...raw } : {};
    if (!(isString(m.group) && groupIds.has(m.group))) m.group = groups[0]?.id ?? '';
    return m as Modification;
  });
  for (const group of groups) {
    if (group.parentId !== undefined && !groupIds.has(group.parentId)) delete group.parentId;
  }
  return { effectGroups: groups, effects };
}

export function normalizePedalboardBanks(doc: Obj): PedalboardBank[] {
  const slots = (list: unknown[]) => [0, 1, 2, 3].map((i) => (isString(list[i]) ? (list[i] as string) : null));
  if (Array.isArray(doc.pedalboardBanks) && doc.pedalboardBanks.length > 0) {
    return doc.pedalboardBanks.map((raw, i) => {
      const bank: Obj = isPlainObject(raw) ? raw : {};
      return {
        id: isString(bank.id) && bank.id !== '' ? bank.id : `pedal-bank-${i + 1}`,
        name: isString(bank.name) && bank.name.trim() !== '' ? bank.name : `${RU_ONLY.bank} ${i + 1}`,
        presetIds: slots(Array.isArray(bank.presetIds) ? bank.presetIds : []),
      };
    });
  }
  const pad = Array.isArray(doc.pad) ? doc.pad.filter(isString) : [];
  const banks: PedalboardBank[] = [];
  for (let i = 0; i === 0 || i * 4 < pad.length; i++) {
    banks.push({ id: `pedal-bank-${i + 1}`, name: `${RU_ONLY.bank} ${i + 1}`, presetIds: slots(pad.slice(i * 4, i * 4 + 4)) });
  }
  return banks;
}

function readTracks(value: unknown): Record<string, Track> {
  if (!isPlainObject(value)) return {};
  // Built from entries so that no key, "__proto__" included, is special.
  // A track keeps the id it has, even one that differs from its key.
  return Object.fromEntries(
    Object.entries(value)
      .filter(([, raw]) => isPlainObject(raw))
      .map(([key, raw]) => [key, normalizeTrack(raw as Track)]),
  );
}

function readSetlists(value: unknown): Setlist[] {
  if (!Array.isArray(value)) return [];
  return value.filter(isPlainObject).map((raw) => {
    const setlist = { ...raw } as Obj;
    setlist.trackIds = Array.isArray(raw.trackIds) ? raw.trackIds.filter(isString) : [];
    // A mode keeps its overrides whatever its id; what is not a record cannot be a mode.
    if (Array.isArray(raw.modes)) setlist.modes = raw.modes.filter(isPlainObject);
    return setlist as Setlist;
  });
}

export function normalizeRepertoire(input: unknown, legacyMidiPort = ''): RepertoireDocument {
  const doc: Obj = isPlainObject(input) ? { ...input } : {};
  doc.tracks = readTracks(doc.tracks);
  doc.presets = Array.isArray(doc.presets) ? doc.presets.filter(isPlainObject) : [];
  Object.assign(doc, normalizePresetRouting(doc, isString(legacyMidiPort) ? legacyMidiPort : ''));
  doc.schemaVersion = 3;
  doc.pedalboardBanks = normalizePedalboardBanks(doc);
  doc.pedalboardMode = doc.pedalboardMode === 'classic' ? 'classic' : 'banks';
  Object.assign(doc, normalizeModifications(doc));
  doc.setlists = readSetlists(doc.setlists);
  return pruneSetlists(doc as RepertoireDocument);
}
