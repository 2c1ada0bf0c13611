// The thin senders of the playback payloads, and the preset transport the
// manual board uses while a native setlist song is current. Every command a
// song's automation sends names that song, so the engine can refuse it once
// the song has passed.
import type { MidiCue, PresetDestination } from '../model/types';
import type { PresetRoute } from '../presets/library';
import { type Caller, createCompanionService } from '../services/companion/service';
import type { MidiOutputMessage } from '../services/records/midi';
import type { ScheduledPresetBlock } from '../services/records/audio';
import { MVAVE_PROFILE, buildMidiTimelineCues, mvaveProgramSysex, unsendableProgramText } from './midiMessages';

export type { Caller };

export interface SenderDeps {
  desktop: boolean;
  call: Caller;
  /** Resolves once no MIDI port synchronisation is pending. */
  portsSettled: () => Promise<void>;
}

/**
 * The command bridge once no MIDI port synchronisation is pending, or null
 * outside the desktop: a port opened just before must be open before anything
 * is armed to send through it.
 */
export async function awaitMidiBridge(deps: SenderDeps): Promise<Caller | null> {
  await deps.portsSettled();
  return deps.desktop ? deps.call : null;
}

/** Arms the engine's MIDI timeline with the cues; an empty list clears it. Answers false outside the desktop. */
export async function scheduleMidiTimeline(deps: SenderDeps, cues: readonly MidiCue[], destinations: readonly PresetDestination[]): Promise<boolean> {
  const call = await awaitMidiBridge(deps);
  if (!call) return false;
  await call('audio_schedule_midi_timeline', { cues: buildMidiTimelineCues(cues, destinations) });
  return true;
}

/** Arms the engine's preset timeline; an empty list clears it. Answers false outside the desktop. */
export async function schedulePresetTimeline(deps: SenderDeps, blocks: ScheduledPresetBlock[], replayCurrent = false): Promise<boolean> {
  const call = await awaitMidiBridge(deps);
  if (!call) return false;
  await call('audio_schedule_preset_timeline', { blocks, replayCurrent });
  return true;
}

export interface NativeSong {
  trackId: string;
  entryIndex: number;
}

export interface PresetTransport {
  sendProgram(route: PresetRoute, program: number | null): Promise<void>;
  sendBlock(route: PresetRoute, program: number | null, pairs: readonly [number, number][]): Promise<void>;
  /** True when a companion preset was prepared and waits for activation. */
  prepareBlock(route: PresetRoute, program: number | null, pairs: readonly [number, number][]): Promise<boolean>;
  activatePreparedPreset(route: PresetRoute): Promise<boolean>;
}

export const SONG_CHANGED = 'pedalboard song changed';
export const NOT_PREPARED = 'Quorrel did not prepare the pedalboard preset';
export const NOT_ACTIVATED = 'Quorrel did not activate the pedalboard preset';
/** The companion host's calls for one native song: each names the song, so the host refuses it once the song has passed. */
export function companionCalls(deps: SenderDeps, song: NativeSong) {
  const service = createCompanionService({ desktop: deps.desktop, call: deps.call, now: () => 0 });
  return {
    prepare: (targetId: string, program: number, pairs: readonly [number, number][]) => service.prepare(targetId, program, pairs, song),
    activate: (targetId: string, generation: number) => service.activate(targetId, generation, song),
    control: (targetId: string, pairs: readonly [number, number][]) => service.control(targetId, pairs, song),
  };
}

/** The messages, and the program left out because the device would land on another preset. */
function manualMessages(route: Extract<PresetRoute, { kind: 'midi' }>, program: number | null, pairs: readonly [number, number][]) {
  const messages: MidiOutputMessage[] = [];
  let refused: number | null = null;
  if (program !== null) {
    const byte = Math.max(0, Math.round(program) - 1);
    if (route.deviceProfile === MVAVE_PROFILE) messages.push({ kind: 'sysex', data: mvaveProgramSysex(program) });
    else if (byte > 127) refused = Math.round(program);
    else messages.push({ kind: 'pc', channel: route.channel, program: byte });
  }
  for (const [controller, value] of pairs) messages.push({ kind: 'cc', channel: route.channel, controller, value });
  return { messages, refused };
}

/** The preset transport of the manual board while the native setlist plays `song`. */
export function nativeSongTransport(deps: SenderDeps, song: NativeSong): PresetTransport {
  const companion = companionCalls(deps, song);
  const prepared = new Map<string, number>();

  async function sendMidi(route: Extract<PresetRoute, { kind: 'midi' }>, program: number | null, pairs: readonly [number, number][]) {
    if (!deps.desktop) return;
    const { messages, refused } = manualMessages(route, program, pairs);
    if (messages.length > 0) {
      const current = await deps.call('audio_manual_midi', { trackId: song.trackId, entryIndex: song.entryIndex, portName: route.portName, messages });
      if (current === false) throw new Error(SONG_CHANGED);
    }
    // The rest went out; the one program that could not is named, once.
    if (refused !== null) throw new Error(unsendableProgramText(refused));
  }

  async function prepare(targetId: string, program: number, pairs: readonly [number, number][]) {
    const reply = await companion.prepare(targetId, program, pairs);
    if (!reply.prepared) throw new Error(NOT_PREPARED);
    return reply.generation;
  }

  async function activate(targetId: string, generation: number) {
    const reply = await companion.activate(targetId, generation);
    if (!reply.activated) throw new Error(NOT_ACTIVATED);
  }

  async function sendBlock(route: PresetRoute, program: number | null, pairs: readonly [number, number][]) {
    if (route.kind === 'midi') return sendMidi(route, program, pairs);
    if (program === null) {
      await companion.control(route.targetId, pairs);
      return;
    }
    await activate(route.targetId, await prepare(route.targetId, program, pairs));
  }

  return {
    sendBlock,
    sendProgram: (route, program) => sendBlock(route, program, []),
    // Answers whether the host prepared; what an older preparation left for this target is forgotten first,
    // so a refused preparation never lets the old generation be activated.
    async prepareBlock(route, program, pairs) {
      if (route.kind === 'midi') {
        await sendMidi(route, program, pairs);
        return false;
      }
      if (program === null) return false;
      prepared.delete(route.targetId);
      const reply = await companion.prepare(route.targetId, program, pairs);
      if (reply.prepared !== true) return false;
      prepared.set(route.targetId, reply.generation);
      return true;
    },
    async activatePreparedPreset(route) {
      if (route.kind !== 'quorrel') return false;
      const generation = prepared.get(route.targetId);
      if (generation === undefined) return false;
      prepared.delete(route.targetId);
      await activate(route.targetId, generation);
      return true;
    },
  };
}
