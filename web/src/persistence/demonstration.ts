// Earlier versions shipped a sample repertoire: three setlists with the ids
// below. A stored copy of it that nobody touched is not the musician's work
// and is not loaded; as soon as anything in it differs (a song added, a
// title changed, audio attached) it is the musician's and is loaded.
import { isPlainObject } from '../model/guards';

export const DEMONSTRATION_SETLIST_IDS = ['s-club', 's-fest', 's-reh'];

/**
 * The demonstration documents exactly as those versions stored them, in the
 * canonical form of `canonicalJson`. Only an exact match is discarded; a
 * document that merely has the three setlist ids is kept.
 */
export const DEMONSTRATION_DOCUMENTS: readonly string[] = [];

/** JSON with the keys of every object sorted, so key order does not matter. */
export function canonicalJson(value: unknown): string {
  return JSON.stringify(value, (_key, v: unknown) =>
    isPlainObject(v) ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, v[k]])) : v,
  );
}

export function isUntouchedDemonstration(value: unknown, known: readonly string[] = DEMONSTRATION_DOCUMENTS): boolean {
  if (!isPlainObject(value) || !Array.isArray(value.setlists) || value.setlists.length !== 3) return false;
  const ids = value.setlists.map((s) => (isPlainObject(s) ? s.id : undefined));
  if (!ids.every((id) => DEMONSTRATION_SETLIST_IDS.includes(id as string))) return false;
  return known.includes(canonicalJson(value));
}
