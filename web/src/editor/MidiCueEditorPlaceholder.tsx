// Stands where the MIDI cue editor goes until it is part of the program:
// the track's cues are listed, not edited.
import type { MidiCueEditorProps } from './editorTypes';

export default function MidiCueEditorPlaceholder({ track }: MidiCueEditorProps) {
  const cues = track.midiCues ?? [];
  return (
    <ul className="midi-cue-list">
      {cues.map((cue) => (
        <li key={cue.id}>{cue.name || cue.id}</li>
      ))}
    </ul>
  );
}
