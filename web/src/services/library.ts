// The audio library on disk: whether a file is there, where a name lives in
// the library folder, and copying a chosen file into it.
import type { StemFiles } from '../audio/resolve';
import { invoke } from './bridge';
import { openDialog } from './dialogs';

export const AUDIO_EXTENSIONS = ['mp3', 'wav', 'flac', 'm4a', 'aac', 'ogg', 'aiff'];

export interface AudioFiles extends StemFiles {
  /** The copy's path in the folder; rejects with the command's text. */
  copyToFolder: (sourcePath: string, folder: string) => Promise<string>;
  /** The chosen audio files, or null when nothing was chosen. */
  pickAudio: () => Promise<string[] | null>;
}

function asError(error: unknown): Error {
  return error instanceof Error ? error : new Error(String(error));
}

export const audioFiles: AudioFiles = {
  pathExists: async (path) => (await invoke('path_exists', { path })) === true,
  findLibraryAudio: async (folder, fileNames) => (await invoke('find_library_audio', { folder, fileNames })) ?? {},
  async copyToFolder(sourcePath, folder) {
    try {
      const copied = await invoke('copy_audio_to_folder', { sourcePath, folder });
      if (typeof copied !== 'string') throw new Error('copy_audio_to_folder');
      return copied;
    } catch (error) {
      throw asError(error);
    }
  },
  async pickAudio() {
    const chosen = await openDialog({ multiple: true, filters: [{ name: 'Audio', extensions: AUDIO_EXTENSIONS }] });
    if (chosen === null) return null;
    const list = Array.isArray(chosen) ? chosen : [chosen];
    return list.length > 0 ? list : null;
  },
};

/** The file name after the last slash or backslash. */
export function baseName(path: string): string {
  return path.split(/[/\\]/).pop() ?? path;
}
