// The native file commands the library folder, synchronisation and sharing
// reach. Outside the desktop application there are no files: every command
// refuses with one text, and the path check answers false without a call.
import { type DownloadRequest, downloadAudio } from '../cloud/files';
import { SYNC_TEXTS } from '../i18n/syncTexts';
import { invoke, isDesktopShell } from '../services/bridge';
import { openDialog } from '../services/dialogs';

export interface LibraryFiles {
  pathExists: (path: string) => Promise<boolean>;
  /** File name -> its one path below the folder, null when several files carry it; unknown names absent. */
  findLibraryAudio: (folder: string, fileNames: string[]) => Promise<Record<string, string | null>>;
  /** The copy's path in the folder; the source itself for an empty folder. */
  copyToFolder: (sourcePath: string, folder: string) => Promise<string>;
  /** The saved file's path. */
  download: (request: DownloadRequest) => Promise<string>;
  /** A folder the musician picks, or null. */
  pickFolder: (title: string, start: string) => Promise<string | null>;
}

function asError(error: unknown): Error {
  return error instanceof Error ? error : new Error(String(error));
}

export function libraryFilesFor(desktop: boolean): LibraryFiles {
  const refuse = (): never => {
    throw new Error(SYNC_TEXTS.filesDesktopOnly);
  };
  const call = async <T>(run: () => Promise<T>): Promise<T> => {
    if (!desktop) refuse();
    try {
      return await run();
    } catch (error) {
      throw asError(error);
    }
  };
  return {
    async pathExists(path) {
      if (!desktop || path === '') return false;
      try {
        return (await invoke('path_exists', { path })) === true;
      } catch {
        return false;
      }
    },
    findLibraryAudio: (folder, fileNames) =>
      call(async () => {
        const found = await invoke('find_library_audio', { folder, fileNames });
        return (found ?? {}) as Record<string, string | null>;
      }),
    copyToFolder: (sourcePath, folder) =>
      call(async () => {
        if (folder === '') return sourcePath;
        const copied = await invoke('copy_audio_to_folder', { sourcePath, folder });
        if (typeof copied !== 'string') throw new Error('copy_audio_to_folder');
        return copied;
      }),
    download: (request) => call(() => downloadAudio(request)),
    pickFolder: (title, start) =>
      call(async () => {
        const chosen = await openDialog({ directory: true, title, defaultPath: start === '' ? undefined : start });
        const path = Array.isArray(chosen) ? chosen[0] : chosen;
        return typeof path === 'string' && path !== '' ? path : null;
      }),
  };
}

export const libraryFiles: LibraryFiles = libraryFilesFor(isDesktopShell);
