// Installing a repertoire that another device shared: merged into the
// working one, which is first kept aside so the musician can get it back.
import { SYNC_TEXTS } from '../i18n/syncTexts';
import { mergeSharedRepertoire } from '../model/share';
import type { RepertoireDocument } from '../model/types';
import { STORAGE_KEYS, writeText } from '../services/storage';

/**
 * Keeps the repertoire a received one is about to replace, so the musician
 * can get it back. A copy that cannot be kept (storage full or refused)
 * stops the receive with the musician's text before anything changes.
 */
export function keepRepertoireBeforeShare(previous: RepertoireDocument): void {
  if (!writeText(STORAGE_KEYS.beforeSharedRepertoire, JSON.stringify(previous))) throw new Error(SYNC_TEXTS.receiveNoBackup);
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
