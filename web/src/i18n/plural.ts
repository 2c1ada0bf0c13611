import type { Lang } from './lang';

const FORMS: Record<Lang, Record<PluralNoun, string[]>> = {
  en: { track: ['track', 'tracks'], block: ['block', 'blocks'], audioTrack: ['track', 'tracks'] },
  ru: { track: ['трек', 'трека', 'треков'], block: ['блок', 'блока', 'блоков'], audioTrack: ['дорожка', 'дорожки', 'дорожек'] },
};

export type PluralNoun = 'track' | 'block' | 'audioTrack';

export function pluralIndex(lang: Lang, n: number): number {
  if (lang === 'en') return n === 1 ? 0 : 1;
  const d = n % 10;
  const h = n % 100;
  if (d === 1 && h !== 11) return 0;
  if (d >= 2 && d <= 4 && (h < 10 || h >= 20)) return 1;
  return 2;
}

/** The count, a space and the noun's form for it. */
export function plural(lang: Lang, count: number, noun: PluralNoun): string {
  return `${count} ${FORMS[lang][noun][pluralIndex(lang, count)]}`;
}
