// What a MIDI controller's buttons do in the editor: the transport, track and
// block steps, the loop switch, and the open track's manual MIDI cues, which
// stay latched while held or toggled on until playback stops or the setting
// around them changes.
import { normalizeMidiCues } from '../model/midiCues';
import type { MidiCue, PresetDestination, Track } from '../model/types';

/** One action from the controller mappings (the controllers module turns MIDI input into these). */
export interface ControllerCommand {
  id: string;
  action: string;
  /** `release` marks a button release. */
  trigger?: string;
}

/** Manual cues held or toggled on: what to send for a press or release, and to let them all go. */
export interface ManualCueLatch {
  /** The cues to send: their messages, or for a release or a toggle off, their release messages. */
  apply: (cues: readonly MidiCue[], release: boolean) => MidiCue[];
  /** The release messages of every held or toggled cue, forgetting them. */
  releaseAll: () => MidiCue[];
}

/** The cue module's manual cues: a latch, and the cues a controller action names. */
export interface ManualCueService {
  createLatch: () => ManualCueLatch;
  /** The manual cues bound to "song-pedal:" + pedal id, or to "midi-cue:" + cue id. */
  forAction: (cues: readonly MidiCue[], action: string) => MidiCue[];
}

/** Until the cue module is part of the program: no manual cue matches, nothing is latched. */
export const NO_MANUAL_CUES: ManualCueService = {
  createLatch: () => ({ apply: () => [], releaseAll: () => [] }),
  forAction: () => [],
};

export interface ActionTarget {
  togglePlayback: () => void;
  stopEditor: () => void;
  toggleMetronome: () => void;
  stepTrack: (d: -1 | 1) => void;
  stepBlock: (d: -1 | 1) => void;
}

export interface ActionContext {
  /** The open track as the current mode plays it. */
  track: Track | null;
  locked: boolean;
  /** A view or dialog covers the editor: every action is ignored. */
  covered: boolean;
  destinations: readonly PresetDestination[];
  transport: ActionTarget;
  toggleLoop: (trackId: string) => void;
  manual: ManualCueService;
  latch: ManualCueLatch;
  sendCues: (cues: readonly MidiCue[]) => void;
  /** Shows a text of the dictionary in the preset notice. */
  notice: (key: 'midiSongActionUnavailable' | 'midiSongDeviceUnavailable') => void;
}

const STEPS: Record<string, [keyof Pick<ActionTarget, 'stepTrack' | 'stepBlock'>, -1 | 1]> = {
  'track-prev': ['stepTrack', -1],
  'track-next': ['stepTrack', 1],
  'block-prev': ['stepBlock', -1],
  'block-next': ['stepBlock', 1],
};

/** A cue reaches a device only through an enabled MIDI destination with a port. */
export function cueReachesDevice(cue: MidiCue, destinations: readonly PresetDestination[]): boolean {
  const destination = destinations.find((d) => d.kind === 'midi' && d.enabled && d.id === cue.destinationId);
  return typeof destination?.portName === 'string' && destination.portName !== '';
}

/** Carries out one controller action in the editor. */
export function runControllerAction(command: ControllerCommand, context: ActionContext): void {
  if (context.covered) return;
  const { action } = command;
  if (action.startsWith('song-pedal:') || action.startsWith('midi-cue:')) {
    runManualCue(command, context);
    return;
  }
  // The other actions come once, on the trigger their mapping names (press, release or any signal).
  const { transport, track } = context;
  if (action === 'transport-play-pause') transport.togglePlayback();
  else if (action === 'transport-stop') transport.stopEditor();
  else if (action === 'metronome-toggle') transport.toggleMetronome();
  else if (action === 'track-loop-toggle') {
    if (track && !context.locked) context.toggleLoop(track.id);
  } else if (Object.hasOwn(STEPS, action)) {
    const [step, d] = STEPS[action];
    transport[step](d);
  }
}

function runManualCue(command: ControllerCommand, context: ActionContext) {
  const release = command.trigger === 'release';
  const track = context.track;
  const matching = track && track.presetControlMode === 'midi-script' ? context.manual.forAction(normalizeMidiCues(track), command.action) : [];
  if (matching.length === 0) {
    if (!release) context.notice('midiSongActionUnavailable');
    return;
  }
  if (!matching.some((cue) => cueReachesDevice(cue, context.destinations))) {
    context.notice('midiSongDeviceUnavailable');
    return;
  }
  context.sendCues(context.latch.apply(matching, release));
}
