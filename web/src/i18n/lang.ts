import { STORAGE_KEYS, readText, writeText } from '../services/storage';

export type Lang = 'ru' | 'en';

/** How dates are written in each language. */
export const DATE_LOCALES: Record<Lang, string> = { ru: 'ru-RU', en: 'en-US' };

/** Russian unless English was chosen; anything else stored is not a language we have. */
export function storedLang(): Lang {
  return readText(STORAGE_KEYS.lang) === 'en' ? 'en' : 'ru';
}

export function storeLang(lang: Lang): void {
  writeText(STORAGE_KEYS.lang, lang);
}
