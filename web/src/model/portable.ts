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

/** The audio file names a repertoire needs, trimmed, each once, sorted. */
export function referencedAudioFileNames(doc: RepertoireDocument): string[] {
  const names = new Set<string>();
  for (const track of Object.values(doc.tracks)) {
    const stems = track.audioStems ?? [];
    if (stems.length > 0) {
      for (const stem of stems) if (typeof stem.fileName === 'string' && stem.fileName.trim() !== '') names.add(stem.fileName.trim());
    } else if (typeof track.audioName === 'string' && track.audioName.trim() !== '') {
      names.add(track.audioName.trim());
    }
  }
  return [...names].sort();
}

// File names are compared without letter case: the same file copied between
// systems may have changed its case on the way.
const nameKey = (name: string) => name.toLowerCase();

class PathsByName {
  readonly #paths = new Map<string, string>();
  set(name: unknown, path: unknown): void {
    if (typeof name === 'string' && name !== '' && typeof path === 'string' && path !== '') this.#paths.set(nameKey(name), path);
  }
  get(name: unknown): string | undefined {
    return typeof name === 'string' && name !== '' ? this.#paths.get(nameKey(name)) : undefined;
  }
}

/** Gives stems and tracks the paths the map holds for their file names; the rest keep what they have. */
export function attachPathsByFileName(doc: RepertoireDocument, paths: Readonly<Record<string, string>> | ReadonlyMap<string, string>): RepertoireDocument {
  const known = new PathsByName();
  for (const [name, path] of paths instanceof Map ? paths : Object.entries(paths)) known.set(name, path);
  const tracks = Object.fromEntries(
    Object.entries(doc.tracks).map(([id, track]) => {
      const next: Track = { ...track };
      if (track.audioStems) {
        next.audioStems = track.audioStems.map((stem) => {
          const path = known.get(stem.fileName);
          return path === undefined ? stem : { ...stem, path };
        });
      }
      const audioName = typeof track.audioName === 'string' && track.audioName !== '' ? track.audioName : track.audioStems?.[0]?.fileName;
      const audioPath = known.get(audioName);
      if (audioPath !== undefined) next.audioPath = audioPath;
      return [id, next];
    }),
  );
  return { ...doc, tracks };
}

/**
 * A repertoire that arrived from elsewhere, in portable form, with the paths
 * this device already knows for its file names.
 */
export function withLocalPaths(incoming: RepertoireDocument, working: RepertoireDocument): RepertoireDocument {
  const stemPaths = new PathsByName();
  const trackPaths = new PathsByName();
  for (const track of Object.values(working.tracks)) {
    for (const stem of track.audioStems ?? []) stemPaths.set(stem.fileName, stem.path);
    trackPaths.set(track.audioName, track.audioPath);
  }
  const portable = toPortableRepertoire(incoming);
  const tracks = Object.fromEntries(
    Object.entries(portable.tracks).map(([id, track]) => {
      const next: Track = { ...track };
      const audioPath = trackPaths.get(track.audioName);
      if (audioPath !== undefined) next.audioPath = audioPath;
      if (track.audioStems) {
        next.audioStems = track.audioStems.map((stem) => {
          const path = stemPaths.get(stem.fileName);
          return path === undefined ? stem : { ...stem, path };
        });
      }
      return [id, next];
    }),
  );
  return { ...portable, tracks };
}
