// Installing a repertoire that another device shared: merged into the
// working one, which is first kept aside so the musician can get it back.
import { SYNC_TEXTS } from '../i18n/syncTexts';
import { mergeSharedRepertoire } from '../model/share';
import type { RepertoireDocument } from '../model/types';
import { STORAGE_KEYS, writeText } from '../services/storage';
import { canonicalJson } from '../sync/fingerprint';
import { BACKUP_SECTIONS, type SectionSelection, createBackup } from './backup';

const EVERY_SECTION: SectionSelection = { songs: true, presets: true, mods: true, pad: true };

/** What a backup file of every section holds of a repertoire, in a form that ignores member order. */
const backupContent = (document: RepertoireDocument): string => canonicalJson(createBackup(document, EVERY_SECTION, new Date(0)).data);

/** The content of the last backup file of every section written in this run. */
let lastBackupFile: string | null = null;

/**
 * A backup file was written. One of every section is a copy of the
 * repertoire the musician can get back, as good as the one kept in local
 * storage: a repertoire too large for a second copy there can still take
 * a share once such a file holds it.
 */
export function backupFileWritten(document: RepertoireDocument, selection: SectionSelection): void {
  if (BACKUP_SECTIONS.every((section) => selection[section])) lastBackupFile = backupContent(document);
}

/**
 * Keeps the repertoire a received one is about to replace, so the musician
 * can get it back. When local storage has no room for the copy, a backup
 * file of every section written since the repertoire last changed keeps it
 * instead; without one the receive stops with the musician's text before
 * anything changes.
 */
export function keepRepertoireBeforeShare(previous: RepertoireDocument): void {
  if (writeText(STORAGE_KEYS.beforeSharedRepertoire, JSON.stringify(previous))) return;
  if (lastBackupFile !== null && lastBackupFile === backupContent(previous)) return;
  throw new Error(SYNC_TEXTS.receiveNoBackup);
}

/**
 * Merges the received value into the working repertoire and installs the
 * result through `replace` (the workspace's `replaceRepertoire`). A value
 * that is not a repertoire, or a working repertoire that cannot be kept
 * aside, throws with the musician's message before anything is replaced.
 */
export function installSharedRepertoire(
  working: RepertoireDocument | null,
  received: unknown,
  replace: (merged: RepertoireDocument) => RepertoireDocument,
): RepertoireDocument {
  const merged = mergeSharedRepertoire(working, received);
  if (working) keepRepertoireBeforeShare(working);
  return replace(merged);
}
