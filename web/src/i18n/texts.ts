// Every text a screen looks up by key, in both languages. Keys are typed from
// the tables, so a misspelt key fails to compile.
import { type DictionaryKey, en, ru } from './dictionary';
import { type InlineKey, inlineEn, inlineRu } from './inlineTexts';
import type { Lang } from './lang';

export type TextKey = DictionaryKey | InlineKey;

const TABLES: Record<Lang, readonly Record<string, string>[]> = { en: [en, inlineEn], ru: [ru, inlineRu] };

/** The language's text for the key; a key no table holds shows as itself. */
export function lookup(lang: Lang, key: TextKey): string {
  for (const table of TABLES[lang]) if (Object.hasOwn(table, key)) return table[key];
  return key;
}
