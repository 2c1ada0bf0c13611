// Moving the repertoire onto a new audio library folder: every stem whose
// file the folder already holds by name points there, every other stem whose
// own file exists is copied in, and the rest stay as they are.
import type { RepertoireDocument, Track } from '../model/types';
import { isPlainFileName, libraryPath } from './resolve';

export interface FolderFiles {
  pathExists: (path: string) => Promise<boolean>;
  /** The copy's path in the folder; rejects with the command's text. */
  copyToFolder: (sourcePath: string, folder: string) => Promise<string>;
}

/** A stem's new place in the library. */
export interface StemRelink {
  trackId: string;
  stemId: string;
  path: string;
  fileName: string;
}

/** The file name after the last slash or backslash. */
function lastComponent(path: string): string {
  return path.split(/[/\\]/).pop() ?? path;
}

/**
 * Where every stem lives once the folder is the library. Nothing is changed
 * here: a copy that fails rejects the whole change, so the document and the
 * folder setting stay as they were. Each source file is copied at most once,
 * however many stems share it.
 */
export async function stemsIntoFolder(tracks: readonly Track[], folder: string, files: FolderFiles): Promise<StemRelink[]> {
  const copies = new Map<string, Promise<string>>();
  const copyOnce = (source: string) => {
    let copy = copies.get(source);
    if (!copy) {
      copy = files.copyToFolder(source, folder);
      copies.set(source, copy);
    }
    return copy;
  };
  const exists = (path: string) => files.pathExists(path).catch(() => false);

  const perTrack = await Promise.all(
    tracks.map(async (track) => {
      const relinks: StemRelink[] = [];
      for (const stem of track.audioStems ?? []) {
        const inLibrary = libraryPath(folder, stem.fileName);
        if (inLibrary !== null && (await exists(inLibrary))) {
          if (stem.path !== inLibrary) relinks.push({ trackId: track.id, stemId: stem.id, path: inLibrary, fileName: stem.fileName });
          continue;
        }
        if (typeof stem.path !== 'string' || stem.path === '' || !(await exists(stem.path))) continue;
        const copied = await copyOnce(stem.path);
        const name = lastComponent(copied);
        relinks.push({ trackId: track.id, stemId: stem.id, path: copied, fileName: isPlainFileName(name) ? name : stem.fileName });
      }
      return relinks;
    }),
  );
  return perTrack.flat();
}

/**
 * The new places applied to the document as it is now: stems matched by
 * track and stem id, so edits made while the files were copied survive, and
 * a stem removed meanwhile is not brought back. Tracks' `audioName` and
 * `audioPath` are left alone.
 */
export function applyStemRelinks(project: RepertoireDocument, relinks: readonly StemRelink[]): RepertoireDocument {
  if (relinks.length === 0) return project;
  const byTrack = new Map<string, Map<string, StemRelink>>();
  for (const relink of relinks) {
    const stems = byTrack.get(relink.trackId) ?? new Map<string, StemRelink>();
    stems.set(relink.stemId, relink);
    byTrack.set(relink.trackId, stems);
  }
  let tracks: Record<string, Track> | null = null;
  for (const [trackId, stems] of byTrack) {
    const track = Object.hasOwn(project.tracks, trackId) ? project.tracks[trackId] : undefined;
    if (!track?.audioStems?.some((s) => stems.has(s.id))) continue;
    tracks ??= { ...project.tracks };
    tracks[trackId] = {
      ...track,
      audioStems: track.audioStems.map((s) => {
        const relink = stems.get(s.id);
        return relink ? { ...s, path: relink.path, fileName: relink.fileName } : s;
      }),
    };
  }
  return tracks ? { ...project, tracks } : project;
}
