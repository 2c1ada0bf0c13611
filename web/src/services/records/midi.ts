// MIDI records of the native commands. Channels count from 0 here.

export type MidiOutputMessage =
  | { kind: 'cc'; channel: number; controller: number; value: number }
  | { kind: 'pc'; channel: number; program: number }
  /** The whole packet, 0xF0 and 0xF7 included. */
  | { kind: 'sysex'; data: number[] };

/** A cue of the MIDI timeline; `onPlay` defaults to false. */
export interface ScheduledMidiCue {
  atSec: number;
  onPlay?: boolean;
  portName: string;
  messages: MidiOutputMessage[];
}

export interface MidiPortStatus {
  portName: string;
  connected: boolean;
  /** Null while connected. */
  error: string | null;
}

/** Messages for one port, sent in order. */
export interface ScheduledMidiBatch {
  portName: string;
  messages: MidiOutputMessage[];
}
