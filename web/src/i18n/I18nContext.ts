import { createContext } from 'react';
import type { Lang } from './lang';
import type { PluralNoun } from './plural';
import type { TextKey } from './texts';

export interface I18n {
  lang: Lang;
  setLang: (lang: Lang) => void;
  t: (key: TextKey) => string;
  plural: (count: number, noun: PluralNoun) => string;
}

export const I18nContext = createContext<I18n | null>(null);
