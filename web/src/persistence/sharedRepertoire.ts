// Installing a repertoire that another device shared: merged into the
// working one, which is first kept aside so the musician can get it back.
import { mergeSharedRepertoire } from '../model/share';
import type { RepertoireDocument } from '../model/types';
import { STORAGE_KEYS, writeText } from '../services/storage';

/**
 * Merges the received value into the working repertoire and installs the
 * result through `replace` (the workspace's `replaceRepertoire`). A value
 * that is not a repertoire throws with the musician's message before
 * anything is stored or replaced.
 */
export function installSharedRepertoire(
  working: RepertoireDocument | null,
  received: unknown,
  replace: (merged: RepertoireDocument) => RepertoireDocument,
): RepertoireDocument {
  const merged = mergeSharedRepertoire(working, received);
  // The project's own save keeps a previous copy as well, so a refused write
  // here does not stop the musician from receiving.
  if (working) writeText(STORAGE_KEYS.beforeSharedRepertoire, JSON.stringify(working));
  return replace(merged);
}
