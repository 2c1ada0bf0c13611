// What this computer last agreed with the cloud, per signed-in user. A
// damaged record reads as none, and storage that refuses is ignored: the
// next synchronisation then asks rather than guesses.
import { STORAGE_KEY_PREFIXES, readText, writeText } from '../services/storage';

export interface SyncState {
  baseRevision: number;
  fingerprint: string;
  syncedAt: string;
}

export const syncStateKey = STORAGE_KEY_PREFIXES.cloudSync;

export function readSyncState(userId: string): SyncState | null {
  let value: unknown = null;
  try {
    value = JSON.parse(readText(syncStateKey(userId)) ?? 'null');
  } catch {
    // Not JSON: a damaged record, read as none.
  }
  // The members of anything but an object read as undefined, and fail below.
  const { baseRevision, fingerprint, syncedAt } = (value ?? {}) as Record<string, unknown>;
  if (!Number.isSafeInteger(baseRevision) || (baseRevision as number) < 1) return null;
  if (typeof fingerprint !== 'string' || typeof syncedAt !== 'string') return null;
  return { baseRevision: baseRevision as number, fingerprint, syncedAt };
}

export function writeSyncState(userId: string, state: SyncState): void {
  try {
    writeText(syncStateKey(userId), JSON.stringify(state));
  } catch {
    // A refused write leaves the previous state; the next sync decides again.
  }
}
