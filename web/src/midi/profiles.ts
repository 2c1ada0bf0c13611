// The devices the program drives and how each one is told which preset to
// load. A preset is a number, and for some processors further coordinates
// (bank, setlist, scene, performance and slot); the profile decides which
// program and control changes select that address on the real device.
import { RU_ONLY } from '../i18n/russianTexts';
import { normalizeCueMessage } from '../model/midiCues';
import type { DeviceProfile, MidiCueMessage, PresetDestination } from '../model/types';
import { MVAVE_PROFILE, mvaveProgramSysex, unsendableProgramText } from '../playback/midiMessages';
import type { MidiRoute } from '../presets/library';
import type { MidiOutputMessage } from '../services/records/midi';

export interface DeviceProfileInfo {
  id: DeviceProfile;
  name: string;
  maker: string;
  hint: string;
  /** The control change that selects scenes, when the profile has a fixed one. */
  sceneController?: number;
  sceneNames?: readonly string[];
}

const letters = 'ABCDEFGH';

export const deviceProfiles: readonly DeviceProfileInfo[] = [
  { id: 'generic', name: RU_ONLY.profileGeneric, maker: '', hint: RU_ONLY.profileGenericHint },
  { id: 'mvave-mk300', name: 'MK-300', maker: 'M-VAVE', hint: RU_ONLY.profileMvaveHint },
  { id: 'quad-cortex', name: 'Quad Cortex', maker: 'Neural DSP', hint: '', sceneController: 43, sceneNames: [...letters].map((l) => `Scene ${l}`) },
  { id: 'line6-helix', name: 'Helix / HX', maker: 'Line 6', hint: '', sceneController: 69, sceneNames: [1, 2, 3, 4, 5, 6, 7, 8].map((n) => `Snapshot ${n}`) },
  { id: 'kemper-profiler', name: 'Profiler', maker: 'Kemper', hint: '' },
  {
    id: 'fractal-axe-fx',
    name: 'Axe-Fx / FM',
    maker: 'Fractal Audio',
    hint: RU_ONLY.profileFractalHint,
  },
  {
    id: 'boss-gt1000',
    name: 'GT-1000 / GT-1000CORE',
    maker: 'BOSS',
    hint: RU_ONLY.profileBossHint,
  },
];

export function findDeviceProfile(id: string | null | undefined): DeviceProfileInfo {
  return deviceProfiles.find((p) => p.id === id) ?? deviceProfiles[0];
}

/** How lists name a profile: the maker, a dash and the name. */
export function profileLabel(profile: DeviceProfileInfo): string {
  return profile.maker ? `${profile.maker} — ${profile.name}` : profile.name;
}

// ---- clamps ------------------------------------------------------------------

// Halves go up, as the devices' own settings round.
const nearest = (x: number) => Math.floor(x + 0.5);
const finite = (x: unknown): x is number => typeof x === 'number' && Number.isFinite(x);

export function clamp7(x: unknown): number {
  return finite(x) ? Math.min(127, Math.max(0, nearest(x))) : 0;
}

export function clampMvaveProgram(x: unknown): number {
  return finite(x) ? Math.min(159, Math.max(0, nearest(x))) : 0;
}

export function clampChannel(x: unknown): number {
  return finite(x) ? Math.min(16, Math.max(1, nearest(x))) : 1;
}

/** The silent preset a destination may hold: within its preset range, else absent. */
export function clampMuteProgram(x: unknown, profile: string | undefined): number | undefined {
  if (!finite(x)) return undefined;
  return Math.min(profile === MVAVE_PROFILE ? 160 : 128, Math.max(1, nearest(x)));
}

/** A Scene Select CC: 0..127, else absent. */
export function clampSceneController(x: unknown): number | undefined {
  return finite(x) ? clamp7(x) : undefined;
}

// ---- preset addresses ----------------------------------------------------------

/** Where a device should go; an absent field keeps the device's current value. */
export interface PresetAddress {
  preset?: number;
  bank?: number;
  setlist?: number;
  group?: number;
  scene?: number;
  performance?: number;
  slot?: number;
}

export function defaultPresetAddress(profile: string | undefined): PresetAddress {
  switch (profile) {
    case 'quad-cortex':
      return { preset: 1, setlist: 0, group: 0, scene: 1 };
    case 'line6-helix':
      return { preset: 1, setlist: 0 };
    case 'kemper-profiler':
      return { preset: 1, performance: 1, slot: 1 };
    case 'boss-gt1000':
      return { preset: 1, bank: 0 };
    default:
      return { preset: 1 };
  }
}

function addressingControllers(profile: string | undefined, sceneCC: number | undefined): Set<number> {
  switch (profile) {
    case 'generic':
      return new Set([0]);
    case 'quad-cortex':
      return new Set([0, 32, 43]);
    case 'line6-helix':
      return new Set([32, 69]);
    case 'kemper-profiler':
      return new Set([32]);
    case 'fractal-axe-fx':
      return new Set(sceneCC === undefined ? [0] : [0, sceneCC]);
    case 'boss-gt1000':
      return new Set([0, 32]);
    default:
      return new Set();
  }
}

const clampTo = (x: number, low: number, high: number) => Math.min(high, Math.max(low, nearest(x)));

/**
 * The messages that select `address`, followed by the given messages minus
 * the program change and the addressing controllers they replace.
 */
export function encodePresetAddress(profile: string | undefined, address: PresetAddress, messages: readonly MidiCueMessage[], sceneCC?: number): MidiCueMessage[] {
  const known = findDeviceProfile(profile).id;
  const first = messages.find((m) => m.kind === 'pc');
  const controllers = addressingControllers(known, sceneCC);
  const kept = messages.filter((m) => m !== first && !(m.kind === 'cc' && controllers.has(m.controller ?? 0)));
  const withChannel = <T extends MidiCueMessage>(m: T, channel: number | undefined): T => (channel === undefined ? m : { ...m, channel });
  const pc = (program: number) => withChannel<MidiCueMessage>({ kind: 'pc', program }, first?.channel);
  const cc = (controller: number, value: number) =>
    withChannel<MidiCueMessage>({ kind: 'cc', controller, value }, messages.find((m) => m.kind === 'cc' && m.controller === controller)?.channel);

  const preset = finite(address.preset) ? address.preset : 1;
  const d = known === MVAVE_PROFILE ? clampMvaveProgram(clampTo(preset, 1, 160) - 1) : clamp7(clampTo(preset, 1, 128) - 1);
  const given = (x: number | undefined): x is number => finite(x);
  const out: MidiCueMessage[] = [];
  switch (known) {
    case 'quad-cortex':
      out.push(cc(0, address.group ?? 0), cc(32, address.setlist ?? 0), pc(d));
      if (given(address.scene)) out.push(cc(43, address.scene - 1));
      break;
    case 'line6-helix':
      if (given(address.setlist)) out.push(cc(32, address.setlist));
      out.push(pc(d));
      if (given(address.scene)) out.push(cc(69, address.scene - 1));
      break;
    case 'kemper-profiler': {
      const p = clampTo(given(address.performance) ? address.performance : 1, 1, 125);
      const s = clampTo(given(address.slot) ? address.slot : 1, 1, 5);
      const r = (p - 1) * 5 + s - 1;
      out.push(cc(32, Math.floor(r / 128)), pc(r % 128));
      break;
    }
    case 'fractal-axe-fx':
      if (given(address.bank)) out.push(cc(0, address.bank));
      out.push(pc(d));
      if (sceneCC !== undefined && given(address.scene)) out.push(cc(sceneCC, address.scene - 1));
      break;
    case 'boss-gt1000':
      out.push(cc(0, address.bank ?? 0), cc(32, 0), pc(d));
      break;
    case 'generic':
      if (given(address.bank)) out.push(cc(0, address.bank));
      out.push(pc(d));
      break;
    default:
      out.push(pc(d));
  }
  return [...out, ...kept].map(normalizeCueMessage);
}

/** The address a message list selects on a device of this profile. */
export function decodePresetAddress(profile: string | undefined, messages: readonly MidiCueMessage[], sceneCC?: number): PresetAddress {
  const known = findDeviceProfile(profile).id;
  const firstCc = (controller: number) => messages.find((m) => m.kind === 'cc' && m.controller === controller)?.value;
  const r = messages.find((m) => m.kind === 'pc')?.program ?? 0;
  const preset = (known === MVAVE_PROFILE ? clampMvaveProgram(r) : clamp7(r)) + 1;
  const a = firstCc(0);
  const o = firstCc(32);
  const opt = (x: number | undefined) => (x === undefined ? undefined : clamp7(x));
  const withScene = (address: PresetAddress, value: number | undefined) => (value === undefined ? address : { ...address, scene: clamp7(value) + 1 });
  switch (known) {
    case 'quad-cortex':
      return withScene({ preset, group: clamp7(a ?? 0), setlist: clamp7(o ?? 0) }, firstCc(43));
    case 'line6-helix': {
      const address: PresetAddress = { preset };
      if (o !== undefined) address.setlist = opt(o);
      return withScene(address, firstCc(69));
    }
    case 'kemper-profiler': {
      const e = clamp7(o ?? 0) * 128 + clamp7(r);
      return { preset, performance: Math.floor(e / 5) + 1, slot: (e % 5) + 1 };
    }
    case 'fractal-axe-fx': {
      const address: PresetAddress = { preset };
      if (a !== undefined) address.bank = opt(a);
      return sceneCC === undefined ? address : withScene(address, firstCc(sceneCC));
    }
    case 'boss-gt1000':
      return { preset, bank: clamp7(a ?? 0) };
    case 'generic': {
      const address: PresetAddress = { preset };
      if (a !== undefined) address.bank = opt(a);
      return address;
    }
    default:
      return { preset };
  }
}

// ---- the wire ----------------------------------------------------------------

export interface WireMessages {
  messages: MidiOutputMessage[];
  /** Set when a program was left out: a device takes 7 bits, and a masked program would load another preset. */
  error: string | null;
}

/** The destination's messages as the native commands take them: 0-based channels, the M-Vave's SysEx. */
export function toWireMessages(destination: Pick<PresetDestination, 'channel' | 'deviceProfile'>, messages: readonly MidiCueMessage[]): WireMessages {
  const out: MidiOutputMessage[] = [];
  let error: string | null = null;
  for (const message of messages) {
    if (message.kind === 'pc' && destination.deviceProfile === MVAVE_PROFILE) {
      out.push({ kind: 'sysex', data: mvaveProgramSysex((message.program ?? 0) + 1) });
      continue;
    }
    const channel = Math.min(15, Math.max(0, nearest(message.channel ?? destination.channel ?? 1) - 1));
    if (message.kind === 'pc') {
      const program = message.program ?? 0;
      if (program > 127) {
        error ??= unsendableProgramText(program + 1);
        continue;
      }
      out.push({ kind: 'pc', channel, program });
    } else {
      out.push({ kind: 'cc', channel, controller: message.controller ?? 0, value: message.value ?? 0 });
    }
  }
  return { messages: out, error };
}

/** The one message that selects stored preset `n` on a MIDI route; null when the device cannot take it. */
export function presetMessageForRoute(route: Pick<MidiRoute, 'channel' | 'deviceProfile'>, n: number): MidiOutputMessage | null {
  if (route.deviceProfile === MVAVE_PROFILE) return { kind: 'sysex', data: mvaveProgramSysex(n) };
  const program = nearest(n) - 1;
  if (program > 127) return null;
  return { kind: 'pc', channel: route.channel, program: Math.max(0, program) };
}
