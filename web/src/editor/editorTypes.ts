// What the track editor needs from around it: playback in the editor, the
// engine commands it sends itself, and preset sending.
import type { ComponentType } from 'react';
import type { AudioStem, Block, MidiCue, PresetDestination, Track } from '../model/types';
import type { CompanionTarget } from '../presets/library';
import type { PresetSendingService } from '../presets/sending';

/** Playback in the editor, as the editor transport and the audio loader give it. */
export interface EditorPlayback {
  /** The playhead in song seconds, or null while nothing is loaded. */
  playheadSec: number | null;
  playing: boolean;
  seek: (seconds: number) => void;
  /** A block chosen with seeking: playback returns to and moves to its start. */
  returnTo: (seconds: number) => void;
  /** Whether this track's stems are the ones loaded in the engine. */
  stemsLoaded: (trackId: string) => boolean;
  /** Whether this track's audio, or its click-only track, is the one loaded in the engine. */
  trackLoaded: (trackId: string) => boolean;
  /** Sends one stem's state as the block gives it (audible by the mixer and not muted in the block). */
  applyBlockStem: (track: Track, block: Block, stemId: string) => void;
}

export const NO_PLAYBACK: EditorPlayback = {
  playheadSec: null,
  playing: false,
  seek: () => {},
  returnTo: () => {},
  stemsLoaded: () => false,
  trackLoaded: () => false,
  applyBlockStem: () => {},
};

/** The engine commands the editor sends itself; the playback client's tolerant wrappers. */
export interface EditorEngine {
  setOffset: (ms: number) => Promise<unknown>;
  setPlaybackRate: (rate: number) => Promise<unknown>;
}

export interface EditorPresets {
  service: PresetSendingService;
  /** Companion targets while the companion host is in use in the desktop application. */
  targets: readonly CompanionTarget[];
  muteInactive: boolean;
  /** Raised when the companion host restarts or the outputs are re-initialised: presets go out again. */
  resendToken: number;
}

/** The waveform's stem and its peaks, once known. */
export interface EditorWaveform {
  stem: AudioStem;
  peaks: readonly number[];
}

/** The MIDI cue editor's properties; it is loaded on demand. */
export interface MidiCueEditorProps {
  track: Track;
  locked: boolean;
  destinations: readonly PresetDestination[];
  /** The song buttons of the controllers: label, whether learned, whether they report releases. */
  pedals: readonly { id: string; label: string; ready: boolean; supportsRelease: boolean }[];
  modifications: readonly { id: string; name: string; cc: number; destinationId: string | null }[];
  presets: readonly { id: string; name: string; program: number; group: string }[];
  groups: readonly { id: string; name: string; targetId: string; parentId?: string }[];
  playheadSec: number | null;
  playing: boolean;
  snap: boolean;
  peaks: readonly number[] | null;
  offsetSec: number;
  onChange: (cues: MidiCue[]) => void;
  onTestCue: (cue: MidiCue) => Promise<void>;
}

export type MidiCueEditorComponent = ComponentType<MidiCueEditorProps>;
