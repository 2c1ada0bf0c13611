// Text files on disk, written and read by the native side. A failure
// rejects with the command's own text: that is what the musician is shown.
import { invoke } from './bridge';

function asError(error: unknown): Error {
  return error instanceof Error ? error : new Error(String(error));
}

export async function saveText(path: string, contents: string): Promise<void> {
  try {
    await invoke('save_text', { path, contents });
  } catch (error) {
    throw asError(error);
  }
}

/** The file's text; null in a plain web page, which has no files to read. */
export async function readText(path: string): Promise<string | null> {
  try {
    return await invoke('read_text', { path });
  } catch (error) {
    throw asError(error);
  }
}
