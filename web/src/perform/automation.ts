// The block presets, MIDI cues and their engine timelines as the stage
// screen drives them. The screen only says when: on a load, a play, a seek,
// an engine reset; what is sent, and how, belongs to the module behind this.
import type { TextKey } from '../i18n';
import type { RepertoireDocument, Track } from '../model/types';
import type { CompanionTarget } from '../presets/library';

export interface AutomationContext {
  data: RepertoireDocument;
  track: Track;
  /** The engine holds this track (its timelines can run natively). */
  engineHeld: boolean;
}

/** The practice section the engine loops, in song seconds. */
export interface SectionRange {
  start: number;
  end: number;
}

/** What the automation reads of the screen, whenever it asks. */
export interface AutomationView {
  data: RepertoireDocument;
  track: Track | undefined;
  desktop: boolean;
  engineHeld: boolean;
  loading: boolean;
  playing: boolean;
  countingIn: boolean;
  inBreak: boolean;
  position: number;
  /** The native setlist player runs (or is being armed): it arms both timelines per song itself. */
  nativeSetlist: boolean;
  /** The single-device native setlist would take the track over (it arms the timelines then). */
  nativeMayTakeOver: boolean;
  section: SectionRange | null;
  targets: readonly CompanionTarget[];
  companionEnabled: boolean;
  audioReady: boolean;
  muteInactive: boolean;
  recoveryToken: unknown;
  prepRevision: number;
  controllerConnectionKey: string;
}

/** A text for the screen's status line: a dictionary text, then a literal tail. */
export interface AutomationText {
  key?: TextKey;
  text?: string;
}

/** The screen as the automation sees it. */
export interface AutomationHost {
  view(): AutomationView;
  report(text: AutomationText): void;
  /** The manual cue ids a controller may fire now. */
  controllerContext(cueIds: string[]): void;
}

export interface PerformAutomation {
  /** The screen opened: the automation follows it from now on. */
  open(host: AutomationHost): void;
  /** Something the screen shows changed (also every tick while playing). */
  changed(): void;
  /** The screen closes: timelines cleared unless the native setlist took over, held cues released. */
  close(): void;
  /** Forgets prepared and active presets; the next block sends its preset again. */
  resetSender(): void;
  /** The engine was reset: queued MIDI sends are dropped and the sender forgets its presets. */
  engineReset(): void;
  /** A track was opened: its `load` cues fire, earlier timeline cues count as fired. */
  trackLoaded(context: AutomationContext, position: number): void;
  /** Playback starts: the `play` cues fire. */
  playStarted(context: AutomationContext): void;
  /** The position moved without playing through: the cue state at `position` is restored. */
  positionMoved(context: AutomationContext, position: number): void;
  /** The timeline cues up to `position` count as fired, nothing is sent. */
  markFired(context: AutomationContext, position: number): void;
  /** A practice loop wrapped back to `start`, now at `position`: the state across the wrap is restored. */
  loopWrapped(context: AutomationContext, start: number, position: number): void;
  /** A controller's manual cue command ("midi-cue:…" or "song-pedal:…"). */
  manualCue(action: string, trigger?: string): void;
  /**
   * Arms what the engine runs by itself for this track (the preset timeline in
   * automatic mode); resolves once armed or given up. The track load waits
   * for it, so it must always settle.
   */
  armTrack(context: AutomationContext): Promise<void>;
  /** In MIDI-script mode the cue timeline's arming; settles like `armTrack`. */
  armMidiTimeline(context: AutomationContext): Promise<void>;
  /** Resolves once every pending preset, timeline and MIDI send has settled. */
  settled(): Promise<void>;
}

/** Nothing to switch and nothing to wait for. */
export const NO_AUTOMATION: PerformAutomation = {
  open() {},
  changed() {},
  close() {},
  resetSender() {},
  engineReset() {},
  trackLoaded() {},
  playStarted() {},
  positionMoved() {},
  markFired() {},
  loopWrapped() {},
  manualCue() {},
  armTrack: async () => {},
  armMidiTimeline: async () => {},
  settled: async () => {},
};
