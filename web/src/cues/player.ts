// What the interface itself sends of a song's cues: the sound to restore
// after a seek or a loop wrap, the timeline cues a stretch of playback
// passes, manual cues latched by pedals, and a cue tried out from the editor.
import type { CueSending } from '../audio/transport';
import type { ManualCueLatch, ManualCueService } from '../audio/controllerActions';
import type { MidiCue, MidiCueMessage, PresetDestination } from '../model/types';
import { RU_ONLY } from '../i18n/russianTexts';
import { blockCuesToTimeline, cueDestination } from '../playback/midiMessages';
import { sendCueMessages } from '../midi/transport';

export { blockCuesToTimeline, cueDestination };

/** Cues within a millisecond after a time count as due there. */
const DUE = 0.001;
/** A loop's state is the one just before its start. */
const BEFORE = 0.002;

const isTimeline = (cue: MidiCue) => cue.trigger === 'timeline';
const timeOf = (cue: MidiCue) => cue.atSec ?? 0;

/** The "state" cues in force at t, grouped by destination in the order each first occurs, list order within a group. */
export function cueStateAt(cues: readonly MidiCue[], t: number): MidiCue[] {
  const groups = new Map<string, MidiCue[]>();
  for (const cue of cues) {
    if (cue.behavior === 'pulse') continue;
    const applies = cue.trigger === 'load' || cue.trigger === 'play' || (isTimeline(cue) && timeOf(cue) <= t + DUE);
    if (!applies) continue;
    const group = groups.get(cue.destinationId);
    if (group) group.push(cue);
    else groups.set(cue.destinationId, [cue]);
  }
  return [...groups.values()].flat();
}

/** The timeline cues after a and up to b, in order of time (list order for equal times); none when b is before a. */
export function timelineCuesBetween(cues: readonly MidiCue[], a: number, b: number): MidiCue[] {
  if (!(b >= a)) return [];
  return cues
    .filter((cue) => isTimeline(cue) && timeOf(cue) > a + DUE && timeOf(cue) <= b + DUE)
    .map((cue, index) => ({ cue, index }))
    .sort((x, y) => timeOf(x.cue) - timeOf(y.cue) || x.index - y.index)
    .map(({ cue }) => cue);
}

/** A wrap back to a loop's start: the state just before the start, then what lies from there to t. */
export function cueStateAcrossLoop(cues: readonly MidiCue[], start: number, t: number): MidiCue[] {
  const before = start - BEFORE;
  return [...cueStateAt(cues, before), ...timelineCuesBetween(cues, before, t)];
}

/** The manual cues a controller action names: "song-pedal:" + pedal id or "midi-cue:" + cue id. */
export function manualCuesForAction(cues: readonly MidiCue[], action: string): MidiCue[] {
  const manual = cues.filter((cue) => cue.trigger === 'manual');
  if (action.startsWith('song-pedal:')) {
    const pedalId = action.slice('song-pedal:'.length);
    return manual.filter((cue) => cue.pedalId === pedalId);
  }
  if (action.startsWith('midi-cue:')) {
    const id = action.slice('midi-cue:'.length);
    return manual.filter((cue) => cue.id === id);
  }
  return [];
}

/** The cue as its release: what goes out when it is let go. */
const asRelease = (cue: MidiCue): MidiCue => ({ ...cue, messages: cue.releaseMessages ?? [] });

/**
 * Which manual cues are held or toggled on. A press cue sends every time; a
 * hold cue sends on press and its release on release; a toggle alternates.
 * Releases without messages are not returned, there being nothing to send.
 */
export function createManualCueLatch(): ManualCueLatch {
  const active = new Map<string, MidiCue>();
  return {
    apply(cues, release) {
      const out: MidiCue[] = [];
      for (const cue of cues) {
        const behavior = cue.manualBehavior ?? 'hold';
        if (release) {
          if (behavior === 'hold' && active.has(cue.id)) {
            active.delete(cue.id);
            out.push(asRelease(cue));
          }
          continue;
        }
        if (active.has(cue.id)) {
          if (behavior === 'toggle') {
            active.delete(cue.id);
            out.push(asRelease(cue));
          }
          continue;
        }
        out.push(cue);
        if (behavior !== 'press') active.set(cue.id, cue);
      }
      return out.filter((cue) => cue.messages.length > 0);
    },
    releaseAll() {
      const out = [...active.values()].map(asRelease).filter((cue) => cue.messages.length > 0);
      active.clear();
      return out;
    },
  };
}

export const manualCueService: ManualCueService = { createLatch: createManualCueLatch, forAction: manualCuesForAction };

/** Sends messages to one destination now (the MIDI service's cue sender). */
export type CueSend = (destination: PresetDestination, messages: readonly MidiCueMessage[]) => Promise<void>;

/**
 * Sends each cue's messages to its destination, one call per cue, in list
 * order; cues without an enabled MIDI destination with a port are skipped.
 * A failing cue does not keep the later ones back: the first failure is
 * raised once all have been tried.
 */
export async function sendCues(cues: readonly MidiCue[], destinations: readonly PresetDestination[], send: CueSend): Promise<void> {
  let failure: unknown = null;
  for (const cue of cues) {
    const destination = cueDestination(cue, destinations);
    if (!destination?.portName) continue;
    try {
      await send(destination, cue.messages);
    } catch (error) {
      failure ??= error;
    }
  }
  if (failure !== null) throw failure;
}

/** The cue sending the editor's transport uses, over the current destinations. */
export function createCueSending(destinations: () => readonly PresetDestination[], send: CueSend): CueSending {
  return {
    stateAt: cueStateAt,
    between: timelineCuesBetween,
    acrossLoop: cueStateAcrossLoop,
    send: (cues) => sendCues(cues, destinations(), send),
  };
}

/** How long a tried-out held or toggled cue stays on before its release goes. */
export const TEST_RELEASE_MS = 350;

export interface CueTestDeps {
  desktop: boolean;
  send: CueSend;
  /** The plain-page refusal in the chosen language. */
  desktopOnlyText: string;
  wait?: (ms: number) => Promise<void>;
}

const realWait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * Sends a cue once as a press and, for a held or toggled manual cue, its
 * release 350 ms later. When the press fails the release still goes, at
 * once, so a device is never left holding; the failure is then raised.
 */
export async function testMidiCue(cue: MidiCue, destinations: readonly PresetDestination[], deps: CueTestDeps): Promise<void> {
  if (!deps.desktop) throw new Error(deps.desktopOnlyText);
  const destination = cueDestination(cue, destinations);
  if (!destination?.portName) throw new Error(RU_ONLY.cueTestNoDevice);
  const releases = cue.trigger === 'manual' && (cue.manualBehavior ?? 'hold') !== 'press' ? (cue.releaseMessages ?? []) : [];
  try {
    await deps.send(destination, cue.messages);
  } catch (error) {
    if (releases.length > 0) await deps.send(destination, releases).catch(() => {});
    throw error;
  }
  if (releases.length === 0) return;
  await (deps.wait ?? realWait)(TEST_RELEASE_MS);
  await deps.send(destination, releases);
}

/** The MIDI service's sender for cues: after pending port syncs, through "midi_send_messages". */
export function cueSender(deps: Parameters<typeof sendCueMessages>[0]): CueSend {
  return (destination, messages) => sendCueMessages(deps, destination, messages);
}
