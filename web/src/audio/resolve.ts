// Finding a track's stem files: in the audio library folder by file name, or
// at the path stored with the stem, and the combinations a load tries.
import type { AudioStem } from '../model/types';

export interface StemFiles {
  pathExists: (path: string) => Promise<boolean>;
  /** File name -> its one path in the library, or null when several files carry it. */
  findLibraryAudio: (folder: string, fileNames: string[]) => Promise<Record<string, string | null>>;
}

export interface ResolvedStem {
  paths: string[];
  ambiguous: boolean;
}

/** A name from a document is joined to the library folder only when it is one plain path component. */
export function isPlainFileName(name: unknown): name is string {
  return typeof name === 'string' && name !== '' && name !== '.' && name !== '..' && !/[/\\\0]/.test(name);
}

export function folderPath(folder: string): string {
  return folder.replace(/[/\\]+$/, '');
}

export function libraryPath(folder: string, fileName: unknown): string | null {
  if (folder === '' || !isPlainFileName(fileName)) return null;
  return `${folderPath(folder)}/${fileName}`;
}

export function stemCandidatePaths(stem: AudioStem, folder: string): string[] {
  const paths: string[] = [];
  const inLibrary = libraryPath(folder, stem.fileName);
  if (inLibrary) paths.push(inLibrary);
  if (typeof stem.path === 'string' && stem.path !== '' && stem.path !== inLibrary) paths.push(stem.path);
  return paths;
}

/** One library lookup for every stem that has no existing file of its own. */
export async function resolveStemPaths(stems: readonly AudioStem[], folder: string, files: StemFiles): Promise<ResolvedStem[]> {
  const existing = await Promise.all(
    stems.map(async (stem) => {
      const candidates = stemCandidatePaths(stem, folder);
      const found = await Promise.all(candidates.map((p) => files.pathExists(p).catch(() => false)));
      return candidates.filter((_, i) => found[i]);
    }),
  );
  const names = [
    ...new Set(stems.filter((stem, i) => existing[i].length === 0 && isPlainFileName(stem.fileName)).map((s) => s.fileName)),
  ];
  const library = folder !== '' && names.length > 0 ? await files.findLibraryAudio(folder, names) : {};
  return stems.map((stem, i) => {
    if (existing[i].length > 0) return { paths: existing[i], ambiguous: false };
    if (!isPlainFileName(stem.fileName) || !Object.hasOwn(library, stem.fileName)) return { paths: [], ambiguous: false };
    const hit = library[stem.fileName];
    return typeof hit === 'string' ? { paths: [hit], ambiguous: false } : { paths: [], ambiguous: hit === null };
  });
}

/** Combinations a load tries before giving up; all-first and all-last are always among them. */
export const MAX_COMBINATIONS = 16;

/** The per-stem choices multiplied out, the first stem varying slowest, cut to `MAX_COMBINATIONS`. */
export function pathCombinations(lists: readonly (readonly string[])[], cap = MAX_COMBINATIONS): string[][] {
  if (lists.length === 0 || lists.some((l) => l.length === 0)) return [];
  const total = lists.reduce((n, l) => n * l.length, 1);
  const take = Math.min(total, cap);
  const out: string[][] = [];
  const indexAt = (n: number) => {
    const choice: string[] = new Array<string>(lists.length);
    for (let i = lists.length - 1; i >= 0; i -= 1) {
      choice[i] = lists[i][n % lists[i].length];
      n = Math.floor(n / lists[i].length);
    }
    return choice;
  };
  for (let n = 0; n < take; n += 1) out.push(indexAt(n));
  if (take < total) out[take - 1] = indexAt(total - 1);
  return out;
}
