// The block presets, MIDI cues and their engine timelines as the stage
// screen drives them. The screen only says when: on a load, a play, a seek,
// an engine reset; what is sent, and how, belongs to the module behind this.
import type { RepertoireDocument, Track } from '../model/types';

export interface AutomationContext {
  data: RepertoireDocument;
  track: Track;
  /** The engine holds this track (its timelines can run natively). */
  engineHeld: boolean;
}

export interface PerformAutomation {
  /** Forgets prepared and active presets; the next block sends its preset again. */
  resetSender(): void;
  /** A track was opened: its `load` cues fire, earlier timeline cues count as fired. */
  trackLoaded(context: AutomationContext, position: number): void;
  /** Playback starts: the `play` cues fire. */
  playStarted(context: AutomationContext): void;
  /** The position moved without playing through: the cue state at `position` is restored. */
  positionMoved(context: AutomationContext, position: number): void;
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
  resetSender() {},
  trackLoaded() {},
  playStarted() {},
  positionMoved() {},
  armTrack: async () => {},
  armMidiTimeline: async () => {},
  settled: async () => {},
};
