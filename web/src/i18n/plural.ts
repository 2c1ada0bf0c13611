import type { Lang } from './lang';

export type PluralNoun = 'track' | 'block' | 'audioTrack';

type Forms = Partial<Record<Intl.LDMLPluralRule, string>> & { other: string };

// Russian "other" is the category of fractions; they take the form of five.
const FORMS: Record<Lang, Record<PluralNoun, Forms>> = {
  en: {
    track: { one: 'track', other: 'tracks' },
    block: { one: 'block', other: 'blocks' },
    audioTrack: { one: 'track', other: 'tracks' },
  },
  ru: {
    track: { one: 'трек', few: 'трека', many: 'треков', other: 'треков' },
    block: { one: 'блок', few: 'блока', many: 'блоков', other: 'блоков' },
    audioTrack: { one: 'дорожка', few: 'дорожки', many: 'дорожек', other: 'дорожек' },
  },
};

const RULES: Record<Lang, Intl.PluralRules> = { en: new Intl.PluralRules('en'), ru: new Intl.PluralRules('ru') };

/** The count, a space and the noun's form for it. */
export function plural(lang: Lang, count: number, noun: PluralNoun): string {
  const forms = FORMS[lang][noun];
  return `${count} ${forms[RULES[lang].select(count)] ?? forms.other}`;
}
