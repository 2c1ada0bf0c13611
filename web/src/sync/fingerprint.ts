// The repertoire as the cloud holds it, reduced to one short text that two
// computers compute alike: member order and device paths never change it.
import { toPortableRepertoire } from '../model/portable';
import type { RepertoireDocument } from '../model/types';

/** JSON with object members sorted by key (UTF-16 order), undefined members left out, no blanks. */
export function canonicalJson(value: unknown): string {
  // JSON has no text for undefined (nor for a function): it is written as null.
  if (typeof value !== 'object' || value === null) return JSON.stringify(value) ?? 'null';
  if (Array.isArray(value)) return `[${value.map((item) => canonicalJson(item)).join(',')}]`;
  const record = value as Record<string, unknown>;
  // The default order of a sort is that of UTF-16 code units.
  const keys = Object.keys(record)
    .filter((key) => record[key] !== undefined)
    .sort();
  return `{${keys.map((key) => `${JSON.stringify(key)}:${canonicalJson(record[key])}`).join(',')}}`;
}

export function repertoireFingerprint(document: RepertoireDocument): string {
  const text = canonicalJson(toPortableRepertoire(document));
  let h1 = 2166136261;
  let h2 = 2654435769;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    h1 = Math.imul(h1 ^ c, 16777619) >>> 0;
    h2 = Math.imul(h2 ^ c, 2246822507) >>> 0;
  }
  return `${text.length}:${h1.toString(36)}:${h2.toString(36)}`;
}
