// MIDI controllers: the stored profiles with their learned buttons, what a
// controller message is, which mapping it fires, and which mappings would
// fight over one button. Everything here is pure; the input service and the
// Pedals pane hold the state.
import { RU_ONLY, type TextKey } from '../i18n';
import { readText, STORAGE_KEYS, writeText } from '../services/storage';

export type BindingType = 'cc' | 'programChange' | 'note';
export type MappingTrigger = 'press' | 'release' | 'change';

export interface ControllerBinding {
  messageType: BindingType;
  channel: number;
  number: number;
}

export interface ControllerMapping {
  id: string;
  action: string;
  trigger: MappingTrigger;
  binding?: ControllerBinding;
  /** The label of a song button. */
  name?: string;
  /** Learning saw the button's release. */
  supportsRelease: boolean;
}

export interface ControllerProfile {
  id: string;
  name: string;
  enabled: boolean;
  portName: string;
  mappings: ControllerMapping[];
}

/** The payload of "midi-input-message". */
export interface MidiInputPayload {
  portName: string;
  timestamp: number;
  data: number[];
}

export interface ParsedMidiInput extends MidiInputPayload, ControllerBinding {
  value: number;
}

/** What a controller published: the workspace and the Perform view act on a new id once. */
export interface ControllerActionEvent {
  id: number;
  action: string;
  trigger: MappingTrigger;
}

export type ActionGroup = 'presets' | 'transport' | 'navigation';

export const SONG_PEDAL = 'song-pedal:';
export const MIDI_CUE = 'midi-cue:';
export const PRESET_ACTION = 'preset:';
export const EFFECT_ACTION = 'effect:';

/** The fixed actions in menu order, with their label and group. */
export const CONTROLLER_ACTIONS: readonly { action: string; label: TextKey; group: ActionGroup }[] = [
  { action: 'slot-1', label: 'controllerSlotA', group: 'presets' },
  { action: 'slot-2', label: 'controllerSlotB', group: 'presets' },
  { action: 'slot-3', label: 'controllerSlotC', group: 'presets' },
  { action: 'slot-4', label: 'controllerSlotD', group: 'presets' },
  { action: 'bank-prev', label: 'controllerBankPrev', group: 'presets' },
  { action: 'bank-next', label: 'controllerBankNext', group: 'presets' },
  { action: 'classic-prev', label: 'controllerClassicPrev', group: 'presets' },
  { action: 'classic-next', label: 'controllerClassicNext', group: 'presets' },
  { action: 'transport-play-pause', label: 'controllerPlayPause', group: 'transport' },
  { action: 'transport-stop', label: 'controllerStop', group: 'transport' },
  { action: 'metronome-toggle', label: 'controllerMetronomeToggle', group: 'transport' },
  { action: 'track-loop-toggle', label: 'controllerLoopToggle', group: 'transport' },
  { action: 'performance-mode-toggle', label: 'controllerPerformanceMode', group: 'transport' },
  { action: 'track-prev', label: 'controllerTrackPrev', group: 'navigation' },
  { action: 'track-next', label: 'controllerTrackNext', group: 'navigation' },
  { action: 'block-prev', label: 'controllerBlockPrev', group: 'navigation' },
  { action: 'block-next', label: 'controllerBlockNext', group: 'navigation' },
];

export const ACTION_GROUP_LABELS: Record<ActionGroup, TextKey> = {
  presets: 'controllerGroupPresets',
  transport: 'controllerGroupTransport',
  navigation: 'controllerGroupNavigation',
};

const FIXED = new Set(CONTROLLER_ACTIONS.map((a) => a.action));
const PREFIXES = [SONG_PEDAL, MIDI_CUE, PRESET_ACTION, EFFECT_ACTION];

export function isKnownAction(action: unknown): action is string {
  return typeof action === 'string' && (FIXED.has(action) || PREFIXES.some((p) => action.startsWith(p)));
}

const randomTail = (count: number, random: () => number) => Array.from({ length: count }, () => Math.floor(random() * 36).toString(36)).join('');

export function newProfileId(now: number, random = Math.random) {
  return `controller-${now}-${randomTail(4, random)}`;
}

export function newMappingId(now: number, random = Math.random) {
  return `mapping-${now}-${randomTail(5, random)}`;
}

const profileName = (position: number) => `${RU_ONLY.controllerDefaultName} ${position}`;

/** A new profile at `index` (from 0) of the list: enabled, no port, one play/pause mapping. */
export function newControllerProfile(index: number, now: number, random = Math.random): ControllerProfile {
  return {
    id: newProfileId(now, random),
    name: index === 0 ? RU_ONLY.controllerDefaultName : profileName(index + 1),
    enabled: true,
    portName: '',
    mappings: [newMapping('transport-play-pause', now, random)],
  };
}

export function newMapping(action: string, now: number, random = Math.random): ControllerMapping {
  return { id: newMappingId(now, random), action, trigger: 'press', supportsRelease: false };
}

/** A song button: its action names its own id; `prefix` is the language's "Button ". */
export function newSongButton(profile: ControllerProfile, now: number, random = Math.random, prefix = 'Button '): ControllerMapping {
  const id = newMappingId(now, random);
  const count = profile.mappings.filter((m) => m.action.startsWith(SONG_PEDAL)).length;
  return { id, action: `${SONG_PEDAL}${id}`, trigger: 'press', name: `${prefix}${count + 1}`, supportsRelease: false };
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const BINDING_TYPES: readonly string[] = ['cc', 'programChange', 'note'];

function readBinding(raw: unknown): ControllerBinding | undefined {
  if (!isObject(raw) || !BINDING_TYPES.includes(raw.messageType as string)) return undefined;
  if (typeof raw.channel !== 'number' || !Number.isFinite(raw.channel)) return undefined;
  if (typeof raw.number !== 'number' || !Number.isFinite(raw.number)) return undefined;
  return { messageType: raw.messageType as BindingType, channel: raw.channel, number: raw.number };
}

function readMapping(raw: unknown, now: number, random: () => number): ControllerMapping | null {
  if (!isObject(raw) || !isKnownAction(raw.action)) return null;
  const mapping: ControllerMapping = {
    id: typeof raw.id === 'string' && raw.id !== '' ? raw.id : newMappingId(now, random),
    action: raw.action,
    trigger: raw.trigger === 'release' || raw.trigger === 'change' ? raw.trigger : 'press',
    supportsRelease: raw.supportsRelease === true,
  };
  const binding = readBinding(raw.binding);
  if (binding) mapping.binding = binding;
  if (typeof raw.name === 'string') mapping.name = raw.name;
  return mapping;
}

/** The stored list as the program uses it; anything unreadable is left out. */
export function readControllerProfiles(raw: unknown, now = Date.now(), random = Math.random): ControllerProfile[] {
  if (!Array.isArray(raw)) return [];
  const profiles: ControllerProfile[] = [];
  for (const entry of raw) {
    if (!isObject(entry) || typeof entry.id !== 'string') continue;
    const position = profiles.length + 1;
    let mappings: ControllerMapping[] = [];
    if (Array.isArray(entry.mappings)) {
      mappings = entry.mappings.flatMap((m) => readMapping(m, now, random) ?? []);
    } else if (isObject(entry.bindings)) {
      // The older form: one binding per action.
      for (const [action, rawBinding] of Object.entries(entry.bindings)) {
        const binding = readBinding(rawBinding);
        if (!isKnownAction(action) || !binding) continue;
        mappings.push({ id: newMappingId(now, random), action, trigger: 'press', binding, supportsRelease: false });
      }
    }
    profiles.push({
      id: entry.id,
      name: typeof entry.name === 'string' && entry.name.trim() !== '' ? entry.name : profileName(position),
      enabled: entry.enabled !== false,
      portName: typeof entry.portName === 'string' ? entry.portName : '',
      mappings,
    });
  }
  return profiles;
}

export function loadControllerProfiles(): ControllerProfile[] {
  const text = readText(STORAGE_KEYS.midiControllers);
  if (text === null) return [];
  try {
    return readControllerProfiles(JSON.parse(text));
  } catch {
    return [];
  }
}

export function saveControllerProfiles(profiles: readonly ControllerProfile[]): boolean {
  return writeText(STORAGE_KEYS.midiControllers, JSON.stringify(profiles));
}

/** A controller message, or null for a status this program ignores. */
export function parseMidiInput(payload: MidiInputPayload): ParsedMidiInput | null {
  const data = Array.isArray(payload.data) ? payload.data : [];
  const s = data[0] ?? 0;
  const d1 = (data[1] ?? 0) & 0x7f;
  const d2 = (data[2] ?? 0) & 0x7f;
  const channel = (s & 0x0f) + 1;
  const base = { portName: payload.portName, timestamp: payload.timestamp, data, channel, number: d1 };
  switch (s & 0xf0) {
    case 0xb0:
      return { ...base, messageType: 'cc', value: d2 };
    case 0xc0:
      return { ...base, messageType: 'programChange', value: 127 };
    case 0x90:
      return { ...base, messageType: 'note', value: d2 };
    case 0x80:
      return { ...base, messageType: 'note', value: 0 };
    default:
      return null;
  }
}

export function bindingOf(message: ControllerBinding): ControllerBinding {
  return { messageType: message.messageType, channel: message.channel, number: message.number };
}

export function sameBinding(a: ControllerBinding | undefined, b: ControllerBinding | undefined): boolean {
  return !!a && !!b && a.messageType === b.messageType && a.channel === b.channel && a.number === b.number;
}

/** What decides whether an action may fire now. */
export interface ActionFilter {
  /** Manual cue ids of the current song a `midi-cue:` action may name. */
  manualCueIds: readonly string[];
  pedalboardMode?: 'classic' | 'banks';
}

const isBankAction = (action: string) => action === 'bank-prev' || action === 'bank-next' || action.startsWith('slot-');
const isClassicAction = (action: string) => action === 'classic-prev' || action === 'classic-next';

export function actionPasses(action: string, filter: ActionFilter): boolean {
  if (action.startsWith(MIDI_CUE)) return filter.manualCueIds.includes(action.slice(MIDI_CUE.length));
  if (filter.pedalboardMode === 'classic') return !isBankAction(action);
  return !isClassicAction(action);
}

export interface ControllerMatch {
  profile: ControllerProfile;
  mapping: ControllerMapping;
  trigger: MappingTrigger;
}

function triggerFits(mapping: ControllerMapping, message: ParsedMidiInput): boolean {
  if (message.messageType === 'programChange' || mapping.action.startsWith(SONG_PEDAL) || mapping.trigger === 'change') return true;
  return mapping.trigger === 'press' ? message.value > 0 : message.value === 0;
}

/** The first enabled mapping on the message's port that the message fires. */
export function matchControllerAction(profiles: readonly ControllerProfile[], message: ParsedMidiInput, filter: ActionFilter): ControllerMatch | null {
  for (const profile of profiles) {
    if (!profile.enabled || profile.portName !== message.portName) continue;
    for (const mapping of profile.mappings) {
      if (!sameBinding(mapping.binding, message) || !actionPasses(mapping.action, filter) || !triggerFits(mapping, message)) continue;
      const trigger: MappingTrigger = mapping.action.startsWith(SONG_PEDAL) ? (message.value === 0 ? 'release' : 'press') : mapping.trigger;
      return { profile, mapping, trigger };
    }
  }
  return null;
}

// A pedalboard action of one kind and one of the other never fire together:
// only one of them passes the filter for a given pedalboard mode.
function pedalboardKind(action: string): 'classic' | 'banks' | 'both' {
  if (isClassicAction(action)) return 'classic';
  if (isBankAction(action)) return 'banks';
  return 'both';
}

function canConflict(a: ControllerMapping, b: ControllerMapping, binding: ControllerBinding): boolean {
  const ka = pedalboardKind(a.action);
  const kb = pedalboardKind(b.action);
  if (ka !== 'both' && kb !== 'both' && ka !== kb) return false;
  if (a.action.startsWith(MIDI_CUE) && b.action.startsWith(MIDI_CUE)) return false;
  if (binding.messageType === 'programChange') return true;
  if (a.action.startsWith(SONG_PEDAL) || b.action.startsWith(SONG_PEDAL)) return true;
  if (a.trigger === 'change' || b.trigger === 'change') return true;
  return a.trigger === b.trigger;
}

/** The other mappings that the same button would also fire, as "profile — mapping". */
export function mappingConflicts(profiles: readonly ControllerProfile[], profileId: string, mappingId: string): string[] {
  const profile = profiles.find((p) => p.id === profileId);
  const mapping = profile?.mappings.find((m) => m.id === mappingId);
  const binding = mapping?.binding;
  if (!profile || !mapping || !binding || !profile.enabled || !profile.portName) return [];
  const found: string[] = [];
  for (const other of profiles) {
    if (!other.enabled || other.portName !== profile.portName) continue;
    for (const m of other.mappings) {
      if (m.id === mapping.id && other.id === profile.id) continue;
      if (!sameBinding(m.binding, binding) || !canConflict(mapping, m, binding)) continue;
      found.push(`${other.name} — ${m.name || m.action}`);
    }
  }
  return found;
}

export interface SongPedal {
  id: string;
  label: string;
  ready: boolean;
  supportsRelease: boolean;
}

/** The song buttons the cue editor offers. */
export function songPedals(profiles: readonly ControllerProfile[]): SongPedal[] {
  return profiles.flatMap((profile) =>
    profile.mappings
      .filter((m) => m.action.startsWith(SONG_PEDAL))
      .map((m, i) => ({
        id: m.action.slice(SONG_PEDAL.length),
        label: `${profile.name} — ${m.name || `${RU_ONLY.songButtonFallback}${i + 1}`}`,
        ready: profile.enabled && !!profile.portName && !!m.binding,
        supportsRelease: m.supportsRelease,
      })),
  );
}

/** The input ports the enabled profiles listen on, each once. */
export function profilePorts(profiles: readonly ControllerProfile[]): string[] {
  return [...new Set(profiles.filter((p) => p.enabled && p.portName).map((p) => p.portName))];
}

/** Port name and connected flag of each input, for views that follow connections. */
export function connectionKey(statuses: readonly { portName: string; connected: boolean }[]): string {
  return statuses.map((s) => `${s.portName}:${s.connected}`).join('|');
}

/** How a binding reads in the pane and the monitor: "CC64 — ch 1". */
export function bindingText(binding: ControllerBinding): string {
  const kind = binding.messageType === 'programChange' ? 'PC' : binding.messageType === 'note' ? 'NOTE' : 'CC';
  return `${kind}${binding.number} — ch ${binding.channel}`;
}
