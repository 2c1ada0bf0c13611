// Choosing the audio library folder from the Data pane and the pending
// download of a synchronisation.
import { SYNC_TEXTS } from '../i18n/syncTexts';
import { type LibraryFiles, libraryFiles } from './libraryFiles';

/** Lets the musician pick a folder and makes it the library (waiting for that); the folder, or null. */
export async function chooseLibraryFolder(
  current: string,
  setFolder: (folder: string) => Promise<void>,
  files: Pick<LibraryFiles, 'pickFolder'> = libraryFiles,
): Promise<string | null> {
  const folder = await files.pickFolder(SYNC_TEXTS.libraryLabel, current);
  if (folder === null) return null;
  await setFolder(folder);
  return folder;
}
