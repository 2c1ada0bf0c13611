// The musician's sound settings: where each output goes, where the click
// plays, how loud it is. Whatever is stored is read field by field, so a
// damaged or older record keeps every part that still makes sense.
import { RU_ONLY } from '../i18n/russianTexts';
import { type Obj, isFiniteNumber, isPlainObject } from '../model/guards';
import type { RepertoireDocument } from '../model/types';
import type { AudioRouteInput } from '../services/records/audio';

export const MAX_OUTPUTS = 16;
export const ALL_OUTPUTS = '*';
/** The name of output n (counted from 1) in settings that carry none, in Russian whatever the language. */
export const DEFAULT_OUTPUT_NAME = RU_ONLY.output;

export type OutputMode = 'direct' | 'quorrel';
export type ChannelMode = 'stereo' | 'mono';

export interface AudioOutput {
  id: string;
  name: string;
  /** Empty: the system's default device. */
  device: string;
  mode: ChannelMode;
  /** 0-based channels of left and right; mono repeats the first. */
  channels: [number, number];
}

export interface AudioSettings {
  outputMode: OutputMode;
  outputs: AudioOutput[];
  /** An output id, or "*" for every output. */
  metroOutputId: string;
  defaultStemOutputId: string;
  metroVolume: number;
  quorrelEnabled: boolean;
  muteInactivePresetDestinations: boolean;
  preloadPedalboardBanks: boolean;
}

export function defaultOutput(): AudioOutput {
  return { id: 'output-1', name: `${DEFAULT_OUTPUT_NAME} 1`, device: '', mode: 'stereo', channels: [0, 1] };
}

/** Whether the project switches presets through an enabled companion host. */
export function projectUsesCompanion(project: RepertoireDocument): boolean {
  return project.presetDestinations.some((d) => d.kind === 'quorrel' && d.enabled);
}

export function defaultAudioSettings(project: RepertoireDocument): AudioSettings {
  return {
    outputMode: 'direct',
    outputs: [defaultOutput()],
    metroOutputId: 'output-1',
    defaultStemOutputId: 'output-1',
    metroVolume: 0.65,
    quorrelEnabled: projectUsesCompanion(project),
    muteInactivePresetDestinations: false,
    preloadPedalboardBanks: true,
  };
}

/**
 * A stored channel as a whole number not below 0; a missing one (JSON writes
 * a hole as null) takes `fallback`; NaN when it is no number at all.
 */
function channel(value: unknown, fallback: number): number {
  if (value === undefined || value === null) return fallback;
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  return Number.isFinite(n) ? Math.max(0, Math.trunc(n)) : NaN;
}

/**
 * The stored pair, or the pair `fallback` when none of two is stored. A
 * channel that is not a finite number makes the whole pair its default: half
 * a pair would put the sound on a channel nobody chose.
 */
function channelPair(value: unknown, fallback: [number, number]): [number, number] {
  if (!Array.isArray(value) || value.length !== 2) return fallback;
  const left = channel(value[0], 0);
  const right = channel(value[1], 1);
  return Number.isNaN(left) || Number.isNaN(right) ? fallback : [left, right];
}

function text(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

function readOutput(stored: unknown, i: number): AudioOutput {
  const o: Obj = isPlainObject(stored) ? stored : {};
  const mode: ChannelMode = o.mode === 'mono' ? 'mono' : 'stereo';
  const pair = channelPair(o.channels, [2 * i, 2 * i + 1]);
  return {
    id: text(o.id) || `output-${i + 1}`,
    name: text(o.name) || `${DEFAULT_OUTPUT_NAME} ${i + 1}`,
    device: text(o.device) ?? '',
    mode,
    channels: mode === 'mono' ? [pair[0], pair[0]] : pair,
  };
}

/** Settings from before outputs were a list: a hall output and an optional monitor output. */
function readOlderLayout(s: Obj): AudioOutput[] {
  const first: AudioOutput = { ...defaultOutput(), device: text(s.foh) ?? '', channels: channelPair(s.fohChannels, [0, 1]) };
  const second: AudioOutput = {
    id: 'output-2',
    name: `${DEFAULT_OUTPUT_NAME} 2`,
    device: text(s.iem) ?? first.device,
    mode: 'stereo',
    channels: channelPair(s.iemChannels, first.channels),
  };
  const iemSet = typeof s.iem === 'string' && s.iem !== '';
  const differs = second.channels[0] !== first.channels[0] || second.channels[1] !== first.channels[1];
  return iemSet || differs ? [first, second] : [first];
}

function readOutputs(s: Obj): AudioOutput[] {
  if (Array.isArray(s.outputs) && s.outputs.length > 0) return s.outputs.slice(0, MAX_OUTPUTS).map(readOutput);
  return readOlderLayout(s);
}

/** The stored settings, normalised; anything unreadable takes its default. */
export function readAudioSettings(stored: unknown, project: RepertoireDocument): AudioSettings {
  const defaults = defaultAudioSettings(project);
  if (!isPlainObject(stored)) return defaults;
  const outputs = readOutputs(stored);
  const ids = new Set(outputs.map((o) => o.id));
  const known = (id: unknown): id is string => typeof id === 'string' && (id === ALL_OUTPUTS || ids.has(id));
  return {
    outputMode: stored.outputMode === 'quorrel' ? 'quorrel' : 'direct',
    outputs,
    metroOutputId: known(stored.metroOutputId) ? stored.metroOutputId : (outputs[1] ?? outputs[0]).id,
    defaultStemOutputId: known(stored.defaultStemOutputId) ? stored.defaultStemOutputId : outputs[0].id,
    metroVolume: isFiniteNumber(stored.metroVolume) ? stored.metroVolume : defaults.metroVolume,
    quorrelEnabled: typeof stored.quorrelEnabled === 'boolean' ? stored.quorrelEnabled : defaults.quorrelEnabled,
    muteInactivePresetDestinations: stored.muteInactivePresetDestinations === true,
    preloadPedalboardBanks: stored.preloadPedalboardBanks !== false,
  };
}

/** The engine's routes for the outputs; the default device goes as null. */
export function outputRoutes(outputs: AudioOutput[]): AudioRouteInput[] {
  return outputs.map(({ id, device, mode, channels }) => ({ id, device: device === '' ? null : device, mode, channels: [channels[0], channels[1]] }));
}
