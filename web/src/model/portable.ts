// What leaves this device: no machine-local file paths, only file names,
// which identify the audio on another computer.
import { pruneSetlists } from './setlists';
import type { RepertoireDocument, Track } from './types';

export function portableTrack(track: Track): Track {
  const { audioPath: _path, ...rest } = track;
  const portable: Track = { ...rest };
  if (Array.isArray(track.audioStems)) {
    portable.audioStems = track.audioStems.map(({ path: _stemPath, ...stem }) => stem);
  }
  return portable;
}

export function toPortableRepertoire(doc: RepertoireDocument): RepertoireDocument {
  const pruned = pruneSetlists(doc);
  const tracks = Object.fromEntries(Object.entries(pruned.tracks).map(([id, track]) => [id, portableTrack(track)]));
  return { ...pruned, schemaVersion: 3, tracks };
}
