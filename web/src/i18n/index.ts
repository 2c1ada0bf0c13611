export { I18nProvider, lookup } from './I18nProvider';
export { useI18n, pick } from './useI18n';
export type { I18n } from './I18nContext';
export type { TextKey } from './dictionary';
export type { Lang } from './lang';
export { plural, pluralIndex, type PluralNoun } from './plural';
