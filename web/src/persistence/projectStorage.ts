// The repertoire in local storage: the current project and the copy of it
// from before the last change that reached storage.
import { isPlainObject } from '../model/guards';
import type { RepertoireDocument } from '../model/types';
import { STORAGE_KEYS, readChecked, readText, writeText } from '../services/storage';
import { DEMONSTRATION_DOCUMENTS, isUntouchedDemonstration } from './demonstration';

function acceptable(text: string | null): RepertoireDocument | null {
  if (text === null) return null;
  try {
    const value: unknown = JSON.parse(text);
    if (!isPlainObject(value) || !Array.isArray(value.setlists) || !Array.isArray(value.presets)) return null;
    const tracks = value.tracks;
    if (tracks === undefined || tracks === null || tracks === false || tracks === 0 || tracks === '') return null;
    return value as RepertoireDocument;
  } catch {
    return null;
  }
}

/** The stored project, else its previous copy, else the fallback. Never throws. */
export function loadStoredProject(
  fallback: RepertoireDocument,
  demonstrations: readonly string[] = DEMONSTRATION_DOCUMENTS,
): RepertoireDocument {
  const stored = acceptable(readText(STORAGE_KEYS.project)) ?? acceptable(readText(STORAGE_KEYS.projectPrevious));
  if (!stored || isUntouchedDemonstration(stored, demonstrations)) return fallback;
  return stored;
}

// Outlives a failed write: the next save tries it again.
let pendingPrevious: string | null = null;

export interface SaveResult {
  saved: boolean;
  backupSaved: boolean;
}

export function saveProject(document: RepertoireDocument): SaveResult {
  let text: string;
  try {
    text = JSON.stringify(document);
  } catch {
    return { saved: false, backupSaved: pendingPrevious === null };
  }
  // Without the stored text there is nothing to keep as the previous copy,
  // so writing over it could lose it.
  const stored = readChecked(STORAGE_KEYS.project);
  if (!stored.ok) return { saved: false, backupSaved: pendingPrevious === null };
  const current = stored.text;
  if (current !== null && current !== text) pendingPrevious = current;
  let backupSaved = true;
  if (pendingPrevious !== null) {
    if (writeText(STORAGE_KEYS.projectPrevious, pendingPrevious)) pendingPrevious = null;
    else backupSaved = false;
  }
  return { saved: writeText(STORAGE_KEYS.project, text), backupSaved };
}

export function hasPreviousProject(): boolean {
  return readText(STORAGE_KEYS.projectPrevious) !== null;
}

export function restorePreviousProject(): boolean {
  const previous = readText(STORAGE_KEYS.projectPrevious);
  if (previous === null) return false;
  try {
    JSON.parse(previous);
  } catch {
    return false;
  }
  return writeText(STORAGE_KEYS.project, previous);
}

/** For tests: forget a previous copy still waiting to be written. */
export function resetPendingPrevious(): void {
  pendingPrevious = null;
}
