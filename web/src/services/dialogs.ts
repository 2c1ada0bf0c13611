// The system file dialogs of the desktop shell.
import { invoke } from './bridge';
import type { FileFilter, OpenDialogOptions, SaveDialogOptions } from './records/shell';

export type { FileFilter } from './records/shell';

export const JSON_FILTER: FileFilter = { name: 'JSON', extensions: ['json'] };

/** The chosen path, or null when the dialog was cancelled. */
export async function saveDialog(options: SaveDialogOptions): Promise<string | null> {
  const path = await invoke('plugin:dialog|save', { options });
  return typeof path === 'string' ? path : null;
}

/** The chosen path or paths, or null when the dialog was cancelled. */
export async function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return (await invoke('plugin:dialog|open', { options })) ?? null;
}
