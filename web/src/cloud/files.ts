// The native file commands the cloud transfers use. Each refuses outside
// the desktop application, where there are no files to reach, and rejects
// with the command's own text otherwise.
import { CLOUD_TEXTS } from '../i18n/cloudTexts';
import { Channel, invoke, isDesktopShell } from '../services/bridge';
import type { FileDigest, UploadProgress } from '../services/records/files';

export interface DownloadRequest {
  url: string;
  /** The authorization header's value; empty for none. */
  authorization: string;
  folder: string;
  fileName: string;
  checksum: string;
  /** The registry's size of the file: the download stops past it. */
  sizeBytes?: number;
}

function asError(error: unknown): Error {
  return error instanceof Error ? error : new Error(String(error));
}

function requireDesktop(): void {
  if (!isDesktopShell) throw new Error(CLOUD_TEXTS.filesDesktopOnly);
}

export function cloudFilesAvailable(): boolean {
  return isDesktopShell;
}

export async function fileDigest(path: string): Promise<FileDigest> {
  requireDesktop();
  let digest: FileDigest | null;
  try {
    digest = await invoke('file_digest', { path });
  } catch (error) {
    throw asError(error);
  }
  if (!digest || !Number.isSafeInteger(digest.sizeBytes) || digest.sizeBytes < 0 || !/^[0-9a-f]{64}$/.test(digest.checksum)) {
    throw new Error('file_digest');
  }
  return { sizeBytes: digest.sizeBytes, checksum: digest.checksum };
}

export async function uploadFile(
  path: string,
  url: string,
  headers: Record<string, string>,
  onProgress: (progress: UploadProgress) => void,
): Promise<void> {
  requireDesktop();
  try {
    await invoke('upload_file', { path, url, headers, onProgress: new Channel<UploadProgress>(onProgress) });
  } catch (error) {
    throw asError(error);
  }
}

/** The downloaded file's path in the folder. */
export async function downloadAudio(request: DownloadRequest): Promise<string> {
  requireDesktop();
  let path: string | null;
  try {
    path = await invoke('download_audio_to_folder', request);
  } catch (error) {
    throw asError(error);
  }
  if (typeof path !== 'string') throw new Error('download_audio_to_folder');
  return path;
}
