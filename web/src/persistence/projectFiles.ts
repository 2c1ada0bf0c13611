// What the settings console's file block calls: export, choose and apply.
import { normalizeRepertoire } from '../model/normalize';
import type { RepertoireDocument } from '../model/types';
import { STORAGE_KEYS, readText } from '../services/storage';
import { type ParsedBackup, type SectionSelection, applyBackup, backupFileName, createBackup, readBackup } from './backup';
import { openJsonFile, saveJsonFile } from './jsonFiles';
import { backupFileWritten } from './sharedRepertoire';

export async function exportBackup(project: RepertoireDocument, selection: SectionSelection, now = new Date()): Promise<string | null> {
  const written = await saveJsonFile(createBackup(project, selection, now), backupFileName(now));
  if (written !== null) backupFileWritten(project, selection);
  return written;
}

export async function pickImport(): Promise<ParsedBackup | null> {
  const file = await openJsonFile();
  if (!file) return null;
  return { ...readBackup(file.data), fileName: file.fileName };
}

/** The project that replaces the current one; the current one is not touched. */
export function applyImport(project: RepertoireDocument, parsed: ParsedBackup, selection: SectionSelection): RepertoireDocument {
  return normalizeRepertoire(applyBackup(project, parsed, selection), readText(STORAGE_KEYS.legacyMidiPort) ?? '');
}
