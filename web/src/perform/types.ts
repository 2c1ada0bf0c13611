// What the workspace hands the Perform view when it opens over it.
import type { GroupAction } from '../group/channel';
import type { QueueReadyFor, TransportState } from '../group/queuePlan';
import type { TrackChange } from '../locks/lockedTracks';
import type { StemChange } from '../model/modes';
import type { RepertoireDocument, Track } from '../model/types';
import type { KestrinResponse } from '../services/records/kestrin';
import type { AudioOutput } from '../settings/audioSettings';
import type { Shortcuts } from '../shortcuts/shortcuts';

/** The group session as the stage screen uses it: the page's `GroupSession`, or a test's stand-in. */
export interface PerformGroupSession {
  status: 'connected' | 'connecting' | 'disconnected';
  master: boolean;
  code?: string | null;
  problem?: string | null;
  /** The last applied transport state. */
  transport?: TransportState | null;
  setReady?: (ready: boolean, readyFor: QueueReadyFor | null) => void;
  /** This device prepares its target again: a play of it waits for the next readiness, nothing is cancelled. */
  unprepare?: () => void;
  /** The master's action to the group; true when the session took it. */
  send?: (action: GroupAction) => boolean;
  /** Installs the handler of every applied group command (null removes it). */
  registerGroupPlayback?: (handler: ((action: GroupAction, commandId: string) => void) | null) => void;
  /** Called whenever anything readable above changed. */
  subscribe?: (listener: () => void) => () => void;
}

/** The latest MIDI-controller command; a new id triggers it. */
export interface ControllerCommand {
  id: string;
  action: string;
  trigger?: string;
}

export interface PerformViewProps {
  data: RepertoireDocument;
  setlistName: string;
  /** The setlist's tracks in running order, the current mode applied. */
  tracks: Track[];
  trackLocks: ReadonlySet<string>;
  /** The track opened first. */
  startTrackId: string;
  /** Loads a track into the engine; answers its length in seconds, or null when it could not. */
  loadTrackAudio: (track: Track) => Promise<number | null>;
  /** What loading the track asks the engine to hold (the editor's own key): another value loads the track again. */
  audioKeyOf: (track: Track) => string;
  prefetchTrackAudio: (track: Track, stillWanted: () => boolean) => Promise<void>;
  prepareSetlistStemSets: (tracks: Track[]) => Promise<unknown>;
  audioProblemTrackId: string | null;
  shortcuts: Shortcuts;
  /** Another dialog of the workspace is open. */
  keyboardBlocked: boolean;
  onToggleLoop: (trackId: string) => void;
  onPatchTrack: (trackId: string, fields: TrackChange, force?: boolean) => void;
  onPatchStemState: (trackId: string, stemId: string, change: StemChange) => void;
  onClose: () => void;
  transportProblem: string | null;
  onDismissTransportProblem: () => void;
  /** Changes when the companion host is back after a failure or the outputs were reopened. */
  quorrelRecoveryToken: number;
  /** The manual cue ids the controller filter accepts. */
  onControllerContextChange: (cueIds: string[]) => void;
  /** Port name and connected flag of each controller input. */
  controllerConnectionKey: string;
  audioOutputs: AudioOutput[];
  audioEngineError: string | null;
  audioReconnecting: boolean;
  audioOutputRevision: number;
  onReconnectAudio: () => void;
  muteInactivePresetDestinations: boolean;
  preloadPedalboardBanks: boolean;
  quorrelEnabled: boolean;
  quorrelStatus: Partial<KestrinResponse> | null;
  metroSoundId: number;
  onMetroSoundChange: (id: number) => void;
  metroVolume: number;
  onMetroVolumeChange: (volume: number) => void;
  groupSession?: PerformGroupSession | null;
  controllerCommand?: ControllerCommand | null;
  /** The companion host is being started. */
  quorrelLaunching?: boolean;
  onReconnectQlink?: () => void;
  /** Every reply of the companion host becomes the current status. */
  onQuorrelStatusChange?: (reply: KestrinResponse) => void;
}
