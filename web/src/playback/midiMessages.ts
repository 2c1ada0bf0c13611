// The MIDI messages a song's automation sends, built once for the preset
// timeline, the silent presets, the cue timeline and the manual board, so a
// program reaches a device the same way whichever of them sends it.
import { isFiniteNumber } from '../model/guards';
import type { Block, MidiCue, MidiCueMessage, PresetDestination } from '../model/types';
import type { MidiRoute } from '../presets/library';
import type { MidiOutputMessage, ScheduledMidiCue } from '../services/records/midi';

export const MVAVE_PROFILE = 'mvave-mk300';

/** The program change of an M-Vave MK-300 for a stored (1-based) program: a 21-byte SysEx. */
export function mvaveProgramSysex(program: number | null | undefined): number[] {
  const stored = isFiniteNumber(program) && program !== 0 ? Math.round(program) : 1;
  const t = Math.min(159, Math.max(0, stored - 1));
  const n = (((52 - 2 * t) % 512) + 512) % 512;
  return [0xf0, 0x00, 0x32, 0x09, 0x49, 0x00, 0x00, 0x00, 0x02, t & 0x7f, (t >> 7) & 0x7f, 0x00, 0x00, 0x1e, 0x00, 0x00, 0x00, 0x00, n & 0x7f, (n >> 7) & 0x7f, 0xf7];
}

/** The text for a program a device cannot be sent without landing on another preset. */
export function unsendableProgramText(program: number): string {
  return `program ${program} cannot be sent to this device: it takes programs 1 to 128`;
}

/**
 * The program change for a stored (1-based) program on a MIDI route, or null
 * when the route cannot take it: a plain program change carries 7 bits, and
 * the device would silently switch to another preset instead.
 */
export function programChangeMessage(route: Pick<MidiRoute, 'channel' | 'deviceProfile'>, program: number): MidiOutputMessage | null {
  if (route.deviceProfile === MVAVE_PROFILE) return { kind: 'sysex', data: mvaveProgramSysex(program) };
  const byte = program - 1;
  if (byte > 127) return null;
  return { kind: 'pc', channel: route.channel, program: byte };
}

/** The enabled MIDI destination a cue is sent to. */
export function cueDestination(cue: Pick<MidiCue, 'destinationId'>, destinations: readonly PresetDestination[]): PresetDestination | undefined {
  return destinations.find((d) => d.kind === 'midi' && d.enabled && d.id === cue.destinationId);
}

/** Cues placed on a block fire at that block's start. */
export function blockCuesToTimeline(cues: readonly MidiCue[], blocks: readonly Pick<Block, 'id'>[], starts: readonly number[]): MidiCue[] {
  return cues.map((cue) => {
    if (cue.trigger !== 'block') return cue;
    const index = blocks.findIndex((b) => b.id === cue.blockId);
    const start = index >= 0 ? starts[index] : undefined;
    if (!isFiniteNumber(start)) return cue;
    const moved: MidiCue = { ...cue, trigger: 'timeline', atSec: Math.max(0, start) };
    delete moved.blockId;
    return moved;
  });
}

function cueMessage(message: MidiCueMessage, destination: PresetDestination): MidiOutputMessage | null {
  const oneBased = message.channel ?? destination.channel ?? 1;
  const channel = Math.min(15, Math.max(0, Math.round(oneBased) - 1));
  if (message.kind === 'pc') {
    const program = message.program ?? 0;
    if (destination.deviceProfile === MVAVE_PROFILE) return { kind: 'sysex', data: mvaveProgramSysex(program + 1) };
    // Same rule as a preset's program: never masked onto another one.
    if (program > 127) return null;
    return { kind: 'pc', channel, program };
  }
  return { kind: 'cc', channel, controller: message.controller ?? 0, value: message.value ?? 0 };
}

/** The cues of a song's MIDI timeline (or, with `loadOnly`, those sent when it loads). */
export function buildMidiTimelineCues(cues: readonly MidiCue[], destinations: readonly PresetDestination[], loadOnly = false): ScheduledMidiCue[] {
  const out: ScheduledMidiCue[] = [];
  for (const cue of cues) {
    const wanted = loadOnly ? cue.trigger === 'load' : cue.trigger === 'timeline' || cue.trigger === 'play';
    if (!wanted) continue;
    const destination = cueDestination(cue, destinations);
    if (!destination?.portName) continue;
    const messages = cue.messages.map((m) => cueMessage(m, destination)).filter((m): m is MidiOutputMessage => m !== null);
    out.push({ atSec: cue.atSec ?? 0, onPlay: cue.trigger === 'play', portName: destination.portName, messages });
  }
  return out;
}
