// Text files on disk, written and read by the native side.
import { invoke } from './bridge';

/**
 * A program without the file commands answers "Command … not found"; that
 * must not reach the musician as if a file had failed, so it says what it is.
 */
function explain(command: string, error: unknown): Error {
  const text = typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
  if (/^Command \S+ not found$/.test(text)) {
    return new Error(`Работа с файлами недоступна в этой версии приложения (нет команды ${command})`);
  }
  return new Error(text);
}

export async function saveText(path: string, contents: string): Promise<void> {
  try {
    await invoke('save_text', { path, contents });
  } catch (error) {
    throw explain('save_text', error);
  }
}

export async function readText(path: string): Promise<string> {
  let text: unknown;
  try {
    text = await invoke<unknown>('read_text', { path });
  } catch (error) {
    throw explain('read_text', error);
  }
  if (typeof text !== 'string') throw new Error('Не удалось прочитать файл');
  return text;
}
