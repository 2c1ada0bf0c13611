// Records the audio engine's commands read and answer. Keys and null-ness
// are the engine's: a key marked optional may be left out or sent as null
// unless it has a default, which null does not stand for.
import type { KesControl, ScheduledPedalboardBank } from './kestrin';
import type { MidiOutputMessage, ScheduledMidiBatch, ScheduledMidiCue } from './midi';

/** One output: a stereo or mono pair of channels on a device (null: the system default). */
export interface AudioRouteInput {
  id: string;
  device?: string | null;
  mode?: 'stereo' | 'mono';
  /** 0-based device channels of left and right. */
  channels: [number, number];
}

export interface OutputDeviceInfo {
  id: string;
  name: string;
  backend: string;
  channels: number;
  isDefault: boolean;
}

/** A stem to load; `offsetMs` defaults to 0 and `outputId` to "output-1". */
export interface AudioStemInput {
  id: string;
  path: string;
  enabled: boolean;
  volume: number;
  offsetMs?: number;
  outputId?: string;
}

/** The mix state of a loaded stem, with the same defaults as `AudioStemInput`. */
export interface AudioStemStateInput {
  id: string;
  enabled: boolean;
  volume: number;
  offsetMs?: number;
  outputId?: string;
}

export interface PerformanceGrid {
  bpm: number;
  beats: number;
  phaseSeconds: number;
}

export interface PerformanceBlockInput {
  seconds: number;
  grid: PerformanceGrid;
  stems: AudioStemStateInput[];
}

/** Without blocks, only the practice range it carries changes. */
export interface PerformancePlanInput {
  trackId?: string | null;
  blocks: PerformanceBlockInput[];
  durationSeconds?: number | null;
  loopStartSeconds?: number | null;
}

/** The engine clock: milliseconds since the engine was created. */
export interface EngineClock {
  nowMs: number;
  generation: number;
  outputLatencyMs: number;
}

/** One snapshot of the engine; numbers that are not finite arrive as null. */
export interface EngineStatus {
  position: number;
  duration: number | null;
  playing: boolean;
  sample_rate: number;
  playback_rate: number;
  error: string | null;
  warning: string | null;
  end_remaining_ms: number | null;
  track_id: string | null;
  setlist_active: boolean;
  pedalboard_preparing: boolean;
  setlist_index: number | null;
  setlist_prepared_index: number | null;
  setlist_plan_id: string | null;
  setlist_generation: number;
  transition_wait_ms: number | null;
  setlist_error: string | null;
}

export type ScheduledPresetRoute =
  | { kind: 'none' }
  | { kind: 'midi'; portName: string; messages: MidiOutputMessage[]; restoreMessages: MidiOutputMessage[] }
  | { kind: 'quorrel'; targetId: string; program?: number | null; ccs: KesControl[] };

/** One step of a song's preset automation; `oneShot` defaults to false, `repeatPrepareLeadSec` to 0. */
export interface ScheduledPresetBlock {
  oneShot?: boolean;
  bank?: ScheduledPedalboardBank | null;
  atSec: number;
  prepareAtSec: number;
  repeatPrepareLeadSec?: number;
  route: ScheduledPresetRoute;
  mute: ScheduledMidiBatch[];
}

/** One song of a native setlist, in play order. */
export interface SetlistSongInput {
  entryIndex: number;
  transitionBarrierRequired?: boolean;
  groupPlanId?: string | null;
  executeAtMs?: number | null;
  outputLatencyMs?: number | null;
  trackId: string;
  /** Names the song in the player's refusals. */
  trackTitle?: string;
  stemSets: AudioStemInput[][];
  plan: PerformancePlanInput;
  playbackRate: number;
  offsetMs: number;
  backingVolume: number;
  breakAfterSec: number;
  midi: ScheduledMidiCue[];
  loadMidi: ScheduledMidiCue[];
  presets: ScheduledPresetBlock[];
}
