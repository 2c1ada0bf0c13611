// The system file dialogs of the desktop shell.
import { invoke } from './bridge';

export interface FileFilter {
  name: string;
  extensions: string[];
}

export const JSON_FILTER: FileFilter = { name: 'JSON', extensions: ['json'] };

/** The chosen path, or null when the dialog was cancelled. */
export async function saveDialog(options: { defaultPath?: string; filters?: FileFilter[] }): Promise<string | null> {
  const path = await invoke<unknown>('plugin:dialog|save', { options });
  return typeof path === 'string' ? path : null;
}

/** The chosen path(s), or null when the dialog was cancelled. */
export async function openDialog(options: { multiple?: boolean; filters?: FileFilter[] }): Promise<unknown> {
  return (await invoke<unknown>('plugin:dialog|open', { options })) ?? null;
}
